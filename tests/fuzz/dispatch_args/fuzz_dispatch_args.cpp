// Feeds arbitrary argument JSON to the argument reader of every command: it
// must either read the arguments or refuse them with an invalid-args text. The
// same text read on the text road (byte lists read while parsing) must give
// the same outcome: the same rejection, or the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"

namespace {

using velto::dispatch::Args;
using velto::dispatch::ArgType;

// One argument's value as text, for comparing the two roads; "" when the
// accessor fails.
std::string render(Args& args, const velto::dispatch::ArgInfo& a) {
  auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  auto show = [&](const auto& r) -> std::string {
    if (!r) return "<error>";
    if constexpr (requires { r->has_value(); **r; }) {
      if (!r->has_value()) return "<absent>";
      return dump(nlohmann::json(**r));
    } else {
      return dump(nlohmann::json(*r));
    }
  };
  switch (a.type) {
    case ArgType::text: return show(args.text(a.key));
    case ArgType::opt_text: return show(args.opt_text(a.key));
    case ArgType::boolean: return show(args.boolean(a.key));
    case ArgType::opt_boolean: return show(args.opt_boolean(a.key));
    case ArgType::integer: return show(args.integer(a.key));
    case ArgType::opt_integer: return show(args.opt_integer(a.key));
    case ArgType::u32: return show(args.u32(a.key));
    case ArgType::opt_u32: return show(args.opt_u32(a.key));
    case ArgType::opt_u64: return show(args.opt_u64(a.key));
    case ArgType::u16: return show(args.u16(a.key));
    case ArgType::number: {
      auto n = args.number(a.key);
      return n ? std::to_string(*n) : "<error>";
    }
    case ArgType::text_list: return show(args.text_list(a.key));
    case ArgType::opt_text_list: return show(args.opt_text_list(a.key));
    case ArgType::byte_list: return show(args.byte_list(a.key));
    case ArgType::object:
    case ArgType::record:
    case ArgType::json: {
      auto j = args.json(a.key);
      return j ? (*j)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "<error>";
    }
  }
  return "<type>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& info = velto::dispatch::kCommands[data[0] % velto::dispatch::kCommandCount];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto by_text = velto::dispatch::read_args_text(info.name, text);
  nlohmann::json args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    if (text.empty()) return 0;  // the text road reads "" as no arguments
    if (by_text || !by_text.error().message.starts_with("command ")) std::abort();
    return 0;
  }
  auto read = velto::dispatch::read_args(info.name, std::move(args));
  if (!read) {
    if (!read.error().message.starts_with("invalid args `")) std::abort();
    if (by_text || by_text.error().message != read.error().message) std::abort();
    return 0;
  }
  if (!by_text) std::abort();
  // Every declared argument reads back through its accessor, the same on both roads.
  for (const auto& a : velto::dispatch::args_of(info)) {
    const std::string one = render(*read, a);
    if (one == "<error>" || one != render(*by_text, a)) std::abort();
  }
  return 0;
}

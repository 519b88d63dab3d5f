// Feeds arbitrary argument JSON to the argument reader of every command: it
// must either read the arguments or refuse them with an invalid-args text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& info = velto::dispatch::kCommands[data[0] % velto::dispatch::kCommandCount];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  nlohmann::json args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  auto read = velto::dispatch::read_args(info.name, std::move(args));
  if (!read) {
    if (!read.error().message.starts_with("invalid args `")) std::abort();
    return 0;
  }
  // Every declared argument reads back through its accessor.
  for (const auto& a : velto::dispatch::args_of(info)) {
    bool ok = true;
    using velto::dispatch::ArgType;
    switch (a.type) {
      case ArgType::text: ok = read->text(a.key).has_value(); break;
      case ArgType::opt_text: ok = read->opt_text(a.key).has_value(); break;
      case ArgType::boolean: ok = read->boolean(a.key).has_value(); break;
      case ArgType::opt_boolean: ok = read->opt_boolean(a.key).has_value(); break;
      case ArgType::integer: ok = read->integer(a.key).has_value(); break;
      case ArgType::opt_integer: ok = read->opt_integer(a.key).has_value(); break;
      case ArgType::u32: ok = read->u32(a.key).has_value(); break;
      case ArgType::opt_u32: ok = read->opt_u32(a.key).has_value(); break;
      case ArgType::u16: ok = read->u16(a.key).has_value(); break;
      case ArgType::number: ok = read->number(a.key).has_value(); break;
      case ArgType::text_list: ok = read->text_list(a.key).has_value(); break;
      case ArgType::opt_text_list: ok = read->opt_text_list(a.key).has_value(); break;
      case ArgType::byte_list: ok = read->byte_list(a.key).has_value(); break;
      case ArgType::object:
      case ArgType::any:
      case ArgType::record: ok = read->json(a.key).has_value(); break;
    }
    if (!ok) std::abort();
  }
  return 0;
}

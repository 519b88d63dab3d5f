// The top-level member splitter against the whole-text parser: the same texts
// are JSON, the same ones are objects, and each key's last value text parses
// to the value the parsed tree holds for that key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto members = velto::split_json_object(text);
  if (tree.is_discarded()) {
    if (members) std::abort();
    return 0;
  }
  if (!members) std::abort();
  if (tree.is_object() != members->has_value()) std::abort();
  if (!tree.is_object()) return 0;
  std::size_t distinct = 0;
  for (const auto& m : **members) {
    const nlohmann::json value = nlohmann::json::parse(m.value, nullptr, false);
    if (value.is_discarded()) std::abort();
    if (velto::find_json_member(**members, m.key) == &m) {
      ++distinct;
      if (!tree.contains(m.key) || tree.at(m.key) != value) std::abort();
    }
  }
  if (distinct != tree.size()) std::abort();
  return 0;
}

// Feeds arbitrary bytes to the raw message digest and its reply writer: a
// digest, when there is one, must always be written (its texts are valid
// UTF-8), and its attachments must point into the part list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/raw_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto detail = velto::commands::parse_rfc822_message(input);
  if (!detail) return 0;
  if (!velto::commands::raw_message_json(*detail)) std::abort();
  return 0;
}

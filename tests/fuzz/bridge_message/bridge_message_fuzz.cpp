// Page messages as a page could send them: the first byte picks the page
// address, the rest is the message text. Checks that an accepted request
// names a command and keeps its page's address, and that one from our own
// page always carried the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  static constexpr std::string_view kPages[] = {"velto://app/index.html", "https://example.org/", "", "velto://appx/"};
  const std::string_view page = kPages[data[0] % 4];
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = velto::platform::check_bridge_message("main", page, message, kKey);
  if (request) {
    if (request->page != page) std::abort();
    if (page.starts_with("velto://app/") && message.find(kKey) == std::string_view::npos) std::abort();
    if (request->command.empty() || request->args_json.empty()) std::abort();
  }
  return 0;
}

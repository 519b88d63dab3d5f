// Requests and addresses as a page could send them, against the application's
// permission table: the input is split at NUL bytes into a request name, a
// window label, a page address, an address to open, and a glob pattern with a
// text to match. Checks that nothing but a granted key from a local page of
// one of the two windows passes, and that the opener admits only the four
// address forms, never with a program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalogues.hpp"
#include "config/glob.hpp"
#include "config/opener_scope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velto::config::CapabilityTable table = *velto::config::build_capability_table();
  std::vector<std::string_view> parts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (parts.size() < 6) {
    const auto nul = rest.find('\0');
    parts.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) {
      rest = {};
    } else {
      rest = rest.substr(nul + 1);
    }
  }
  const std::string_view name = parts[0], window = parts[1], page = parts[2], url = parts[3];
  const bool local = page.empty();
  const auto origin = local ? velto::config::RequestOrigin::own_page()
                            : velto::config::RequestOrigin::remote(std::string(page));

  auto decided = velto::config::decide_request(table, name, window, window, origin);
  if (decided) {
    if (!local) std::abort();
    if (name.starts_with("plugin:")) {
      if (window != "main" && window != "notify_center") std::abort();
      if (!table.allowed.contains(name) || decided->size() != 1) std::abort();
    } else if (!decided->empty()) {
      std::abort();
    }
  } else if (decided.error().message != velto::config::not_allowed_text(name)) {
    std::abort();
  }

  const std::optional<std::string_view> with = (size & 1) ? std::optional<std::string_view>(window) : std::nullopt;
  if (velto::config::check_open_url(table, {}, url, with)) {
    if (with) std::abort();
    if (!url.starts_with("mailto:") && !url.starts_with("tel:") && !url.starts_with("http://") &&
        !url.starts_with("https://"))
      std::abort();
  }

  if (auto pattern = velto::config::GlobPattern::compile(parts[4])) {
    const bool m = pattern->matches(parts[5]);
    // A pattern without special characters matches exactly itself.
    if (parts[4].find_first_of("*?[") == std::string_view::npos && m != (parts[4] == parts[5])) std::abort();
  }
  return 0;
}

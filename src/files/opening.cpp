// Links and files handed to the desktop's default program.
#include "files/opening.hpp"

#include "base/ascii.hpp"
#include "platform/launcher.hpp"

namespace velto::files {

bool is_openable_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

Result<void> open_with_default_program(std::string_view target) { return platform::launcher().open_default(target); }

Result<void> open_url(std::string_view url) {
  // Links come from displayed mail: anything else could name a local program
  // or a file to run.
  if (!is_openable_link(url)) return fail("open failed: only http, https, mailto and tel links are opened");
  return open_with_default_program(url);
}

}  // namespace velto::files

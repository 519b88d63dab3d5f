#include "files/opening.hpp"

#include "platform/launcher.hpp"
#include "platform/shell.hpp"

namespace velto::files {

Result<void> open_with_default_program(std::string_view target) { return platform::launcher().open_default(target); }

Result<void> open_url(std::string_view url) {
  // A page script or a crafted mail could otherwise name a local program or
  // a file to run.
  if (!platform::is_external_link(url)) return fail("open failed: only http, https, mailto and tel links are opened");
  if (auto opened = open_with_default_program(url); !opened) return std::unexpected(opened.error().wrap("open failed"));
  return {};
}

}  // namespace velto::files

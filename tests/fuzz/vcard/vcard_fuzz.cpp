// Feeds arbitrary bytes to the vCard reader and writes back what it read,
// also merged with the input's unread properties as an update sends it; the
// written text must stay one card whose physical lines fit in 75 octets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dav/content_lines.hpp"
#include "dav/vcard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::dav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto contact = parse_vcard(text, "fuzz");
  if (!contact) return 0;
  const std::string written = merge_unread_properties(write_vcard(*contact), text);
  int begins = 0, ends = 0;
  for (const std::string& line : unfold_lines(written)) {
    const ContentLine cl = parse_content_line(line);
    if (cl.name == "BEGIN") ++begins;
    if (cl.name == "END") ++ends;
  }
  if (begins != 1 || ends != 1) std::abort();
  std::size_t pos = 0;
  while (pos < written.size()) {
    const std::size_t end = written.find("\r\n", pos);
    if (end == std::string::npos || end - pos > 75) std::abort();
    pos = end + 2;
  }
  (void)parse_vcard(written, "fuzz");
  return 0;
}

// Feeds arbitrary server bytes through the response framer and parser, cut
// into reads at positions taken from the input itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imap/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so splits land everywhere over a run.
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  velto::imap::FramerLimits limits;
  limits.max_line = 4096;
  limits.max_literal = 4096;
  limits.max_response = 16384;
  velto::imap::ResponseFramer framer(limits);
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    framer.feed(input.substr(pos, chunk));
    for (;;) {
      auto next = framer.next();
      if (!next || !*next) break;
      auto parsed = velto::imap::parse_response(**next);
      if (parsed) {
        if (auto* f = std::get_if<velto::imap::FetchData>(&*parsed)) {
          (void)f->section("HEADER.FIELDS (Content-Type)");
        }
      }
      (void)velto::imap::response_log_text(**next);
    }
    if (!framer.next()) break;
  }
  // Whole responses given straight to the parser too.
  (void)velto::imap::parse_response(input);
  return 0;
}

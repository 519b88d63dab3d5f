// Feeds arbitrary server bytes to the SMTP reply parser, whole and in pieces:
// both readings agree, every reply has a valid code, its display text is one
// line of valid UTF-8, and EHLO extensions read from it without fault. The
// same bytes as a message must come out of the DATA encoding with no bare
// CR or LF and no line that would end the data early.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "smtp/reply.hpp"
#include "smtp/wire.hpp"

namespace {

struct Outcome {
  std::vector<velto::smtp::Reply> replies;
  std::optional<std::string> error;
};

Outcome parse(std::string_view bytes, std::size_t step) {
  velto::smtp::ReplyParser parser(velto::smtp::ReplyLimits{.max_line = 512, .max_lines = 16});
  Outcome out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    parser.feed(bytes.substr(at, step));
    for (;;) {
      auto next = parser.next();
      if (!next) {
        out.error = next.error().message;
        return out;
      }
      if (!*next) break;
      out.replies.push_back(std::move(**next));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::smtp;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = parse(bytes, bytes.size() + 1);
  const Outcome pieces = parse(bytes, step);
  // Both readings see the same lines, so they agree exactly, errors included.
  if (whole.error != pieces.error || whole.replies != pieces.replies) std::abort();
  for (const Reply& r : whole.replies) {
    if (r.code < 200 || r.code > 559 || r.lines.empty()) std::abort();
    const std::string shown = r.display();
    if (!velto::utf8::is_valid(shown)) std::abort();
    for (char c : shown) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    const Extensions ext = Extensions::from_ehlo(r);
    (void)ext.has_auth("PLAIN");
    (void)ext.has("8BITMIME");
  }

  const std::string stuffed = dot_stuff(bytes);
  if (stuffed.size() < 3 || stuffed.compare(stuffed.size() - 3, 3, ".\r\n") != 0) std::abort();
  // Every CR is followed by LF and every LF preceded by CR; the only line that
  // is a single "." is the terminator.
  for (std::size_t i = 0; i < stuffed.size(); ++i) {
    if (stuffed[i] == '\r' && (i + 1 >= stuffed.size() || stuffed[i + 1] != '\n')) std::abort();
    if (stuffed[i] == '\n' && (i == 0 || stuffed[i - 1] != '\r')) std::abort();
  }
  const std::size_t end = stuffed.find("\r\n.\r\n");
  if (end != std::string::npos && end + 5 != stuffed.size()) std::abort();
  if (stuffed.size() > 3 && stuffed.starts_with(".\r\n")) std::abort();
  return 0;
}

// Callback request parsing and the listener's answers.
#include "auth/callback.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace velto::auth {
namespace {

// Gives -1 for a character that is not a hex digit, which percent_decode tests before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second word of the line, split at white space.
std::string_view second_word(std::string_view line) {
  // The first pass only moves i past the method, the second returns the target: "GET
  // /callback?code=x HTTP/1.1" gives "/callback?code=x". A line with fewer than two words gives an
  // empty view, since start is then at most line.size().
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (word == 1) return line.substr(start, i - start);
  }
  return {};
}

// Passed to fmt::format as an argument, not as part of its format string, because the braces of
// the style sheet would be read as replacement fields there.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>velto</title><style>body{font-family:-apple-system,"
    "BlinkMacSystemFont,sans-serif;display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0;"
    "background:#f3f4f6;}.card{background:white;padding:2rem 3rem;border-radius:1rem;box-shadow:0 4px 12px "
    "rgba(0,0,0,0.1);text-align:center}h1{color:#10b981;margin:0 0 .5rem}p{color:#6b7280;margin:0}</style></head>"
    "<body><div class=\"card\"><h1>";
constexpr std::string_view kPageTail = "</h1><p>You can close this tab and return to velto.</p></div></body></html>";

}  // namespace

bool request_line_complete(std::string_view received) { return received.find('\n') != std::string_view::npos; }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" among the last two characters is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash. The loop's own increment then steps past the
        // third character. In "%2G" only the "%" is copied here and the scan goes on at "2".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

CallbackParams parse_callback_request(std::string_view received) {
  // Owns the bytes that line, target, query and the pieces below point into, so it must outlive
  // the loop.
  const std::string text = utf8::to_lossy(received);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  CallbackParams params;
  const std::string_view target = second_word(line);
  const auto question = target.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    // With no "&" left amp is npos and substr takes the whole rest; the same holds for eq and the
    // name below.
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Stays null for names the flow does not use, whose values are then never decoded.
    std::optional<std::string>* slot = nullptr;
    if (name == "code") slot = &params.code;
    else if (name == "state") slot = &params.state;
    else if (name == "error") slot = &params.error;
    if (slot != nullptr) {
      // "%FF" decodes to a byte that is not UTF-8, so the literal text "%FF" is stored instead.
      std::string decoded = percent_decode(raw);
      *slot = utf8::is_valid(decoded) ? std::move(decoded) : std::string(raw);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

// A failed sign-in is also sent with status 200; only the heading tells the two pages apart.
std::string callback_response(CallbackPage page) {
  const std::string_view heading = page == CallbackPage::complete ? "Sign-in complete" : "Sign-in failed";
  const std::size_t length = kPageHead.size() + heading.size() + kPageTail.size();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}{}{}",
      length, kPageHead, heading, kPageTail);
}

std::string not_found_response() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace velto::auth

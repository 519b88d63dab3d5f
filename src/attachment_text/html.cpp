// HTML extractor: drops script and style blocks, turns every tag into at most
// one space, collapses white space and resolves a few entities. It is a text
// scanner, not an HTML parser: no charset declaration inside the page is read.
#include <array>
#include <cstdint>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"
#include "base/utf8.hpp"

namespace velto::attachment_text {
namespace {

constexpr std::array<std::string_view, 1> kHtmlTypes = {"text/html"};
constexpr std::array<std::string_view, 3> kHtmlSuffixes = {".html", ".htm", ".xhtml"};

struct Entity {
  std::string_view name;  // after the ampersand, semicolon included
  char value;
};
// Tried in this order; "nbsp;" becomes an ordinary space.
constexpr std::array<Entity, 6> kEntities = {{
    {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}, {"nbsp;", ' '},
}};

// Bytes that end a run of ordinary ASCII text: markup, references, white
// space and the start of multi-byte characters.
struct StopTable {
  std::array<bool, 256> stop{};
  constexpr StopTable() {
    for (int b = 0x80; b < 256; ++b) stop[b] = true;
    for (int b = 0x09; b <= 0x0D; ++b) stop[b] = true;
    stop[' '] = stop['&'] = stop['<'] = true;
  }
};
constexpr StopTable kStops;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric character reference after "&#": decimal digits or x/X and hex
// digits, then an optional semicolon. Gives the bytes consumed after the
// ampersand (0 when there is no reference) and the character, mapped as HTML
// does: NUL, surrogates and values past U+10FFFF become U+FFFD, and 0x80..0x9F
// are read as windows-1252.
std::size_t numeric_reference(std::string_view rest, char32_t& out) {
  if (rest.size() < 2 || rest[0] != '#') return 0;
  std::size_t i = 1;
  const bool hex = rest[i] == 'x' || rest[i] == 'X';
  if (hex) ++i;
  const std::size_t digits_start = i;
  std::uint32_t value = 0;
  bool overflow = false;
  for (; i < rest.size(); ++i) {
    const int d = hex ? hex_value(rest[i]) : (is_digit(rest[i]) ? rest[i] - '0' : -1);
    if (d < 0) break;
    if (value > 0x10FFFF) overflow = true;  // keep consuming digits, remember the overflow
    else value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  if (i == digits_start) return 0;
  if (i < rest.size() && rest[i] == ';') ++i;
  if (overflow || value > 0x10FFFF || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
    out = 0xFFFD;
  } else if (value >= 0x80 && value <= 0x9F) {
    out = windows_1252_code_point(static_cast<unsigned char>(value));
  } else {
    out = value;
  }
  return i;
}

}  // namespace

bool HtmlExtractor::can_extract(std::string_view mime, std::string_view filename) const {
  return accepts(mime, filename, kHtmlTypes, kHtmlSuffixes);
}

Result<ExtractionResult> HtmlExtractor::extract_text(std::string_view bytes, const ExtractionBudget&) const {
  // Valid UTF-8 is taken as is (a leading byte-order mark stays as U+FEFF).
  std::string decoded;
  std::string_view text = bytes;
  if (!utf8::is_valid(bytes)) {
    decoded = decode_text_bytes(bytes);
    text = decoded;
  }
  // The opening patterns have no ">" so "<scripts" and "<style2" match too.
  const std::string source =
      remove_tag_blocks(remove_tag_blocks(text, "<script", "</script>"), "<style", "</style>");
  decoded = std::string();

  const std::string_view s(source);
  std::string out;
  out.reserve(s.size() / 2);
  bool last_was_space = true;  // so leading white space and tags add nothing
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '&') {
      const std::string_view rest = s.substr(i + 1);
      bool matched = false;
      for (const Entity& entity : kEntities) {
        if (rest.starts_with(entity.name)) {
          out.push_back(entity.value);
          last_was_space = false;  // even for nbsp: a following space is kept
          i += 1 + entity.name.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
      // Numeric references are resolved so that "caf&#233;" is found as "café".
      char32_t cp = 0;
      if (const std::size_t used = numeric_reference(rest, cp); used != 0) {
        utf8::append_code_point(out, cp);
        last_was_space = false;
        i += 1 + used;
        continue;
      }
      out.push_back('&');
      last_was_space = false;
      ++i;
    } else if (c == '<') {
      // A tag, comment or declaration runs to the first ">" and becomes at most
      // one space; with no ">" left the rest of the page is dropped.
      const std::size_t close = s.find('>', i + 1);
      if (close == std::string_view::npos) break;
      if (!last_was_space) {
        out.push_back(' ');
        last_was_space = true;
      }
      i = close + 1;
    } else if (const std::size_t ws = c == ' ' ? 1 : white_space_length_at(s, i); ws != 0) {
      if (!last_was_space) {
        out.push_back(' ');
        last_was_space = true;
      }
      i += ws;
    } else {
      // Copy a run of ordinary ASCII bytes (or one multi-byte character) at once.
      std::size_t j = i + 1;
      if (static_cast<unsigned char>(c) < 0x80) {
        while (j < n && !kStops.stop[static_cast<unsigned char>(s[j])]) ++j;
      } else {
        while (j < n && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      }
      out.append(s.data() + i, j - i);
      last_was_space = false;
      i = j;
    }
  }
  trim_white_space_in_place(out);
  return finish_text(std::move(out), extractor_name());
}

}  // namespace velto::attachment_text

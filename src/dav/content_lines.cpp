// Content-line operations of iCalendar and vCard text. None of them fails:
// every input, valid UTF-8 or not, gives a result in one linear pass.
#include "dav/content_lines.hpp"

#include <algorithm>
#include <cstdint>

namespace velto::dav {
namespace {

// Length of the UTF-8 sequence that starts at byte i when it is well formed,
// else 1, so that stray bytes count as one-octet characters and are never
// glued to their neighbours.
std::size_t char_len_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 < 0x80) return 1;
  // C0 and C1 are not accepted as lead bytes, since they could only spell ASCII in two bytes. The
  // narrowed range of the second byte rules out overlong forms (E0, F0), surrogates (ED) and
  // values above U+10FFFF (F4).
  if (b0 >= 0xc2 && b0 <= 0xdf) need = 2;
  else if (b0 == 0xe0) { need = 3; lo = 0xa0; }
  else if ((b0 >= 0xe1 && b0 <= 0xec) || b0 == 0xee || b0 == 0xef) need = 3;
  else if (b0 == 0xed) { need = 3; hi = 0x9f; }
  else if (b0 == 0xf0) { need = 4; lo = 0x90; }
  else if (b0 >= 0xf1 && b0 <= 0xf3) need = 4;
  else if (b0 == 0xf4) { need = 4; hi = 0x8f; }
  else return 1;
  // A sequence cut off by the end of the text is counted byte by byte: a final E2 82 is two
  // characters of length 1.
  if (i + need > s.size()) return 1;
  for (std::size_t k = 1; k < need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 1;
  }
  return need;
}

// Expects `len` from char_len_at for the same index and does not check the bytes again. E2 80 83
// with len 3 starts as 2, becomes 0x80 and then (0x80 << 6) | 3 = U+2003, an em space.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  char32_t cp = b0 & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

}  // namespace

const std::string* ContentLine::param(std::string_view upper_name) const {
  // The map's default comparator takes only std::string keys, hence the copy. The returned pointer
  // leads into `params`, so it lasts no longer than that entry of the ContentLine.
  auto it = params.find(std::string(upper_name));
  return it == params.end() ? nullptr : &it->second;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // Compares byte ranges instead of calling toupper, so the result does not depend on the locale
  // and the bytes of multi-byte characters stay as they are.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Unequal lengths end the comparison here, which also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_iascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_unicode_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = char_len_at(text, begin);
    if (len == 1 && static_cast<unsigned char>(text[begin]) >= 0x80) break;  // stray byte: not white space
    if (!is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const std::size_t len = char_len_at(text, start);
    if (start + len != end) break;  // not a whole character ending here
    if (!is_white_space(decode(text, start, len))) break;
    end = start;
  }
  // The result is a view into `text`. When the first loop has consumed everything, begin equals
  // end and the view is empty.
  return text.substr(begin, end - begin);
}

std::string remove_chars(std::string_view text, std::string_view drop) {
  std::string out;
  out.reserve(text.size());
  // Works on single bytes, so `drop` should hold ASCII characters only: the bytes of a multi-byte
  // character would be removed one by one wherever they occur.
  for (char c : text)
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  return out;
}

std::string one_line(std::string_view text) { return remove_chars(text, "\r\n"); }

std::vector<std::string> unfold_lines(std::string_view text) {
  std::vector<std::string> lines;
  for_each_unfolded_line(text, [&lines](std::string_view line) {
    // The view may point into the buffer that the next joined line overwrites, so it is copied
    // before returning.
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::vector<std::string_view> split_unquoted(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes only switch the state and stay in the piece: A="x;y";B=1 splits at ';' into A="x;y"
    // and B=1. After an unclosed quote the rest of the text is one piece.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Runs for empty text too, so the result has at least one element and parse_content_line may
  // call front() unchecked.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> split_escaped(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // Skipping the byte also keeps an escaped quote from switching `quoted`. With ';' as
      // separator, a\;b;c gives a\;b and c.
      ++i;  // the next byte belongs to the escape, whatever it is
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(std::min(start, text.size())));
  return pieces;
}

ContentLine parse_content_line(std::string_view line) {
  ContentLine out;
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Only the first colon outside quotes separates: in ATTENDEE;CN="A: B":mailto:x the value is
    // mailto:x, because the colon inside the quotes is passed over and the search stops before the
    // one in the value.
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) { colon = i; break; }
  }
  // A line whose only colons follow an unclosed quote ends up here as well, with an empty value
  // and no parameters.
  if (colon == std::string_view::npos) {
    out.name = std::string(line);
    return out;
  }
  out.value = line.substr(colon + 1);
  const std::string_view name_and_params = line.substr(0, colon);
  if (name_and_params.find(';') == std::string_view::npos) {
    // Most lines have no parameters: the name is all there is.
    out.name = ascii_upper(name_and_params);
    return out;
  }
  const auto head = split_unquoted(name_and_params, ';');
  out.name = ascii_upper(head.front());
  for (std::size_t k = 1; k < head.size(); ++k) {
    const std::string_view piece = head[k];
    const std::size_t eq = piece.find('=');
    // A parameter without '=' has no value to store and is dropped; the rest of the line is still
    // read.
    if (eq == std::string_view::npos) continue;
    std::string_view value = piece.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // A repeated parameter keeps its last value: TYPE=home;TYPE=work leaves only work. A
    // comma-separated list stays one string.
    out.params.insert_or_assign(ascii_upper(piece.substr(0, eq)), std::string(value));
  }
  return out;
}

std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char next = value[++i];
    // Each escape is consumed as a pair from left to right, so an escaped backslash followed by n
    // gives a backslash and an n, not a line feed. Replacing the escapes in separate passes would
    // confuse the two.
    out.push_back(next == 'n' || next == 'N' ? '\n' : next);
  }
  return out;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      // Every input character is looked at once, so the backslashes added here are not escaped
      // again. Since CR is dropped, CR LF comes out as a single \n.
      case '\\': out.append("\\\\"); break;
      case ';': out.append("\\;"); break;
      case ',': out.append("\\,"); break;
      case '\n': out.append("\\n"); break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
  return out;
}

void fold_line(std::string& out, std::string_view line) {
  // RFC 5545 §3.1: lines SHOULD NOT be longer than 75 octets, excluding the
  // line break; a continuation begins with one space, which counts.
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t k = char_len_at(line, i);
    // The first line takes 75 octets, a continuation 74 after its space. A three-byte character
    // met at count 73 would make 76, so it moves to the next line whole.
    if (count + k > 75) {
      out.append("\r\n ");
      count = 1;
    }
    out.append(line.substr(i, k));
    count += k;
    i += k;
  }
  out.append("\r\n");
}

std::string strip_mailto(std::string_view value) {
  const std::string_view trimmed = trim_unicode_ws(value);
  // Trimming comes first so that leading white space cannot hide the prefix. One prefix is
  // removed, and what follows it is not trimmed again.
  if (trimmed.size() >= 7 && iequals_ascii(trimmed.substr(0, 7), "mailto:")) return std::string(trimmed.substr(7));
  return std::string(trimmed);
}

}  // namespace velto::dav

// Charset fallback decoding, white space and block removal for the extractors.
#include "attachment_text/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace velto::attachment_text {
namespace {

// WHATWG index-windows-1252 for 0x80..0x9F; every other byte maps to itself.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The UTF-8 form of each of the 256 windows-1252 bytes, built once.
struct Windows1252Table {
  // Four bytes are enough for any UTF-8 code point. The entries are not terminated, so length
  // tells how many of them count.
  std::array<std::array<char, 4>, 256> bytes{};
  std::array<unsigned char, 256> length{};
  Windows1252Table() {
    for (int b = 0; b < 256; ++b) {
      std::string s;
      // Byte 0x41 stays one byte, 0xE9 becomes C3 A9, and 0x80 maps to U+20AC and becomes E2 82 AC
      // with length 3.
      utf8::append_code_point(s, windows_1252_code_point(static_cast<unsigned char>(b)));
      length[b] = static_cast<unsigned char>(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) bytes[b][i] = s[i];
    }
  }
};

// Built on first use, and the language makes that initialisation thread-safe. Both the bulk
// decoder and append_windows_1252 read this one table.
const Windows1252Table& windows_1252_table() {
  static const Windows1252Table table;
  return table;
}

std::string decode_windows_1252(std::string_view bytes) {
  const auto& table = windows_1252_table();
  std::string out;
  // The extra eighth is room for high bytes, which grow to two or three bytes each. It is only an
  // estimate; the string grows further when needed.
  out.reserve(bytes.size() + bytes.size() / 8);
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Copy ASCII runs in one go; only high bytes need the table.
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    // The run reached the end of the input, so there is no byte at j to look up.
    if (j == n) break;
    const auto b = static_cast<unsigned char>(bytes[j]);
    out.append(table.bytes[b].data(), table.length[b]);
    i = j + 1;
  }
  return out;
}

// WHATWG "shared UTF-16 decoder": unpaired surrogates and an odd trailing byte
// each become one U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  std::uint32_t lead_surrogate = 0;  // 0 when none is pending
  // Takes whole pairs only; an odd last byte leaves i below n, which the check after the loop
  // uses.
  for (; i + 1 < n; i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const std::uint32_t unit = little_endian ? (b1 << 8 | b0) : (b0 << 8 | b1);
    if (lead_surrogate != 0) {
      const std::uint32_t lead = lead_surrogate;
      // Cleared before the unit is examined, so a lead is used once whether or not its partner
      // follows.
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        utf8::append_code_point(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      utf8::append_code_point(out, 0xFFFD);  // the unit itself is decoded afresh below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Nothing is written until the next unit is known. D83D followed by 0041 therefore gives
      // U+FFFD and then "A".
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      utf8::append_code_point(out, 0xFFFD);
    } else {
      utf8::append_code_point(out, unit);
    }
  }
  // A pending lead and an odd byte at the same end share a single U+FFFD.
  if (i < n || lead_surrogate != 0) utf8::append_code_point(out, 0xFFFD);
  return out;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t windows_1252_code_point(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) return kWindows1252High[b - 0x80];
  return b;
}

void append_windows_1252(std::string& out, unsigned char byte) {
  const auto& table = windows_1252_table();
  out.append(table.bytes[byte].data(), table.length[byte]);
}

// The marks are tested before the fallback because windows-1252 would accept their bytes as
// ordinary characters. Input that is only FF FE gives an empty string.
std::string decode_text_bytes(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8::to_lossy(bytes.substr(3));
  if (bytes.size() >= 2) {
    if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
    if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);
  }
  return decode_windows_1252(bytes);
}

// Works on a decoded code point; white_space_length_at recognises the same set in encoded form, so
// a change to one must be made in both.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Matches the encoded bytes directly instead of decoding. A position at or past the end, or a
// sequence cut short by the end, gives 0.
std::size_t white_space_length_at(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
  if (pos >= n) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return (b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20 ? 1 : 0;
  if (b0 == 0xC2) {
    if (pos + 1 >= n) return 0;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  // The remaining white space is three bytes long and starts with E1, E2 or E3. The length test
  // also guards the two reads below.
  if (b0 < 0xE1 || b0 > 0xE3 || pos + 2 >= n) return 0;
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  const auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;                  // U+1680
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;                  // U+3000
  // The lead byte is E2 from here on. E2 80 covers U+2000 to U+203F, so 80..8A are U+2000..U+200A,
  // and A8, A9 and AF are U+2028, U+2029 and U+202F.
  if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;                                  // U+205F
  return 0;
}

// Gives a view into the input, so it is valid only as long as the input is. For all-white input
// begin reaches the end, the backward loop does not run and the view is empty.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = white_space_length_at(s, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte of the last character: for E3 80 80 it
    // moves two bytes, and the length of 3 then equals end - start.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start])) && end - start < 4) --start;
    if (white_space_length_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

void trim_white_space_in_place(std::string& s) {
  const std::string_view kept = trim_white_space(s);
  // The offset is taken before the string changes, since the view points into it. The tail is cut
  // first, so the erase moves only the bytes that stay.
  const auto begin = static_cast<std::size_t>(kept.data() - s.data());
  s.resize(begin + kept.size());
  s.erase(0, begin);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Only the name is folded; a capital letter in the suffix could not match. A name equal to the
// suffix, such as ".pdf", counts as a match.
bool ends_with_ascii_ci(std::string_view name, std::string_view lower_suffix) {
  if (name.size() < lower_suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
  }
  return true;
}

namespace {

// Position of the first occurrence of `lower_needle` in `hay` at or after
// `from`, comparing ASCII letters without regard to case; npos when none.
// Equivalent to searching an ASCII-lower-cased copy, without making one.
std::size_t find_ascii_ci(std::string_view hay, std::string_view lower_needle, std::size_t from) {
  const std::size_t n = hay.size();
  const std::size_t m = lower_needle.size();
  // Needs a non-empty needle; remove_tag_blocks returns early for empty patterns.
  const char first = lower_needle[0];
  const bool first_is_letter = first >= 'a' && first <= 'z';
  std::size_t pos = from;
  while (pos + m <= n) {
    std::size_t i;
    if (first_is_letter) {
      i = pos;
      while (i + m <= n && ascii_lower(hay[i]) != first) ++i;
      if (i + m > n) return std::string_view::npos;
    } else {
      // A first character that is not a letter has no other case, so memchr can look for it
      // directly. The count covers only starts where the whole needle fits: with n 10, m 3 and pos
      // 4 it is 4, for positions 4 to 7.
      const void* hit = std::memchr(hay.data() + pos, first, n - m + 1 - pos);
      if (hit == nullptr) return std::string_view::npos;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    }
    std::size_t k = 1;
    while (k < m && ascii_lower(hay[i + k]) == lower_needle[k]) ++k;
    if (k == m) return i;
    // Moves on by one, not by the matched part, so an occurrence that begins inside a failed match
    // is still found, as in "<<script".
    pos = i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string remove_tag_blocks(std::string_view text, std::string_view open, std::string_view close) {
  if (open.empty() || close.empty()) return std::string(text);
  const std::string lower_open = ascii_lower(open);
  const std::string lower_close = ascii_lower(close);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // With open "<script" and close "</script>", "a<script>x</SCRIPT>b" becomes "ab": "a" is copied,
  // the block is skipped and the tail is appended when no further opening is found.
  while (pos < text.size()) {
    const std::size_t start = find_ascii_ci(text, lower_open, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    // Searched from the occurrence of the opening pattern itself.
    const std::size_t end = find_ascii_ci(text, lower_close, start);
    if (end == std::string_view::npos) break;  // unclosed: the rest is dropped
    // The end is never before start and close is not empty, so pos moves forward on each pass and
    // the loop ends.
    pos = end + lower_close.size();
  }
  return out;
}

}  // namespace velto::attachment_text

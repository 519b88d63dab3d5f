/*
 * Checks, repairs and converts UTF-8 and UTF-16 text. Validation, lossy repair and the conversion
 * to UTF-16 share one decoder, which yields either a code point with its length or the number of
 * bad bytes, so they agree on where a bad sequence ends. The way back from UTF-16 goes through one
 * encoder that replaces what UTF-8 cannot carry.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velto::utf8 {
namespace {

// Length of the valid sequence starting at p (1..4), or 0 with `bad` set to the
// length of the maximal invalid subpart (at least 1); `cut` when input ends early.
std::size_t decode_one(const unsigned char* p, std::size_t avail, char32_t& cp, std::size_t& bad, bool& cut) {
  cut = false;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) { cp = b0; return 1; }
  std::size_t need;
  // These bounds apply to the second byte only. The narrowed ranges below reject overlong forms
  // (E0 before A0, F0 before 90), surrogates (ED after 9F) and values past U+10FFFF (F4 after 8F).
  unsigned char lo = 0x80, hi = 0xbf;
  // C0 and C1 could only start overlong forms, so they reach the last branch, as do stray
  // continuation bytes and F5 to FF.
  if (b0 >= 0xc2 && b0 <= 0xdf) { need = 2; cp = b0 & 0x1f; }
  else if (b0 == 0xe0) { need = 3; lo = 0xa0; cp = b0 & 0x0f; }
  else if (b0 >= 0xe1 && b0 <= 0xec) { need = 3; cp = b0 & 0x0f; }
  else if (b0 == 0xed) { need = 3; hi = 0x9f; cp = b0 & 0x0f; }
  else if (b0 >= 0xee && b0 <= 0xef) { need = 3; cp = b0 & 0x0f; }
  else if (b0 == 0xf0) { need = 4; lo = 0x90; cp = b0 & 0x07; }
  else if (b0 >= 0xf1 && b0 <= 0xf3) { need = 4; cp = b0 & 0x07; }
  else if (b0 == 0xf4) { need = 4; hi = 0x8f; cp = b0 & 0x07; }
  else { bad = 1; return 0; }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) { bad = i; cut = true; return 0; }
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    // The offending byte is not counted, so decoding resumes on it: E2 82 41 gives bad = 2, and 41
    // is then read as 'A'.
    if (b < l || b > h) { bad = i; return 0; }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3f);
  }
  return need;
}

}  // namespace

std::optional<Utf8Error> validate(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    while (n - i >= 8) {  // ASCII eight bytes at a time
      std::uint64_t word;
      // memcpy allows a load from an unaligned address; the mask then tests the top bit of all
      // eight bytes at once, whatever the byte order.
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) { ++i; continue; }
    char32_t cp; std::size_t bad = 0; bool cut = false;
    std::size_t len = decode_one(p + i, n - i, cp, bad, cut);
    if (len == 0) {
      Utf8Error e{i, std::nullopt};
      // A sequence cut off by the end of input keeps error_len empty, so a caller reading in
      // pieces can tell it from a bad one.
      if (!cut) e.error_len = bad;
      return e;
    }
    i += len;
  }
  return std::nullopt;
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t copied = 0;  // bytes before this are in `out`
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are passed over eight bytes at a time; valid text is
    // copied in whole runs, up to each replaced sequence.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp; std::size_t bad = 0; bool cut = false;
    const std::size_t len = decode_one(p + i, n - i, cp, bad, cut);
    if (len == 0) {
      out.append(bytes.substr(copied, i - copied));
      out.append("\xEF\xBF\xBD");
      // bad is at least 1 on failure, so the loop moves forward.
      i += bad;
      copied = i;
    } else {
      i += len;
    }
  }
  out.append(bytes.substr(copied));
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = 0xfffd;
  if (cp < 0x80) out.push_back(static_cast<char>(cp));
  else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes, so this is enough.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp; std::size_t bad = 0; bool cut = false;
    std::size_t len = decode_one(p + i, s.size() - i, cp, bad, cut);
    if (len == 0) { out.push_back(u'\uFFFD'); i += bad; continue; }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose top bits 0x3D give D83D and whose low ten bits 0x200 give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < u.size() && u[i + 1] >= 0xdc00 && u[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (u[i + 1] - 0xdc00);
      ++i;
    }
    // A surrogate without its partner arrives here unchanged and is replaced by the encoder.
    append_code_point(out, c);
  }
  return out;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes) {
  // This also keeps s[i] below in range. With the bytes 61 E2 82 AC and a budget of 3, the loop
  // steps back from AC and 82 to E2 and returns 1.
  if (max_bytes >= s.size()) return s.size();
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

}  // namespace velto::utf8

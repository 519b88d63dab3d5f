/*
 * Converts bytes to Base64 text and back, for the standard and the URL-safe alphabet. Encoding
 * picks symbols from an alphabet string by 6-bit value; decoding goes the other way through
 * 256-entry tables built from the same strings at compile time. The decoder handles whole quads in
 * a fast loop and leaves the last quad, full or partial, to a stricter pass that checks padding
 * and leftover bits. Failures come back as a DecodeError value, with no partial output. No state
 * is kept between calls.
 */
#include "base/base64.hpp"

#include <array>

#include <fmt/core.h>

namespace velto::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot collide with a real entry, since symbol values run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view symbols) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  // The cast to an unsigned byte keeps the index in 0..255 where char is signed.
  for (std::size_t i = 0; i < symbols.size(); ++i) t[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

DecodeError invalid_byte(std::size_t offset, std::uint8_t b) {
  return {DecodeError::Kind::invalid_byte, offset, b, 0};
}

}  // namespace

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::invalid_byte: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::invalid_length: return fmt::format("Invalid input length: {}", length);
    case Kind::invalid_last_symbol: return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::invalid_padding: return "Invalid padding";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "Invalid padding";
}

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
  const std::string_view sym = alphabet == Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // The exact padded length: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    out.push_back(sym[(v >> 6) & 63]);
    out.push_back(sym[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second with four zero bits at its end: "M" (0x4D) splits into
  // 19 and 16, giving "TQ==". Two bytes fill three symbols with two zero bits: "Ma" gives "TWE=".
  if (rest == 1) {
    std::uint32_t v = p[i] << 16;
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    out.push_back(sym[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::expected<std::string, DecodeError> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const Table& table = alphabet == Alphabet::standard ? kStandardTable : kUrlSafeTable;
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();

  // Complete quads before the last (possibly partial) one take no padding at all.
  std::size_t suffix_start = n % 4 == 0 ? (n >= 4 ? n - 4 : 0) : n - n % 4;
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  // For n = 8 and n = 6 alike suffix_start is 4, so a final full quad is also left to the tail
  // pass. A "=" met here is in neither alphabet and so fails as an invalid byte.
  for (std::size_t i = 0; i < suffix_start; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t m = table[in[i + k]];
      if (m == kInvalid) return std::unexpected(invalid_byte(i + k, in[i + k]));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }

  // The last quad: symbols, then at most the padding that completes the quad.
  std::uint32_t bits = 0;
  std::size_t morsels = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  std::size_t last_symbol_offset = 0;
  for (std::size_t i = suffix_start; i < n; ++i) {
    const std::uint8_t b = in[i];
    const std::size_t rel = i - suffix_start;
    if (b == kPad) {
      // Padding is only possible after two or three symbols of a quad.
      if (rel % 4 < 2) return std::unexpected(invalid_byte(pads > 0 ? first_pad : i, b));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after padding is blamed on the first "=": "TQ=Q" reports byte 61 at offset 2.
    if (pads > 0) return std::unexpected(invalid_byte(first_pad, kPad));
    const std::uint8_t m = table[b];
    if (m == kInvalid) return std::unexpected(invalid_byte(i, b));
    bits = (bits << 6) | m;
    ++morsels;
    last_symbol = b;
    last_symbol_offset = i;
  }
  // A lone symbol holds 6 bits, too few for a byte: "TWFuT" fails with length 5.
  if (morsels == 1) {
    return std::unexpected(DecodeError{DecodeError::Kind::invalid_length, 0, 0, suffix_start + morsels});
  }
  // Empty input passes with 0 + 0; "TQ=" fails with 1 + 2 = 3.
  if (padding == Padding::canonical && (pads + morsels) % 4 != 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::invalid_padding});
  }
  if (padding == Padding::none && pads > 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::invalid_padding});
  }
  // Bits of the last symbol that carry no data must be zero (canonical form).
  if (morsels == 2) {
    // Two symbols hold 12 bits, 4 of them spare. "TQ==" gives 1232 >> 4 = 77, "M"; "TR==" leaves a
    // 1 in the spare bits and is refused, otherwise both texts would decode to the same byte.
    if (bits & 0x0f) return std::unexpected(DecodeError{DecodeError::Kind::invalid_last_symbol, last_symbol_offset, last_symbol});
    out.push_back(static_cast<char>(bits >> 4));
  } else if (morsels == 3) {
    // Three symbols hold 18 bits: two bytes and 2 spare bits.
    if (bits & 0x03) return std::unexpected(DecodeError{DecodeError::Kind::invalid_last_symbol, last_symbol_offset, last_symbol});
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (morsels == 4) {
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>(bits >> 8));
    out.push_back(static_cast<char>(bits));
  }
  return out;
}

// The alphabets differ only in their last two symbols, so a text mixing "+" with "-" fails all
// four tries. The error kept judges the text as unpadded URL-safe: "+A=" reports byte 43 at offset
// 0, not its padding.
std::expected<std::string, DecodeError> decode_any(std::string_view text) {
  if (auto r = decode(text, Alphabet::standard, Padding::canonical)) return r;
  if (auto r = decode(text, Alphabet::standard, Padding::none)) return r;
  if (auto r = decode(text, Alphabet::url_safe, Padding::canonical)) return r;
  return decode(text, Alphabet::url_safe, Padding::none);
}

}  // namespace velto::base64

// Base64 (RFC 4648 sections 4 and 5) in the strict forms the commands accept.
// Decoding never skips characters: white space, line breaks and leftover bits
// are errors, and each error carries the decoder's own description text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velto::base64 {

enum class Alphabet { standard, url_safe };

enum class Padding {
  canonical,  // "=" padding required, and exactly as many as the length asks for
  none,       // any "=" is an error
};

struct DecodeError {
  enum class Kind { invalid_byte, invalid_length, invalid_last_symbol, invalid_padding };
  Kind kind{};
  std::size_t offset = 0;  // invalid_byte, invalid_last_symbol: where, counted from 0
  std::uint8_t byte = 0;   // invalid_byte, invalid_last_symbol: the byte's value
  std::size_t length = 0;  // invalid_length: the number of symbols that were read

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}",
  // "Invalid last symbol {}, offset {}." or "Invalid padding".
  [[nodiscard]] std::string text() const;
};

// Encodes bytes; padding fills the output to a multiple of four characters.
std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard, bool pad = true);

// Decodes under one alphabet and one padding rule.
std::expected<std::string, DecodeError> decode(std::string_view text, Alphabet alphabet, Padding padding);

// Tries standard-padded, standard-unpadded, URL-safe-padded, URL-safe-unpadded
// in that order and keeps the first success; on failure, the last try's error.
std::expected<std::string, DecodeError> decode_any(std::string_view text);

}  // namespace velto::base64

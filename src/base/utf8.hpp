// UTF-8 checking and conversion shared by every reader of outside text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::utf8 {

// Where a text stops being valid UTF-8: the length of its longest valid prefix
// and, when the text ends in the middle of a sequence, no error_len.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;  // bytes of the bad sequence; empty when cut short at the end
};

// Empty when the whole text is valid UTF-8 (no surrogates, no overlong forms).
std::optional<Utf8Error> validate(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return !validate(bytes).has_value(); }

// Valid UTF-8 with every invalid sequence (maximal subpart) replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// UTF-8 to UTF-16 code units; input must be valid UTF-8.
std::u16string to_utf16(std::string_view valid_utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string from_utf16(std::u16string_view units);

// Appends the UTF-8 form of one code point (U+FFFD for surrogates or values past U+10FFFF).
void append_code_point(std::string& out, char32_t cp);

// The length of the longest prefix of at most max_bytes that does not cut a
// sequence in two; for trimming valid UTF-8 to a byte budget.
std::size_t floor_char_boundary(std::string_view valid_utf8, std::size_t max_bytes);

}  // namespace velto::utf8

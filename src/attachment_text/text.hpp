// Text helpers shared by the extractors: charset fallback decoding, Unicode
// white space, and the removal of script and style blocks from markup.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace velto::attachment_text {

// Bytes of unknown charset to UTF-8. A byte-order mark picks UTF-8 (EF BB BF,
// needs at least three bytes), UTF-16LE (FF FE) or UTF-16BE (FE FF), and is
// dropped; anything else is read as windows-1252. Decoding follows the WHATWG
// decoders of those encodings and never fails: malformed input becomes U+FFFD.
std::string decode_text_bytes(std::string_view bytes);

// Appends the UTF-8 form of one windows-1252 byte (the WHATWG mapping, in which
// 0x81, 0x8D, 0x8F, 0x90 and 0x9D stand for the C1 controls of the same value).
void append_windows_1252(std::string& out, unsigned char byte);
char32_t windows_1252_code_point(unsigned char byte);

// White space is the Unicode White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The input without white space at either end; the input must be valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);
// Empty after trimming.
inline bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }
// Trims `utf8` in place, without copying what stays.
void trim_white_space_in_place(std::string& utf8);

// Length of the white-space character that starts `utf8` at `pos`, or 0 when
// the character there is not white space. `utf8` must be valid UTF-8.
std::size_t white_space_length_at(std::string_view utf8, std::size_t pos);

// Drops every block that runs from an occurrence of `open` to the end of the
// next occurrence of `close` (searched from that occurrence of `open`), both
// found without regard to ASCII case. An unclosed block runs to the end of the
// text. An empty `open` or `close` leaves the text unchanged.
std::string remove_tag_blocks(std::string_view text, std::string_view open, std::string_view close);

bool iequals_ascii(std::string_view a, std::string_view b);
// Whether the ASCII-lower-cased `name` ends with `lower_suffix` (given in lower case).
bool ends_with_ascii_ci(std::string_view name, std::string_view lower_suffix);

}  // namespace velto::attachment_text

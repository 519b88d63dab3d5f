// Text around HTTP messages: standard reason phrases, the charset parameter
// of a media type, and response bodies decoded to UTF-8 by their charset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::http {

// The standard reason phrase of a status code (RFC 9110 section 15 and the
// registered extensions), or the empty text for a code without one.
std::string_view reason_phrase(int status);

// The value of the "charset" parameter of a Content-Type value (RFC 9110
// section 8.3.1: parameter names without regard to case, values possibly
// quoted), or nothing when it has none.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The encoding a charset label names under the WHATWG Encoding Standard
// ("latin1" and "iso-8859-1" name windows-1252, for instance), or nothing for
// a label it does not know. Labels compare without regard to ASCII case and
// surrounding white space.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The body bytes as UTF-8 text: a byte-order mark wins (and is dropped), else
// the charset of `content_type`, else UTF-8; an unknown label is UTF-8 too.
// Malformed sequences become U+FFFD; decoding never fails.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// The same for bytes the caller gives up: a body that is read as UTF-8 and is
// valid UTF-8 already comes back as it is, without a copy.
std::string take_body_text(std::string bytes, std::optional<std::string_view> content_type);

// Full Unicode upper-casing (root locale; "ß" becomes "SS"). The input must
// be valid UTF-8.
std::string unicode_upper(std::string_view utf8);

}  // namespace velto::http

// Keeps tokens out of error texts: token endpoints answer with JSON or with a
// form-encoded body, and their failures are quoted back to the page.
#pragma once

#include <string>
#include <string_view>

namespace velto::auth {

// `body` with the value of every member or field whose name contains "token"
// (ASCII case-insensitive; access_token, refresh_token, id_token, ...)
// written "***":
//  - JSON members: `"…token…" : value`; a string value becomes "***" in its
//    quotes, any other value (number, literal, object, array) becomes ***;
//  - form fields and query parameters: `…token…=value`, the value running
//    to the next "&", white space, quote, "<" or ">".
// Both forms are found anywhere in the text, also in bodies that are cut
// short, malformed, or JSON inside a larger text; everything else is kept
// byte for byte.
std::string redact_token_values(std::string_view body);

}  // namespace velto::auth

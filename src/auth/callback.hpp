// The browser's redirect to the loopback listener (RFC 8252 section 7.3):
// reading its request line, taking the parameters from its query, and the
// answers the listener writes back. Pure functions over bytes, so that the
// listener stays a thin loop and the parsing can be fuzzed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::auth {

// The most the listener reads of one request: the request line must be
// within these bytes.
inline constexpr std::size_t kCallbackReadLimit = 8192;

// True once `received` holds a whole request line (a line feed).
bool request_line_complete(std::string_view received);

// The parameters of a callback request that the flow looks at.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;

  friend bool operator==(const CallbackParams&, const CallbackParams&) = default;
};

// Reads the request line of `received` (up to its first line feed, or all of
// it; a carriage return before the line feed dropped; invalid UTF-8 read as
// U+FFFD). Its second white-space separated word is the target; the query is
// what follows the target's first "?". Pieces split at "&", each at its first
// "=" (a piece without one is a name with an empty value). Values are
// percent-decoded (%XX only; "+" stays "+"), keeping the undecoded value
// when the decoded bytes are not UTF-8; names are compared exactly. The
// last code, state and error win. The path and the method are not looked at.
CallbackParams parse_callback_request(std::string_view received);

// Percent-decodes %XX sequences (either case of hex digit); anything else,
// a "%" without two hex digits included, is kept as it is.
std::string percent_decode(std::string_view text);

// The answers written to the browser, whole HTTP/1.1 responses that close
// the connection.
enum class CallbackPage {
  complete,  // the callback goes on to the code exchange
  failed,    // the callback carried an error or no code
};
std::string callback_response(CallbackPage page);
// A request that is not this flow's callback (another path's favicon, a
// speculative connection, another program).
std::string not_found_response();

}  // namespace velto::auth

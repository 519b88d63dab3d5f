// Pieces shared by the proxy commands and the groupware server's web-session
// commands: the User-Agent they send, the proxy's method rule, the shared
// client's fetch, and the login's address and session-id rules.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/client.hpp"

namespace velto::commands {

inline constexpr std::string_view kGroupwareUserAgent = "VeltoDesktop/2.0";

// The method name upper-cased (full Unicode case mapping) and compared whole:
// PUT, POST and DELETE are themselves, every other text is GET.
std::string proxy_method(std::string_view name);

// Sends `request` through the process's shared client. Errors are the
// client's texts unchanged, or the text saying that the client could not be
// built.
asio::awaitable<Result<http::Response>> fetch_with_shared_client(http::Request request);

// The login form's address: `base` without its trailing "/"s, plus one "/".
std::string login_address(std::string_view base);

// The session id in a login redirect's Location: the text after the first
// "/Session/" up to the next "/" (or the end). Errors: "no /Session/ in
// Location: …", "empty SID extracted from Location: …".
Result<std::string> session_id_from_location(std::string_view location);

// A Location value usable as text: only tab and the visible ASCII
// characters 32..126.
bool is_plain_location(std::string_view location);

}  // namespace velto::commands

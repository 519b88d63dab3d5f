// IMAP work on a server that is no configured account: the one-off append
// (pooled logged-in sessions per server, user and password, kept for reuse)
// and the IMAPS probe (can we connect, verify and log in within a few
// seconds). Nothing about the server is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace velto::mail {

inline constexpr std::size_t kEphemeralPoolSessions = 5;
inline constexpr std::string_view kEphemeralAppendTimeout = "IMAP APPEND timeout (60s)";

struct EphemeralServer {
  std::string host;
  std::uint16_t port = 993;
  std::string username;
  std::string password;  // in memory only: never logged, never part of a key in the clear
};

// "jov-direct:{host}:{port}:{user}:{digest}". The digest is a keyed hash
// (HMAC-SHA-256 under a key drawn at random once per process) of host, port,
// user name and password, each length-prefixed: a corrected password gets a
// pool of its own, and names holding ":" cannot make two servers share one.
// It says nothing about the password outside this process.
std::string ephemeral_pool_key(const EphemeralServer& server);

// Appends `message` to `mailbox` with the given flags (the bare names Seen,
// Answered, Flagged, Deleted and Draft become system flags) and the internal
// date of its Date field. A flag that is no IMAP flag, or a mailbox name with
// CR, LF or NUL, fails with "IMAP APPEND: validate: ..." before any
// connection. Then at most two attempts on sessions of the server's pool
// (five in use at once): a checkout failure ends with its own text; an APPEND
// that outlasts the ephemeral_append limit ends with "IMAP APPEND timeout
// (60s)"; a first attempt that failed in a retryable way before its literal
// went out is repeated once on a fresh session; any other failure ends with
// "IMAP APPEND: {error}". Sessions that saw a failure are closed. Steps go to
// the IMAP protocol log, without the password.
asio::awaitable<Result<void>> append_ephemeral(EphemeralServer server, std::string mailbox, std::string message,
                                               std::vector<std::string> flags);

// True when a TLS connection (certificate and host name verified) and LOGIN
// succeed within the imap_probe limit; false for every failure. The session
// is dropped at once, without LOGOUT; no pool is used.
asio::awaitable<bool> probe_imaps(EphemeralServer server);

}  // namespace velto::mail

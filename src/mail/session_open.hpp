// Opening a logged-in IMAP session on a fresh TLS connection: the steps the
// session pool and the attachments batch share. Each caller words the
// failure its own way, so the texts come back without any layer prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace velto::imap {
class Session;
}

namespace velto::mail {

struct SessionOpenFailure {
  enum class Step { connect, tls, login };
  Step step = Step::connect;
  // The transport's or the server's text; "connect: " and "tls: " removed.
  std::string text;
};

// TLS connect, greeting and LOGIN. Checks nothing about `host`: callers
// refuse an empty one first.
asio::awaitable<std::expected<std::unique_ptr<imap::Session>, SessionOpenFailure>> open_logged_in_session(
    std::string host, std::uint16_t port, std::string username, std::string password);

}  // namespace velto::mail

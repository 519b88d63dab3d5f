// One SMTP client session (RFC 5321) over the shared TLS line transport:
// connected in plain text and always upgraded with STARTTLS (RFC 3207) before
// anything but EHLO is said, then authenticated (RFC 4954) and ready for mail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "smtp/reply.hpp"

namespace velto::net {
class TlsStream;
}

namespace velto::smtp {

// Where and as whom to send. The password stays in memory only and never
// appears in an error text.
struct ServerSettings {
  std::string host;  // also the name the server's certificate must carry
  std::uint16_t port = 587;
  std::string username;
  std::string password;
};

// Who the message is from and to, as SMTP carries it apart from the headers.
struct Envelope {
  std::string sender;                   // bare address (local@domain); empty gives the null path
  std::vector<std::string> recipients;  // bare addresses, at least one

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Every failure is one text that says which step failed and how, carrying the
// server's reply where there is one: "connect: …", "greeting: 554 …",
// "EHLO: timed out", "the server does not offer STARTTLS", "STARTTLS: certificate
// verify failed: …", "AUTH PLAIN: 535 …", "RCPT TO <a@b>: 550 …",
// "end of data: 552 …". A time-out, an I/O failure or an unreadable reply
// leaves the session broken; drop it.
class Connection {
 public:
  // TCP to host:port (each resolved address in turn), the greeting, EHLO,
  // STARTTLS with certificate and host-name checks, EHLO again, then AUTH
  // PLAIN when the server offers it, else AUTH LOGIN; neither offered fails.
  // Each network step (connect, the handshake, each command with its reply)
  // is bounded by `step`. An empty host fails before any network access.
  static asio::awaitable<Result<std::unique_ptr<Connection>>> open(asio::any_io_executor ex,
                                                                   ServerSettings settings,
                                                                   std::chrono::milliseconds step);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One mail transaction: MAIL FROM, one RCPT TO per recipient, DATA and the
  // dot-stuffed message, written in chunks that each get one step's time.
  // A message that is not 7-bit needs 8BITMIME (and is announced with
  // BODY=8BITMIME), an envelope address that is not ASCII needs SMTPUTF8;
  // both are checked before MAIL FROM is sent. `message` is borrowed until
  // the await ends.
  asio::awaitable<Result<void>> send(Envelope envelope, std::string_view message);
  // NOOP answered 250: the session is still usable.
  asio::awaitable<Result<void>> noop();
  // QUIT within one step, then the connection is closed; failures are ignored.
  asio::awaitable<void> quit();
  // Drops the connection at once.
  void close();

  [[nodiscard]] bool broken() const { return broken_; }
  // What the server announced in its EHLO reply after STARTTLS.
  [[nodiscard]] const Extensions& extensions() const { return extensions_; }

  struct Private;  // lets open() construct; defined in the implementation
  Connection(Private, std::unique_ptr<net::TlsStream> stream, std::chrono::milliseconds step);

 private:
  // Writes `line` (with its CRLF) and reads the reply, both within one step;
  // `what` names the step in an error.
  asio::awaitable<Result<Reply>> command(std::string line, std::string_view what);
  asio::awaitable<Result<Reply>> read_reply_within(std::string_view what);
  // Like command(), and a reply with another code than `expected` fails as "{what}: {reply}".
  asio::awaitable<Result<Reply>> expect(std::string line, std::string_view what, int expected);
  asio::awaitable<Result<Reply>> exchange(std::string line);
  asio::awaitable<Result<Reply>> read_reply();
  asio::awaitable<Result<void>> write_within(std::string_view bytes, std::string_view what);
  asio::awaitable<Result<void>> handshake(const ServerSettings& settings);
  asio::awaitable<Result<void>> authenticate(const ServerSettings& settings);
  std::unexpected<Error> broke(std::string text);

  std::unique_ptr<net::TlsStream> stream_;
  std::chrono::milliseconds step_;
  ReplyParser parser_;
  Extensions extensions_;
  bool broken_ = false;
};

}  // namespace velto::smtp

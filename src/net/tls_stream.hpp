// The shared line transport for the mail protocols: a TCP connection that is
// TLS from the first byte (or plain, then upgraded by STARTTLS), with a read buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace velto::net {

// Initialises the TLS library. Called first thing on the main thread by the
// program and velto-invoke, before any worker uses TLS: the library registers
// its exit-time clean-up at first use, and that must happen once, from the
// thread that outlives the workers. Safe to call more than once.
void init_tls_library();

// A TLS (or, for STARTTLS protocols, plain-then-upgraded) byte stream with a read buffer.
//
// Invariants:
// - Certificate chain and host-name checks are always on; trust comes from the
//   system's store through OpenSSL's defaults, so SSL_CERT_FILE / SSL_CERT_DIR are honoured.
//   TLS 1.2 is the lowest version offered.
// - Every await honours asio cancellation (per-operation cancellation slots), so a
//   deadline racing an operation cuts it. After any failed or cancelled read or
//   write the stream is broken: every later call fails at once and the owner
//   should drop it.
// - One read and one write may be outstanding at the same time (full duplex), never
//   two reads or two writes; all calls come from one strand (one coroutine chain).
// - The stream must not be destroyed while an operation on it is outstanding.
// - No exception leaves this class (a cancelled coroutine's co_await throws in
//   Asio; that is caught here). Errors are plain text: "connection closed",
//   "connect: <reason>" (resolving or the TCP connect), "tls: <reason>" and
//   "certificate verify failed: <reason>" (the handshake), "read: <reason>",
//   "write: <reason>", "cancelled" (the operation's coroutine was cancelled).
class TlsStream {
 public:
  struct Impl;

  // Resolves host, tries each address in turn, then does the TLS handshake with
  // SNI = host (unless host is an IP literal) and verifies the chain and the host name.
  static asio::awaitable<velto::Result<std::unique_ptr<TlsStream>>> connect_tls(
      asio::any_io_executor ex, std::string host, std::uint16_t port);
  // Same connection without TLS; start_tls() upgrades it later.
  static asio::awaitable<velto::Result<std::unique_ptr<TlsStream>>> connect_plain(
      asio::any_io_executor ex, std::string host, std::uint16_t port);

  // Used by the connect functions; Impl is private to the implementation.
  explicit TlsStream(std::unique_ptr<Impl> impl);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Upgrades a plain stream (SMTP STARTTLS, RFC 3207) with the same checks as
  // connect_tls. Fails if bytes are already buffered: they arrived before the
  // handshake and were never protected (RFC 3207 section 4.2).
  asio::awaitable<velto::Result<void>> start_tls();
  // Buffered bytes first, else one read from the peer, which under TLS 1.3
  // also gives the further bytes the peer has already sent, as far as `buf`
  // holds them. 0 is never returned: end of stream is the error "connection closed".
  asio::awaitable<velto::Result<std::size_t>> read_some(std::span<char> buf);
  // Longest line read_line() accepts by default, CRLF included: far above what a
  // line protocol sends (SMTP replies are at most 512 octets, RFC 5321 section
  // 4.5.3.1.5), small enough that a peer never sending CRLF cannot grow memory.
  static constexpr std::size_t kMaxLine = 64 * 1024;
  // One line through and including CRLF. A line longer than max_line fails with
  // "read: line too long" and breaks the stream.
  asio::awaitable<velto::Result<std::string>> read_line(std::size_t max_line = kMaxLine);
  // Exactly n bytes.
  asio::awaitable<velto::Result<std::string>> read_exact(std::size_t n);
  asio::awaitable<velto::Result<void>> write_all(std::string_view bytes);
  // Abortive close: no TLS close_notify, the socket is closed at once (pending
  // operations end with an error). Never blocks; safe to call more than once.
  void close();
  bool is_tls() const;
  // This end's IP address as text ("192.0.2.1", "2001:db8::1"); empty when the
  // socket is closed. SMTP names the client by it when the host name is no domain.
  std::string local_address() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::net

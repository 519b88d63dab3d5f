// A scripted line-protocol peer (IMAP-ish) on loopback, TLS by default, for
// asserting exact wire text and injecting failures (stalls, drops, odd replies).
//
// Usage:
//   using velto::test::PeerScript;
//   velto::test::FakePeer peer({PeerScript()
//       .send("* OK ready\r\n")
//       .expect("{tag} LOGIN \"u\" \"p\"")        // exact line, CRLF not written; remembers the tag
//       .send("{tag} OK logged in\r\n")           // {tag} becomes the tag last seen
//       .expect("{tag} SELECT \"INBOX\"")
//       .send_split({"* 1 FETCH (BODY[] {5}\r\nhe", "llo)\r\n", "{tag} OK done\r\n"})
//       .stall()});                               // read and never answer, until the client closes
//   connect to "localhost" (or 127.0.0.1) on peer.port(); the certificate is
//   signed by TestPki's CA, which the test process trusts through SSL_CERT_FILE.
//   ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
//
// Each accepted connection plays the next script, on its own thread, so a client
// may hold several connections at once. A connection beyond the scripts is
// closed at once and reported by finish(). When a script ends, the peer sends
// TLS close_notify and a FIN, then keeps reading (and discarding) until the
// client closes, so the client never loses bytes to a reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velto::test {

class PeerScript {
 public:
  enum class Kind { Send, SendSplit, Expect, ExpectRaw, ExpectLiteral, SkipThrough, StartTls, Stall, Drop, ExpectClose };
  struct Step {
    Kind kind;
    std::vector<std::string> parts;  // Send/Expect/ExpectRaw: one element; SendSplit: each write
  };

  // One write (one TLS record when it fits); "{tag}" is replaced by the tag last matched.
  PeerScript& send(std::string bytes);
  // Each part is written and flushed on its own (a TLS record each), so the
  // client receives them in separate reads.
  PeerScript& send_split(std::vector<std::string> parts);
  // Reads one line through CRLF and compares it with `line` (given without CRLF).
  // "{tag}" in `line` matches one non-empty run of non-space characters and is remembered.
  PeerScript& expect(std::string line);
  // Reads exactly bytes.size() bytes and compares them (for literal payloads).
  PeerScript& expect_raw(std::string bytes);
  // A command with a synchronising literal whose size the test cannot know:
  // reads one line that must be `line` followed by " {N}", sends
  // `continuation` ("{tag}" replaced), then reads the N bytes and the CRLF
  // that ends the command.
  PeerScript& expect_literal(std::string line, std::string continuation = "+ Ready\r\n");
  // Reads lines until one equals `line` (given without CRLF), e.g. the "."
  // that ends SMTP message data.
  PeerScript& skip_through(std::string line);
  // On a plain peer: the TLS server handshake, now (after a STARTTLS reply).
  PeerScript& start_tls();
  // Reads and discards until the client closes; never answers. Ends the script.
  PeerScript& stall();
  // Drops the connection at once: FIN without TLS close_notify. Ends the script.
  PeerScript& drop();
  // Expects the client to close the connection next, with no further bytes.
  PeerScript& expect_close();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

struct FakePeerOptions {
  bool tls = true;                                                       // TLS from the first byte
  std::vector<std::string> cert_names = {"localhost", "127.0.0.1", "::1"};  // names in the server certificate
  bool trusted_ca = true;                                                // false: signed by a CA nobody trusts
  std::string bind_address = "127.0.0.1";
  int max_tls_version = 0;                                               // e.g. TLS1_1_VERSION to offer only old protocols; 0: no cap
};

// A peer that speaks in the clear from the first byte; its script may start
// TLS later.
inline FakePeerOptions plain_peer() {
  FakePeerOptions o;
  o.tls = false;
  return o;
}

class FakePeer {
 public:
  explicit FakePeer(std::vector<PeerScript> connections, FakePeerOptions options = {});
  explicit FakePeer(PeerScript single, FakePeerOptions options = {});
  ~FakePeer();  // stops every connection (stalls included) and joins the threads
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const;
  // Waits, at most `limit`, until every script has played to its end (a stall
  // ends when the client closes). The error names the connection, the step and
  // the mismatch, or the scripts not yet played.
  velto::Result<void> finish(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every byte received on connection `index` so far (decrypted).
  std::string received(std::size_t index) const;
  // Connections accepted so far.
  std::size_t accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test

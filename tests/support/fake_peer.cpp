// FakePeer: blocking-style OpenSSL over non-blocking sockets, one thread per
// connection; every wait polls a wake pipe so the destructor can end stalls.
#include "support/fake_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/test_pki.hpp"

namespace velto::test {

// The builder methods append a step and return the script itself, so calls chain; nothing runs
// until a connection plays the steps in the order they were added. Where a step carries text,
// parts[0] is what describe() and play() read.
PeerScript& PeerScript::send(std::string bytes) {
  steps_.push_back({Kind::Send, {std::move(bytes)}});
  return *this;
}
PeerScript& PeerScript::send_split(std::vector<std::string> parts) {
  steps_.push_back({Kind::SendSplit, std::move(parts)});
  return *this;
}
PeerScript& PeerScript::expect(std::string line) {
  steps_.push_back({Kind::Expect, {std::move(line)}});
  return *this;
}
PeerScript& PeerScript::expect_raw(std::string bytes) {
  steps_.push_back({Kind::ExpectRaw, {std::move(bytes)}});
  return *this;
}
// Keeps two parts: parts[0] is the command line without its size marker, parts[1] the continuation
// that play() sends before it reads the literal.
PeerScript& PeerScript::expect_literal(std::string line, std::string continuation) {
  steps_.push_back({Kind::ExpectLiteral, {std::move(line), std::move(continuation)}});
  return *this;
}
PeerScript& PeerScript::skip_through(std::string line) {
  steps_.push_back({Kind::SkipThrough, {std::move(line)}});
  return *this;
}
PeerScript& PeerScript::start_tls() {
  steps_.push_back({Kind::StartTls, {}});
  return *this;
}
PeerScript& PeerScript::stall() {
  steps_.push_back({Kind::Stall, {}});
  return *this;
}
PeerScript& PeerScript::drop() {
  steps_.push_back({Kind::Drop, {}});
  return *this;
}
PeerScript& PeerScript::expect_close() {
  steps_.push_back({Kind::ExpectClose, {}});
  return *this;
}

namespace {

// Makes control bytes readable in error messages: a CR becomes the two characters \r and byte 0x01
// becomes \x01. Bytes from 0x80 up pass through unchanged; the loop reads unsigned char so that
// they do not compare as negative and fall under the 0x20 test.
std::string visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so a later
// failure cannot report a stale cause.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Matches `text` against `pattern` in which "{tag}" stands for one run of
// non-space characters; the last such run is stored in `tag`.
bool match_line(std::string_view pattern, std::string_view text, std::string& tag) {
  static constexpr std::string_view kTag = "{tag}";
  std::size_t p = 0, t = 0;
  // Works on a copy so that a failed match leaves the caller's tag untouched; a pattern without
  // "{tag}" keeps the earlier tag.
  std::string found = tag;
  while (p < pattern.size()) {
    if (pattern.substr(p, kTag.size()) == kTag) {
      // The run reaches to the next space or the end of the text, so in a pattern "{tag}" has to
      // be followed by a space or by nothing. For "{tag} NOOP" against "a1 NOOP" the run is "a1",
      // t becomes 2 and p becomes 5, and " NOOP" is then compared character by character.
      std::size_t end = t;
      while (end < text.size() && text[end] != ' ') ++end;
      if (end == t) return false;
      found = std::string(text.substr(t, end - t));
      t = end;
      p += kTag.size();
      continue;
    }
    if (t >= text.size() || pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
  // The pattern is used up, so leftover text means the line is longer than expected.
  if (t != text.size()) return false;
  tag = found;
  return true;
}

std::string replace_tag(std::string bytes, const std::string& tag) {
  static constexpr std::string_view kTag = "{tag}";
  // The search resumes after the inserted tag, so inserted text is not expanded again. Before any
  // tag has been matched, `tag` is empty and the placeholder simply vanishes.
  for (std::size_t pos = bytes.find(kTag); pos != std::string::npos; pos = bytes.find(kTag, pos + tag.size())) {
    bytes.replace(pos, kTag.size(), tag);
  }
  return bytes;
}

// Names a step for error messages. A send_split shows no text, as its list of parts may be empty,
// and an expect_literal leaves out its continuation.
std::string describe(const PeerScript::Step& step) {
  using K = PeerScript::Kind;
  switch (step.kind) {
    case K::Send: return fmt::format("send \"{}\"", visible(step.parts[0]));
    case K::SendSplit: return "send_split";
    case K::Expect: return fmt::format("expect \"{}\"", visible(step.parts[0]));
    case K::ExpectRaw: return fmt::format("expect_raw \"{}\"", visible(step.parts[0]));
    case K::ExpectLiteral: return fmt::format("expect_literal \"{}\"", visible(step.parts[0]));
    case K::SkipThrough: return fmt::format("skip_through \"{}\"", visible(step.parts[0]));
    case K::StartTls: return "start_tls";
    case K::Stall: return "stall";
    case K::Drop: return "drop";
    case K::ExpectClose: return "expect_close";
  }
  return "?";
}

// Outcome of a socket operation: Eof means the client closed its side, Stopped that the wake pipe
// fired because the peer is being destroyed. Callers keep Stopped apart from Fail where teardown
// should not count as a test error.
enum class Io { Ok, Eof, Fail, Stopped };

}  // namespace

// State shared by the acceptor, the connection threads and the test thread. The scripts, options,
// context, descriptors and port are set before the acceptor starts and then stay fixed, so threads
// read them without a lock; the containers that change while connections run are guarded by
// `mutex`.
struct FakePeer::Impl {
  std::vector<PeerScript> scripts;
  FakePeerOptions options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // wake[0] is polled next to the socket in every wait(); the destructor writes one byte to
  // wake[1].
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  // Signalled on a new error and on step progress; finish() waits on it.
  std::condition_variable changed;
  std::vector<std::thread> threads;
  // Gains an entry for unexpected connections too, so its indexes follow `accepted` and it can be
  // longer than `scripts`.
  std::vector<std::string> received;     // per connection
  // vector<bool> packs its elements into shared words, so even threads that write different
  // indexes need the mutex.
  std::vector<bool> done;                // per script: played to its end
  std::vector<std::size_t> at_step;      // per script: the step being played
  std::vector<std::string> errors;
  std::size_t accepted = 0;
  std::atomic<bool> stopping{false};

  // Waits until `fd` is ready for `events` or the peer is stopping.
  Io wait(int fd, short events) {
    pollfd fds[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Io::Fail;
      // The wake pipe is checked first, so stopping wins over a ready socket. For the socket,
      // error and hang-up events also return Ok; the read or write that follows then finds out
      // what happened.
      if (fds[1].revents) return Io::Stopped;
      return Io::Ok;
    }
  }

  void add_error(std::string text) {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(text));
    changed.notify_all();
  }

  // One accepted connection, used by its own playing thread. It owns the descriptor and the SSL
  // object, so every return from play() releases both.
  struct Conn {
    Impl& peer;
    std::size_t index;
    int fd;
    SSL* ssl = nullptr;
    // Bytes received but not yet consumed by a step. What follows a matched line stays here for
    // the next step.
    std::string inbuf;

    ~Conn() {
      // SSL_set_fd leaves the descriptor's ownership with the caller, so SSL_free does not close
      // it and the close below is still needed.
      if (ssl) SSL_free(ssl);
      ::close(fd);
    }

    void record(const char* data, std::size_t n) {
      inbuf.append(data, n);
      // `inbuf` belongs to this thread, but `received` is read by the test thread and may be
      // reallocated when the acceptor adds a connection, so even the indexing happens under the
      // lock.
      std::lock_guard lock(peer.mutex);
      peer.received[index].append(data, n);
    }

    // Retries an OpenSSL call until it completes, waiting on the socket as asked.
    template <class F>
    Io ssl_call(F&& f, int& result) {
      for (;;) {
        // SSL_get_error also looks at the thread's error queue, so leftovers from an earlier call
        // would distort its answer. The queue is not cleared after a failure, which lets
        // handshake() fetch the detail.
        ERR_clear_error();
        result = f();
        if (result > 0) return Io::Ok;
        int err = SSL_get_error(ssl, result);
        Io w = Io::Ok;
        // The direction to wait for comes from OpenSSL, not from the kind of call: a handshake
        // both reads and writes.
        if (err == SSL_ERROR_WANT_READ) w = peer.wait(fd, POLLIN);
        else if (err == SSL_ERROR_WANT_WRITE) w = peer.wait(fd, POLLOUT);
        else if (err == SSL_ERROR_ZERO_RETURN) return Io::Eof;
        else if (err == SSL_ERROR_SYSCALL && errno == 0) return Io::Eof;
        else return Io::Fail;
        if (w != Io::Ok) return w;
      }
    }

    // Appends one chunk to `inbuf`, of whatever size arrives; callers loop until they have enough.
    // It reads before it waits, because OpenSSL may already hold decrypted bytes that poll() on
    // the socket would not show.
    Io read_more() {
      char buf[16384];
      if (ssl) {
        int n = 0;
        Io r = ssl_call([&] { return SSL_read(ssl, buf, sizeof buf); }, n);
        if (r == Io::Ok) record(buf, static_cast<std::size_t>(n));
        return r;
      }
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          record(buf, static_cast<std::size_t>(n));
          return Io::Ok;
        }
        if (n == 0) return Io::Eof;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Fail;
        if (Io w = peer.wait(fd, POLLIN); w != Io::Ok) return w;
      }
    }

    Io write_all(std::string_view data) {
      // SSL_write must not be called with zero bytes, and ssl_call() treats a result of 0 as not
      // completed.
      if (data.empty()) return Io::Ok;
      if (ssl) {
        int n = 0;
        // Partial writes are not enabled on the context, so a successful SSL_write has taken all
        // the data and needs no loop like the plain one below.
        return ssl_call([&] { return SSL_write(ssl, data.data(), static_cast<int>(data.size())); }, n);
      }
      while (!data.empty()) {
        // send() may take just part of the data; the loop drops what was sent and goes on with the
        // rest. MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (Io w = peer.wait(fd, POLLOUT); w != Io::Ok) return w;
          continue;
        }
        return Io::Fail;
      }
      return Io::Ok;
    }

    Io handshake(std::string& detail) {
      // Stored in the member before the handshake, so the destructor frees it on failure too, and
      // from here on read_more() and write_all() use TLS.
      ssl = SSL_new(peer.ctx);
      SSL_set_fd(ssl, fd);
      int r = 0;
      Io io = ssl_call([&] { return SSL_accept(ssl); }, r);
      if (io != Io::Ok) detail = ssl_error_text();
      return io;
    }

    // Reads and throws away until the client closes (or the peer stops), without TLS.
    void drain_raw() {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (peer.wait(fd, POLLIN) != Io::Ok) return;
      }
    }
  };

  // Records progress for finish(). A finished script is marked with the index after the step that
  // ended it.
  void mark(std::size_t index, std::size_t step, bool finished) {
    std::lock_guard lock(mutex);
    at_step[index] = step;
    if (finished) done[index] = true;
    changed.notify_all();
  }

  void play(std::size_t index, int fd) {
    Conn conn{*this, index, fd};
    const auto& steps = scripts[index].steps();
    // Records the mismatch and shuts down both directions, so the client sees the connection end
    // instead of waiting for a reply. Callers return with it, which leaves the script not done;
    // finish() reports the error.
    auto fail_at = [&](std::size_t step, std::string what) {
      add_error(fmt::format("connection {} step {} ({}): {}", index, step, describe(steps[step]), what));
      ::shutdown(fd, SHUT_RDWR);
    };
    auto io_text = [](Io io) {
      return io == Io::Eof ? "connection closed" : io == Io::Stopped ? "peer stopped" : "i/o error";
    };
    if (options.tls) {
      std::string detail;
      if (Io io = conn.handshake(detail); io != Io::Ok) {
        // No step has been marked yet, so the message names just the connection. Being stopped in
        // the middle of a handshake is normal teardown and is not recorded.
        if (io != Io::Stopped) add_error(fmt::format("connection {}: TLS handshake failed: {}", index, detail));
        return;
      }
    }
    std::string tag;
    // Cleared by expect_close, after which the client is gone and there is nobody to say goodbye
    // to.
    bool graceful_end = true;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      mark(index, i, false);
      const auto& step = steps[i];
      using K = PeerScript::Kind;
      switch (step.kind) {
        case K::Send:
        case K::SendSplit:
          // A plain send is the case with one part. The tag is replaced in each part by itself, so
          // a "{tag}" cut across two parts would go out as written.
          for (const auto& part : step.parts) {
            if (Io io = conn.write_all(replace_tag(part, tag)); io != Io::Ok) return fail_at(i, io_text(io));
          }
          break;
        case K::Expect: {
          std::size_t pos;
          while ((pos = conn.inbuf.find("\r\n")) == std::string::npos) {
            if (Io io = conn.read_more(); io != Io::Ok) {
              return fail_at(i, fmt::format("{}; had \"{}\"", io_text(io), visible(conn.inbuf)));
            }
          }
          std::string line = conn.inbuf.substr(0, pos);
          // Skips the line and its CRLF. With "a1 NOOP\r\na2" buffered, pos is 7, nine bytes go
          // and "a2" remains for the next step.
          conn.inbuf.erase(0, pos + 2);
          if (!match_line(step.parts[0], line, tag)) return fail_at(i, fmt::format("got \"{}\"", visible(line)));
          break;
        }
        case K::ExpectLiteral: {
          std::size_t pos;
          while ((pos = conn.inbuf.find("\r\n")) == std::string::npos) {
            if (Io io = conn.read_more(); io != Io::Ok) {
              return fail_at(i, fmt::format("{}; had \"{}\"", io_text(io), visible(conn.inbuf)));
            }
          }
          std::string line = conn.inbuf.substr(0, pos);
          conn.inbuf.erase(0, pos + 2);
          // " {N}" at the end announces the literal.
          const std::size_t open = line.rfind(" {");
          std::size_t size = 0;
          // At least one digit is required: " {}" has a length of exactly open + 3 and is refused.
          // When there is no " {" at all, `sized` is false, so neither the digit loop nor the
          // substr below uses the npos value.
          bool sized = open != std::string::npos && line.size() > open + 3 && line.back() == '}';
          // For a line ending in " {12}", k starts at the 1 and stops before the brace, giving
          // size 1 and then 12. Any other character, such as the plus in " {12+}", makes the line
          // a mismatch.
          for (std::size_t k = open + 2; sized && k + 1 < line.size(); ++k) {
            if (line[k] < '0' || line[k] > '9') sized = false;
            else size = size * 10 + static_cast<std::size_t>(line[k] - '0');
          }
          if (!sized || !match_line(step.parts[0], std::string_view(line).substr(0, open), tag)) {
            return fail_at(i, fmt::format("got \"{}\"", visible(line)));
          }
          // The continuation has to go out before the literal is read, since a client using a
          // synchronising literal waits for it.
          if (Io io = conn.write_all(replace_tag(step.parts[1], tag)); io != Io::Ok) return fail_at(i, io_text(io));
          // Waits for the N bytes and the closing CRLF, so 14 bytes for " {12}". The literal's
          // content is not compared; a test can look at it through received().
          while (conn.inbuf.size() < size + 2) {
            if (Io io = conn.read_more(); io != Io::Ok) return fail_at(i, fmt::format("{} in the literal", io_text(io)));
          }
          if (conn.inbuf.compare(size, 2, "\r\n") != 0) return fail_at(i, "no CRLF after the literal");
          conn.inbuf.erase(0, size + 2);
          break;
        }
        case K::SkipThrough: {
          for (;;) {
            std::size_t pos;
            while ((pos = conn.inbuf.find("\r\n")) == std::string::npos) {
              if (Io io = conn.read_more(); io != Io::Ok) return fail_at(i, io_text(io));
            }
            // A plain comparison: "{tag}" has no special meaning here and the remembered tag stays
            // as it is.
            const bool last = std::string_view(conn.inbuf).substr(0, pos) == step.parts[0];
            conn.inbuf.erase(0, pos + 2);
            if (last) break;
          }
          break;
        }
        case K::ExpectRaw: {
          const std::string& want = step.parts[0];
          while (conn.inbuf.size() < want.size()) {
            if (Io io = conn.read_more(); io != Io::Ok) {
              return fail_at(i, fmt::format("{}; had \"{}\"", io_text(io), visible(conn.inbuf)));
            }
          }
          // Line ends count as ordinary bytes here, and "{tag}" is not expanded. Bytes beyond the
          // wanted length stay buffered.
          std::string got = conn.inbuf.substr(0, want.size());
          conn.inbuf.erase(0, want.size());
          if (got != want) return fail_at(i, fmt::format("got \"{}\"", visible(got)));
          break;
        }
        case K::StartTls: {
          if (conn.ssl) return fail_at(i, "TLS already active");
          // Bytes already taken from the socket would be missing from the handshake, as OpenSSL
          // reads from the socket and not from `inbuf`; left there, they would also mix with
          // decrypted data later.
          if (!conn.inbuf.empty()) return fail_at(i, fmt::format("bytes before the handshake: \"{}\"", visible(conn.inbuf)));
          std::string detail;
          if (Io io = conn.handshake(detail); io != Io::Ok) return fail_at(i, "TLS handshake failed: " + detail);
          break;
        }
        case K::Stall:
          // Never answers; the step is complete once the client has gone away.
          for (;;) {
            Io io = conn.read_more();
            // Returns without marking, so a stall ended by the destructor does not count as
            // played.
            if (io == Io::Stopped) return;
            // Leaves the inner loop, not the switch. A reset by the client counts as going away
            // just as an orderly close does.
            if (io != Io::Ok) break;
          }
          mark(index, i + 1, true);
          return;
        case K::Drop:
          ::shutdown(fd, SHUT_WR);
          // Marked before draining, so finish() need not wait for the client to close. Bytes
          // drained after this are neither decrypted nor added to received().
          mark(index, i + 1, true);
          conn.drain_raw();
          return;
        case K::ExpectClose: {
          Io io = Io::Ok;
          // Bytes left over from an earlier step fail this step without another read. Otherwise
          // the first read decides: data is a mismatch, while end of stream or a socket error
          // counts as the close.
          while (conn.inbuf.empty() && (io = conn.read_more()) == Io::Ok) {
          }
          if (io == Io::Stopped) return;
          if (!conn.inbuf.empty()) return fail_at(i, fmt::format("got \"{}\"", visible(conn.inbuf)));
          graceful_end = false;
          break;
        }
      }
    }
    // As with drop, the script counts as played before the goodbye, so finish() can succeed while
    // the client still holds the connection open.
    mark(index, steps.size(), true);
    if (graceful_end) {
      if (conn.ssl) SSL_shutdown(conn.ssl);  // close_notify; the reply is not awaited
      ::shutdown(fd, SHUT_WR);
      conn.drain_raw();
    }
  }

  void accept_loop() {
    for (;;) {
      if (wait(listen_fd, POLLIN) != Io::Ok) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // The client may have gone between poll and accept; go back to waiting.
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held until the thread is stored, so the `received` entry and the index exist before play()
      // uses them, and the vector of threads is changed under the lock.
      std::lock_guard lock(mutex);
      std::size_t index = accepted++;
      received.emplace_back();
      if (index >= scripts.size()) {
        // Appended directly, because add_error() would lock the mutex this thread already holds.
        errors.push_back(fmt::format("unexpected connection {} (only {} scripted)", index, scripts.size()));
        changed.notify_all();
        ::close(fd);
        continue;
      }
      // From here the descriptor belongs to the Conn inside play().
      threads.emplace_back([this, index, fd] { play(index, fd); });
    }
  }
};

FakePeer::FakePeer(PeerScript single, FakePeerOptions options)
    : FakePeer(std::vector<PeerScript>{std::move(single)}, std::move(options)) {}

// Sets everything up in order and starts the acceptor last, because its thread uses the scripts,
// context, wake pipe and listening socket without further checks. Setup failures such as a bad
// bind address throw std::runtime_error.
FakePeer::FakePeer(std::vector<PeerScript> connections, FakePeerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.scripts = std::move(connections);
  m.options = std::move(options);
  m.done.assign(m.scripts.size(), false);
  m.at_step.assign(m.scripts.size(), 0);

  // OpenSSL writes to the socket with write(), which raises SIGPIPE when the
  // client has gone; the peer handles that as an error instead.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& pki = TestPki::instance();
  CertAndKey leaf = m.options.trusted_ca ? pki.issue(m.options.cert_names) : pki.issue_untrusted(m.options.cert_names);
  m.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(m.ctx, TLS1_2_VERSION);
  // A client that closes TCP without close_notify is then reported as a normal end of stream, so
  // expect_close and stall accept it.
  SSL_CTX_set_options(m.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (m.options.max_tls_version != 0) {
    // Old protocols are refused at the default security level; a peer that
    // plays an outdated server must lower it.
    SSL_CTX_set_security_level(m.ctx, 0);
    // Removes the TLS 1.2 floor set above; with a maximum of TLS 1.1, for example, that floor
    // would leave no version to offer.
    SSL_CTX_set_min_proto_version(m.ctx, 0);
    SSL_CTX_set_max_proto_version(m.ctx, m.options.max_tls_version);
  }
  // The memory BIO reads straight from the string without copying, so `leaf` has to outlive it.
  BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!cert || !key || SSL_CTX_use_certificate(m.ctx, cert) != 1 || SSL_CTX_use_PrivateKey(m.ctx, key) != 1) {
    throw std::runtime_error("fake peer: cannot load the certificate");
  }
  // The context holds its own references to the certificate and key, so these are released here.
  X509_free(cert);
  EVP_PKEY_free(key);

  if (::pipe2(m.wake, O_CLOEXEC) != 0) throw std::runtime_error("fake peer: pipe failed");
  // A colon occurs in IPv6 addresses such as "::1" but not in dotted IPv4 ones.
  bool v6 = m.options.bind_address.find(':') != std::string::npos;
  m.listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port stays 0 and the system picks a free one at bind; getsockname below finds
  // out which.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, m.options.bind_address.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("fake peer: bad address");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, m.options.bind_address.c_str(), &a->sin_addr) != 1) throw std::runtime_error("fake peer: bad address");
    len = sizeof *a;
  }
  if (::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m.listen_fd, 16) != 0) {
    throw std::runtime_error(fmt::format("fake peer: cannot listen: {}", std::strerror(errno)));
  }
  // getsockname takes the buffer's size in and gives the address length back, so the length is
  // reset to the whole buffer first.
  len = sizeof addr;
  ::getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  m.acceptor = std::thread([&m] { m.accept_loop(); });
}

// The acceptor is joined first, so that no connection thread can be added afterwards; the
// descriptors and the context go last, once no thread uses them.
FakePeer::~FakePeer() {
  auto& m = *impl_;
  m.stopping = true;
  char byte = 1;
  (void)!::write(m.wake[1], &byte, 1);  // never read: every poll sees it from now on
  m.acceptor.join();
  // Moved out under the lock but joined without it: connection threads take the mutex in mark(),
  // record() and add_error(), and joining while holding it could deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m.mutex);
    threads.swap(m.threads);
  }
  for (auto& t : threads) t.join();
  ::close(m.listen_fd);
  ::close(m.wake[0]);
  ::close(m.wake[1]);
  SSL_CTX_free(m.ctx);
}

// Needs no lock: the port is written before the acceptor starts and does not change.
std::uint16_t FakePeer::port() const { return impl_->port; }

// Returns at the first error or when all scripts are done, whichever comes first. It clears
// nothing, so it can be called again, for example to fetch the message after a failed check. With
// no scripts it succeeds at once unless an error is already recorded.
velto::Result<void> FakePeer::finish(std::chrono::milliseconds limit) {
  auto& m = *impl_;
  std::unique_lock lock(m.mutex);
  auto all_done = [&] {
    for (bool d : m.done)
      if (!d) return false;
    return true;
  };
  bool settled = m.changed.wait_for(lock, limit, [&] { return !m.errors.empty() || all_done(); });
  // Errors are checked before completion, so an unexpected extra connection fails the test even if
  // every script was played.
  if (!m.errors.empty()) {
    std::string text;
    for (const auto& e : m.errors) text += (text.empty() ? "" : "; ") + e;
    return velto::fail(std::move(text));
  }
  if (!settled) {
    std::string text = "timed out:";
    for (std::size_t i = 0; i < m.scripts.size(); ++i) {
      if (m.done[i]) continue;
      // Connections take scripts in order of arrival, so an index not below `accepted` has had no
      // client. One still in its opening TLS handshake shows as step 0.
      if (i >= m.accepted) {
        text += fmt::format(" connection {} never opened;", i);
      } else {
        const auto& steps = m.scripts[i].steps();
        std::size_t s = m.at_step[i];
        // The bounds check matters for an empty script: its step stays 0 with a size of 0 until it
        // is marked done.
        text += fmt::format(" connection {} at step {} ({});", i, s, s < steps.size() ? describe(steps[s]) : "end");
      }
    }
    return velto::fail(std::move(text));
  }
  return {};
}

// Returns a copy made under the lock, as the connection may still be adding bytes. An index not
// yet accepted gives an empty string, the same as a connection that has sent nothing.
std::string FakePeer::received(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->received.size() ? impl_->received[index] : std::string();
}

// Includes connections beyond the scripts, which were closed at once.
std::size_t FakePeer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace velto::test

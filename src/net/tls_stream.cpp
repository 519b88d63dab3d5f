// TlsStream on Asio + OpenSSL: address-by-address connect, verified TLS client
// handshake, buffered reads and whole writes, each cancellable through asio's
// per-operation cancellation slots.
#include "net/tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/connect_addresses.hpp"

namespace velto::net {
namespace {

using asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

// Bytes asked of the peer per read when filling the line buffer: a few TLS
// records, so that a large response takes few trips through the reactor.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The client context is shared by every connection: loading the trust store
// costs milliseconds. OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR when the default
// paths are loaded, so the cached context is rebuilt when those change (tests
// point them at a throwaway CA; the program itself never changes them).
Result<std::shared_ptr<asio::ssl::context>> client_context() {
  static std::mutex mutex;
  static std::shared_ptr<asio::ssl::context> cached;
  static std::string cached_key;
  std::string key = env_or_empty("SSL_CERT_FILE") + '\n' + env_or_empty("SSL_CERT_DIR");
  std::lock_guard lock(mutex);
  if (cached && cached_key == key) return cached;

  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail("tls: {}", e.what());
  }
  SSL_CTX* h = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) return fail("tls: cannot set the minimum protocol version");
  if (SSL_CTX_set_default_verify_paths(h) != 1) {
    ERR_clear_error();
    return fail("tls: cannot load the system trust store");
  }
  // The chain is always verified; there is deliberately no switch to turn this off.
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
  cached = ctx;
  cached_key = std::move(key);
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A cancellation emitted while the coroutine sat between two operations (its
// last completion queued, the next not yet started) reaches no operation; it is
// only recorded in the coroutine's cancellation state. Checking that state
// before each operation keeps such a cancellation from being lost, which would
// leave a deadline waiting on a read that never ends.
asio::awaitable<bool> cancellation_requested() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool is_eof(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct TlsStream::Impl {
  std::shared_ptr<asio::ssl::context> ctx;  // outlives `ssl`, which holds an SSL* made from it
  SslStream ssl;
  std::string host;
  std::string buffer;     // bytes read from the peer and not yet handed out, from `start`
  std::size_t start = 0;
  bool tls = false;
  bool broken = false;
  bool writing = false;            // a TLS write is outstanding
  std::error_code deferred_error;  // met by read_waiting, reported by the next read

  Impl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> c, std::string h)
      : ctx(std::move(c)), ssl(tcp::socket(ex), *ctx), host(std::move(h)) {}

  std::size_t buffered() const { return buffer.size() - start; }

  void consume(std::size_t n) {
    start += n;
    if (start == buffer.size()) {
      buffer.clear();
      start = 0;
    }
  }

  // Abortive close: RST instead of FIN, no close_notify; pending operations end
  // with operation_aborted.
  void abort() {
    broken = true;
    std::error_code ignored;
    auto& sock = ssl.next_layer();
    if (sock.is_open()) {
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
    }
  }

  // Turns a failed read or write into its display text and breaks the stream.
  // A failure that follows an earlier break (close() from another task, a failed
  // write while a read was pending) reports the closed connection.
  Error failure(const std::error_code& ec, std::string_view what) {
    bool was_broken = broken;
    abort();
    if (was_broken || is_eof(ec)) return Error("connection closed");
    if (ec == asio::error::operation_aborted) return Error("cancelled");
    return Error(fmt::format("{}: {}", what, ec.message()));
  }

  // Sets SNI and the expected peer name on the SSL object, then does the handshake.
  asio::awaitable<Result<void>> handshake() {
    SSL* s = ssl.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(host)) {
      // RFC 6066 section 3: literal addresses are not sent as server names.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) co_return fail("tls: cannot set the expected address");
    } else {
      if (host.empty()) co_return fail("tls: empty host name");
      if (SSL_set_tlsext_host_name(s, host.c_str()) != 1 ||
          X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        ERR_clear_error();
        co_return fail("tls: cannot set the server name");
      }
    }
    std::error_code ec;
    if (co_await cancellation_requested()) ec = asio::error::operation_aborted;
    else co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      long verify = SSL_get_verify_result(s);
      abort();
      ERR_clear_error();
      if (verify != X509_V_OK) {
        co_return fail("certificate verify failed: {}", X509_verify_cert_error_string(verify));
      }
      if (ec == asio::error::operation_aborted) co_return fail("cancelled");
      if (is_eof(ec)) co_return fail("tls: connection closed during the handshake");
      co_return fail("tls: {}", ec.message());
    }
    tls = true;
    co_return Result<void>{};
  }

  // Bytes the peer has already sent, decrypted into `out` without another
  // trip through the reactor. One asynchronous read brings at most one TLS
  // record from the socket, and every completion is handed to a worker
  // thread; a large response (a mailbox's FETCH) arrives far faster than
  // that, so after each completion reading goes on, without waiting, for as
  // long as the socket has bytes and `out` has room.
  // Only under TLS 1.3, where reading never needs an answer sent first (no
  // renegotiation; a key update's answer goes out before our next data, as
  // the protocol asks), and never while a write is outstanding, whose output
  // buffer the TLS layer shares. An error other than "nothing waiting" is
  // kept for the next read, after the bytes before it are handed out.
  std::size_t read_waiting(std::span<char> out) {
    if (out.empty() || writing || SSL_version(ssl.native_handle()) != TLS1_3_VERSION) return 0;
    std::error_code ec;
    auto& sock = ssl.next_layer();
    // Only the reads below are affected: asynchronous operations never block either way.
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) return 0;
    std::size_t got = 0;
    while (got < out.size()) {
      const std::size_t n = ssl.read_some(asio::buffer(out.data() + got, out.size() - got), ec);
      if (ec) {
        if (ec != asio::error::would_block && ec != asio::error::try_again) deferred_error = ec;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    return got;
  }

  // One read from the peer (TLS or plain) into `out`; never returns 0.
  asio::awaitable<Result<std::size_t>> read_from_peer(std::span<char> out) {
    if (broken) co_return fail("connection closed");
    std::error_code ec;
    std::size_t n = 0;
    if (deferred_error) {
      ec = std::exchange(deferred_error, std::error_code());
    } else if (co_await cancellation_requested()) {
      ec = asio::error::operation_aborted;
    } else if (tls) {
      n = co_await ssl.async_read_some(asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && n > 0) n += read_waiting(out.subspan(n));
    } else {
      n = co_await ssl.next_layer().async_read_some(asio::buffer(out.data(), out.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return std::unexpected(failure(ec, "read"));
    if (n == 0) co_return std::unexpected(failure(asio::error::eof, "read"));
    co_return n;
  }

  // Appends at least one byte from the peer to the buffer.
  asio::awaitable<Result<void>> fill() {
    // Drop handed-out bytes once they are the larger part, so a peer that
    // keeps the buffer non-empty cannot make it grow without bound.
    if (start > 0 && start >= buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
    std::size_t old = buffer.size();
    buffer.resize(old + kReadChunk);
    auto got = co_await read_from_peer(std::span<char>(buffer.data() + old, kReadChunk));
    buffer.resize(old + (got ? *got : 0));
    if (!got) co_return std::unexpected(got.error());
    co_return Result<void>{};
  }

  std::string take(std::size_t n) {
    std::string out = buffer.substr(start, n);
    consume(n);
    return out;
  }
};

namespace {

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_resolved(asio::any_io_executor ex, std::string host,
                                                                     std::vector<tcp::endpoint> endpoints, bool tls) {
  auto ctx = client_context();
  if (!ctx) co_return std::unexpected(ctx.error());
  if (endpoints.empty()) co_return fail("connect: no address for {}", host);
  auto impl = std::make_unique<TlsStream::Impl>(ex, std::move(*ctx), std::move(host));
  auto& sock = impl->ssl.next_layer();
  std::error_code last;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    std::error_code ec;
    if (sock.is_open()) sock.close(ec);
    sock.open(endpoint.protocol(), ec);
    if (!ec && co_await cancellation_requested()) ec = asio::error::operation_aborted;
    if (!ec) co_await sock.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      connected = true;
      break;
    }
    if (ec == asio::error::operation_aborted) {
      impl->abort();
      co_return fail("cancelled");
    }
    last = ec;
  }
  if (!connected) {
    impl->abort();
    co_return fail("connect: {}", last.message());
  }
  std::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (tls) {
    auto done = co_await impl->handshake();
    if (!done) co_return std::unexpected(done.error());
  }
  co_return std::make_unique<TlsStream>(std::move(impl));
}

// Name resolution that honours cancellation. getaddrinfo runs on Asio's
// resolver thread and cannot be interrupted, so the caller waits on a timer
// that the resolver's completion cancels; when the caller is cancelled first it
// returns at once and the late result is dropped (the shared state outlives it).
struct ResolveState {
  explicit ResolveState(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  std::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  bool done = false;  // written by the completion, which runs on the caller's executor
};

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(asio::any_io_executor ex, const std::string& host,
                                                            std::uint16_t port) {
  auto state = std::make_shared<ResolveState>(ex);
  // Kept out of the call below: GCC 12 mishandles temporaries in a full
  // expression that also holds a co_await.
  auto caller = co_await asio::this_coro::executor;
  std::string service = std::to_string(port);
  state->wake.expires_at(asio::steady_timer::time_point::max());
  // Every address the resolver gives is tried in its order, so no
  // address_configured filter: an address family that cannot be reached simply
  // fails fast and the next address is tried.
  state->resolver.async_resolve(
      host, service, tcp::resolver::numeric_service,
      asio::bind_executor(caller,
                          [state](const std::error_code& ec, const tcp::resolver::results_type& results) {
                            state->ec = ec;
                            for (const auto& entry : results) state->endpoints.push_back(entry.endpoint());
                            state->done = true;
                            state->wake.cancel();
                          }));
  std::error_code ignored;
  if (!(co_await cancellation_requested())) {
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!state->done) {
    state->resolver.cancel();
    co_return fail("cancelled");
  }
  if (state->ec) co_return fail("connect: {}", state->ec.message());
  co_return std::move(state->endpoints);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> resolve_and_connect(asio::any_io_executor ex, std::string host,
                                                                        std::uint16_t port, bool tls) {
  auto endpoints = co_await resolve(ex, host, port);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  co_return co_await connect_resolved(ex, std::move(host), std::move(*endpoints), tls);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_addresses_unguarded(asio::any_io_executor ex,
                                                                                std::string host,
                                                                                std::vector<std::string> addresses,
                                                                                std::uint16_t port, bool tls) {
  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : addresses) {
    std::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) co_return fail("connect: not an address: {}", text);
    endpoints.emplace_back(address, port);
  }
  co_return co_await connect_resolved(ex, std::move(host), std::move(endpoints), tls);
}

// Asio ends a cancelled coroutine's next co_await by throwing
// system_error(operation_aborted). Every public operation runs under this guard
// so that no exception leaves the transport: a cancellation becomes the error
// "cancelled" and breaks the stream, like a cancelled read or write does.
template <class T>
asio::awaitable<Result<T>> guarded(asio::awaitable<Result<T>> op, TlsStream::Impl* impl) {
  std::string error;
  try {
    co_return co_await std::move(op);
  } catch (const std::system_error& e) {
    error = e.code() == asio::error::operation_aborted ? "cancelled" : fmt::format("tls: {}", e.code().message());
  } catch (const std::exception& e) {
    error = fmt::format("tls: {}", e.what());
  }
  if (impl) impl->abort();
  co_return fail(std::move(error));
}

asio::awaitable<Result<void>> start_tls_on(TlsStream::Impl& impl) {
  if (impl.broken) co_return fail("connection closed");
  if (impl.tls) co_return fail("tls: already active");
  if (impl.buffered() > 0) {
    // Bytes that arrived before the handshake would later pass as protected data.
    impl.abort();
    co_return fail("tls: unexpected data before the handshake");
  }
  co_return co_await impl.handshake();
}

asio::awaitable<Result<std::size_t>> read_some_on(TlsStream::Impl& impl, std::span<char> buf) {
  if (impl.broken) co_return fail("connection closed");
  if (buf.empty()) co_return fail("read: empty buffer");
  if (std::size_t have = impl.buffered(); have > 0) {
    std::size_t n = std::min(have, buf.size());
    std::memcpy(buf.data(), impl.buffer.data() + impl.start, n);
    impl.consume(n);
    co_return n;
  }
  co_return co_await impl.read_from_peer(buf);
}

asio::awaitable<Result<std::string>> read_line_on(TlsStream::Impl& impl, std::size_t max_line) {
  if (impl.broken) co_return fail("connection closed");
  // `from` (relative to the unread start) skips bytes already searched; it stays
  // one short of the end so a CR ending one read still pairs with an LF
  // starting the next.
  std::size_t from = 0;
  for (;;) {
    auto pos = impl.buffer.find("\r\n", impl.start + from);
    if (pos != std::string::npos && pos + 2 - impl.start <= max_line) co_return impl.take(pos + 2 - impl.start);
    // Without a line end within the bound the rest of the line cannot be
    // skipped safely either: the stream is given up.
    if (pos != std::string::npos || impl.buffered() >= max_line) {
      impl.abort();
      co_return fail("read: line too long");
    }
    from = impl.buffered() > 0 ? impl.buffered() - 1 : 0;
    auto more = co_await impl.fill();
    if (!more) co_return std::unexpected(more.error());
  }
}

asio::awaitable<Result<std::string>> read_exact_on(TlsStream::Impl& impl, std::size_t n) {
  if (impl.broken) co_return fail("connection closed");
  while (impl.buffered() < n) {
    auto more = co_await impl.fill();
    if (!more) co_return std::unexpected(more.error());
  }
  co_return impl.take(n);
}

asio::awaitable<Result<void>> write_all_on(TlsStream::Impl& impl, std::string_view bytes) {
  if (impl.broken) co_return fail("connection closed");
  std::error_code ec;
  if (co_await cancellation_requested()) {
    ec = asio::error::operation_aborted;
  } else if (impl.tls) {
    struct Writing {
      bool& flag;
      explicit Writing(bool& f) : flag(f) { flag = true; }
      ~Writing() { flag = false; }
    } writing(impl.writing);
    co_await asio::async_write(impl.ssl, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(impl.ssl.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(impl.failure(ec, "write"));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_addresses(asio::any_io_executor ex, std::string host,
                                                                      std::vector<std::string> addresses,
                                                                      std::uint16_t port, bool tls) {
  co_return co_await guarded(connect_addresses_unguarded(std::move(ex), std::move(host), std::move(addresses), port, tls),
                             nullptr);
}

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() {
  if (impl_) impl_->abort();
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> TlsStream::connect_tls(asio::any_io_executor ex, std::string host,
                                                                           std::uint16_t port) {
  co_return co_await guarded(resolve_and_connect(std::move(ex), std::move(host), port, true), nullptr);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> TlsStream::connect_plain(asio::any_io_executor ex, std::string host,
                                                                             std::uint16_t port) {
  co_return co_await guarded(resolve_and_connect(std::move(ex), std::move(host), port, false), nullptr);
}

asio::awaitable<Result<void>> TlsStream::start_tls() { co_return co_await guarded(start_tls_on(*impl_), impl_.get()); }

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<char> buf) {
  co_return co_await guarded(read_some_on(*impl_, buf), impl_.get());
}

void init_tls_library() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

asio::awaitable<Result<std::string>> TlsStream::read_line(std::size_t max_line) {
  co_return co_await guarded(read_line_on(*impl_, max_line), impl_.get());
}

asio::awaitable<Result<std::string>> TlsStream::read_exact(std::size_t n) {
  co_return co_await guarded(read_exact_on(*impl_, n), impl_.get());
}

asio::awaitable<Result<void>> TlsStream::write_all(std::string_view bytes) {
  co_return co_await guarded(write_all_on(*impl_, bytes), impl_.get());
}

void TlsStream::close() { impl_->abort(); }

bool TlsStream::is_tls() const { return impl_->tls; }

std::string TlsStream::local_address() const {
  std::error_code ec;
  auto endpoint = impl_->ssl.next_layer().local_endpoint(ec);
  if (ec) return {};
  return endpoint.address().to_string();
}

}  // namespace velto::net

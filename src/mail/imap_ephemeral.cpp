// The one-off append and the IMAPS probe.
#include "mail/imap_ephemeral.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "imap/session.hpp"
#include "mail/imap_pool.hpp"
#include "mail/imap_protocol_log.hpp"
#include "mail/imap_runner.hpp"
#include "mail/message_changes.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"

namespace velto::mail {
namespace {

// Drawn once per process; the digests in pool keys mean nothing without it.
const std::array<unsigned char, 32>& digest_key() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    // Should the random source fail, the digest is still a one-way function of
    // the password; it never leaves this process's memory either way.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) k.fill(0x5c);
    return k;
  }();
  return key;
}

void put_field(std::string& out, std::string_view field) {
  out += fmt::format("{}:", field.size());
  out += field;
}

std::string server_digest(const EphemeralServer& server) {
  std::string input;
  put_field(input, server.host);
  put_field(input, std::to_string(server.port));
  put_field(input, server.username);
  put_field(input, server.password);
  const auto& key = digest_key();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), md, &len);
  OPENSSL_cleanse(input.data(), input.size());
  std::string hex;
  hex.reserve(2 * 16);
  for (unsigned int i = 0; i < len && i < 16; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The pool key in use for each host, port and user name: when another
// password shows up, the pool made with the old one is retired (its idle
// sessions logged out, the ones in use closed when they come back).
struct KeyBook {
  std::mutex lock;  // held for one lookup and update, never across a wait
  std::map<std::tuple<std::string, std::uint16_t, std::string>, std::string> current;
};

KeyBook& key_book() {
  static KeyBook* book = new KeyBook();  // lives until the process ends, like the pools
  return *book;
}

// Records `key` as the one in use; gives the key it replaced, if any.
std::optional<std::string> take_over(const EphemeralServer& server, const std::string& key) {
  auto& book = key_book();
  std::lock_guard guard(book.lock);
  auto& slot = book.current[{server.host, server.port, server.username}];
  if (slot == key) return std::nullopt;
  std::optional<std::string> old;
  if (!slot.empty()) old = std::move(slot);
  slot = key;
  return old;
}

struct AppendRequest {
  std::string mailbox;
  std::vector<std::string> flags;
  std::optional<std::string> date;
  std::string message;
};

}  // namespace

std::string ephemeral_pool_key(const EphemeralServer& server) {
  return fmt::format("jov-direct:{}:{}:{}:{}", server.host, server.port, server.username, server_digest(server));
}

asio::awaitable<Result<void>> append_ephemeral(EphemeralServer server, std::string mailbox, std::string message,
                                               std::vector<std::string> flags) {
  AppendRequest req;
  req.mailbox = std::move(mailbox);
  req.flags = imap_flag_names(flags);
  // Checked before any connection: neither may reach the server's command line.
  if (auto ok = check_mailbox_name(req.mailbox); !ok) co_return fail("IMAP APPEND: {}", ok.error().display());
  if (auto ok = check_flags(req.flags); !ok) co_return fail("IMAP APPEND: {}", ok.error().display());
  req.date = append_date_of(message);
  req.message = std::move(message);

  const std::string where = fmt::format("{}:{}", server.host, server.port);
  imap_log_line(fmt::format("[ephemeral_append] {} {} mailbox={} bytes={} START", where, server.username,
                            req.mailbox, req.message.size()));

  const std::string key = ephemeral_pool_key(server);
  if (auto old = take_over(server, key)) {
    auto retire = retire_pool(std::move(*old));
    co_await std::move(retire);
  }
  ImapServerParams params;
  params.max_sessions = kEphemeralPoolSessions;
  params.host = server.host;
  params.username = server.username;
  params.password = server.password;
  params.port = server.port;
  auto lookup = get_or_create_pool(key, std::move(params));
  std::shared_ptr<ImapPool> pool = co_await std::move(lookup);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto checkout = checkout_session(pool);
    auto guard = co_await std::move(checkout);
    if (!guard) co_return std::unexpected(guard.error());

    auto sent = std::make_shared<NoRetryPoint>();
    auto op = append_message(guard->session(), req.mailbox, req.flags, req.date, req.message, sent);
    auto raced = runtime::with_deadline(std::move(op), runtime::durations().ephemeral_append);
    auto r = co_await std::move(raced);
    if (!r) {
      imap_log_line(fmt::format("[ephemeral_append] {} mailbox={}: APPEND timeout (60s)", where, req.mailbox));
      guard->reusable = false;
      co_return fail(std::string(kEphemeralAppendTimeout));
    }
    if (*r) {
      imap_log_line(fmt::format("[ephemeral_append] {} mailbox={}: OK", where, req.mailbox));
      co_return Result<void>{};
    }
    const imap::ImapError& error = r->error();
    guard->reusable = false;
    // Once the literal is out the server may have stored the message: a second
    // APPEND could store it twice, so only failures before that are repeated.
    if (attempt == 0 && !sent->passed() && is_retryable_imap_error(error)) {
      imap_log_line(fmt::format("[ephemeral_append] {} mailbox={}: session-lost on attempt {}, retrying: {}", where,
                                req.mailbox, attempt + 1, error.display()));
      continue;
    }
    imap_log_line(fmt::format("[ephemeral_append] {} mailbox={}: APPEND FAIL: {}", where, req.mailbox,
                              error.display()));
    co_return fail("IMAP APPEND: {}", error.display());
  }
  co_return fail("IMAP APPEND: no attempt left");  // not reached: attempt 1 always returns
}

asio::awaitable<bool> probe_imaps(EphemeralServer server) {
  ImapServerParams params;
  params.host = std::move(server.host);
  params.username = std::move(server.username);
  params.password = std::move(server.password);
  params.port = server.port;
  auto attempt = limit_connect_time(runtime::durations().imap_probe, std::move(params));
  BoundedConnect connected = co_await std::move(attempt);
  co_return connected.outcome == BoundedConnect::Outcome::connected;
}

}  // namespace velto::mail

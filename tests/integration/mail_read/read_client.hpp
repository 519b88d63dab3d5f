// A second IMAP client for the reading tests: it puts the message corpus into
// a mailbox of the real server and looks at flags, independently of the
// program under test.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/error.hpp"
#include "imap/session.hpp"
#include "net/tls_stream.hpp"
#include "support/files.hpp"
#include "support/servers.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::test {

inline std::string read_fixture(const std::string& name) {
  return read_text_file(std::string(VELTO_MAIL_FIXTURES) + "/" + name);
}

// A logged-in session of its own on the server at `host`:`port`.
inline asio::awaitable<Result<std::unique_ptr<imap::Session>>> open_client(std::string host, std::uint16_t port,
                                                                           std::string user, std::string password) {
  auto executor = co_await asio::this_coro::executor;
  auto connect = net::TlsStream::connect_tls(executor, host, port);
  auto stream = co_await std::move(connect);
  if (!stream) co_return std::unexpected(stream.error());
  auto start = imap::Session::start(std::move(*stream));
  auto session = co_await std::move(start);
  if (!session) co_return fail(session.error().display());
  auto login = (*session)->login(user, password);
  auto ok = co_await std::move(login);
  if (!ok) co_return fail(ok.error().display());
  co_return std::move(*session);
}

// The same as the Dovecot test user.
inline asio::awaitable<Result<std::unique_ptr<imap::Session>>> open_client(DovecotFacts facts) {
  auto opening = open_client(facts.host, facts.port, facts.user, facts.password);
  co_return co_await std::move(opening);
}

// Creates `mailbox` (first deleting one left by an earlier run, when
// `recreate`) and appends the messages in order; gives their UIDs. The
// mailbox is then selected once, so that \Recent stays with this client and
// never shows in the program's reads.
inline Result<std::vector<std::uint32_t>> fill_mailbox(const DovecotFacts& facts, const std::string& mailbox,
                                                        const std::vector<std::string>& messages,
                                                        bool recreate = false) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<std::vector<std::uint32_t>>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    if (recreate) (void)co_await s.delete_mailbox(mailbox);
    if (auto r = co_await s.create(mailbox); !r) co_return fail(r.error().display());
    std::vector<std::uint32_t> uids;
    for (const std::string& m : messages) {
      auto r = co_await s.append(mailbox, {}, std::nullopt, m);
      if (!r) co_return fail(r.error().display());
      if (!*r || !(*r)->uid) co_return fail("no APPENDUID");
      uids.push_back(*(*r)->uid);
    }
    if (auto r = co_await s.select(mailbox); !r) co_return fail(r.error().display());
    (void)co_await s.logout();
    co_return uids;
  });
}

// The message's flags as the server holds them (EXAMINE changes nothing).
inline Result<std::vector<std::string>> server_flags(const DovecotFacts& facts, const std::string& mailbox,
                                                      std::uint32_t uid) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    if (auto r = co_await s.examine(mailbox); !r) co_return fail(r.error().display());
    auto items = co_await s.uid_fetch(std::to_string(uid), "(FLAGS)");
    if (!items) co_return fail(items.error().display());
    (void)co_await s.logout();
    for (const imap::FetchData& item : *items) {
      if (item.flags) co_return *item.flags;
    }
    co_return fail("no FLAGS for UID {}", uid);
  });
}

}  // namespace velto::test

// A second IMAP client for the message-changing tests: it looks at what the
// real server holds (UIDs, flags, internal dates), puts messages where a test
// needs them and marks or removes them the way another program would,
// independently of the program under test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "imap/session.hpp"
#include "integration/mail_read/read_client.hpp"
#include "support/servers.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::test {

struct HeldMessage {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string internal_date;
};

// The messages of `mailbox` (all of them, or those whose text holds `marker`)
// in UID order, read under EXAMINE so that nothing changes.
inline Result<std::vector<HeldMessage>> held_messages(const DovecotFacts& facts, const std::string& mailbox,
                                                      const std::string& marker = {}) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<std::vector<HeldMessage>>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    if (auto r = co_await s.examine(mailbox); !r) co_return fail(r.error().display());
    const std::string criteria = marker.empty() ? std::string("ALL") : "TEXT \"" + marker + "\"";
    auto found = co_await s.uid_search(criteria);
    if (!found) co_return fail(found.error().display());
    std::vector<HeldMessage> out;
    for (std::uint32_t uid : *found) {
      const std::string uid_text = std::to_string(uid);
      auto items = co_await s.uid_fetch(uid_text, "(UID FLAGS INTERNALDATE)");
      if (!items) co_return fail(items.error().display());
      for (const imap::FetchData& item : *items) {
        if (item.uid != uid) continue;
        out.push_back({uid, item.flags.value_or(std::vector<std::string>{}), item.internal_date.value_or("")});
      }
    }
    (void)co_await s.logout();
    co_return out;
  });
}

inline std::vector<std::uint32_t> uids_of(const std::vector<HeldMessage>& messages) {
  std::vector<std::uint32_t> out;
  for (const HeldMessage& m : messages) out.push_back(m.uid);
  return out;
}

// Appends `message` to an existing mailbox; gives its UID.
inline Result<std::uint32_t> put_message(const DovecotFacts& facts, const std::string& mailbox,
                                         const std::string& message) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<std::uint32_t>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    auto r = co_await s.append(mailbox, {}, std::nullopt, message);
    if (!r) co_return fail(r.error().display());
    if (!*r || !(*r)->uid) co_return fail("no APPENDUID");
    const std::uint32_t uid = *(*r)->uid;
    (void)co_await s.logout();
    co_return uid;
  });
}

// Adds \Deleted to the UIDs as another program would, leaving the expunge to
// whoever comes next; with `expunge` it removes them itself (clean-up).
inline Result<void> mark_deleted(const DovecotFacts& facts, const std::string& mailbox,
                                 const std::vector<std::uint32_t>& uids, bool expunge = false) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    if (auto r = co_await s.select(mailbox); !r) co_return fail(r.error().display());
    std::string set;
    for (std::uint32_t uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    const std::vector<std::string> deleted = {"\\Deleted"};
    if (auto r = co_await s.uid_store(set, imap::StoreMode::add, deleted); !r) co_return fail(r.error().display());
    if (expunge) {
      if (auto r = co_await s.uid_expunge(set); !r) co_return fail(r.error().display());
    }
    (void)co_await s.logout();
    co_return Result<void>{};
  });
}

}  // namespace velto::test

// Message search: the local way as a table against a real cache file (never
// a word to the server), and the server way against the scripted peer: raw
// criteria on the exact wire, the fall-back to the server when the cache file
// cannot be opened, and texts refused before any connection.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "mail/account_cache.hpp"
#include "mail/cache_dir.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using records::MessageSummary;
using testing::logged_in;
using testing::logged_out_on_retire;
using testing::run_on_runtime;
using testing::peer_adapter;
using velto::test::FakePeer;
using velto::test::PeerScript;

SearchRequest request(std::string q, std::optional<std::string> field, std::vector<std::string> mailboxes = {}) {
  return SearchRequest{std::move(q), std::move(mailboxes), std::move(field)};
}

// "mailbox/uid" per summary in reply order, or the error text.
std::string search(const ImapAdapter& a, SearchRequest r) {
  return run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto op = a.search_messages(std::move(r));
    auto found = co_await std::move(op);
    auto retire = retire_pool(a.account_id);
    co_await std::move(retire);
    if (!found) co_return "ERR:" + found.error().message;
    std::string out;
    for (const MessageSummary& m : *found) out += (out.empty() ? "" : " ") + m.mailbox + "/" + m.uid;
    co_return out;
  });
}

MessageSummary summary(std::uint32_t uid, std::string subject, std::string date = "Mon, 1 Jan 2024 10:00:00 +0000") {
  MessageSummary m;
  m.uid = std::to_string(uid);
  m.subject = std::move(subject);
  m.from = {{"Ann", "ann@example.org"}};
  m.date = std::move(date);
  return m;
}

void store(const std::string& id, const std::string& mailbox, const std::vector<MessageSummary>& list) {
  cache_sync_listing(id, mailbox, list, std::nullopt, std::nullopt, 0, 0, 1, 2000, 10);
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  velto::test::TempHome home_;
};

TEST_F(Search, LocalWayTable) {
  FakePeer server(std::vector<PeerScript>{});
  const ImapAdapter a = peer_adapter(server.port());
  auto carol = summary(5, "hello");
  carol.from = {{"Carol", "carol@example.org"}};
  store(a.account_id, "INBOX",
        {summary(1, "50%_off today", "Tue, 2 Jan 2024 10:00:00 +0000"), summary(2, "50 percent off"),
         summary(3, "C:\\temp report"), summary(4, "C:temp report"), carol, summary(6, "with body"),
         summary(7, "budget, no body")});
  cache_store_body(a.account_id, "INBOX", 6, "the budget plan", "", {});
  store(a.account_id, "Archive", {summary(1, "50%_off archived", "Fri, 1 Jan 2021 00:00:00 +0000")});

  struct Case {
    const char* what;
    SearchRequest r;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blank text", request(" \t ", std::nullopt), ""},
      {"percent and underscore are literal", request("50%_off", std::nullopt), "INBOX/1"},
      {"a backslash is literal", request("c:\\temp", std::string("subject")), "INBOX/3"},
      {"field in capitals", request("carol", std::string("FROM")), "INBOX/5"},
      {"unknown field searches everything", request("carol", std::string("sender")), "INBOX/5"},
      {"from does not search subjects", request("hello", std::string("from")), ""},
      {"no mailbox: INBOX only", request("50%_off", std::nullopt), "INBOX/1"},
      {"named mailbox", request("50%_off", std::nullopt, {"Archive"}), "Archive/1"},
      {"empty mailbox: every mailbox, newest first", request("50%_off", std::nullopt, {""}), "INBOX/1 Archive/1"},
      {"body needs a cached body", request("budget", std::string("body")), "INBOX/6"},
      {"all finds summaries without a body too", request("budget", std::string("all")), "INBOX/7 INBOX/6"},
  };
  for (const Case& c : cases) EXPECT_EQ(search(a, c.r), c.expected) << c.what;
  EXPECT_EQ(server.accepted(), 0u);
}

// RFC 5322 date text of a moment, written in the given zone offset (minutes).
std::string date_text(std::time_t t, int offset_minutes) {
  std::time_t local = t + offset_minutes * 60;
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S", &tm);
  int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{} {}{:02}{:02}", buf, offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

TEST_F(Search, LocalWayGivesAtMostAThousandNewestByMessageTime) {
  FakePeer server(std::vector<PeerScript>{});
  const ImapAdapter a = peer_adapter(server.port());
  // UID order is time order; the zones make the texts sort differently.
  std::vector<MessageSummary> list;
  const std::time_t base = 1704067200;  // 2024-01-01T00:00:00Z
  for (std::uint32_t uid = 1; uid <= 1500; ++uid) {
    list.push_back(summary(uid, "match", date_text(base + uid * 3600, (uid % 3) * 300 - 300)));
  }
  store(a.account_id, "INBOX", list);
  std::string expected;
  for (std::uint32_t uid = 1500; uid > 500; --uid) expected += (expected.empty() ? "" : " ") + fmt::format("INBOX/{}", uid);
  EXPECT_EQ(search(a, request("match", std::string("subject"))), expected);
  EXPECT_EQ(server.accepted(), 0u);
}

const std::string kSelectOk = "* 9 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n{tag} OK [READ-WRITE] Select completed\r\n";

std::string item(std::uint32_t seq, std::uint32_t uid) {
  return fmt::format("* {} FETCH (UID {} ENVELOPE (NIL \"s{}\" NIL NIL NIL NIL NIL NIL NIL NIL) FLAGS ())\r\n", seq, uid,
                     uid);
}

TEST_F(Search, RawCriteriaGoToTheServerAsTheyAre) {
  PeerScript s = logged_in()
                     .expect("{tag} SELECT \"INBOX\"")
                     .send(kSelectOk)
                     .expect("{tag} UID SEARCH UNSEEN SINCE 1-Jan-2025")
                     .send("* SEARCH 5 3 4 9 3\r\n{tag} OK Search completed\r\n")
                     // One FETCH, the set sorted with runs as ranges; summaries in arrival order.
                     .expect("{tag} UID FETCH 3:5,9 (UID ENVELOPE FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Content-Type)])")
                     .send(item(9, 9) + "* 7 FETCH (FLAGS (\\Seen))\r\n" + item(3, 3) + item(4, 4) + item(5, 5) +
                           "{tag} OK Fetch completed\r\n")
                     .expect("{tag} SELECT \"Archive\"")
                     .send(kSelectOk)
                     .expect("{tag} UID SEARCH FLAGGED")
                     .send("* SEARCH\r\n{tag} OK Search completed\r\n")
                     .expect("{tag} SELECT \"\"")
                     .send("{tag} NO [NONEXISTENT] Mailbox doesn't exist\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  const ImapAdapter a = peer_adapter(peer.port());
  store(a.account_id, "INBOX", {summary(3, "UNSEEN")});  // a cache that opens is not asked
  auto out = run_on_runtime([&]() -> asio::awaitable<std::string> {
    std::vector<std::string> out;
    const std::vector<SearchRequest> requests = {request("UNSEEN SINCE 1-Jan-2025", std::string("raw")),
                                                 request("FLAGGED", std::string("RAW"), {"Archive"}),
                                                 request("ALL", std::string("Raw"), {""})};
    for (const SearchRequest& r : requests) {
      auto op = a.search_messages(r);
      auto found = co_await std::move(op);
      std::string text;
      if (!found) {
        text = "ERR:" + found.error().message;
      } else {
        for (const MessageSummary& m : *found) text += (text.empty() ? "" : " ") + m.mailbox + "/" + m.uid;
      }
      out.push_back(text);
    }
    auto retire = retire_pool(a.account_id);
    co_await std::move(retire);
    co_return fmt::format("{}|{}|{}", out[0], out[1], out[2]);
  });
  EXPECT_EQ(out, "INBOX/9 INBOX/3 INBOX/4 INBOX/5||ERR:no response: [NONEXISTENT] Mailbox doesn't exist");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(Search, UnopenableCacheSendsTheFieldsKeyWithTheTextQuoted) {
  PeerScript s = logged_in()
                     .expect("{tag} SELECT \"INBOX\"")
                     .send(kSelectOk)
                     .expect("{tag} UID SEARCH TEXT \"say \\\"hi\\\" \\\\o/\"")
                     .send("* SEARCH 2\r\n{tag} OK Search completed\r\n")
                     .expect("{tag} UID FETCH 2 (UID ENVELOPE FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Content-Type)])")
                     .send(item(2, 2) + "{tag} OK Fetch completed\r\n")
                     .expect("{tag} SELECT \"INBOX\"")
                     .send(kSelectOk)
                     .expect("{tag} UID SEARCH FROM \"  ann \"")
                     .send("* SEARCH\r\n{tag} OK Search completed\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  const ImapAdapter a = peer_adapter(peer.port());
  // A folder where the cache file should be: the cache cannot be opened.
  std::filesystem::create_directories(resolve_imap_cache_dir() / (a.account_id + ".db"));
  auto out = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto first = a.search_messages(request("say \"hi\" \\o/", std::string("cc")));
    auto one = co_await std::move(first);
    auto second = a.search_messages(request("  ann ", std::string("from")));
    auto two = co_await std::move(second);
    auto retire = retire_pool(a.account_id);
    co_await std::move(retire);
    co_return fmt::format("{}|{}", one ? std::to_string(one->size()) + ":" + one->front().subject : one.error().message,
                          two ? std::to_string(two->size()) : two.error().message);
  });
  EXPECT_EQ(out, "1:s2|0");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(Search, RefusedTextsNeverReachTheNetwork) {
  FakePeer peer(std::vector<PeerScript>{});
  const ImapAdapter a = peer_adapter(peer.port());
  std::filesystem::create_directories(resolve_imap_cache_dir() / (a.account_id + ".db"));
  struct Case {
    SearchRequest r;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {request("TEXT {3}", std::string("raw")), "ERR:validate: search criteria may not hold a literal"},
      {request("UNSEEN\r\nA1 LOGOUT", std::string("raw")), "ERR:validate: search criteria hold a CR, LF or NUL character"},
      {request("", std::string("raw")), "ERR:validate: empty search criteria"},
      {request("a\nb", std::string("subject")), "ERR:validate: search text holds a CR, LF or NUL character"},
      {request("x", std::string("raw"), {"IN\nBOX"}), "ERR:validate: mailbox name holds a CR, LF or NUL character"},
  };
  for (const Case& c : cases) EXPECT_EQ(search(a, c.r), c.expected);
  EXPECT_EQ(peer.accepted(), 0u);
}

}  // namespace
}  // namespace velto::mail

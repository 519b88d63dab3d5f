// Indexing against the scripted peer: the exact commands of a first and a
// later run, the flag refresh written as ranges, a changed UIDVALIDITY, a
// refused mailbox, and how each failure ends (or does not end) the indexing.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/offline_switch.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "mail/indexing.hpp"
#include "runtime/durations.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"
#include "unit/mail_tasks/task_harness.hpp"

namespace velto::mail {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerScript;
using testing::logged_in;
using testing::logged_out_on_retire;
using testing::run_on_runtime;
using testing::ScopedDurations;

// Each script joins this list to its own UID range, so the command a script expects must match it
// word for word. BODY.PEEK fetches the header field without setting \Seen on the server, which a
// plain BODY would do.
const std::string kFetchItems = "(UID ENVELOPE FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Content-Type)])";

// One summary item as the server sends it.
std::string item(std::uint32_t seq, std::uint32_t uid, const std::string& subject) {
  // The doubled braces come out of fmt as {2}, an IMAP literal of two octets: the CRLF after the
  // announcing line is its whole content, and the parenthesis after it closes the FETCH. The
  // literal's length and its bytes must change together. Every item carries \Seen, which lets a
  // test tell these flags from those of the later refresh.
  return fmt::format(
      "* {} FETCH (UID {} FLAGS (\\Seen) RFC822.SIZE 120 ENVELOPE (\"Tue, 5 Mar 2024 10:00:00 +0100\" \"{}\" "
      "((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL ((NIL NIL \"bob\" \"example.org\")) NIL NIL NIL NIL) "
      "BODY[HEADER.FIELDS (Content-Type)] {{2}}\r\n\r\n)\r\n",
      seq, uid, subject);
}

// All three parameters have the same type, so swapped arguments still compile: select_ok(4, 7, 8)
// means 4 messages, UIDVALIDITY 7 and UIDNEXT 8. The doubled braces leave {tag} in the text for
// the peer to fill in.
std::string select_ok(std::uint32_t exists, std::uint32_t uid_validity, std::uint32_t uid_next) {
  return fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] ok\r\n* OK [UIDNEXT {}] ok\r\n"
                     "{{tag}} OK [READ-WRITE] Select completed\r\n",
                     exists, uid_validity, uid_next);
}

// Runs index_mailbox against a scripted peer and lets the tests look at the cache afterwards. A
// test may call index more than once; what the first call stored is then what the second one
// starts from, provided both use the same account id.
class Indexing : public ::testing::Test {
 protected:
  // The home is applied before a test body runs, so it is in place ahead of the first cache call.
  void SetUp() override { home_.apply(); }

  // Indexes the account on the peer, then retires its pool (the session goes
  // back to the pool at the end and is logged out there).
  Result<std::uint64_t> index(const std::string& account_id, std::uint16_t port) {
    // The adapter lives in this frame and the coroutine holds it by reference. That works because
    // run_on_runtime returns only with the coroutine's result.
    ImapAdapter adapter = testing::peer_adapter(port, account_id);
    return run_on_runtime([&]() -> asio::awaitable<Result<std::uint64_t>> {
      auto op = index_mailbox(adapter);
      // The result is kept, not checked, so the pool is retired after a failed indexing as well,
      // and the caller still gets the original error.
      auto r = co_await std::move(op);
      auto retire = retire_pool(adapter.account_id);
      co_await std::move(retire);
      co_return r;
    });
  }

  // googletest builds a new fixture for each test, so each test has its own home object.
  test::TempHome home_;
};

TEST_F(Indexing, FirstRunStoresEverySelectableMailboxAndALaterRunOnlyWhatIsNew) {
  // Both runs use this one id. The second run would ask for 1:* again if it had an id of its own.
  const std::string id = testing::unique_key();
  // The UIDs skip from 3 to 7 on purpose of the checks below: the highest UID (7) differs from the
  // message count (4), and the refresh needs both a range and a single number, 1:3,7.
  PeerScript first = logged_in()
                         .expect("{tag} LIST \"\" *")
                         .send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                               "* LIST (\\Noselect \\HasChildren) \"/\" Shared\r\n"
                               "* LIST (\\HasNoChildren) \"/\" Archive\r\n"
                               "{tag} OK List completed\r\n")
                         .expect("{tag} SELECT \"INBOX\"")
                         .send(select_ok(4, 7, 8))
                         .expect("{tag} UID FETCH 1:* " + kFetchItems)
                         .send(item(1, 1, "one") + item(2, 2, "two") + item(3, 3, "three") + item(4, 7, "seven") +
                               "{tag} OK Fetch completed\r\n")
                         // The new UIDs as ranges, not one by one.
                         .expect("{tag} UID FETCH 1:3,7 FLAGS")
                         .send("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 4 FETCH (UID 7 FLAGS (\\Flagged))\r\n"
                               "{tag} OK Fetch completed\r\n")
                         .expect("{tag} UID SEARCH ALL")
                         .send("* SEARCH 1 2 3 7\r\n{tag} OK Search completed\r\n")
                         // Not selectable: refused and skipped.
                         .expect("{tag} SELECT \"Shared\"")
                         .send("{tag} NO Mailbox isn't selectable\r\n")
                         .expect("{tag} SELECT \"Archive\"")
                         .send(select_ok(0, 5, 1))
                         .expect("{tag} UID FETCH 1:* " + kFetchItems)
                         .send("{tag} OK Fetch completed\r\n")
                         .expect("{tag} UID SEARCH ALL")
                         .send("* SEARCH\r\n{tag} OK Search completed\r\n");
  logged_out_on_retire(first);
  {
    // The block ends the first peer before the second script gets a peer of its own.
    FakePeer peer(first);
    auto counted = index(id, peer.port());
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    // The count covers the whole account: four from INBOX, none from the refused Shared, none from
    // the empty Archive.
    EXPECT_EQ(*counted, 4u);
    ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
  }
  // The two sevens are different things: the first is the UIDVALIDITY from SELECT, the second the
  // highest UID stored.
  EXPECT_EQ(cache_load_index_state(id, "INBOX"), (IndexState{7, 7}));
  // Nothing stored for the empty mailbox, so no state row either.
  EXPECT_EQ(cache_load_index_state(id, "Archive"), (IndexState{0, 0}));
  const auto cached = cache_read_listing(id, "INBOX", 10);
  ASSERT_EQ(cached.size(), 4u);
  EXPECT_EQ(cached[0].uid, "7");
  EXPECT_EQ(cached[0].subject, "seven");
  // UID 7 came with \Seen in its summary and with \Flagged in the refresh. Only the refresh's flag
  // is expected, without its backslash.
  EXPECT_EQ(cached[0].flags, std::vector<std::string>{"Flagged"});
  // Flags come only from the refresh: UID 2 got none there.
  for (const auto& s : cached) {
    if (s.uid == "2") {
      EXPECT_TRUE(s.flags.empty());
    }
  }

  // No new mail: the range starts above the highest cached UID; the server's
  // answer for "8:*" is its last message, which is not stored again, and no
  // flag refresh follows.
  PeerScript again = logged_in()
                         .expect("{tag} LIST \"\" *")
                         .send("* LIST () \"/\" INBOX\r\n{tag} OK List completed\r\n")
                         .expect("{tag} SELECT \"INBOX\"")
                         .send(select_ok(4, 7, 8))
                         .expect("{tag} UID FETCH 8:* " + kFetchItems)
                         .send(item(4, 7, "seven") + "{tag} OK Fetch completed\r\n")
                         .expect("{tag} UID SEARCH ALL")
                         .send("* SEARCH 1 2 3 7\r\n{tag} OK Search completed\r\n");
  logged_out_on_retire(again);
  FakePeer peer(again);
  auto counted = index(id, peer.port());
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  // In IMAP "*" is the highest UID present, and a range may be written from either end, so 8:*
  // means 7:8 here and the server sends UID 7 again. It must not be counted as new.
  EXPECT_EQ(*counted, 0u);
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
  // The SEARCH answer names all four UIDs, so a run without new mail also prunes nothing.
  EXPECT_EQ(cache_read_listing(id, "INBOX", 10).size(), 4u);
}

// UID SEARCH ALL goes out right behind the flag refresh, and a server may
// answer both at once: SEARCH data that arrives before the refresh's
// completion still counts, so nothing stored is pruned as vanished.
TEST_F(Indexing, SearchDataInterleavedWithTheFlagRefreshStillCounts) {
  const std::string id = testing::unique_key();
  // Two expect steps follow each other with no send between them, so the peer answers only once
  // both commands are there. {tag} in that answer stands for the SEARCH, the later command; the
  // refresh's completion therefore has its tag written out as A0005. A command added or removed
  // earlier in the session shifts that number.
  PeerScript script = logged_in()
                          .expect("{tag} LIST \"\" *")
                          .send("* LIST () \"/\" INBOX\r\n{tag} OK List completed\r\n")
                          .expect("{tag} SELECT \"INBOX\"")
                          .send(select_ok(2, 9, 3))
                          .expect("{tag} UID FETCH 1:* " + kFetchItems)
                          .send(item(1, 1, "one") + item(2, 2, "two") + "{tag} OK Fetch completed\r\n")
                          .expect("{tag} UID FETCH 1:2 FLAGS")
                          .expect("{tag} UID SEARCH ALL")
                          .send("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* SEARCH 1 2\r\n* 2 FETCH (UID 2 FLAGS ())\r\n"
                                "A0005 OK Fetch completed\r\n{tag} OK Search completed\r\n");
  logged_out_on_retire(script);
  FakePeer peer(script);
  auto counted = index(id, peer.port());
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  EXPECT_EQ(*counted, 2u);
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
  // The 9 and the 3 are the UIDVALIDITY and UIDNEXT of the scripted SELECT.
  EXPECT_EQ(cache_load_listing_state(id, "INBOX"), (ListingState{9, 2, 3, 2}));
  const auto cached = cache_read_listing(id, "INBOX", 10);
  ASSERT_EQ(cached.size(), 2u);
  // UID 1 got its flag from the line ahead of the SEARCH data. Both UIDs still being in the cache
  // shows that the data between the two FETCH lines was not lost.
  EXPECT_EQ(cached[1].uid, "1");
  EXPECT_EQ(cached[1].flags, std::vector<std::string>{"Seen"});
}

TEST_F(Indexing, AChangedUidValidityForgetsTheMailboxAndStartsFromOne) {
  const std::string id = testing::unique_key();
  // The stored UID 40 is higher than anything the server has now. Were the old state kept, the run
  // would ask for 41:* and miss the new UID 1.
  records::MessageSummary old;
  old.uid = "40";
  old.mailbox = "INBOX";
  old.subject = "before the change";
  cache_store_index(id, "INBOX", {old}, std::nullopt, 7, 0, 41, 1);
  // This makes sure the old state is really there. With an empty cache the run would start from 1
  // anyway and the test would prove nothing.
  ASSERT_EQ(cache_load_index_state(id, "INBOX"), (IndexState{7, 40}));
  // SELECT reports UIDVALIDITY 9 against the cached 7, so the range must be 1:*. A single new UID
  // is written as 1, not as 1:1.
  PeerScript s = logged_in()
                     .expect("{tag} LIST \"\" *")
                     .send("* LIST () \"/\" INBOX\r\n{tag} OK List completed\r\n")
                     .expect("{tag} SELECT \"INBOX\"")
                     .send(select_ok(1, 9, 2))
                     .expect("{tag} UID FETCH 1:* " + kFetchItems)
                     .send(item(1, 1, "fresh") + "{tag} OK Fetch completed\r\n")
                     .expect("{tag} UID FETCH 1 FLAGS")
                     .send("* 1 FETCH (UID 1 FLAGS ())\r\n{tag} OK Fetch completed\r\n")
                     .expect("{tag} UID SEARCH ALL")
                     .send("* SEARCH 1\r\n{tag} OK Search completed\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  auto counted = index(id, peer.port());
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  EXPECT_EQ(*counted, 1u);
  ASSERT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(cache_load_index_state(id, "INBOX"), (IndexState{9, 1}));
  const auto cached = cache_read_listing(id, "INBOX", 10);
  // One row means that UID 40 went away together with the old UIDVALIDITY.
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].subject, "fresh");
}

struct FailureCase {
  const char* label;
  PeerScript script;
  std::string error;  // empty: the indexing succeeds with `count`
  // Compared only when `error` is empty.
  std::uint64_t count = 0;
};

// A NO or BAD to a command inside a mailbox costs only that command's data. A refused LIST, a
// timeout or a lost connection ends the whole indexing with an error that names the step.
TEST_F(Indexing, FailuresEndTheIndexingOnlyWhenNothingCanGoOn) {
  // The copy keeps the other durations as they are. The stalled cases wait for the step limit to
  // run out, so the short value also decides how long this test takes.
  runtime::Durations d = runtime::durations();
  d.index_step = 300ms;
  ScopedDurations scoped(d);
  const std::string list_inbox = "* LIST () \"/\" INBOX\r\n{tag} OK List completed\r\n";
  // After a plain NO the session can still be used, so this script ends with a logout. The scripts
  // that stall or drop have none.
  PeerScript refused_list = logged_in().expect("{tag} LIST \"\" *").send("{tag} NO Permission denied\r\n");
  logged_out_on_retire(refused_list);
  // A refused FETCH or SEARCH skips what it would have given; the session
  // stays usable and goes back to the pool.
  PeerScript refused_fetch = logged_in()
                                 .expect("{tag} LIST \"\" *")
                                 .send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Two\r\n{tag} OK List completed\r\n")
                                 .expect("{tag} SELECT \"INBOX\"")
                                 .send(select_ok(1, 3, 2))
                                 .expect("{tag} UID FETCH 1:* " + kFetchItems)
                                 .send("{tag} NO Fetch failed\r\n")
                                 .expect("{tag} SELECT \"Two\"")
                                 .send(select_ok(1, 4, 2))
                                 .expect("{tag} UID FETCH 1:* " + kFetchItems)
                                 .send(item(1, 1, "kept") + "{tag} OK Fetch completed\r\n")
                                 .expect("{tag} UID FETCH 1 FLAGS")
                                 .send("{tag} NO Flags failed\r\n")
                                 .expect("{tag} UID SEARCH ALL")
                                 .send("{tag} BAD Search failed\r\n");
  // INBOX's FETCH is refused, and the next command is already the SELECT of Two, with no refresh
  // or SEARCH for INBOX. In Two one message is stored before the refresh and the SEARCH are
  // refused, hence the count of 1.
  logged_out_on_retire(refused_fetch);
  // The error text starts with the step, and inside a mailbox also with its name. "LIST" and "LIST
  // collect" differ in how far the answer got: nothing at all, or a first line before the
  // connection broke.
  const std::vector<FailureCase> cases = {
      {"LIST refused", refused_list, "LIST: no response: Permission denied"},
      {"LIST unanswered", logged_in().expect("{tag} LIST \"\" *").stall(), "LIST: timed out"},
      {"LIST broken off", logged_in().expect("{tag} LIST \"\" *").send("* LIST () \"/\" INBOX\r\n").drop(),
       "LIST collect: connection lost"},
      {"server silent during FETCH",
       logged_in()
           .expect("{tag} LIST \"\" *")
           .send(list_inbox)
           .expect("{tag} SELECT \"INBOX\"")
           .send(select_ok(1, 3, 2))
           .expect("{tag} UID FETCH 1:* " + kFetchItems)
           .send(item(1, 1, "partial"))
           .stall(),
       "UID FETCH INBOX: timed out"},
      {"connection lost at SELECT",
       logged_in().expect("{tag} LIST \"\" *").send(list_inbox).expect("{tag} SELECT \"INBOX\"").drop(),
       "SELECT INBOX: connection lost"},
      {"FETCH, flags and SEARCH refused", refused_fetch, "", 1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakePeer peer(c.script);
    // A new id per case gives each one an empty cache, which the 1:* in the scripts relies on.
    auto counted = index(testing::unique_key(), peer.port());
    if (c.error.empty()) {
      ASSERT_TRUE(counted.has_value()) << counted.error().message;
      EXPECT_EQ(*counted, c.count);
    } else {
      ASSERT_FALSE(counted.has_value());
      EXPECT_EQ(counted.error().message, c.error);
    }
    // The peer is checked after failures too: the commands up to the break must have been the
    // expected ones.
    EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  }
}

TEST_F(Indexing, SimulatedOfflineGivesTheSessionTextUnchanged) {
  FakePeer peer(std::vector<PeerScript>{});
  set_simulated_offline(true);
  auto counted = index(testing::unique_key(), peer.port());
  // The switch goes back before the first ASSERT, because a failing ASSERT leaves the function and
  // later tests would then run offline.
  set_simulated_offline(false);
  ASSERT_FALSE(counted.has_value());
  // The text has no step in front of it, unlike the errors in the failure table.
  EXPECT_EQ(counted.error().message, "simulated offline (test harness)");
  // No connection was accepted, so the refusal came before the network was used.
  EXPECT_EQ(peer.accepted(), 0u);
}

}  // namespace
}  // namespace velto::mail

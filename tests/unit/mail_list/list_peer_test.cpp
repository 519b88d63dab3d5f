// The message listing against the scripted peer: the exact commands of full
// and quick mode over several listings of one mailbox, the shortcuts (no
// FETCH while UIDNEXT has not grown, no SEARCH ALL while the counts agree),
// a server without UIDNEXT, a changed UIDVALIDITY, and the cached listing
// when the server cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/offline_switch.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using testing::logged_in;
using testing::logged_out_on_retire;
using testing::run_on_runtime;
using testing::peer_adapter;
using testing::unique_key;
using velto::test::FakePeer;
using velto::test::PeerScript;

const std::string kFetch = "{tag} UID FETCH {} (UID ENVELOPE FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Content-Type)])";

std::string fetch_of(const std::string& range) {
  std::string line = kFetch;
  return line.replace(line.find("{}"), 2, range);
}

std::string selected(std::uint32_t exists, std::uint32_t validity, std::optional<std::uint32_t> uidnext) {
  std::string out = fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] UIDs valid\r\n", exists, validity);
  if (uidnext) out += fmt::format("* OK [UIDNEXT {}] Predicted next UID\r\n", *uidnext);
  return out + "{tag} OK [READ-WRITE] Select completed\r\n";
}

std::string item(std::uint32_t seq, std::uint32_t uid, const std::string& subject, const std::string& flags = "") {
  return fmt::format(
      "* {} FETCH (UID {} FLAGS ({}) RFC822.SIZE 100 ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"{}\" "
      "((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL NIL NIL NIL NIL NIL) BODY[HEADER.FIELDS (CONTENT-TYPE)] NIL)\r\n",
      seq, uid, flags, subject);
}

std::string searched(const std::string& uids) {
  return (uids.empty() ? std::string("* SEARCH\r\n") : "* SEARCH " + uids + "\r\n") + "{tag} OK Search completed\r\n";
}

// The three flag searches, answered in order.
PeerScript& flag_searches(PeerScript& s, const std::string& unseen, const std::string& flagged,
                          const std::string& answered) {
  return s.expect("{tag} UID SEARCH UNSEEN")
      .send(searched(unseen))
      .expect("{tag} UID SEARCH FLAGGED")
      .send(searched(flagged))
      .expect("{tag} UID SEARCH ANSWERED")
      .send(searched(answered));
}

// "uid[flags]" per summary, in reply order.
std::string shown(const std::vector<records::MessageSummary>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += " ";
    out += m.uid + "[";
    for (std::size_t i = 0; i < m.flags.size(); ++i) out += (i ? "," : "") + m.flags[i];
    out += "]";
  }
  return out;
}

// Lists each (mailbox, limit) in turn on one adapter, then retires the pool.
std::vector<std::string> list_in_turn(const ImapAdapter& adapter,
                                      const std::vector<std::pair<std::string, std::uint32_t>>& calls) {
  return run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [mailbox, limit] : calls) {
      auto op = adapter.list_messages(mailbox, std::nullopt, limit);
      auto r = co_await std::move(op);
      out.push_back(r ? shown(*r) : "ERR:" + r.error().message);
    }
    auto retire = retire_pool(adapter.account_id);
    co_await std::move(retire);
    co_return out;
  });
}

class ListPeer : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  velto::test::TempHome home_;
};

TEST_F(ListPeer, FullThenQuickModeOnTheWire) {
  PeerScript s = logged_in();
  // 1: empty cache, full mode: everything fetched, the complete UID list asked.
  s.expect("{tag} SELECT \"Box\"").send(selected(3, 7, 4));
  s.expect(fetch_of("1:*")).send(item(1, 1, "one") + item(2, 2, "two", "\\Seen") + item(3, 3, "three", "\\Seen \\Flagged") +
                                 "{tag} OK Fetch completed\r\n");
  flag_searches(s, "1", "3", "");
  s.expect("{tag} UID SEARCH ALL").send(searched("1 2 3"));
  // 2: quick mode, UIDNEXT unchanged: no FETCH; counts agree: no SEARCH ALL.
  // Message 1 was read and 2 answered by another client meanwhile.
  s.expect("{tag} SELECT \"Box\"").send(selected(3, 7, 4));
  flag_searches(s, "", "3", "2");
  // 3: one new message: fetched from the highest cached UID on.
  s.expect("{tag} SELECT \"Box\"").send(selected(4, 7, 5));
  s.expect(fetch_of("4:*")).send(item(4, 4, "four") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "4", "3", "2");
  // 4: message 2 expunged elsewhere: the counts no longer agree, so the
  // complete list is asked for and prunes it.
  s.expect("{tag} SELECT \"Box\"").send(selected(3, 7, 5));
  flag_searches(s, "4", "3", "");
  s.expect("{tag} UID SEARCH ALL").send(searched("1 3 4"));
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  auto out = list_in_turn(adapter, {{"Box", 2}, {"Box", 50}, {"Box", 50}, {"Box", 50}});
  // Flags as stored: the server's order from the FETCH, rewritten (sorted)
  // only when the searches change them.
  EXPECT_EQ(out, (std::vector<std::string>{"3[Seen,Flagged] 2[Seen]", "3[Seen,Flagged] 2[Answered,Seen] 1[Seen]",
                                           "4[] 3[Seen,Flagged] 2[Answered,Seen] 1[Seen]", "4[] 3[Seen,Flagged] 1[Seen]"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(cache_load_listing_state(adapter.account_id, "Box"), (ListingState{7, 4, 5, 3}));
}

TEST_F(ListPeer, WithoutUidnextTheFetchIsNeverSkipped) {
  PeerScript s = logged_in();
  s.expect("{tag} SELECT \"INBOX\"").send(selected(2, 7, std::nullopt));
  s.expect(fetch_of("1:*")).send(item(1, 1, "one") + item(2, 2, "two") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "1 2", "", "");
  s.expect("{tag} UID SEARCH ALL").send(searched("1 2"));
  // "3:*" still names the last message (RFC 3501 section 6.4.8); it is
  // neither new nor stored again.
  s.expect("{tag} SELECT \"INBOX\"").send(selected(2, 7, std::nullopt));
  s.expect(fetch_of("3:*")).send(item(2, 2, "two, changed") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "1 2", "", "");
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  auto out = list_in_turn(adapter, {{"INBOX", 50}, {"INBOX", 50}});
  EXPECT_EQ(out, (std::vector<std::string>{"2[] 1[]", "2[] 1[]"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  auto cached = cache_read_listing(adapter.account_id, "INBOX", 1);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].subject, "two");
}

TEST_F(ListPeer, ChangedUidValidityEmptiesTheMailboxAndStartsAgain) {
  PeerScript s = logged_in();
  s.expect("{tag} SELECT \"INBOX\"").send(selected(2, 7, 3));
  s.expect(fetch_of("1:*")).send(item(1, 1, "old one") + item(2, 2, "old two") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "", "", "");
  s.expect("{tag} UID SEARCH ALL").send(searched("1 2"));
  s.expect("{tag} SELECT \"INBOX\"").send(selected(1, 8, 2));
  s.expect(fetch_of("1:*")).send(item(1, 1, "new one") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "", "", "");
  s.expect("{tag} UID SEARCH ALL").send(searched("1"));
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  auto out = list_in_turn(adapter, {{"INBOX", 50}, {"INBOX", 50}});
  EXPECT_EQ(out, (std::vector<std::string>{"2[Seen] 1[Seen]", "1[Seen]"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  auto cached = cache_read_listing(adapter.account_id, "INBOX", 5);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].subject, "new one");
  EXPECT_EQ(cache_load_listing_state(adapter.account_id, "INBOX"), (ListingState{8, 1, 2, 1}));
}

// Without the complete UID list the count is what was stored plus what the
// cache held before; after a UIDVALIDITY change the cache held nothing.
TEST_F(ListPeer, ChangedUidValidityDoesNotCountTheOldMessages) {
  PeerScript s = logged_in();
  s.expect("{tag} SELECT \"INBOX\"").send(selected(2, 7, 3));
  s.expect(fetch_of("1:*")).send(item(1, 1, "old one") + item(2, 2, "old two") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "", "", "");
  s.expect("{tag} UID SEARCH ALL").send(searched("1 2"));
  s.expect("{tag} SELECT \"INBOX\"").send(selected(1, 8, 2));
  s.expect(fetch_of("1:*")).send(item(1, 1, "new one") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "", "", "");
  s.expect("{tag} UID SEARCH ALL").send("{tag} NO Search failed\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  auto out = list_in_turn(adapter, {{"INBOX", 50}, {"INBOX", 50}});
  EXPECT_EQ(out, (std::vector<std::string>{"2[Seen] 1[Seen]", "1[Seen]"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(cache_load_listing_state(adapter.account_id, "INBOX"), (ListingState{8, 1, 2, 1}));
}

TEST_F(ListPeer, LimitZeroStillBringsTheCacheUpToDate) {
  PeerScript s = logged_in();
  s.expect("{tag} SELECT \"INBOX\"").send(selected(1, 7, 2));
  s.expect(fetch_of("1:*")).send(item(1, 1, "one") + "{tag} OK Fetch completed\r\n");
  flag_searches(s, "1", "", "");
  s.expect("{tag} UID SEARCH ALL").send(searched("1"));
  logged_out_on_retire(s);
  FakePeer peer(s);
  ImapAdapter adapter = peer_adapter(peer.port());
  EXPECT_EQ(list_in_turn(adapter, {{"INBOX", 0}}), std::vector<std::string>{""});
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(cache_read_listing(adapter.account_id, "INBOX", 5).size(), 1u);
}

TEST_F(ListPeer, AFetchCutOffIsRetriedAndTwiceCutOffGivesTheCachedListing) {
  PeerScript first = logged_in();
  first.expect("{tag} SELECT \"INBOX\"").send(selected(2, 7, 3));
  first.expect(fetch_of("1:*")).send(item(1, 1, "one") + item(2, 2, "two") + "{tag} OK Fetch completed\r\n");
  flag_searches(first, "", "", "");
  first.expect("{tag} UID SEARCH ALL").send(searched("1 2"));
  // The second listing: the connection ends in the middle of the FETCH...
  first.expect("{tag} SELECT \"INBOX\"").send(selected(3, 7, 4));
  first.expect(fetch_of("3:*")).send(item(3, 3, "three")).drop();
  // ... and so does the retry's: the cached listing answers.
  PeerScript second = logged_in();
  second.expect("{tag} SELECT \"INBOX\"").send(selected(3, 7, 4));
  second.expect(fetch_of("3:*")).drop();
  // The third listing completes on a fresh connection and stores the message.
  PeerScript third = logged_in();
  third.expect("{tag} SELECT \"INBOX\"").send(selected(3, 7, 4));
  third.expect(fetch_of("3:*")).send(item(3, 3, "three") + "{tag} OK Fetch completed\r\n");
  flag_searches(third, "3", "", "");
  logged_out_on_retire(third);
  FakePeer peer(std::vector<PeerScript>{first, second, third});
  ImapAdapter adapter = peer_adapter(peer.port());
  auto out = list_in_turn(adapter, {{"INBOX", 50}, {"INBOX", 50}, {"INBOX", 50}});
  EXPECT_EQ(out, (std::vector<std::string>{"2[Seen] 1[Seen]", "2[Seen] 1[Seen]", "3[] 2[Seen] 1[Seen]"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(cache_load_listing_state(adapter.account_id, "INBOX"), (ListingState{7, 3, 4, 3}));
}

TEST_F(ListPeer, UnreachableOrOfflineGivesTheCachedListingNeverAnError) {
  const std::string id = unique_key();
  {
    PeerScript s = logged_in();
    s.expect("{tag} SELECT \"INBOX\"").send(selected(2, 7, 3));
    s.expect(fetch_of("1:*")).send(item(1, 1, "one") + item(2, 2, "two") + "{tag} OK Fetch completed\r\n");
    flag_searches(s, "", "", "");
    s.expect("{tag} UID SEARCH ALL").send(searched("1 2"));
    logged_out_on_retire(s);
    FakePeer peer(s);
    EXPECT_EQ(list_in_turn(peer_adapter(peer.port(), id), {{"INBOX", 50}}), std::vector<std::string>{"2[Seen] 1[Seen]"});
    EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  }
  // A peer that closes every connection at once: both attempts fail.
  FakePeer closed(std::vector<PeerScript>{});
  EXPECT_EQ(list_in_turn(peer_adapter(closed.port(), id), {{"INBOX", 1}, {"Other", 50}}),
            (std::vector<std::string>{"2[Seen]", ""}));
  set_simulated_offline(true);
  auto offline = list_in_turn(peer_adapter(closed.port(), id), {{"INBOX", 50}});
  set_simulated_offline(false);
  EXPECT_EQ(offline, std::vector<std::string>{"2[Seen] 1[Seen]"});
}

}  // namespace
}  // namespace velto::mail

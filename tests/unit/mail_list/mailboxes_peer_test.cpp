// Mailbox nodes from LIST responses (a table of wire forms), and the mailbox
// operations against the scripted peer: the listing with its cache fallback,
// the delimiter, create, the recursive delete's order, rename, the cache
// purge after a confirmed change, and names refused before any connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "imap/parser.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "mail/mailbox_listing.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::mail {
namespace {

using records::MailboxNode;
using testing::logged_in;
using testing::logged_out_on_retire;
using testing::run_on_runtime;
using testing::peer_adapter;
using testing::unique_key;
using velto::test::FakePeer;
using velto::test::PeerScript;

imap::ListData listed(const std::string& wire) {
  auto r = imap::parse_response(wire);
  EXPECT_TRUE(r.has_value()) << wire;
  const auto* l = r ? std::get_if<imap::ListData>(&*r) : nullptr;
  EXPECT_NE(l, nullptr) << wire;
  return l ? *l : imap::ListData{};
}

MailboxNode node(std::string path, std::string name, std::string type, std::vector<std::string> attributes = {}) {
  MailboxNode n;
  n.path = std::move(path);
  n.name = std::move(name);
  n.mailbox_type = std::move(type);
  n.attributes = std::move(attributes);
  return n;
}

TEST(MailboxNodes, FromListResponses) {
  struct Case {
    const char* wire;
    MailboxNode expected;
  };
  const std::vector<Case> cases = {
      {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Gesendete Objekte\"\r\n",
       node("Gesendete Objekte", "Gesendete Objekte", "sent", {"hasnochildren", "sent"})},
      {"* LIST (\\HasNoChildren \\Flagged) \"/\" Starred\r\n",
       node("Starred", "Starred", "important", {"hasnochildren", "flagged"})},
      // The first deciding attribute wins.
      {"* LIST (\\Important \\Sent) \"/\" Mixed\r\n", node("Mixed", "Mixed", "important", {"important", "sent"})},
      // No deciding attribute: the role comes from the decoded name.
      {"* LIST (\\HasNoChildren) \".\" INBOX.Entw&APw-rfe\r\n",
       node("INBOX.Entw&APw-rfe", "Entw\xc3\xbcrfe", "drafts", {"hasnochildren"})},
      {"* LIST () \"/\" Work/Projects/\r\n", node("Work/Projects/", "", "folder")},
      {"* LIST (\\\\Noselect \\NonExistent) \"/\" INBOX\r\n", node("INBOX", "INBOX", "inbox", {"noselect", "nonexistent"})},
      // An invalid run is shown as written; the path never changes.
      {"* LIST () NIL \"Tr&ash!-x\"\r\n", node("Tr&ash!-x", "Tr&ash!-x", "folder")},
      {"* LIST (\\Junk) \"/\" \"INBOX/Spam Mail\"\r\n", node("INBOX/Spam Mail", "Spam Mail", "junk", {"junk"})},
  };
  for (const Case& c : cases) EXPECT_EQ(mailbox_node_from_list(listed(c.wire)), c.expected) << c.wire;
  EXPECT_EQ(mailbox_node_from_cached_name("INBOX.Sent"), node("INBOX.Sent", "Sent", "sent"));
  EXPECT_EQ(mailbox_attribute_word("\\\\\\HasChildren"), "haschildren");
  EXPECT_EQ(mailbox_attribute_word("\\\xc3\x9c" "BER"), "\xc3\xbc" "ber");  // full Unicode lower-casing
}

// Awaits the operation that `make` starts, then retires the pool so that the
// peer sees LOGOUT.
template <class Make>
auto run_and_retire(const ImapAdapter& adapter, Make make) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  return run_on_runtime([&]() -> asio::awaitable<T> {
    auto op = make();
    auto r = co_await std::move(op);
    auto retire = retire_pool(adapter.account_id);
    co_await std::move(retire);
    co_return r;
  });
}

std::string outcome(const Result<void>& r) { return r ? std::string("ok") : r.error().message; }

void seed_cache(const std::string& id, const std::vector<std::string>& mailboxes) {
  records::MessageSummary m;
  m.uid = "1";
  for (const std::string& box : mailboxes) {
    cache_sync_listing(id, box, {m}, std::nullopt, std::nullopt, 0, 0, 1, 2, 10);
  }
}

class MailboxPeer : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }
  velto::test::TempHome home_;
};

// Each operation as a plain awaitable, its operation object held in a local.
asio::awaitable<Result<std::vector<MailboxNode>>> list_op(const ImapAdapter& a) { return a.list_mailboxes(); }
asio::awaitable<Result<void>> delete_op(const ImapAdapter& a, std::string path, bool recursive) {
  auto op = a.delete_mailbox(path, recursive);
  co_return co_await std::move(op);
}

TEST_F(MailboxPeer, ListingSendsTheBareWildcardAndKeepsTheServersOrder) {
  PeerScript s = logged_in()
                     .expect("{tag} LIST \"\" *")
                     .send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Trash) \"/\" Trash\r\n"
                           "{tag} OK List completed\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  const ImapAdapter a = peer_adapter(peer.port());
  auto nodes = run_and_retire(a, [&] { return list_op(a); });
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message;
  EXPECT_EQ(*nodes, (std::vector<MailboxNode>{node("INBOX", "INBOX", "inbox", {"hasnochildren"}),
                                              node("Trash", "Trash", "trash", {"hasnochildren", "trash"})}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(MailboxPeer, RefusedListingFallsBackOnTheCachedNames) {
  auto refused = [] {
    PeerScript s = logged_in().expect("{tag} LIST \"\" *").send("{tag} NO [UNAVAILABLE] try later\r\n");
    logged_out_on_retire(s);
    return s;
  };
  const std::string id = unique_key();
  {
    // Nothing cached: the server's refusal is the answer (a NO is not retried).
    FakePeer peer(refused());
    const ImapAdapter a = peer_adapter(peer.port(), id);
    auto nodes = run_and_retire(a, [&] { return list_op(a); });
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().message, "no response: [UNAVAILABLE] try later");
    EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  }
  seed_cache(id, {"Sent", "INBOX", "Archive/2024"});
  FakePeer peer(refused());
  const ImapAdapter a = peer_adapter(peer.port(), id);
  auto nodes = run_and_retire(a, [&] { return list_op(a); });
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message;
  EXPECT_EQ(*nodes, (std::vector<MailboxNode>{node("Archive/2024", "2024", "archive"), node("INBOX", "INBOX", "inbox"),
                                              node("Sent", "Sent", "sent")}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(MailboxPeer, HierarchyDelimiter) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"* LIST (\\Noselect) \".\" \"\"\r\n{tag} OK done\r\n", "."},
      {"* LIST (\\Noselect) NIL \"\"\r\n{tag} OK done\r\n", "/"},
      {"{tag} OK done\r\n", "/"},
  };
  for (const Case& c : cases) {
    PeerScript s = logged_in().expect("{tag} LIST \"\" \"\"").send(c.reply);
    logged_out_on_retire(s);
    FakePeer peer(s);
    const ImapAdapter a = peer_adapter(peer.port());
    auto got = run_on_runtime([&]() -> asio::awaitable<std::string> {
      auto op = a.get_hierarchy_delimiter();
      auto r = co_await std::move(op);
      auto retire = retire_pool(a.account_id);
      co_await std::move(retire);
      co_return r ? *r : "ERR:" + r.error().message;
    });
    EXPECT_EQ(got, c.expected) << c.reply;
    EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  }
}

TEST_F(MailboxPeer, CreateQuotesTheNameAndSubscribesTwiceRefusedTheSecondTime) {
  PeerScript s = logged_in()
                     .expect("{tag} CREATE \"Say \\\"hi\\\" \\\\ there\"")
                     .send("{tag} OK Create completed\r\n")
                     .expect("{tag} SUBSCRIBE \"Say \\\"hi\\\" \\\\ there\"")
                     .send("{tag} NO subscriptions are off\r\n")
                     .expect("{tag} CREATE \"Say \\\"hi\\\" \\\\ there\"")
                     .send("{tag} NO [ALREADYEXISTS] Mailbox already exists\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  const ImapAdapter a = peer_adapter(peer.port());
  auto out = run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
      auto op = a.create_mailbox("Say \"hi\" \\ there");
      auto r = co_await std::move(op);
      texts.push_back(outcome(r));
    }
    auto retire = retire_pool(a.account_id);
    co_await std::move(retire);
    co_return texts;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"ok", "no response: [ALREADYEXISTS] Mailbox already exists"}));
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(MailboxPeer, RecursiveDeleteGoesDeepestFirstThenPurgesTheTree) {
  PeerScript s = logged_in()
                     .expect("{tag} LIST \"\" \"\"")
                     .send("* LIST (\\Noselect) \"/\" \"\"\r\n{tag} OK done\r\n")
                     .expect("{tag} LIST \"\" \"A/*\"")
                     // A name that does not lie below A (a server quirk) is never touched.
                     .send("* LIST () \"/\" A/B\r\n* LIST () \"/\" A/B/C\r\n* LIST () \"/\" AX/y\r\n"
                           "* LIST () \"/\" A/D\r\n{tag} OK done\r\n")
                     .expect("{tag} UNSUBSCRIBE \"A/B/C\"")
                     .send("{tag} NO not subscribed\r\n")
                     .expect("{tag} DELETE \"A/B/C\"")
                     .send("{tag} OK done\r\n")
                     .expect("{tag} UNSUBSCRIBE \"A/B\"")
                     .send("{tag} OK done\r\n")
                     .expect("{tag} DELETE \"A/B\"")
                     .send("{tag} NO [INUSE] cannot delete now\r\n")
                     .expect("{tag} UNSUBSCRIBE \"A/D\"")
                     .send("{tag} OK done\r\n")
                     .expect("{tag} DELETE \"A/D\"")
                     .send("{tag} OK done\r\n")
                     .expect("{tag} UNSUBSCRIBE \"A\"")
                     .send("{tag} OK done\r\n")
                     .expect("{tag} DELETE \"A\"")
                     .send("{tag} OK done\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  const ImapAdapter a = peer_adapter(peer.port());
  seed_cache(a.account_id, {"A", "A/B", "A.x", "a/lower", "AB", "AX/y"});
  auto r = run_and_retire(a, [&] { return delete_op(a, "A", true); });
  EXPECT_EQ(outcome(r), "ok");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  // The path's rows and those below it by either separator (ASCII case ignored).
  EXPECT_EQ(cache_list_mailboxes(a.account_id), (std::vector<std::string>{"AB", "AX/y"}));
}

TEST_F(MailboxPeer, RefusedDeleteLeavesTheCache) {
  PeerScript s = logged_in()
                     .expect("{tag} UNSUBSCRIBE \"Gone\"")
                     .send("{tag} OK done\r\n")
                     .expect("{tag} DELETE \"Gone\"")
                     .send("{tag} NO [NONEXISTENT] Mailbox doesn't exist\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  const ImapAdapter a = peer_adapter(peer.port());
  seed_cache(a.account_id, {"Gone", "Gone/child"});
  auto r = run_and_retire(a, [&] { return delete_op(a, "Gone", false); });
  EXPECT_EQ(outcome(r), "no response: [NONEXISTENT] Mailbox doesn't exist");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(cache_list_mailboxes(a.account_id), (std::vector<std::string>{"Gone", "Gone/child"}));
}

TEST_F(MailboxPeer, RenameMovesTheSubscriptionAndPurgesTheOldTree) {
  PeerScript s = logged_in()
                     .expect("{tag} RENAME \"Projects\" \"Archive/Projects\"")
                     .send("{tag} OK Rename completed\r\n")
                     .expect("{tag} UNSUBSCRIBE \"Projects\"")
                     .send("{tag} OK done\r\n")
                     .expect("{tag} SUBSCRIBE \"Archive/Projects\"")
                     .send("{tag} OK done\r\n");
  logged_out_on_retire(s);
  FakePeer peer(s);
  const ImapAdapter a = peer_adapter(peer.port());
  seed_cache(a.account_id, {"Projects", "Projects/x", "Projects.y", "ProjectsZ", "Archive"});
  auto r = run_and_retire(a, [&] { return a.rename_mailbox("Projects", "Archive/Projects"); });
  EXPECT_EQ(outcome(r), "ok");
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
  EXPECT_EQ(cache_list_mailboxes(a.account_id), (std::vector<std::string>{"Archive", "ProjectsZ"}));
}

TEST_F(MailboxPeer, NamesWithLineBreaksAreRefusedBeforeAnyConnection) {
  FakePeer peer(std::vector<PeerScript>{});
  const ImapAdapter a = peer_adapter(peer.port());
  auto texts = run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    auto create = a.create_mailbox("A\nB");
    auto created = co_await std::move(create);
    auto remove = a.delete_mailbox("A\r", true);
    auto removed = co_await std::move(remove);
    auto rename_from = a.rename_mailbox("A\nB", "C");
    auto renamed_from = co_await std::move(rename_from);
    auto rename_to = a.rename_mailbox("C", "A\nB");
    auto renamed_to = co_await std::move(rename_to);
    co_return std::vector<std::string>{outcome(created), outcome(removed), outcome(renamed_from), outcome(renamed_to)};
  });
  for (const std::string& t : texts) EXPECT_EQ(t, "validate: mailbox name holds a CR, LF or NUL character");
  EXPECT_EQ(texts.size(), 4u);
  EXPECT_EQ(peer.accepted(), 0u);
}

}  // namespace
}  // namespace velto::mail

// The listing, the mailbox commands and the server way of search end to end:
// velto-invoke against the real Dovecot, while a second client appends,
// flags, expunges, deletes and recreates mailboxes of each test's own.
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "integration/mail_read/read_client.hpp"
#include "mail/account_cache.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/account_row.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

constexpr const char* kAccount = "dv1";

std::string small_message(const std::string& subject) {
  return fmt::format(
      "From: Ann Example <ann@example.org>\r\nTo: bob@example.org\r\nSubject: {}\r\n"
      "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\nMessage-ID: <{}@example.org>\r\n\r\nbody of {}\r\n",
      subject, subject, subject);
}

// What the second client does to a mailbox, in order.
struct Change {
  enum Kind { append, add_seen, expunge_uid, drop_and_create } kind;
  std::string text;  // the subject to append, or the UID
};

Result<void> change_mailbox(const DovecotFacts& facts, const std::string& mailbox, const std::vector<Change>& changes) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    const std::vector<std::string> seen = {"\\Seen"};
    for (const Change& c : changes) {
      switch (c.kind) {
        case Change::append: {
          const std::string m = small_message(c.text);
          auto r = co_await s.append(mailbox, {}, std::nullopt, m);
          if (!r) co_return fail(r.error().display());
          break;
        }
        case Change::add_seen: {
          if (auto r = co_await s.select(mailbox); !r) co_return fail(r.error().display());
          auto r = co_await s.uid_store(c.text, imap::StoreMode::add, seen);
          if (!r) co_return fail(r.error().display());
          break;
        }
        case Change::expunge_uid: {
          if (auto r = co_await s.select(mailbox); !r) co_return fail(r.error().display());
          const std::vector<std::string> deleted = {"\\Deleted"};
          if (auto r = co_await s.uid_store(c.text, imap::StoreMode::add, deleted); !r)
            co_return fail(r.error().display());
          if (auto r = co_await s.uid_expunge(c.text); !r) co_return fail(r.error().display());
          break;
        }
        case Change::drop_and_create: {
          (void)co_await s.delete_mailbox(mailbox);
          if (auto r = co_await s.create(mailbox); !r) co_return fail(r.error().display());
          break;
        }
      }
    }
    // Selected once more, so that \Recent stays with this client and never
    // shows in the program's listing.
    if (auto r = co_await s.select(mailbox); !r) co_return fail(r.error().display());
    (void)co_await s.logout();
    co_return Result<void>{};
  });
}

Result<void> create_mailboxes(const DovecotFacts& facts, const std::vector<std::string>& names) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<void>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    for (const std::string& name : names) {
      if (auto r = co_await s.create(name); !r) co_return fail("{}: {}", name, r.error().display());
    }
    (void)co_await s.logout();
    co_return Result<void>{};
  });
}

// The names the server lists under `pattern`, sorted.
Result<std::vector<std::string>> server_names(const DovecotFacts& facts, const std::string& pattern) {
  return mail::testing::run_on_runtime([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto opened = co_await open_client(facts);
    if (!opened) co_return std::unexpected(opened.error());
    imap::Session& s = **opened;
    auto listed = co_await s.list("", pattern);
    if (!listed) co_return fail(listed.error().display());
    std::vector<std::string> names;
    for (const imap::ListData& l : *listed) names.push_back(l.mailbox);
    (void)co_await s.logout();
    std::sort(names.begin(), names.end());
    co_return names;
  });
}

// "uid:subject[flags]" of each summary of a listing reply, in reply order.
std::string digest(const std::string& reply_text) {
  const json summaries = json::parse(reply_text);
  std::string out;
  for (const json& m : summaries) {
    std::string flags;
    for (const json& f : m.at("flags")) flags += (flags.empty() ? "" : ",") + f.get<std::string>();
    out += fmt::format("{}{}:{}[{}]", out.empty() ? "" : " ", m.at("uid").get<std::string>(),
                       m.at("subject").get<std::string>(), flags);
  }
  return out;
}

class ListInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facts = dovecot_facts();
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    facts_ = *facts;
    prefix_ = fmt::format("list-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(store_account_row(home_, account(facts_.port)));
    start();
  }

  records::AccountConfig account(std::uint16_t port) const {
    records::AccountConfig c;
    c.id = kAccount;
    c.name = "Dovecot";
    c.email = "user@example.org";
    c.imap_host = facts_.host;
    c.imap_port = port;
    c.username = facts_.user;
    c.password = facts_.password;
    return c;
  }

  void start() {
    driver_.reset();
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  InvokeDriver::Reply call(std::string_view cmd, const json& args) {
    auto reply = driver_->call(cmd, args, std::chrono::milliseconds(120'000));
    if (!reply) {
      InvokeDriver::Reply none;
      none.err = "<no reply>";
      return none;
    }
    return *reply;
  }

  std::string listing(const std::string& mailbox, std::uint32_t limit = 50) {
    auto r = call("imap_list_messages", {{"accountId", kAccount}, {"mailbox", mailbox}, {"limit", limit}});
    if (!r.ok) return "ERR:" + r.err;
    return digest(r.ok_text);
  }

  std::string outcome(std::string_view cmd, const json& args) {
    auto r = call(cmd, args);
    return r.ok ? r.ok_text : "ERR:" + r.err;
  }

  DovecotFacts facts_;
  std::string prefix_;
  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(ListInvoke, ListingFollowsTheServerAndOutlivesIt) {
  const std::string box = prefix_;
  ASSERT_TRUE(fill_mailbox(facts_, box, {small_message("one"), small_message("two"), small_message("three")}));
  // Empty cache, then the same listing again with nothing new.
  EXPECT_EQ(listing(box), "3:three[] 2:two[] 1:one[]");
  EXPECT_EQ(listing(box), "3:three[] 2:two[] 1:one[]");
  EXPECT_EQ(listing(box, 2), "3:three[] 2:two[]");

  // A second client appends, flags and expunges.
  ASSERT_TRUE(change_mailbox(facts_, box,
                             {{Change::append, "four"}, {Change::add_seen, "1"}, {Change::expunge_uid, "2"}}));
  EXPECT_EQ(listing(box), "4:four[] 3:three[] 1:one[Seen]");
  // Limit 0 answers nothing but still brings the cache up to date.
  ASSERT_TRUE(change_mailbox(facts_, box, {{Change::append, "five"}, {Change::expunge_uid, "3"}}));
  EXPECT_EQ(listing(box, 0), "");

  // The mailbox deleted and recreated: a new UIDVALIDITY, the old rows gone.
  ASSERT_TRUE(change_mailbox(facts_, box, {{Change::drop_and_create, ""}, {Change::append, "fresh"}}));
  EXPECT_EQ(listing(box), "1:fresh[]");

  // A mailbox the server does not have, as the page may ask for after a delete.
  EXPECT_EQ(listing(box + "-none"), "");

  // The server gone: the cached listing, and an empty one for a mailbox never listed.
  ASSERT_TRUE(store_account_row(home_, account(1)));
  start();
  EXPECT_EQ(listing(box), "1:fresh[]");
  EXPECT_EQ(listing(box + "-never"), "");
}

TEST_F(ListInvoke, LimitZeroStoresWhatItFetched) {
  const std::string box = prefix_;
  ASSERT_TRUE(fill_mailbox(facts_, box, {small_message("a"), small_message("b")}));
  EXPECT_EQ(listing(box, 0), "");
  ASSERT_TRUE(store_account_row(home_, account(1)));
  start();
  EXPECT_EQ(listing(box), "2:b[] 1:a[]");
}

TEST_F(ListInvoke, SpecialUseMailboxesAndTheDelimiter) {
  auto r = call("imap_list_mailboxes", {{"accountId", kAccount}});
  ASSERT_TRUE(r.ok) << r.err;
  std::map<std::string, json> by_path;
  for (const json& node : json::parse(r.ok_text)) by_path[node.at("path").get<std::string>()] = node;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Archive", "archive"}, {"Drafts", "drafts"}, {"Junk", "junk"}, {"Sent", "sent"}, {"Trash", "trash"}};
  for (const auto& [path, type] : expected) {
    ASSERT_TRUE(by_path.contains(path)) << path;
    std::string attribute = type;
    const json node = {{"path", path},   {"name", path},      {"mailbox_type", type},
                       {"total", 0},     {"unseen", 0},       {"children", json::array()},
                       {"attributes", {"hasnochildren", attribute}}};
    // The server may add \Marked or \Unmarked, a hint it takes from the
    // times of the mailbox's folders, which the moment the folders were
    // made decides; the rest of the node is exact.
    json listed = by_path.at(path);
    json kept = json::array();
    for (const json& a : listed.at("attributes")) {
      if (a != "marked" && a != "unmarked") kept.push_back(a);
    }
    listed["attributes"] = kept;
    EXPECT_EQ(listed, node) << by_path.at(path).dump();
  }
  ASSERT_TRUE(by_path.contains("INBOX"));
  EXPECT_EQ(by_path.at("INBOX").at("mailbox_type"), "inbox");

  EXPECT_EQ(outcome("imap_get_hierarchy_delimiter", {{"accountId", kAccount}}), "\".\"");
  EXPECT_EQ(outcome("imap_resolve_trash", {{"accountId", kAccount}}), "\"Trash\"");
}

TEST_F(ListInvoke, CreateRenameAndDelete) {
  const std::string box = prefix_;
  const json create = {{"accountId", kAccount}, {"path", box}};
  EXPECT_EQ(outcome("imap_create_mailbox", create), "null");
  const std::string again = outcome("imap_create_mailbox", create);
  EXPECT_TRUE(again.starts_with("ERR:no response: [ALREADYEXISTS] ")) << again;
  EXPECT_EQ(outcome("imap_create_mailbox", {{"accountId", kAccount}, {"path", box + "\nx"}}),
            "ERR:validate: mailbox name holds a CR, LF or NUL character");

  // A tree with messages under it, listed so that the cache holds it.
  ASSERT_TRUE(fill_mailbox(facts_, box + ".sub", {small_message("inner")}));
  EXPECT_EQ(listing(box + ".sub"), "1:inner[]");
  EXPECT_EQ(outcome("imap_rename_mailbox", {{"accountId", kAccount}, {"from", box}, {"to", box + "-moved"}}), "null");
  auto names = server_names(facts_, box + "*");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{box + "-moved", box + "-moved.sub"}));
  home_.apply();
  auto cached = mail::cache_list_mailboxes(kAccount);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), box + ".sub"), 0);

  // Recursive delete of the moved tree: children first, then the path.
  EXPECT_EQ(outcome("imap_delete_mailbox", {{"accountId", kAccount}, {"path", box + "-moved"}, {"recursive", true}}),
            "null");
  names = server_names(facts_, box + "*");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_TRUE(names->empty()) << names->front();
}

TEST_F(ListInvoke, WildcardPathInARecursiveDeleteLeavesOtherChildrenAlone) {
  const std::string a = prefix_ + "A";
  const std::string b = prefix_ + "B";
  ASSERT_TRUE(create_mailboxes(facts_, {a, a + ".child", b, b + ".child"}));
  // "%" matches "A" and "B": their children are listed but are not below the path.
  auto r = outcome("imap_delete_mailbox", {{"accountId", kAccount}, {"path", prefix_ + "%"}, {"recursive", true}});
  EXPECT_TRUE(r.starts_with("ERR:no response: ")) << r;
  auto names = server_names(facts_, prefix_ + "*");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{a, a + ".child", b, b + ".child"}));
  EXPECT_EQ(outcome("imap_delete_mailbox", {{"accountId", kAccount}, {"path", a}, {"recursive", true}}), "null");
  names = server_names(facts_, prefix_ + "*");
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{b, b + ".child"}));
  EXPECT_EQ(outcome("imap_delete_mailbox", {{"accountId", kAccount}, {"path", b}, {"recursive", true}}), "null");
}

// Writes `count` tiny messages straight into the mailbox's Maildir, owned by
// the server's mail user: far quicker than appending them. They are written
// into a folder of their own that then replaces the empty "cur" in one rename,
// so that the server, whoever makes it look, sees either none of them or all
// of them, and numbers them in their names' order.
void write_messages(const std::filesystem::path& folder, int count) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (uid == 0) {
    if (passwd* pw = ::getpwnam("dovecot")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  const auto filling = folder / "tmp" / "filling";
  std::filesystem::create_directory(filling);
  ASSERT_EQ(::chown(filling.c_str(), uid, gid), 0);
  std::filesystem::permissions(filling, std::filesystem::status(folder / "cur").permissions());
  for (int i = 1; i <= count; ++i) {
    const std::string text = small_message(fmt::format("m{}", i));
    const auto file = filling / fmt::format("{}.M{}P1.list,S={}:2,", 1709600000 + i, i, text.size());
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
  }
  // A directory renamed onto an empty one replaces it atomically.
  ASSERT_EQ(std::rename(filling.c_str(), (folder / "cur").c_str()), 0) << std::strerror(errno);
}

TEST_F(ListInvoke, RawSearchOverALargeMailbox) {
  const std::string box = prefix_;
  ASSERT_TRUE(create_mailboxes(facts_, {box}));
  const auto folder = std::filesystem::path(facts_.maildir) / ("." + box);
  ASSERT_TRUE(std::filesystem::is_directory(folder / "cur")) << folder;
  constexpr int kCount = 20000;
  write_messages(folder, kCount);

  // Every message matches: the follow-up FETCH must still fit one command line.
  auto all = call("imap_search_messages", {{"accountId", kAccount}, {"q", "ALL"}, {"field", "raw"}, {"mailbox", box}});
  ASSERT_TRUE(all.ok) << all.err;
  const json found = json::parse(all.ok_text);
  EXPECT_EQ(found.size(), static_cast<std::size_t>(kCount));
  std::vector<std::string> subjects;
  for (const json& m : found) subjects.push_back(m.at("subject").get<std::string>());
  EXPECT_EQ(subjects.front(), "m1");
  EXPECT_EQ(subjects.back(), fmt::format("m{}", kCount));

  auto some = call("imap_search_messages",
                   {{"accountId", kAccount}, {"q", "SUBJECT m1999"}, {"field", "RAW"}, {"mailbox", box}});
  ASSERT_TRUE(some.ok) << some.err;
  EXPECT_EQ(digest(some.ok_text), "1999:m1999[] 19990:m19990[] 19991:m19991[] 19992:m19992[] 19993:m19993[] "
                                  "19994:m19994[] 19995:m19995[] 19996:m19996[] 19997:m19997[] 19998:m19998[] "
                                  "19999:m19999[]");
  EXPECT_EQ(outcome("imap_search_messages",
                    {{"accountId", kAccount}, {"q", "ALL\r\nA1 DELETE INBOX"}, {"field", "raw"}, {"mailbox", box}}),
            "ERR:validate: search criteria hold a CR, LF or NUL character");

  // Removed behind the server's back: deleting 20,000 messages through it
  // takes longer than an operation may. The server may still be writing its
  // own files there, so a removal that races with it is tried again; what is
  // left over goes with the fixture's folder.
  std::error_code ec;
  for (int attempt = 0; attempt < 20 && std::filesystem::exists(folder, ec); ++attempt) {
    std::filesystem::remove_all(folder, ec);
  }
}

// The trash is found in the server's spelling and answered decoded; the
// session's login is the account's own.
TEST_F(ListInvoke, ResolveTrashAnswersTheDecodedName) {
  // The start-up work of the stored account (indexing, watchers) connects
  // too, in an order of its own: every connection answers the same way and
  // then stays silent until the program ends, so the command's session gets
  // this answer whichever connection it is.
  auto script = [] {
    return PeerScript()
        .send("* OK [CAPABILITY IMAP4rev1 IDLE MOVE] ready\r\n")
        .expect("{tag} LOGIN \"u\" \"p\"")
        .send("{tag} OK Logged in\r\n")
        .expect("{tag} LIST \"\" *")
        .send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
              "* LIST (\\HasNoChildren) \"/\" \"Gel&APY-scht\"\r\n{tag} OK List completed\r\n")
        .stall();
  };
  std::vector<PeerScript> connections;
  for (int i = 0; i < 16; ++i) connections.push_back(script());
  FakePeer peer(std::move(connections));
  records::AccountConfig c = account(peer.port());
  c.imap_host = "localhost";
  c.username = "u";
  c.password = "p";
  ASSERT_TRUE(store_account_row(home_, c));
  start();
  // Only a session that logged in as the account and listed gets this answer.
  EXPECT_EQ(outcome("imap_resolve_trash", {{"accountId", kAccount}}), "\"Gel\xc3\xb6scht\"");
}

}  // namespace
}  // namespace velto::test

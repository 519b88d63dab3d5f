// The account cache database: file, schema and pragmas, and every operation
// with its edge cases, against real SQLite files in a throwaway home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "mail/account_cache.hpp"
#include "mail/cache_dir.hpp"
#include "support/temp_home.hpp"

namespace velto::mail {
namespace {

using records::Address;
using records::MessageSummary;

// Exercises the account cache by calling its operations and then reading the file back over a
// second plain connection, so that both the returned value and the stored rows are checked. Each
// test gets its own throwaway home, and the cache file appears there when an operation or a test
// first opens it. CacheSearch builds on this fixture with a fixed set of messages. The
// AccountCachePieces tests need no home, because they call the text helpers for UIDs, flags and
// dates directly.
class AccountCache : public ::testing::Test {
 protected:
  // The home has to be in place before a test asks for a cache path, since file() resolves the
  // folder anew on each call.
  void SetUp() override { home_.apply(); }

  // Builds the path without touching the disk, so tests can use it to check that a file does not
  // exist.
  std::filesystem::path file(std::string_view id = "acc1") const {
    return resolve_imap_cache_dir() / (std::string(id) + ".db");
  }
  // A second, plain connection to look at what the operations left.
  db::Connection raw(std::string_view id = "acc1") const {
    // Opening creates a missing file but no schema and no folder. Tests that call this first make
    // the folder themselves, and add tables by hand or through open_mail_cache().
    auto c = db::Connection::open(file(id));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  std::vector<std::string> columns(db::Connection& c, const std::string& table) const {
    std::vector<std::string> out;
    auto s = c.prepare("SELECT name FROM pragma_table_info(?1)");
    s->bind(1, table);
    while (*s->step()) out.push_back(s->column_text(0));
    return out;
  }
  std::int64_t count(db::Connection& c, const std::string& sql) const {
    // A missing or NULL value becomes -1, which no count(*) can return, so it cannot pass for an
    // empty table.
    return c.query_int64(sql)->value_or(-1);
  }
  std::string text(db::Connection& c, const std::string& sql) const {
    auto s = c.prepare(sql);
    if (!s || !*s->step()) return "<none>";
    return s->column_text(0);
  }

  velto::test::TempHome home_;
};

// Builds a message with every kind of field filled in, so a test names just what it varies: the
// UID text, and sometimes the subject or date.
MessageSummary summary(std::string uid, std::string subject = "s", std::string date = "") {
  MessageSummary m;
  m.uid = std::move(uid);
  // Differs from each mailbox the tests sync into, so a reply that says "INBOX" shows that the
  // name came from the call and not from the summary.
  m.mailbox = "ignored";
  m.subject = std::move(subject);
  // Two senders, because the table has one from_name and one from_email column: the second is
  // expected to be lost on the way through the cache.
  m.from = {{"Ann", "ann@example.org"}, {"Second", "second@example.org"}};
  m.to = {{"Bob", "bob@example.org"}};
  m.date = std::move(date);
  m.flags = {"Seen"};
  m.size = 1234;
  m.has_attachments = true;
  m.preview = "";
  return m;
}

TEST_F(AccountCache, FirstOpenCreatesFolderFileAndSchema) {
  // Guards the premise: without it, a folder left by the setup would make the creation check below
  // pass for nothing.
  ASSERT_FALSE(std::filesystem::exists(resolve_imap_cache_dir()));
  auto conn = open_mail_cache("acc1");
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(text(*conn, "PRAGMA journal_mode"), "wal");
  // Order counts as well as names, since other tests insert into this table with a bare VALUES
  // list.
  EXPECT_EQ(columns(*conn, "messages"),
            (std::vector<std::string>{"mailbox", "uid", "subject", "from_name", "from_email", "to_json", "cc_json",
                                      "date", "flags", "size", "has_attachments", "preview"}));
  EXPECT_EQ(columns(*conn, "mailbox_state"),
            (std::vector<std::string>{"mailbox", "uid_validity", "highest_uid", "highest_modseq", "last_sync",
                                      "uidnext", "msg_count"}));
  EXPECT_EQ(columns(*conn, "bodies"), (std::vector<std::string>{"mailbox", "uid", "text_body", "html_body",
                                                                "attachments_json", "headers_json"}));
  // Only the primary keys index the tables; no triggers or views.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger','view')"), 0);
  // SQLite leaves sql NULL for the indexes it makes itself for primary keys, so the condition
  // leaves just those made with CREATE INDEX.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 0);
  // Opening an up-to-date file again works; the failing ALTERs leave nothing behind.
  auto again = open_mail_cache("acc1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(columns(*again, "mailbox_state").size(), 7u);
}

TEST_F(AccountCache, OldFileGainsTheLateColumns) {
  std::filesystem::create_directories(resolve_imap_cache_dir());
  {
    // The inner scope closes this connection before the cache opens the file, so the old table is
    // complete on disk by then.
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TABLE mailbox_state (mailbox TEXT PRIMARY KEY, uid_validity INTEGER, highest_uid "
                       "INTEGER, highest_modseq INTEGER, last_sync TEXT);"
                       "INSERT INTO mailbox_state VALUES ('INBOX', 7, 42, 0, 'x');"));
  }
  // Loading the state is enough to upgrade the file. The old row keeps validity 7 and highest UID
  // 42, while the two added columns, uidnext and msg_count, read as 0.
  auto state = cache_load_listing_state("acc1", "INBOX");
  EXPECT_EQ(state, (ListingState{7, 42, 0, 0}));
  auto c = raw();
  EXPECT_EQ(columns(c, "mailbox_state").size(), 7u);
}

TEST_F(AccountCache, ContactsTablesAreLeftAlone) {
  std::filesystem::create_directories(resolve_imap_cache_dir());
  {
    // Stands in for contacts data already in the shared file, with fewer columns than the contacts
    // code itself would create, so any attempt to complete the table would show.
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TABLE carddav_contacts (href TEXT PRIMARY KEY, etag TEXT);"
                       "CREATE INDEX idx_carddav_href ON carddav_contacts(href);"
                       "INSERT INTO carddav_contacts VALUES ('/a.vcf', 'e1');"));
  }
  ASSERT_TRUE(open_mail_cache("acc1").has_value());
  auto c = raw();
  EXPECT_EQ(columns(c, "carddav_contacts"), (std::vector<std::string>{"href", "etag"}));
  EXPECT_EQ(text(c, "SELECT etag FROM carddav_contacts"), "e1");
  // Opening the mail side must not create the contacts tables either, so the second one stays
  // absent.
  EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name = 'carddav_addressbook_state'"), 0);
}

TEST_F(AccountCache, IdsThatAreNotPlainFileNamesGetNoCache) {
  // A refused id is turned away before the folder is made; the folder is
  // made here so that its contents can be looked at.
  std::filesystem::create_directories(resolve_imap_cache_dir());
  // Covers empty and dot names, both path separators, a colon, a space, a leading dot, the name
  // "accounts" and an overlong id of 129 characters. The last entry gives its length, 5, so that
  // the NUL inside it is kept instead of ending the string.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "..\\evil", "a/b", "../x", "c:d", "with space", ".hidden", "accounts",
                         std::string(129, 'a'), std::string("nul\0x", 5)}) {
    EXPECT_FALSE(open_mail_cache(id).has_value()) << id;
    EXPECT_FALSE(is_cache_account_id(id)) << id;
  }
  // Letters, digits, dots, underscores and hyphens are accepted, as long as the dot does not come
  // first.
  for (const std::string& id : std::vector<std::string>{"acc1", "3f2c1b9e-0d4a-4c6e-9f1a-2b3c4d5e6f70", "a.b_c-d"}) {
    EXPECT_TRUE(is_cache_account_id(id)) << id;
  }
  // Nothing was made in the folder for the refused ids.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(resolve_imap_cache_dir())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(names.empty());
  // The operations still answer, with their empty results.
  EXPECT_TRUE(cache_read_listing("a/b", "INBOX", 10).empty());
  EXPECT_EQ(cache_load_index_state("..", "INBOX"), IndexState{});
  EXPECT_FALSE(cache_read_message("a/b", "INBOX", 1).has_value());
}

TEST_F(AccountCache, WithoutCacheTheListingSortsAndCutsFetched) {
  // The id "a/b" gets no cache, so the reply is made from the fetched messages alone. They are
  // ordered by UID as a number, highest first: 10, 9, then "x", which reads as 0. The limit of 2
  // drops "x". Sorted as text, "9" would have come before "10".
  auto out = cache_sync_listing("a/b", "INBOX", {summary("9"), summary("x"), summary("10")}, std::nullopt,
                                std::nullopt, 0, 0, 1, 11, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].uid, "10");
  EXPECT_EQ(out[1].uid, "9");
}

TEST_F(AccountCache, StoresAndReadsSummaries) {
  // With no sender at all the two sender columns are still read back, which gives one address with
  // empty parts instead of an empty list, as checked below.
  auto empty_from = summary("5");
  empty_from.from.clear();
  // The arguments after the two optionals are the fallback highest UID, a message count to add to,
  // the UID validity, the next UID and the reply limit. "+3" is stored as the number 3, so it
  // comes back without its sign.
  auto out = cache_sync_listing("acc1", "INBOX", {summary("7", "seven"), empty_from, summary("+3")}, std::nullopt,
                                std::nullopt, 0, 0, 99, 8, 10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].uid, "7");
  EXPECT_EQ(out[0].mailbox, "INBOX");
  EXPECT_EQ(out[0].subject, "seven");
  EXPECT_EQ(out[0].from, (std::vector<Address>{{"Ann", "ann@example.org"}}));  // the first sender only
  EXPECT_EQ(out[0].to, (std::vector<Address>{{"Bob", "bob@example.org"}}));
  EXPECT_EQ(out[0].flags, (std::vector<std::string>{"Seen"}));
  EXPECT_EQ(out[0].size, 1234u);
  EXPECT_TRUE(out[0].has_attachments);
  EXPECT_EQ(out[1].uid, "5");
  EXPECT_EQ(out[1].from, (std::vector<Address>{{"", ""}}));
  EXPECT_EQ(out[2].uid, "3");
  auto c = raw();
  EXPECT_EQ(text(c, "SELECT to_json FROM messages WHERE uid = 7"), R"([{"name":"Bob","email":"bob@example.org"}])");
  // Validity 99 and next UID 8 are stored as passed, 7 is the highest UID among the stored
  // messages, and 3 is the passed count of 0 plus three messages.
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX"), (ListingState{99, 7, 8, 3}));
}

TEST_F(AccountCache, UidTextWithLettersIsStoredAsZeroAndReplaced) {
  // "12a" is not cut down to 12: a text with any letter in it reads as 0. The next call's "abc"
  // gives 0 too, so both share the primary key and the second row replaces the first.
  cache_sync_listing("acc1", "INBOX", {summary("12a", "first")}, std::nullopt, std::nullopt, 0, 0, 1, 1, 10);
  auto out = cache_sync_listing("acc1", "INBOX", {summary("abc", "second")}, std::nullopt, std::nullopt, 0, 0, 1, 1, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].uid, "0");
  EXPECT_EQ(out[0].subject, "second");
  // No uid text read as a number: the fallback highest UID is kept.
  cache_sync_listing("acc1", "INBOX", {summary("zz")}, std::nullopt, std::nullopt, 55, 0, 1, 1, 10);
  // "zz" also reads as 0 and so offers no highest UID. The fallback of 55 passed above is what
  // gets stored, beside validity 1.
  EXPECT_EQ(cache_load_index_state("acc1", "INBOX"), (IndexState{1, 55}));
}

TEST_F(AccountCache, UnreadableColumnsFallBackPerField) {
  ASSERT_TRUE(open_mail_cache("acc1").has_value());
  auto c = raw();
  // The first row breaks one column after another: a subject that is not UTF-8, NULL and malformed
  // JSON lists, text for the size and a blob for the preview. The other two rows have UIDs just
  // outside what 32 unsigned bits hold, one negative and one equal to 2^32.
  ASSERT_TRUE(c.exec("INSERT INTO messages VALUES ('INBOX', 1, CAST(X'C328' AS TEXT), NULL, 'a@x', NULL, 'not json', 'd', 'a,,b', 'big', 2, "
                     "X'FF');"
                     "INSERT INTO messages VALUES ('INBOX', -4, 's', '', '', '[]', '[]', '', '', 0, 0, '');"
                     "INSERT INTO messages VALUES ('INBOX', 4294967296, 's', '', '', '[]', '[]', '', '', 0, 0, '');"));
  auto out = cache_read_listing("acc1", "INBOX", 10);
  ASSERT_EQ(out.size(), 1u);  // rows whose uid does not read are skipped
  const auto& m = out[0];
  EXPECT_EQ(m.subject, "");  // invalid UTF-8
  EXPECT_EQ(m.from, (std::vector<Address>{{"", "a@x"}}));
  EXPECT_TRUE(m.to.empty());
  EXPECT_TRUE(m.cc.empty());
  // Splitting keeps the empty piece between the two commas when a listing is read. Reconciling
  // differs here: kept_flag_pieces() drops empty pieces.
  EXPECT_EQ(m.flags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(m.size, 0u);
  // The stored value is 2, so any nonzero number would be wrong to compare with 1: it counts as
  // true.
  EXPECT_TRUE(m.has_attachments);
  EXPECT_EQ(m.preview, "");  // a blob is not text
}

TEST_F(AccountCache, ReconcilesFlags) {
  ASSERT_TRUE(open_mail_cache("acc1").has_value());
  {
    auto c = raw();
    // The row in "Other" repeats UID 1, so an update that forgot the mailbox would change it.
    ASSERT_TRUE(c.exec("INSERT INTO messages (mailbox, uid, flags) VALUES ('INBOX', 1, '\\Seen,Deleted'),"
                       "('INBOX', 2, 'Seen,Deleted'), ('INBOX', 3, ''), ('INBOX', 4, 'seen,$Work'),"
                       "('Other', 1, 'x');"));
  }
  // The sets list messages that are unseen, flagged or answered. Being absent from unseen means
  // seen, so UIDs 1, 2 and 3 gain Seen and 4 loses it.
  FlagSets sets;
  sets.unseen = {4};
  sets.flagged = {3};
  sets.answered = {3};
  // No messages are fetched and no UID list is given, so the flag sets are all that can change the
  // rows.
  cache_sync_listing("acc1", "INBOX", {}, std::nullopt, sets, 0, 0, 1, 5, 10);
  auto c = raw();
  // The backslashed Seen is dropped, Deleted is kept, and Seen is added back in its plain form.
  // The result is written in sorted order.
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 1 AND mailbox = 'INBOX'"), "Deleted,Seen");
  // Same flags in another order: not rewritten.
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 2 AND mailbox = 'INBOX'"), "Seen,Deleted");
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 3"), "Answered,Flagged,Seen");
  // The lowercase "seen" is recognised and removed because UID 4 is unseen, while the unrelated
  // "$Work" stays.
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 4"), "$Work");
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE mailbox = 'Other'"), "x");
}

TEST_F(AccountCache, PrunesVanishedAndCountsMessages) {
  cache_sync_listing("acc1", "INBOX", {summary("1"), summary("2"), summary("3")}, std::nullopt, std::nullopt, 0, 0,
                     1, 4, 10);
  cache_store_body("acc1", "INBOX", 2, "t", "h", {});
  // The UID list names what the server still has, so UID 2 goes, and its body with it. The message
  // count is the length of this list. Passing nullopt instead means that nothing is known about
  // vanished messages, and nothing is pruned.
  auto out = cache_sync_listing("acc1", "INBOX", {}, std::vector<std::uint32_t>{1, 3}, std::nullopt, 3, 0, 1, 4, 10);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX").msg_count, 2u);
  auto c = raw();
  EXPECT_EQ(count(c, "SELECT count(*) FROM bodies"), 0);
  // An empty server list removes every message and body but keeps the state row.
  cache_sync_listing("acc1", "INBOX", {}, std::vector<std::uint32_t>{}, std::nullopt, 3, 0, 1, 4, 10);
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM mailbox_state"), 1);
}

TEST_F(AccountCache, MessageCountWithoutUidListSaturates) {
  // Without a UID list the count is the passed number plus the messages stored in this call: 5 + 2
  // = 7.
  cache_sync_listing("acc1", "INBOX", {summary("1"), summary("2")}, std::nullopt, std::nullopt, 0, 5, 1, 3, 10);
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX").msg_count, 7u);
  // 4294967295 + 1 would wrap to 0 in 32 bits, so the sum stays at the largest value.
  cache_sync_listing("acc1", "INBOX", {summary("1")}, std::nullopt, std::nullopt, 0, 4294967295u, 1, 3, 10);
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX").msg_count, 4294967295u);
}

// Rows stored in the same step are reconciled and pruned as rows read back
// would be, a flags text that is not UTF-8 counting as no flags; a row stored
// by an earlier step is reconciled too.
TEST_F(AccountCache, ReconcilesAndPrunesRowsStoredInTheSameStep) {
  auto with_flags = [](std::string uid, std::vector<std::string> flags) {
    MessageSummary m = summary(std::move(uid));
    m.flags = std::move(flags);
    return m;
  };
  // Puts UID 9 in the file beforehand, so the next call has to reconcile a row it did not fetch as
  // well as the five it did.
  cache_sync_listing("acc1", "INBOX", {with_flags("9", {"Seen"})}, std::nullopt, std::nullopt, 0, 0, 1, 10, 10);
  FlagSets sets;
  sets.unseen = {1, 9};
  sets.flagged = {2};
  // UID 1 is unseen and loses Seen. UID 2 is flagged and not unseen, so it gets both flags. UID 4
  // has unreadable flags and ends with Seen alone. UID 9 is unseen and ends with none. UIDs 3 and
  // 5 are missing from the server list, so they are stored and pruned within the same call.
  auto out = cache_sync_listing(
      "acc1", "INBOX",
      {with_flags("1", {"Seen", "$Work"}), with_flags("2", {}), with_flags("3", {"Seen"}),
       with_flags("4", {"\xff"}), with_flags("5", {"Seen"})},
      std::vector<std::uint32_t>{1, 2, 4, 9}, sets, 9, 1, 1, 10, 10);
  std::vector<std::string> uids;
  for (const auto& m : out) uids.push_back(m.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"9", "4", "2", "1"}));
  auto c = raw();
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 1"), "$Work");
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 2"), "Flagged,Seen");
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 4"), "Seen");
  EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE uid = 9"), "");
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages WHERE uid IN (3, 5)"), 0);
  // The count is the length of the UID list, 4, and not the passed 1 plus the five fetched
  // messages.
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX").msg_count, 4u);

  // Everything stored in one step, nothing there before: the same result.
  FlagSets fresh_sets;
  fresh_sets.unseen = {1};
  fresh_sets.flagged = {2};
  // A second account has its own file, so no earlier row or kept state can influence this result.
  cache_sync_listing("acc2", "INBOX",
                     {with_flags("1", {"Seen", "$Work"}), with_flags("2", {}), with_flags("3", {"Seen"}),
                      with_flags("4", {"\xff"})},
                     std::vector<std::uint32_t>{1, 2, 4}, fresh_sets, 0, 0, 1, 5, 10);
  auto c2 = raw("acc2");
  EXPECT_EQ(text(c2, "SELECT flags FROM messages WHERE uid = 1"), "$Work");
  EXPECT_EQ(text(c2, "SELECT flags FROM messages WHERE uid = 2"), "Flagged,Seen");
  EXPECT_EQ(text(c2, "SELECT flags FROM messages WHERE uid = 4"), "Seen");
  EXPECT_EQ(count(c2, "SELECT count(*) FROM messages"), 3);
}

// A listing handed the flag sets that the rows were last made to agree with
// passes over them, but only while nothing has written to the file since:
// every write in between, through the same kept connection or another one,
// makes the next listing read the rows and put them right again.
TEST_F(AccountCache, SameFlagSetsAgainSkipTheRowsOnlyWhileNothingWrote) {
  FlagSets sets;
  sets.unseen = {2};
  sets.flagged = {1};
  // Fetches nothing and gives no UID list, so a change in a row after this call comes from
  // reconciling the flags.
  const auto sync = [&](std::string_view mailbox, const FlagSets& with) {
    cache_sync_listing("acc1", mailbox, {}, std::nullopt, with, 0, 0, 1, 3, 10);
  };
  // Blanks a row that the sets say is flagged and seen. If the next listing skips the rows, the
  // blank stays and the check after it fails.
  const auto break_row = [&](db::Connection& c) {
    ASSERT_TRUE(c.exec("UPDATE messages SET flags = '' WHERE mailbox = 'INBOX' AND uid = 1;"));
  };
  struct Case {
    const char* name;
    std::function<void()> between;
  };
  const std::vector<Case> cases = {
      {"another connection writes", [&] {
         auto c = raw();
         break_row(c);
       }},
      {"the kept connection writes", [&] {
         auto lease = lease_mail_cache("acc1");
         ASSERT_TRUE(lease.has_value());
         // A mark left by the listing proves that this is the same connection. A newly opened one
         // would have none, and the case would then repeat the one above.
         ASSERT_TRUE(lease->reconciled().has_value());  // the one that the listing used
         break_row(**lease);
       }},
      {"another mailbox is listed with the same sets", [&] {
         // Nothing wrote since the first listing: the mark names INBOX only.
         sync("Other", sets);
         auto c = raw();
         // The row was filled in although the sets were equal to those of the INBOX listing, so
         // equal sets alone do not justify a skip: the mailbox has to match too.
         EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE mailbox = 'Other'"), "Flagged,Seen");
         break_row(c);
       }},
      {"a listing stores the row again", [&] {
         MessageSummary unflagged = summary("1");
         unflagged.flags = {};
         // Stores UID 1 with no flags and passes no flag sets, so the row is left wrong by the
         // cache's own write instead of an outside one.
         cache_sync_listing("acc1", "INBOX", {unflagged}, std::nullopt, std::nullopt, 0, 0, 1, 3, 10);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(file());
    // The write-ahead log and its index belong to the removed database and have to go with it, so
    // that each case starts with none of the previous rows.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
    ASSERT_TRUE(open_mail_cache("acc1").has_value());
    {
      auto c = raw();
      ASSERT_TRUE(c.exec("INSERT INTO messages (mailbox, uid, flags) VALUES ('INBOX', 1, ''), ('INBOX', 2, 'Seen'),"
                         "('Other', 1, '');"));
    }
    // This first listing puts the rows right and leaves the mark that the second one may rely on.
    sync("INBOX", sets);
    auto c = raw();
    ASSERT_EQ(text(c, "SELECT flags FROM messages WHERE mailbox = 'INBOX' AND uid = 1"), "Flagged,Seen");
    k.between();
    // The same sets again: a listing that trusted the old mark here would leave UID 1 blank.
    sync("INBOX", sets);
    EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE mailbox = 'INBOX' AND uid = 1"), "Flagged,Seen");
    // UID 2 is unseen and in no other set, so its correct flags are empty. It shows that the
    // second pass does not simply add flags to all rows.
    EXPECT_EQ(text(c, "SELECT flags FROM messages WHERE mailbox = 'INBOX' AND uid = 2"), "");
  }
  // With nothing written in between the rows are passed over; the mark that
  // says so sits on the connection that the next step is given.
  sync("INBOX", sets);
  auto lease = lease_mail_cache("acc1");
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(lease->reconciled().has_value());
  EXPECT_EQ(lease->reconciled()->mailbox, "INBOX");
  EXPECT_TRUE(*lease->reconciled()->sets == sets);
}

// Connections are kept between steps; a cache file removed or replaced in
// between is never read or written through one opened on the old file.
TEST_F(AccountCache, RemovedOrReplacedFileIsNotReadThroughAKeptConnection) {
  // Leaves a kept connection whose file is about to disappear. On many systems an open file stays
  // readable after its removal, so the old rows could still be served.
  cache_sync_listing("acc1", "INBOX", {summary("1"), summary("2")}, std::nullopt, std::nullopt, 0, 0, 1, 3, 10);
  ASSERT_EQ(cache_read_listing("acc1", "INBOX", 10).size(), 2u);
  auto remove_files = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
  };
  remove_files();
  // The old state would have been validity 1, highest UID 2, next UID 3 and two messages. The
  // default shows that the removal was noticed.
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX"), ListingState{});
  EXPECT_FALSE(std::filesystem::exists(file()));  // loading the state makes no file
  // Unlike loading the state, reading a listing opens the cache in the creating way, so an empty
  // file exists afterwards.
  EXPECT_TRUE(cache_read_listing("acc1", "INBOX", 10).empty());
  EXPECT_TRUE(std::filesystem::exists(file()));

  cache_sync_listing("acc1", "INBOX", {summary("7")}, std::nullopt, std::nullopt, 0, 0, 1, 8, 10);
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX"), (ListingState{1, 7, 8, 1}));
  remove_files();
  // A folder cannot be opened as a database, so from here on each operation has to do without a
  // cache.
  std::filesystem::create_directories(file());  // a folder in the file's place
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX"), ListingState{});
  EXPECT_TRUE(cache_read_listing("acc1", "INBOX", 10).empty());
  // The fetched message is still returned, as for an account id that gets no cache.
  EXPECT_TRUE(cache_sync_listing("acc1", "INBOX", {summary("3")}, std::nullopt, std::nullopt, 0, 0, 1, 4, 10).size() == 1);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(AccountCache, ListingReplyComesFromTheCacheUpToLimit) {
  cache_sync_listing("acc1", "INBOX", {summary("1"), summary("2"), summary("3")}, std::nullopt, std::nullopt, 0, 0,
                     1, 4, 10);
  // Just UID 4 is fetched, yet the reply also holds UID 3 from the earlier call: it is read from
  // the stored rows, newest first, and then cut to the limit of 2.
  auto out = cache_sync_listing("acc1", "INBOX", {summary("4")}, std::nullopt, std::nullopt, 0, 0, 1, 5, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].uid, "4");
  EXPECT_EQ(out[1].uid, "3");
}

TEST_F(AccountCache, IndexStoreLeavesStateWithoutSummaries) {
  // Here the order after the UID list is validity, fallback highest UID, next UID and an optional
  // message count. The highest UID, 8, comes from the stored summary.
  cache_store_index("acc1", "INBOX", {summary("8")}, std::nullopt, 5, 0, 9, 1);
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX"), (ListingState{5, 8, 9, 1}));
  // With no summaries the new validity 6 and next UID 10 are not stored, but the empty UID list
  // still prunes the messages.
  cache_store_index("acc1", "INBOX", {}, std::vector<std::uint32_t>{}, 6, 0, 10, std::nullopt);
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX"), (ListingState{5, 8, 9, 1}));
  EXPECT_TRUE(cache_read_listing("acc1", "INBOX", 10).empty());  // pruned all the same
  // A state row is written without a message count, and the missing count is read as 0.
  cache_store_index("acc1", "Sent", {summary("2")}, std::nullopt, 5, 0, 3, std::nullopt);
  EXPECT_EQ(cache_load_listing_state("acc1", "Sent").msg_count, 0u);
}

TEST_F(AccountCache, ForgetsMessagesAndMailboxes) {
  cache_sync_listing("acc1", "INBOX", {summary("1"), summary("2")}, std::nullopt, std::nullopt, 0, 0, 1, 3, 10);
  cache_store_body("acc1", "INBOX", 1, "t", "h", {});
  // UID 77 is not stored. It is passed over and does not keep UID 1 from being removed.
  cache_forget_messages("acc1", "INBOX", {1, 77});
  auto left = cache_read_listing("acc1", "INBOX", 10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].uid, "2");
  // Forgetting single messages keeps the mailbox's state row, whereas forgetting the mailbox below
  // removes that as well.
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX").uid_validity, 1u);
  cache_forget_mailbox("acc1", "INBOX");
  EXPECT_TRUE(cache_read_listing("acc1", "INBOX", 10).empty());
  EXPECT_EQ(cache_load_listing_state("acc1", "INBOX"), ListingState{});
}

TEST_F(AccountCache, ForgetsMailboxTreeWithLiteralUnderscore) {
  // If the underscore were a wildcard for one character, "aXb/c" would go too. "a_bc" and "a_b-e"
  // begin with the name but have neither "/" nor "." after it, so they are not children.
  for (const std::string& box : std::vector<std::string>{"a_b", "a_b/c", "a_b.d", "A_B/x", "a_bc", "aXb", "aXb/c", "a_b-e"}) {
    cache_sync_listing("acc1", box, {summary("1")}, std::nullopt, std::nullopt, 0, 0, 1, 2, 10);
  }
  cache_forget_mailbox_tree("acc1", "a_b");
  // "A_B/x" is gone as well: children are matched without regard to ASCII case. The rest come back
  // in byte order, where "X" sorts before "_".
  EXPECT_EQ(cache_list_mailboxes("acc1"), (std::vector<std::string>{"aXb", "aXb/c", "a_b-e", "a_bc"}));
}

TEST_F(AccountCache, ForgetsMailboxTreeWithLiteralBackslash) {
  // Unescaped, the backslash would escape the "t" after it: the purge would
  // hit "C:temp/z" and miss the mailbox's own children.
  for (const std::string& box : std::vector<std::string>{"C:\\temp", "C:\\temp/x", "C:\\temp.y", "C:temp/z"}) {
    cache_sync_listing("acc1", box, {summary("1")}, std::nullopt, std::nullopt, 0, 0, 1, 2, 10);
  }
  cache_forget_mailbox_tree("acc1", "C:\\temp");
  EXPECT_EQ(cache_list_mailboxes("acc1"), (std::vector<std::string>{"C:temp/z"}));
}

TEST_F(AccountCache, ListsMailboxesFromStateAndMessages) {
  ASSERT_TRUE(open_mail_cache("acc1").has_value());
  {
    auto c = raw();
    // "b" is in both tables and has two messages, but is listed once. "Z" has messages and no
    // state, "a" the reverse. Capitals sort before small letters, which puts "Z" first.
    ASSERT_TRUE(c.exec("INSERT INTO messages (mailbox, uid) VALUES ('b', 1), ('b', 2), ('Z', 1);"
                       "INSERT INTO mailbox_state (mailbox) VALUES ('a'), ('b');"));
  }
  EXPECT_EQ(cache_list_mailboxes("acc1"), (std::vector<std::string>{"Z", "a", "b"}));
  EXPECT_TRUE(cache_list_mailboxes("a/b").empty());
}

TEST_F(AccountCache, StoresAndReadsBodies) {
  cache_sync_listing("acc1", "INBOX", {summary("1", "subj", "Mon, 1 Jan 2024 10:00:00 +0000")}, std::nullopt,
                     std::nullopt, 0, 0, 1, 2, 10);
  EXPECT_FALSE(cache_read_message("acc1", "INBOX", 1).has_value());  // summary without body
  records::AttachmentInfo part;
  part.id = "2";
  part.filename = "a.pdf";
  part.content_type = "application/pdf";
  part.size = 10;
  cache_store_body("acc1", "INBOX", 1, "first", "<p>first</p>", {part});
  // Storing the same UID again replaces text and attachments together, so the message read below
  // has one attachment and not two.
  cache_store_body("acc1", "INBOX", 1, "second", "<p>second</p>", {part});
  auto d = cache_read_message("acc1", "INBOX", 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->uid, "1");
  EXPECT_EQ(d->mailbox, "INBOX");
  EXPECT_EQ(d->subject, "subj");
  EXPECT_EQ(d->text_body, "second");
  EXPECT_EQ(d->html_body, "<p>second</p>");
  ASSERT_EQ(d->attachments.size(), 1u);
  EXPECT_EQ(d->attachments[0], part);
  EXPECT_TRUE(d->bcc.empty());
  EXPECT_TRUE(d->headers.empty());
  auto c = raw();
  // Storing a body leaves the headers column NULL, and reading takes that as no headers instead of
  // failing.
  EXPECT_EQ(count(c, "SELECT count(*) FROM bodies WHERE headers_json IS NULL"), 1);
  // A body without its summary is not a cached message either.
  cache_store_body("acc1", "INBOX", 9, "t", "h", {});
  EXPECT_FALSE(cache_read_message("acc1", "INBOX", 9).has_value());
}

// Adds messages that differ in the one thing each search looks at: a literal percent sign, the
// sender, the time zone, an unreadable date, the mailbox and a cached body.
class CacheSearch : public AccountCache {
 protected:
  void SetUp() override {
    // The base setup has to run first, or the messages below would be written outside the
    // throwaway home.
    AccountCache::SetUp();
    auto a = summary("1", "Invoice 100%", "Mon, 01 Jan 2024 10:00:00 +0000");
    auto b = summary("2", "Weekly notes", "Tue, 02 Jan 2024 09:00:00 +0000");
    b.from = {{"Carol", "carol@example.org"}};
    auto c = summary("3", "Invoice 1000", "Sun, 31 Dec 2023 23:00:00 -0500");  // 04:00 on Jan 1st in UTC
    auto d = summary("4", "no date here", "garbage");
    cache_sync_listing("acc1", "INBOX", {a, b, c, d}, std::nullopt, std::nullopt, 0, 0, 1, 5, 10);
    cache_sync_listing("acc1", "Archive", {summary("1", "Invoice old", "Fri, 01 Jan 2021 00:00:00 +0000")},
                       std::nullopt, std::nullopt, 0, 0, 1, 2, 10);
    // The word "budget" appears in this body and in no summary, and no other message has a body,
    // so a hit on it proves that bodies are searched.
    cache_store_body("acc1", "INBOX", 2, "the quarterly budget", "", {});
  }
  // UID 1 exists in both mailboxes, so results are compared by mailbox and UID together, in the
  // order found.
  static std::vector<std::string> keys(const std::vector<MessageSummary>& found) {
    std::vector<std::string> out;
    for (const auto& m : found) out.push_back(m.mailbox + "/" + m.uid);
    return out;
  }
};

TEST_F(CacheSearch, OrdersByMessageTimeNewestFirst) {
  auto found = cache_search("acc1", "invoice", std::string("subject"), "");
  // By date text "Sun..." would come first; by time it is Jan 1st 10:00, then 04:00, then 2021.
  EXPECT_EQ(keys(found), (std::vector<std::string>{"INBOX/1", "INBOX/3", "Archive/1"}));
}

TEST_F(CacheSearch, FieldsAndPatterns) {
  struct Case {
    const char* label;
    std::string query;
    std::optional<std::string> field;
    std::string mailbox;
    std::vector<std::string> expected;
  };
  // No field, an empty field and an unknown field all search everything, while "raw" finds
  // nothing. As a wildcard, "100%" would also find "Invoice 1000". The "to" case matches all four
  // INBOX messages and so shows the full order: 2, 1 and 3 by time, then 4, whose date cannot be
  // read.
  const std::vector<Case> cases = {
      {"percent is literal", "100%", std::nullopt, "", {"INBOX/1"}},
      {"underscore is literal", "invoice_", std::nullopt, "", {}},
      {"field in capitals", "carol", std::string("FROM"), "", {"INBOX/2"}},
      {"unknown field searches all", "budget", std::string("bcc"), "", {"INBOX/2"}},
      {"body needs a cached body", "budget", std::string("body"), "", {"INBOX/2"}},
      {"body misses summary-only text", "invoice", std::string("body"), "", {}},
      {"all finds by summary without body", "weekly", std::string("all"), "", {"INBOX/2"}},
      {"to column in JSON form", "bob@example", std::string("to"), "INBOX", {"INBOX/2", "INBOX/1", "INBOX/3", "INBOX/4"}},
      {"mailbox limits", "invoice", std::nullopt, "Archive", {"Archive/1"}},
      {"raw has no local search", "invoice", std::string("raw"), "", {}},
      {"blank query", "  \t ", std::nullopt, "", {}},
      {"trimmed query", "  weekly  ", std::string(""), "", {"INBOX/2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(cache_search("acc1", c.query, c.field, c.mailbox)), c.expected) << c.label;
  EXPECT_TRUE(cache_search("a/b", "invoice", std::nullopt, "").empty());
}

TEST(AccountCachePieces, UidTexts) {
  // Zero is the answer for text that does not read, so a stored UID of 0 means no usable number.
  EXPECT_EQ(stored_uid_from_text("42"), 42u);
  EXPECT_EQ(stored_uid_from_text("+42"), 42u);
  EXPECT_EQ(stored_uid_from_text("4294967295"), 4294967295u);
  // One leading plus is allowed and nothing else besides digits. 4294967296 is one more than 32
  // bits hold and is refused, not wrapped.
  for (const char* bad : {"", "+", "-", "-1", "4294967296", "1a", " 1", "++1"}) EXPECT_EQ(stored_uid_from_text(bad), 0u) << bad;
  // The higher number comes first, so "10" sorts before "9", as the listing needs.
  EXPECT_TRUE(uid_text_sorts_before("10", "9"));
  EXPECT_FALSE(uid_text_sorts_before("9", "10"));
  EXPECT_TRUE(uid_text_sorts_before("+5", "x"));
  // Sorting reads 64-bit numbers, a wider range than stored_uid_from_text() accepts. One more than
  // the largest, as below, reads as 0 and sorts after "1".
  EXPECT_TRUE(uid_text_sorts_before("18446744073709551615", "1"));
  EXPECT_FALSE(uid_text_sorts_before("18446744073709551616", "1"));  // overflow reads as 0
}

TEST(AccountCachePieces, KeptFlagPieces) {
  EXPECT_EQ(kept_flag_pieces("\\Seen,Deleted"), (std::vector<std::string>{"Deleted"}));
  // Seen, Flagged and Answered are removed in any case and with any number of leading backslashes
  // shown here, since the flag sets decide those three. Empty pieces are dropped. Draft is not
  // among the three and keeps its backslash.
  EXPECT_EQ(kept_flag_pieces("\\\\FLAGGED,answered,,$Work,\\Draft"), (std::vector<std::string>{"$Work", "\\Draft"}));
  EXPECT_TRUE(kept_flag_pieces("").empty());
  // A flag has to match as a whole: one that merely begins with "Seen" is kept.
  EXPECT_EQ(kept_flag_pieces("Seenx"), (std::vector<std::string>{"Seenx"}));
}

TEST(AccountCachePieces, MessageTimes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Several spellings give one instant: 10:00 at +0100, 04:00 EST and 09:00 UT are all 1709629200.
  // 10:00 GMT is an hour later, 1709632800, with its missing seconds read as 0. The year 24 means
  // 2024, and the weekday and a trailing comment are optional. An unknown month or an hour of 25
  // gives no time at all.
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
      {"1 Jan 1970 01:00:00 +0100", 0},
      {"Tue, 05 Mar 2024 10:00:00 +0100", 1709629200},
      {"Tue, 5 Mar 2024 10:00 GMT", 1709632800},
      {"05 Mar 24 04:00:00 EST", 1709629200},
      {"Tue, 05 Mar 2024 10:00:00 +0100 (CET)", 1709629200},
      {"Tue,  05  Mar 2024  09:00:00 UT", 1709629200},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"Tue, 05 Foo 2024 10:00:00 +0100", std::nullopt},
      {"Tue, 05 Mar 2024 25:00:00 +0100", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_time_from_date(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace velto::mail

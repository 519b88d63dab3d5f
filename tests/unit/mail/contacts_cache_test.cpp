// The contacts tables of the account cache file, on real SQLite files in a
// throwaway home with a mail-cache connection open on the same file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "mail/account_cache.hpp"
#include "mail/cache_dir.hpp"
#include "mail/contacts_cache.hpp"
#include "runtime_harness.hpp"
#include "support/temp_home.hpp"

namespace velto::mail {
namespace {

constexpr std::string_view kBook = "https://dav.example.org/u/book/";
using Rows = std::vector<CachedContactRow>;

class ContactsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    // The mail side holds the file open the whole time, as a running client would.
    mail_ = open_mail_cache("acc1");
    ASSERT_TRUE(mail_.has_value());
    auto c = open_contacts_cache("acc1");
    ASSERT_TRUE(c.has_value());
    conn_.emplace(std::move(*c));
  }

  std::string schema() {
    std::string out;
    auto s = conn_->prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    while (*s->step()) out += s->column_text(0) + "\n";
    return out;
  }
  std::string token() {
    auto st = read_addressbook_sync_state(*conn_, kBook);
    return st ? st->sync_token : "<none>";
  }
  Rows rows() { return load_cached_contacts(*conn_, kBook); }
  // Aborts the insert of the row whose uid is `uid`, as a full disk or a
  // broken file would fail one write in the middle of a batch.
  void fail_insert_of(std::string_view uid) {
    auto s = conn_->prepare(
        "CREATE TEMP TRIGGER fail_one BEFORE INSERT ON main.carddav_contacts WHEN NEW.uid = '" + std::string(uid) +
        "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->run().has_value());
  }

  velto::test::TempHome home_;
  std::optional<db::Connection> mail_;
  std::optional<db::Connection> conn_;
};

TEST_F(ContactsCache, SchemaIsCreatedOnceBesideTheMailTables) {
  const std::string first = schema();
  EXPECT_NE(first.find("table carddav_addressbook_state"), std::string::npos);
  EXPECT_NE(first.find("table carddav_contacts"), std::string::npos);
  EXPECT_NE(first.find("index idx_carddav_href CREATE INDEX idx_carddav_href ON carddav_contacts (addressbook_id, href)"),
            std::string::npos);
  EXPECT_NE(first.find("table messages"), std::string::npos);
  ASSERT_TRUE(apply_contact_changes(*conn_, kBook, {}, {{"u1", "h1", "e1", "v1"}}, "t1"));

  // Opening again changes neither the schema nor the data.
  auto again = open_contacts_cache("acc1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(schema(), first);
  EXPECT_EQ(load_cached_contacts(*again, kBook), (Rows{{"u1", "h1", "e1", "v1"}}));
  EXPECT_EQ(*mail_->query_int64("SELECT COUNT(*) FROM carddav_contacts"), 1);
}

TEST_F(ContactsCache, EmptyBookHasNoStateAndNoRows) {
  EXPECT_FALSE(read_addressbook_sync_state(*conn_, kBook).has_value());
  EXPECT_TRUE(rows().empty());
}

TEST_F(ContactsCache, SavingStateTwiceKeepsOneRowWithTheSecondToken) {
  ASSERT_TRUE(save_addressbook_sync_state(*conn_, kBook, "first"));
  ASSERT_TRUE(save_addressbook_sync_state(*conn_, kBook, "second"));
  auto st = read_addressbook_sync_state(*conn_, kBook);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->sync_token, "second");
  EXPECT_EQ(st->ctag, "");
  EXPECT_EQ(st->last_sync.size(), 19u) << st->last_sync;  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(*conn_->query_int64("SELECT COUNT(*) FROM carddav_addressbook_state"), 1);
}

TEST_F(ContactsCache, AppliesRemovalsRowsAndTokenTogether) {
  ASSERT_TRUE(replace_cached_contacts(*conn_, kBook,
                                      {{"a", "h/a", "1", "A"}, {"b", "h/b", "1", "B"}, {"c", "h/shared", "1", "C"},
                                       {"d", "h/shared", "1", "D"}}));
  // A removal deletes every row with that href; an unknown href deletes nothing.
  // Two rows with one uid and different hrefs keep one row, the later.
  ASSERT_TRUE(apply_contact_changes(*conn_, kBook, {"h/shared", "h/unknown"},
                                    {{"a", "h/a-old", "2", "A1"}, {"a", "h/a", "3", "A2"}}, "t2"));
  EXPECT_EQ(rows(), (Rows{{"a", "h/a", "3", "A2"}, {"b", "h/b", "1", "B"}}));
  EXPECT_EQ(token(), "t2");
  // Another book is untouched by all of this.
  EXPECT_TRUE(load_cached_contacts(*conn_, "https://dav.example.org/u/other/").empty());
}

TEST_F(ContactsCache, ReplacingWithNothingLeavesNoRowsAndNoState) {
  ASSERT_TRUE(apply_contact_changes(*conn_, kBook, {}, {{"a", "h/a", "1", "A"}}, "t1"));
  ASSERT_TRUE(replace_cached_contacts(*conn_, kBook, {}));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(read_addressbook_sync_state(*conn_, kBook).has_value());
}

TEST_F(ContactsCache, FailedWriteChangesNeitherRowsNorToken) {
  ASSERT_TRUE(apply_contact_changes(*conn_, kBook, {}, {{"a", "h/a", "1", "A"}, {"b", "h/b", "1", "B"}}, "t1"));
  const Rows before = rows();
  fail_insert_of("bad");

  EXPECT_FALSE(apply_contact_changes(*conn_, kBook, {"h/a"}, {{"b", "h/b", "2", "B2"}, {"bad", "h/x", "1", "X"}},
                                     "t2"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(token(), "t1");

  EXPECT_FALSE(replace_cached_contacts(*conn_, kBook, {{"bad", "h/x", "1", "X"}}));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(token(), "t1");

  // Once writes work again the same changes are stored on the next attempt.
  ASSERT_TRUE(conn_->exec("DROP TRIGGER temp.fail_one").has_value());
  ASSERT_TRUE(apply_contact_changes(*conn_, kBook, {"h/a"}, {{"b", "h/b", "2", "B2"}, {"bad", "h/x", "1", "X"}},
                                    "t2"));
  EXPECT_EQ(rows(), (Rows{{"b", "h/b", "2", "B2"}, {"bad", "h/x", "1", "X"}}));
  EXPECT_EQ(token(), "t2");
}

TEST_F(ContactsCache, RowsThatAreNotTextAreSkippedAndUnreadableStateIsNone) {
  ASSERT_TRUE(conn_->exec("INSERT INTO carddav_contacts VALUES ('" + std::string(kBook) +
                          "', 'a', 'h/a', '', 'A'), ('" + std::string(kBook) + "', 'b', 'h/b', '', x'00ff')")
                  .has_value());
  EXPECT_EQ(rows(), (Rows{{"a", "h/a", "", "A"}}));
  ASSERT_TRUE(conn_->exec("INSERT INTO carddav_addressbook_state VALUES ('" + std::string(kBook) + "', x'07', '', NULL)")
                  .has_value());
  EXPECT_FALSE(read_addressbook_sync_state(*conn_, kBook).has_value());
}

TEST_F(ContactsCache, TasksUseTheirOwnConnections) {
  using testing::run_on_runtime;
  std::string book(kBook);
  EXPECT_EQ(run_on_runtime([&] { return read_sync_token_task("acc1", book); }), std::optional<std::string>(""));
  EXPECT_TRUE(run_on_runtime([&] { return replace_cached_contacts_task("acc1", book, {{"a", "h/a", "1", "A"}}); }));
  EXPECT_TRUE(run_on_runtime([&] { return save_sync_token_task("acc1", book, "t1"); }));
  EXPECT_TRUE(run_on_runtime([&] {
    return apply_contact_changes_task("acc1", book, {"h/a"}, {{"b", "h/b", "1", "B"}}, "t2");
  }));
  EXPECT_EQ(run_on_runtime([&] { return read_sync_token_task("acc1", book); }), std::optional<std::string>("t2"));
  EXPECT_EQ(run_on_runtime([&] { return load_cached_contacts_task("acc1", book); }), (Rows{{"b", "h/b", "1", "B"}}));
}

TEST(ContactsCacheWithoutFile, NothingOpensAndTasksDoNothing) {
  using testing::run_on_runtime;
  velto::test::TempHome home;
  home.apply();
  // Ids that would leave the cache folder or name another file open nothing.
  for (std::string_view id : {"../acc1", "a/b", "", "accounts"}) {
    EXPECT_FALSE(open_contacts_cache(id).has_value()) << id;
  }
  // A folder that cannot be created: its parent is a plain file.
  std::filesystem::remove_all(home.data() / "velto");
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "velto") << "not a folder";
  ASSERT_TRUE(std::filesystem::is_regular_file(home.data() / "velto"));
  EXPECT_FALSE(open_contacts_cache("acc1").has_value());
  std::string book(kBook);
  EXPECT_EQ(run_on_runtime([&] { return read_sync_token_task("acc1", book); }), std::nullopt);
  EXPECT_FALSE(run_on_runtime([&] { return replace_cached_contacts_task("acc1", book, {{"a", "h", "", "A"}}); }));
  EXPECT_FALSE(run_on_runtime([&] { return apply_contact_changes_task("acc1", book, {}, {}, "t"); }));
  EXPECT_FALSE(run_on_runtime([&] { return save_sync_token_task("acc1", book, "t"); }));
  EXPECT_TRUE(run_on_runtime([&] { return load_cached_contacts_task("acc1", book); }).empty());
}

}  // namespace
}  // namespace velto::mail

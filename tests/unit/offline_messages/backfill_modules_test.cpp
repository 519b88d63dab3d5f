// Backfill bookkeeping and module items at the table level.
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "offline/backfill.hpp"
#include "offline/bodies_store.hpp"
#include "offline/module_items.hpp"
#include "store_fixture.hpp"

namespace velto::offline {
namespace {

using Uids = std::vector<std::string>;

// Checks which messages still need a body, the per-folder stamps, the attachment candidates and
// the module item rows, against the database that the fixture opens. Rows are written through the
// store calls, with raw SQL for states that another writer would leave. Calls return a result that
// is false on failure and then carries an error; dereferencing it once gives the answer, which for
// single-row reads is itself an optional. The last test makes reads fail on purpose to keep those
// two levels apart.
class BackfillModulesTest : public test::BodiesDbTest {
 protected:
  // Leaves the plain text and the cid JSON null, so html alone decides whether the row has a body.
  // A failed ASSERT returns from this helper only; the calling test goes on.
  void put(const MessageKey& key, std::optional<std::string> html, std::optional<std::string> headers) {
    BodyInput body{std::move(html), std::nullopt, std::nullopt, std::move(headers)};
    auto gz = compress_body(body);
    ASSERT_TRUE(gz);
    ASSERT_TRUE(put_body(conn(), key, body, *gz, 1));
  }
};

// A uid is dropped from the answer when its row holds both a body and headers, or when its headers
// carry the tombstone marker. What remains keeps the order and the repeats of the request: "none"
// is asked twice and comes back twice.
TEST_F(BackfillModulesTest, MissingUids) {
  put({"a", "F", "body"}, "<p>x</p>", "{}");
  put({"a", "F", "headers-only"}, std::nullopt, "{}");
  put({"a", "F", "no-headers"}, "<p>x</p>", std::nullopt);
  put({"a", "F", "tomb"}, std::nullopt, R"({"t":"tombstone"})");
  put({"a", "F", "TOMB"}, std::nullopt, R"({"t":"TOMBSTONE"})");  // LIKE ignores ASCII case
  put({"a", "G", "other-folder"}, "<p>x</p>", "{}");
  put({"b", "F", "other-account"}, "<p>x</p>", "{}");
  auto missing = missing_body_uids(conn(), "a", "F",
                                   Uids{"body", "headers-only", "no-headers", "tomb", "TOMB", "none", "other-folder",
                                        "other-account", "none", "body"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (Uids{"headers-only", "no-headers", "none", "other-folder", "other-account", "none"}));
}

TEST_F(BackfillModulesTest, MissingUidsParameterLimit) {
  // SQLite's default limit (builds may raise it); the list is never split.
  sqlite3_limit(conn().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
  // The account and the folder take two parameters, so 32764 uids reach 32766 exactly. Equal uids
  // still take one each; one more makes 32767 and the statement is refused.
  Uids many(32764, "x");
  EXPECT_TRUE(missing_body_uids(conn(), "a", "F", many));
  many.push_back("y");
  auto r = missing_body_uids(conn(), "a", "F", many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "too many SQL variables");
}

TEST_F(BackfillModulesTest, Stamps) {
  EXPECT_EQ(*backfill_stamp_get(conn(), "a", "F"), std::nullopt);
  ASSERT_TRUE(backfill_stamp_set(conn(), "a", "F", "s1", 10));
  EXPECT_EQ(*backfill_stamp_get(conn(), "a", "F"), "s1");
  // An empty stamp is a stored value, distinct from the nullopt of a folder that has none. It
  // replaces s1, and its time 20 replaces 10.
  ASSERT_TRUE(backfill_stamp_set(conn(), "a", "F", "", 20));
  EXPECT_EQ(*backfill_stamp_get(conn(), "a", "F"), "");
  EXPECT_EQ(count("SELECT updated FROM folder_backfill"), 20);
  EXPECT_EQ(*backfill_stamp_get(conn(), "a", "G"), std::nullopt);
}

// Each row after the first changes something: no body and an upper-case key, an empty list, a
// space after the colon, or an attachment already stored. Two of the five stay candidates.
TEST_F(BackfillModulesTest, AttachmentBackfillCandidates) {
  put({"a", "F", "1"}, "<p>x</p>", R"({"attachments":[{"filename":"a"}]})");
  put({"a", "F", "2"}, std::nullopt, R"({"ATTACHMENTS":[{"filename":"a"}]})");  // headers only, any case
  put({"a", "F", "3"}, "<p>x</p>", R"({"attachments":[]})");
  put({"a", "F", "4"}, "<p>x</p>", R"({"attachments": [{"filename":"a"}]})");
  put({"a", "F", "5"}, "<p>x</p>", R"({"attachments":[{"filename":"a"},{"filename":"b"}]})");
  ASSERT_TRUE(conn().exec(
      "INSERT INTO mail_attachments (account_id, folder, uid, part_id, size, blob_sha256, fetched_at) "
      "VALUES ('a','F','5','2',1,'k',1)"));
  // The second argument caps the number of rows: -1 sets no cap, 0 gives none and 1 gives one of
  // the two.
  auto all = find_attachment_backfill(conn(), -1);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(*count_attachment_backfill(conn()), 2);
  EXPECT_EQ(find_attachment_backfill(conn(), 0)->size(), 0u);
  EXPECT_EQ(find_attachment_backfill(conn(), 1)->size(), 1u);
  const std::vector<AttachmentBackfillCandidate> one{{"a", "F", "1", R"({"x":1})"}};
  EXPECT_EQ(encode_attachment_backfill(one), R"([{"account_id":"a","folder":"F","uid":"1","headers_json":"{\"x\":1}"}])");
}

TEST_F(BackfillModulesTest, ModuleItems) {
  const ModuleItemKey k{"calendar", "acc", "ev1"};
  EXPECT_EQ(*get_module_item(conn(), k), std::nullopt);
  EXPECT_EQ(encode_module_items(*get_module_items(conn(), "calendar", "acc")), "[]");
  ASSERT_TRUE(put_module_item(conn(), k, "BEGIN:VEVENT", std::nullopt, std::nullopt));
  EXPECT_EQ(encode_module_item(**get_module_item(conn(), k)),
            R"({"item_id":"ev1","raw":"BEGIN:VEVENT","parsed_json":null,"server_mtime":null,"local_mtime":null,"dirty":false})");
  ASSERT_TRUE(put_module_item(conn(), k, "v2", std::string(R"({"a":1})"), 42));
  EXPECT_EQ(encode_module_item(**get_module_item(conn(), k)),
            R"({"item_id":"ev1","raw":"v2","parsed_json":"{\"a\":1}","server_mtime":42,"local_mtime":null,"dirty":false})");
  // Another writer's local changes: local_mtime kept, dirty cleared by a put.
  ASSERT_TRUE(conn().exec("UPDATE module_items SET local_mtime = 7, dirty = 1"));
  // Writes null over the parsed JSON and the server time 42 instead of keeping the earlier values.
  ASSERT_TRUE(put_module_item(conn(), k, "v3", std::nullopt, std::nullopt));
  EXPECT_EQ(encode_module_item(**get_module_item(conn(), k)),
            R"({"item_id":"ev1","raw":"v3","parsed_json":null,"server_mtime":null,"local_mtime":7,"dirty":false})");
  // Reuses the item id ev1 to show that the module is part of the key; deleting k below must leave
  // this row.
  ASSERT_TRUE(put_module_item(conn(), {"notes", "acc", "ev1"}, "n", std::nullopt, std::nullopt));
  ASSERT_TRUE(put_module_item(conn(), {"calendar", "acc", "ev2"}, "e2", std::nullopt, std::nullopt));
  ASSERT_TRUE(put_module_item(conn(), {"", "", ""}, "", std::nullopt, std::nullopt));
  EXPECT_EQ(get_module_items(conn(), "calendar", "acc")->size(), 2u);
  EXPECT_TRUE(*get_module_item(conn(), {"", "", ""}));
  // A row whose dirty is NULL reads as absent and is left out of the list.
  ASSERT_TRUE(conn().exec("UPDATE module_items SET dirty = NULL WHERE item_id = 'ev2'"));
  EXPECT_EQ(*get_module_item(conn(), {"calendar", "acc", "ev2"}), std::nullopt);
  EXPECT_EQ(get_module_items(conn(), "calendar", "acc")->size(), 1u);
  EXPECT_TRUE(*delete_module_item(conn(), k));
  EXPECT_FALSE(*delete_module_item(conn(), k));
  EXPECT_TRUE(*get_module_item(conn(), {"notes", "acc", "ev1"}));
}

TEST_F(BackfillModulesTest, AReadThatFailsIsAnErrorNotAnEmptyAnswer) {
  const ModuleItemKey k{"notes", "acc", "n1"};
  ASSERT_TRUE(put_module_item(conn(), k, "raw", std::nullopt, std::nullopt));
  put({"a", "F", "1"}, "<p>x</p>", R"({"attachments":[{"filename":"a"}]})");
  ASSERT_TRUE(get_module_item(conn(), k));
  ASSERT_TRUE(get_module_items(conn(), "notes", "acc"));
  ASSERT_TRUE(backfill_stamp_get(conn(), "a", "F"));
  // With an interval of 1, SQLite calls the handler about every virtual machine instruction, and
  // its nonzero return ends the statement as interrupted. The same item and stamp reads succeeded
  // just above, so their errors below come from this handler.
  sqlite3_progress_handler(conn().raw(), 1, [](void*) { return 1; }, nullptr);
  EXPECT_EQ(get_module_item(conn(), k).error().message, "interrupted");
  EXPECT_EQ(get_module_items(conn(), "notes", "acc").error().message, "interrupted");
  EXPECT_EQ(backfill_stamp_get(conn(), "a", "F").error().message, "interrupted");
  EXPECT_EQ(find_attachment_backfill(conn(), -1).error().message, "interrupted");
  // Uid 1 is stored with body and headers, so the normal answer is an empty list; a swallowed
  // failure would look the same.
  EXPECT_EQ(missing_body_uids(conn(), "a", "F", Uids{"1"}).error().message, "interrupted");
  sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);
}

}  // namespace
}  // namespace velto::offline

// Stored attachments and stored files at the table level: upserts, the
// extracted-text state of a part whose bytes changed, reads and statistics.
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "offline/attachments_store.hpp"
#include "offline/bodies_store.hpp"
#include "offline/files_store.hpp"
#include "records/offline_json.hpp"
#include "store_fixture.hpp"

namespace velto::offline {
namespace {

// These tests call the table functions directly on the fixture's connection. Times are passed in
// as small numbers, and keys such as "k1" are plain text with no blob behind them.
class AttachmentsFilesTest : public test::BodiesDbTest {
 protected:
  // Gives status, extractor, extraction time, fetch time and last read time in one string, with
  // "-" for an unset text column: "-,-,-,10,20". There is no condition on the row, so the table
  // should hold a single attachment.
  std::string text_state() {
    auto st = conn().prepare(
        "SELECT COALESCE(text_status,'-') || ',' || COALESCE(text_extractor,'-') || ',' || "
        "COALESCE(text_extracted_at,'-') || ',' || fetched_at || ',' || last_read_at FROM mail_attachments");
    auto row = st->step();
    return row && *row ? st->column_text(0) : "<none>";
  }
  // In order: account, folder, uid and part id.
  const AttachmentKey part{"a", "F", "1", "2"};
};

TEST_F(AttachmentsFilesTest, PutGetHasAndTouch) {
  EXPECT_FALSE(*has_attachment(conn(), part));
  auto none = get_attachment_row(conn(), part);
  ASSERT_TRUE(none);
  // The outer result says whether the read worked, the inner one whether there was a row. A
  // missing row is a successful read with nothing in it.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(put_attachment(conn(), part, {"a.pdf", "application/pdf", 99, "k1"}, 10));
  EXPECT_TRUE(*has_attachment(conn(), part));
  auto row = get_attachment_row(conn(), part);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(encode_stored_attachment(**row, std::nullopt),
            R"({"filename":"a.pdf","mime":"application/pdf","size":99,"blob_sha256":"k1","data_b64":null})");
  touch_attachment(conn(), part, 20);
  // A touch moves only the last read time: the fetch time stays 10 while the read time becomes 20.
  EXPECT_EQ(text_state(), "-,-,-,10,20");
  // A put replaces the whole description: a name and mime not given become null and do not keep
  // their earlier values.
  ASSERT_TRUE(put_attachment(conn(), part, {std::nullopt, std::nullopt, 5, "k1"}, 30));
  row = get_attachment_row(conn(), part);
  EXPECT_EQ(encode_stored_attachment(**row, "QQ=="),
            R"({"filename":null,"mime":null,"size":5,"blob_sha256":"k1","data_b64":"QQ=="})");
}

TEST_F(AttachmentsFilesTest, NewBytesClearTheExtractedTextSameBytesKeepIt) {
  ASSERT_TRUE(put_attachment(conn(), part, {"a.txt", "text/plain", 1, "k1"}, 10));
  // Part 3 exists only in the index. It is there to show that clearing part 2 leaves its
  // neighbour's row alone.
  ASSERT_TRUE(conn().exec(
      "UPDATE mail_attachments SET text_status = 'ok', text_extractor = 'plain', text_extracted_at = 11; "
      "INSERT INTO attachment_text_fts (account_id, folder, uid, part_id, filename, text) VALUES "
      "('a','F','1','2','a.txt','old words'), ('a','F','1','3','b.txt','other part')"));
  // The key is the same, so the text state survives. Both times still move to 12.
  ASSERT_TRUE(put_attachment(conn(), part, {"a.txt", "text/plain", 1, "k1"}, 12));
  EXPECT_EQ(text_state(), "ok,plain,11,12,12");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts"), 2);
  // Only the key differs from the put before, and that alone clears the three text columns and
  // removes the part's index row.
  ASSERT_TRUE(put_attachment(conn(), part, {"a.txt", "text/plain", 1, "k2"}, 13));
  EXPECT_EQ(text_state(), "-,-,-,13,13");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts WHERE part_id = '3'"), 1);
}

// Body and attachment puts committed together (as a group commit does) must
// leave the bodies' full-text rows to be written out once, at the commit: a
// statement that takes a savepoint in between writes them out early as
// small segments. A part stored again still takes the upsert.
TEST_F(AttachmentsFilesTest, NewPartsAmongBodyPutsLeaveOneIndexSegment) {
  // All eight writes below share this one transaction, which is what makes a single write-out of
  // the index possible.
  ASSERT_TRUE(conn().exec("BEGIN IMMEDIATE"));
  for (int i = 0; i < 4; ++i) {
    const std::string uid = std::to_string(i);
    auto body = prepare_body({"a", "F", uid}, {"<p>hello world</p>", "hello world", std::nullopt, std::nullopt});
    ASSERT_TRUE(body);
    ASSERT_TRUE(write_prepared_body(conn(), *body, 10));
    ASSERT_TRUE(write_attachment_row(conn(), {"a", "F", uid, "2"}, {"a.pdf", "application/pdf", 9, "k1"}, 10));
  }
  ASSERT_TRUE(conn().exec("COMMIT"));
  // Each early write-out would add a segment of its own, so one distinct segment id means the rows
  // were written together.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT segid) FROM bodies_fts_idx"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts WHERE bodies_fts MATCH 'hello'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_attachments WHERE text_status IS NULL AND fetched_at = 10"), 4);
  // This part already exists, so its row is updated in place and the total below stays at 4.
  ASSERT_TRUE(write_attachment_row(conn(), {"a", "F", "0", "2"}, {"b.pdf", "application/pdf", 7, "k1"}, 11));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_attachments WHERE filename = 'b.pdf' AND size = 7 AND fetched_at = 11"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_attachments"), 4);
}

TEST_F(AttachmentsFilesTest, AttachmentStatistics) {
  // SQL's SUM over no rows is NULL, yet the reply must say 0 bytes.
  EXPECT_EQ(records::encode_blob_usage_reply(*attachment_stats(conn())), R"({"count":0,"bytes":0,"unique_blobs":0})");
  ASSERT_TRUE(put_attachment(conn(), part, {"a", std::nullopt, 10, "k1"}, 1));
  ASSERT_TRUE(put_attachment(conn(), {"a", "F", "1", "3"}, {"b", std::nullopt, 15, "k1"}, 1));
  ASSERT_TRUE(put_attachment(conn(), {"b", "G", "1", "3"}, {"b", std::nullopt, 1, "k2"}, 1));
  // Bytes are added up per row, 10 + 15 + 1 = 26, even though two rows share "k1". Only
  // unique_blobs counts the shared key once.
  EXPECT_EQ(records::encode_blob_usage_reply(*attachment_stats(conn())), R"({"count":3,"bytes":26,"unique_blobs":2})");
}

TEST_F(AttachmentsFilesTest, RowWithNullSizeReadsAsNotStored) {
  ASSERT_TRUE(put_attachment(conn(), part, {"a", std::nullopt, 10, "k1"}, 1));
  ASSERT_TRUE(conn().exec("UPDATE mail_attachments SET size = NULL"));
  auto row = get_attachment_row(conn(), part);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  // The existence check asks only for the row, so it still says yes where the read, which needs a
  // size, finds nothing usable.
  EXPECT_TRUE(*has_attachment(conn(), part));
}

TEST_F(AttachmentsFilesTest, FilesPutGetStats) {
  EXPECT_FALSE(*has_file(conn(), "/a.txt"));
  EXPECT_FALSE(*get_file_row(conn(), "/a.txt"));
  ASSERT_TRUE(put_file(conn(), "/a.txt", {4, 77, "k1"}, 10));
  // Paths are case-sensitive, so this is a second file and not an update of the first. A size of 0
  // is a valid value and is kept.
  ASSERT_TRUE(put_file(conn(), "/A.txt", {0, std::nullopt, "k1"}, 10));
  auto row = get_file_row(conn(), "/a.txt");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(encode_stored_file("/a.txt", **row, std::nullopt),
            R"({"path":"/a.txt","size":4,"mtime":77,"blob_sha256":"k1","data_b64":null})");
  // A put without mtime clears it.
  ASSERT_TRUE(put_file(conn(), "/a.txt", {4, std::nullopt, "k2"}, 20));
  row = get_file_row(conn(), "/a.txt");
  EXPECT_EQ(encode_stored_file("/a.txt", **row, "eA=="),
            R"({"path":"/a.txt","size":4,"mtime":null,"blob_sha256":"k2","data_b64":"eA=="})");
  touch_file(conn(), "/a.txt", 30);
  EXPECT_EQ(count("SELECT last_read_at FROM file_blobs WHERE path = '/a.txt'"), 30);
  EXPECT_EQ(count("SELECT fetched_at FROM file_blobs WHERE path = '/a.txt'"), 20);
  // The sizes are 4 and 0, so 4 bytes in all. The keys are "k2" for the replaced file and "k1" for
  // the other, so two blobs.
  EXPECT_EQ(records::encode_blob_usage_reply(*file_stats(conn())), R"({"count":2,"bytes":4,"unique_blobs":2})");
}

TEST_F(AttachmentsFilesTest, AReadThatFailsIsAnErrorNotAMissingRow) {
  ASSERT_TRUE(put_attachment(conn(), part, {"a", std::nullopt, 1, "k1"}, 1));
  ASSERT_TRUE(put_file(conn(), "/a", {1, std::nullopt, "k1"}, 1));
  // Both reads work at this point, so the failures below can only come from the handler.
  ASSERT_TRUE(get_attachment_row(conn(), part));
  ASSERT_TRUE(get_file_row(conn(), "/a"));
  // Every statement step is now interrupted, as an I/O or busy failure would end it.
  sqlite3_progress_handler(conn().raw(), 1, [](void*) { return 1; }, nullptr);
  EXPECT_EQ(get_attachment_row(conn(), part).error().message, "interrupted");
  EXPECT_EQ(get_file_row(conn(), "/a").error().message, "interrupted");
  // The result is not dereferenced here, unlike in the tests above: what is expected is a failed
  // call, not a successful answer of "no".
  EXPECT_FALSE(has_attachment(conn(), part));
  EXPECT_FALSE(has_file(conn(), "/a"));
  // Removes the handler, so that later statements on this connection are not interrupted as well.
  sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);
}

}  // namespace
}  // namespace velto::offline

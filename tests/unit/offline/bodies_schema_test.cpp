// The format of "bodies.db": a new file, an older file, a repeated open, and
// the full-text tables' diacritic folding.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "offline/bodies_schema.hpp"
#include "support/temp_home.hpp"

namespace velto::offline {
namespace {

namespace fs = std::filesystem;

// Collects column 0 of each row as text. A step that fails is read as false through value_or, so
// an error midway ends the list early instead of failing the test; a failed prepare records a test
// failure and gives an empty list.
std::vector<std::string> names(db::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  // ASSERT_TRUE cannot be used here because it returns void and this function returns a vector.
  // The test therefore runs on after a failure, which is why the loop condition looks at st again.
  EXPECT_TRUE(st);
  while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

std::vector<std::string> columns(db::Connection& c, const std::string& table) {
  // The table name is pasted into the SQL, so pass plain literals. Ordering by cid gives the
  // declaration order, so comparisons against a full list pin the column positions as well as the
  // names.
  return names(c, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

class BodiesSchemaTest : public ::testing::Test {
 protected:
  // Every call makes a new connection to the same file. Tests use this to prepare a file in an
  // inner scope, let that connection close, and then open the file again as a later start would.
  db::Connection open() {
    auto c = db::Connection::open(home_.root() / "bodies.db");
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  test::TempHome home_;
};

TEST_F(BodiesSchemaTest, NewFileGetsEveryTableAndIndex) {
  auto c = open();
  ASSERT_TRUE(setup_bodies_schema(c));
  // SQLite also lists the full-text tables and their helper tables here. The CREATE TABLE pattern
  // drops the virtual tables, and the second one drops helpers such as bodies_fts_config. The
  // underscores need the escape because a bare one in LIKE matches any single character.
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='table' AND sql LIKE 'CREATE TABLE%' "
                     "AND name NOT LIKE '%\\_fts\\_%' ESCAPE '\\' ORDER BY name"),
            (std::vector<std::string>{"bodies", "file_blobs", "folder_backfill", "mail_attachments", "module_items"}));
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name"),
            (std::vector<std::string>{"attachment_text_fts", "bodies_fts"}));
  // Indexes that SQLite makes by itself for a primary key have NULL in sql, so this condition
  // keeps just the ones created by an explicit statement.
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"bodies_lru", "file_blobs_lru", "mail_attachments_blob", "mail_attachments_lru",
                                      "mail_attachments_text_status", "module_items_dirty"}));
  EXPECT_EQ(columns(c, "mail_attachments"),
            (std::vector<std::string>{"account_id", "folder", "uid", "part_id", "filename", "mime", "size",
                                      "blob_sha256", "fetched_at", "last_read_at", "text_status", "text_extractor",
                                      "text_extracted_at"}));
  EXPECT_EQ(columns(c, "bodies"),
            (std::vector<std::string>{"account_id", "folder", "uid", "html_gz", "text_gz", "html_bytes", "text_bytes",
                                      "cid_json", "fetched_at", "last_read_at", "headers_json"}));
  EXPECT_EQ(columns(c, "module_items"),
            (std::vector<std::string>{"module", "account_id", "item_id", "raw", "parsed_json", "server_mtime",
                                      "local_mtime", "dirty"}));
  EXPECT_EQ(names(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(BodiesSchemaTest, OlderFileGetsTheTextColumnsAndIndex) {
  {
    // The table is made in its older shape of ten columns, without the three text_ columns. The
    // scope closes this connection before the setup runs on another one.
    auto c = open();
    ASSERT_TRUE(c.exec(
        "CREATE TABLE mail_attachments (account_id TEXT NOT NULL, folder TEXT NOT NULL, uid TEXT NOT NULL, part_id "
        "TEXT NOT NULL, filename TEXT, mime TEXT, size INTEGER, blob_sha256 TEXT NOT NULL, fetched_at INTEGER NOT "
        "NULL, last_read_at INTEGER, PRIMARY KEY (account_id, folder, uid, part_id));"
        "INSERT INTO mail_attachments VALUES ('a','f','1','2','x.pdf','application/pdf',3,'k',1,1);"));
  }
  auto c = open();
  ASSERT_TRUE(setup_bodies_schema(c));
  // Ten old columns plus text_status, text_extractor and text_extracted_at make 13.
  EXPECT_EQ(columns(c, "mail_attachments").size(), 13u);
  // The row written before the upgrade must survive it. The expression is 1 when all three added
  // columns are NULL in that row, so no status is made up for attachments stored earlier.
  auto st = c.prepare("SELECT text_status IS NULL AND text_extractor IS NULL AND text_extracted_at IS NULL "
                      "FROM mail_attachments");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->column_int64(0), 1);
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE name='mail_attachments_text_status'").size(), 1u);
  EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE name='attachment_text_fts'").size(), 1u);
}

TEST_F(BodiesSchemaTest, ReopeningChangesNothing) {
  {
    auto c = open();
    ASSERT_TRUE(setup_bodies_schema(c));
    ASSERT_TRUE(c.exec("INSERT INTO folder_backfill VALUES ('a','f','s',1)"));
  }
  auto c = open();
  // The stored SQL of every schema object is compared, so a second setup that dropped, rebuilt or
  // altered something would show up even if the names stayed the same. The row count afterwards
  // covers the data.
  const auto before = names(c, "SELECT sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(setup_bodies_schema(c));
  EXPECT_EQ(names(c, "SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM folder_backfill").value(), 1);
}

// The store merges the bodies' index itself after each group of puts, so the
// index's own merging at every commit is off, in new files and in files made
// before (where the table has its default).
TEST_F(BodiesSchemaTest, TheBodiesIndexMergesOnlyWhenTheStoreSays) {
  {
    auto c = open();
    ASSERT_TRUE(c.exec("CREATE VIRTUAL TABLE bodies_fts USING fts5(account_id UNINDEXED, folder UNINDEXED, "
                       "uid UNINDEXED, body_text, attachment_names, tokenize = 'unicode61 remove_diacritics 2')"));
    // FTS5 keeps its options in this helper table. No automerge row means the built-in default
    // applies, which is the starting point this test needs.
    EXPECT_EQ(names(c, "SELECT v FROM bodies_fts_config WHERE k = 'automerge'"), std::vector<std::string>{});
  }
  // The first round changes the older file, the second runs the setup on a file that already has
  // the option. Both must end with a single automerge row holding 0.
  for (int open_count = 0; open_count < 2; ++open_count) {
    SCOPED_TRACE(open_count);
    auto c = open();
    ASSERT_TRUE(setup_bodies_schema(c));
    EXPECT_EQ(c.query_int64("SELECT v FROM bodies_fts_config WHERE k = 'automerge'").value(), 0);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM bodies_fts_config WHERE k = 'automerge'").value(), 1);
  }
}

TEST_F(BodiesSchemaTest, SetupFailsOnAFileThatIsNoDatabase) {
  {
    // The file must have content: SQLite takes an empty file for a new database. It reads the
    // header when it first needs the file, so open() still succeeds and the error comes out of the
    // setup.
    std::FILE* f = std::fopen((home_.root() / "bodies.db").c_str(), "wb");
    std::fputs(std::string(2048, 'x').c_str(), f);
    std::fclose(f);
  }
  auto c = open();
  auto r = setup_bodies_schema(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file is not a database");
}

TEST_F(BodiesSchemaTest, BodyWithoutContentIsOutsideTheLruIndex) {
  auto c = open();
  ASSERT_TRUE(setup_bodies_schema(c));
  // Row 1 has neither html_gz nor text_gz and stands for a body without content; row 2 has one
  // byte of text. Both have the same last_read_at, so content is the sole reason for a different
  // result.
  ASSERT_TRUE(c.exec("INSERT INTO bodies (account_id, folder, uid, fetched_at, last_read_at) VALUES ('a','f','1',1,1);"
                     "INSERT INTO bodies (account_id, folder, uid, text_gz, fetched_at, last_read_at) "
                     "VALUES ('a','f','2',x'01',1,1);"));
  // INDEXED BY makes the prepare fail when the named index cannot serve the query. SQLite uses a
  // partial index when the query's WHERE implies the index's own condition, so the IS NOT NULL
  // part has to be repeated in the query.
  EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM bodies INDEXED BY bodies_lru "
                          "WHERE (html_gz IS NOT NULL OR text_gz IS NOT NULL) AND last_read_at >= 0")
                .value(),
            1);
  // The tombstone is not reachable through the partial index at all.
  auto st = c.prepare("SELECT COUNT(*) FROM bodies INDEXED BY bodies_lru WHERE last_read_at >= 0");
  EXPECT_FALSE(st);
}

TEST_F(BodiesSchemaTest, FullTextFoldsDiacriticsBothWays) {
  auto c = open();
  ASSERT_TRUE(setup_bodies_schema(c));
  ASSERT_TRUE(c.exec(
      "INSERT INTO bodies_fts VALUES ('a','f','1','meet at the café','');"
      "INSERT INTO bodies_fts VALUES ('a','f','2','the cafe is closed','');"
      "INSERT INTO attachment_text_fts VALUES ('a','f','1','2','n.txt','Noël party');"));
  // Folding applies to the stored words and to the search word alike, so both spellings find both
  // rows. The attachment query also relies on case folding, since noel has to match Noël.
  EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM bodies_fts WHERE bodies_fts MATCH 'cafe'").value(), 2);
  EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM bodies_fts WHERE bodies_fts MATCH 'café'").value(), 2);
  EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM attachment_text_fts WHERE attachment_text_fts MATCH 'noel'").value(),
            1);
}

TEST_F(BodiesSchemaTest, CountAttachmentsWhereGivesZeroOnErrors) {
  auto c = open();
  ASSERT_TRUE(setup_bodies_schema(c));
  ASSERT_TRUE(c.exec("INSERT INTO mail_attachments (account_id, folder, uid, part_id, blob_sha256, fetched_at, "
                     "text_status) VALUES ('a','f','1','1','k',1,'ok'), ('a','f','1','2','k',1,NULL)"));
  // The condition is SQL text placed in the query. The unknown column below gives 0 just like a
  // condition that matches no row, so a caller cannot tell an error from an empty result.
  EXPECT_EQ(count_attachments_where(c, "text_status IS NULL"), 1u);
  EXPECT_EQ(count_attachments_where(c, "text_status = 'ok'"), 1u);
  EXPECT_EQ(count_attachments_where(c, "no_such_column = 1"), 0u);
}

}  // namespace
}  // namespace velto::offline

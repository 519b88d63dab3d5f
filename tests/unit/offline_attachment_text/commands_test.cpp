// The attachment text commands through the real dispatcher, over a store in a
// throwaway home: the batch's outcomes per attachment, the searches with their
// snippets and filters, the progress counts, the reset and the extraction
// command's replies byte for byte.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "attachment_text/batch.hpp"
#include "commands/offline_attachment_text.hpp"
#include "commands/offline_core.hpp"
#include "commands/offline_messages.hpp"
#include "db/sqlite.hpp"
#include "dispatch/dispatcher.hpp"
#include "offline/store.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared as a whole reply: the leading "ERR:" is how call() marks an error, and the rest is the
// command's own message.
const std::string kNoUser = "ERR:offline: no current user — call offline_set_current_user first";
// Held as raw text because the key order is part of the reply. A parsed json object sorts its keys
// by name, so batch(...).dump() could not be compared with this.
const std::string kZeroBatch =
    R"({"processed":0,"ok":0,"empty":0,"error":0,"encrypted":0,"skipped_size":0,"skipped_unsupported":0,"pending":0})";

// Tests drive the commands through call() and look at the result through db_, a second connection
// to the same bodies.db. That lets them check stored rows, or put a row into a state, without
// relying on the command being tested.
class AttachmentTextCommandsTest : public ::testing::Test {
 protected:
  // home_ is applied before any command can run, so paths are resolved inside the temporary home.
  // A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    home_.apply();
    ASSERT_TRUE(register_offline_core_commands(dispatcher_, store_));
    ASSERT_TRUE(register_offline_message_commands(dispatcher_, store_));
    ASSERT_TRUE(register_offline_attachment_text_commands(dispatcher_, store_));
  }

  // Success and failure both come back as one string, so a test can compare either with a plain
  // equality.
  std::string call(std::string_view name, json args = json::object()) {
    return test::reply_text_or_error(test::call_command(dispatcher_, name, std::move(args)));
  }

  // Call this first in a test that uses db_: column(), count() and index_rows() dereference it
  // without a check. The order matters too, since the database opened at the end lies in the
  // directory of the user set just before.
  void sign_in() {
    // rfind with start position 0 can match only at index 0, so a result of 0 means the reply
    // begins with "ERR:" and any other result means it does not.
    ASSERT_NE(call("offline_init").rfind("ERR:", 0), 0u);
    ASSERT_NE(call("offline_set_current_user", {{"username", "bob"}}).rfind("ERR:", 0), 0u);
    auto c = db::Connection::open(root() / "users" / "bob" / "bodies.db");
    ASSERT_TRUE(c) << c.error().message;
    db_.emplace(std::move(*c));
  }

  fs::path root() const { return home_.data() / "com.morvask-software.velto-offline" / "offline"; }

  // Stores an attachment of message `uid` in INBOX of account "acc"; gives its blob key.
  std::string put(const std::string& uid, std::optional<std::string> filename, std::optional<std::string> mime,
                  const std::string& bytes, const std::string& folder = "INBOX") {
    // Account and part id are the same for every attachment stored here, so uid and folder alone
    // tell the rows apart, and column() can look a row up by uid.
    json args = {{"accountId", "acc"}, {"folder", folder},          {"uid", uid},
                 {"partId", "2"},      {"size", bytes.size()},      {"dataB64", base64::encode(bytes)}};
    // An absent name or mime is left out of the arguments altogether, which is how the tests get
    // rows with neither.
    if (filename) args["filename"] = *filename;
    if (mime) args["mime"] = *mime;
    const std::string key = call("offline_attachment_put", args);
    // The reply is a JSON string: 64 characters of key plus two quotes make 66. The quotes are cut
    // off below; a reply of another length is returned whole, so that an error text shows up in
    // later failures.
    EXPECT_EQ(key.size(), 66u) << key;
    return key.size() == 66 ? key.substr(1, 64) : key;
  }

  // One column of the attachment's row as text ("NULL" for NULL).
  std::string column(const std::string& uid, const char* name) {
    // A column name cannot be a bound parameter, so it is spliced into the SQL; callers pass
    // literals. The folder is not part of the condition, so a uid must be used in one folder only
    // for the answer to be definite.
    auto st = db_->prepare(std::string("SELECT ") + name +
                           " FROM mail_attachments WHERE account_id = 'acc' AND uid = ?1 AND part_id = '2'");
    EXPECT_TRUE(st);
    st->bind(1, uid);
    auto row = st->step();
    // A failed step and a missing row give the same text, which differs from "NULL", the answer
    // for a row whose column is unset.
    if (!row || !*row) return "<no row>";
    return st->is_null(0) ? "NULL" : st->column_text(0);
  }

  // Gives -1 when the query fails or yields no value. No COUNT(*) can be negative, so a broken
  // query never passes for an empty table.
  std::int64_t count(const std::string& sql) {
    auto n = db_->query_int64(sql);
    return n && *n ? **n : -1;
  }

  std::int64_t index_rows(const std::string& uid) {
    return count("SELECT COUNT(*) FROM attachment_text_fts WHERE uid = '" + uid + "'");
  }

  // Parsing runs without exceptions: a reply such as "ERR:..." becomes a discarded value, and the
  // expectation then prints the reply itself.
  json batch(int limit) {
    const std::string reply = call("offline_attachment_text_process_batch", {{"limit", limit}});
    json parsed = json::parse(reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply;
    return parsed;
  }

  // Members are destroyed in reverse order: db_ closes first, then the dispatcher goes before the
  // store its commands were registered with, and the home goes last, when nothing here has files
  // open in it.
  test::TempHome home_;
  offline::OfflineStore store_;
  // The process's runtime, not one of the test's own: a handler's blocking
  // job finishes on a pool thread just after its reply is posted, and must
  // find the runtime it posted to still there.
  dispatch::Dispatcher dispatcher_{runtime::global_runtime()};
  // Empty until sign_in() has run.
  std::optional<db::Connection> db_;
};

// ---- extract_attachment_text --------------------------------------------------------

TEST_F(AttachmentTextCommandsTest, ExtractRepliesTheResultInItsKeyOrder) {
  struct Case {
    json args;
    std::string reply;
  };
  // The extractor field names who handled the part even when there is no text: no bytes with a
  // plain mime is "empty" from "plain", while an image is "skipped-unsupported" from "none". The
  // replies are compared unparsed, so a change of key order fails.
  const Case cases[] = {
      {{{"bytes", json::array()}, {"mime", "text/plain"}, {"filename", "any"}},
       R"({"text":"","extractor":"plain","pages":null,"truncated":false,"status":"empty"})"},
      {{{"bytes", {137, 80, 78, 71}}, {"mime", "image/png"}, {"filename", "a.png"}},
       R"({"text":"","extractor":"none","pages":null,"truncated":false,"status":"skipped-unsupported"})"},
      {{{"bytes", {72, 105, 10}}, {"mime", "text/plain"}, {"filename", "n.txt"}},
       R"({"text":"Hi\n","extractor":"plain","pages":null,"truncated":false,"status":"ok"})"},
      {{{"bytes", {1, 2}}, {"mime", "application/pdf"}, {"filename", "d.pdf"}},
       R"({"text":"","extractor":"poppler","pages":null,"truncated":false,"status":"error"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("extract_attachment_text", c.args), c.reply) << c.args.dump();
  // Without a user or a root: it touches no database.
  EXPECT_EQ(call("extract_attachment_text", {{"bytes", {65}}, {"mime", "", }, {"filename", "a.md"}}),
            R"({"text":"A","extractor":"plain","pages":null,"truncated":false,"status":"ok"})");
}

TEST_F(AttachmentTextCommandsTest, ArgumentsAreRefusedBeforeTheWork) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // There is neither offline_init nor a user in this test, so these replies also show that
  // arguments are checked before the user is looked up. 256 is the first value past a byte's range
  // of 0 to 255. The searches take a limit of type u64, the batch one of type u32.
  const Case cases[] = {
      {"extract_attachment_text", {{"bytes", {1, 256}}, {"mime", "m"}, {"filename", "f"}},
       "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `256`, expected u8"},
      {"extract_attachment_text", {{"bytes", {1}}, {"filename", "f"}},
       "invalid args `mime` for command `extract_attachment_text`: command extract_attachment_text missing required "
       "key mime"},
      {"offline_attachment_text_search", {{"query", "x"}, {"limit", -1}},
       "invalid args `limit` for command `offline_attachment_text_search`: invalid value: integer `-1`, expected u64"},
      {"offline_attachment_text_search_full", {{"query", "x"}, {"limit", -5}},
       "invalid args `limit` for command `offline_attachment_text_search_full`: invalid value: integer `-5`, "
       "expected u64"},
      {"offline_attachment_text_search_full", {{"query", "x"}, {"folders", {1}}},
       "invalid args `folders` for command `offline_attachment_text_search_full`: invalid type: integer `1`, "
       "expected a string"},
      {"offline_attachment_text_process_batch", json::object(),
       "invalid args `limit` for command `offline_attachment_text_process_batch`: command "
       "offline_attachment_text_process_batch missing required key limit"},
      {"offline_attachment_text_process_batch", {{"limit", 2.5}},
       "invalid args `limit` for command `offline_attachment_text_process_batch`: invalid type: floating point "
       "`2.5`, expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), std::string("ERR:") + c.error) << c.command;
}

TEST_F(AttachmentTextCommandsTest, WithoutAUserTheStoreCommandsFailButBlankSearchesAnswer) {
  // Only the store is initialised; no user is chosen, so the failures below come from the missing
  // user alone.
  ASSERT_NE(call("offline_init").rfind("ERR:", 0), 0u);
  EXPECT_EQ(call("offline_attachment_text_process_batch", {{"limit", 5}}), kNoUser);
  EXPECT_EQ(call("offline_attachment_text_progress"), kNoUser);
  EXPECT_EQ(call("offline_attachment_text_reset_unsupported"), kNoUser);
  EXPECT_EQ(call("offline_attachment_text_search", {{"query", "x"}}), kNoUser);
  // U+3000 is the ideographic space: blank means Unicode white space, not just ASCII. A blank
  // query is answered before a user is needed, unlike the "x" above.
  EXPECT_EQ(call("offline_attachment_text_search", {{"query", " \t\u3000"}}), "[]");
  EXPECT_EQ(call("offline_attachment_text_search_full", {{"query", "  "}}), "[]");
}

// ---- the batch -----------------------------------------------------------------------------

TEST_F(AttachmentTextCommandsTest, EachRowGetsItsOutcome) {
  sign_in();
  // One uid for each path through the batch: 1 has text, 2 has neither name nor mime to choose an
  // extractor by, 3 holds only white space, and 4 claims to be a PDF but is not.
  put("1", "notes.txt", "text/plain", "Quarterly numbers attached");
  put("2", std::nullopt, std::nullopt, "raw bytes nobody reads");
  put("3", "blank.txt", "text/plain", " \n\t ");
  put("4", "broken.pdf", "application/pdf", "not a pdf");
  // A blob of 20 MiB and one byte: refused by its size before it is read.
  auto big = store_.put_blob(std::string(20u * 1024u * 1024u + 1u, 'a'));
  ASSERT_TRUE(big);
  // The row is inserted by hand with a size of 1, while its blob has 20 * 1024 * 1024 + 1 =
  // 20971521 bytes. The refusal expected for uid 5 can therefore only come from the blob's real
  // size, not from the column.
  ASSERT_TRUE(db_->exec("INSERT INTO mail_attachments (account_id, folder, uid, part_id, filename, mime, size, "
                        "blob_sha256, fetched_at) VALUES ('acc', 'INBOX', '5', '2', 'big.txt', 'text/plain', 1, '" +
                        *big + "', 1)"));
  // A row whose blob is gone, and one whose key is not a key: both "error",
  // their extractor left as it was.
  put("6", "gone.txt", "text/plain", "removed from the blob folder");
  const std::string gone_key = column("6", "blob_sha256");
  // Blobs lie two directory levels deep, named by the key's first two and next two characters: a
  // key starting "abcd" is at blobs/ab/cd/<whole key>.
  fs::remove(root() / "blobs" / gone_key.substr(0, 2) / gone_key.substr(2, 2) / gone_key);
  put("7", "bad.txt", "text/plain", "bad key");
  // Dropping the first character leaves 63 of the key's 64, so it no longer has a key's form.
  ASSERT_TRUE(db_->exec("UPDATE mail_attachments SET blob_sha256 = substr(blob_sha256, 2) WHERE uid = '7'"));
  // text_status stays NULL, so both rows are still pending. The marker makes it visible whether
  // the batch overwrites the extractor.
  ASSERT_TRUE(db_->exec("UPDATE mail_attachments SET text_extractor = 'earlier' WHERE uid IN ('6', '7')"));

  const json counts = batch(100);
  // The outcomes add up to processed: 1 empty, 3 errors, 1 ok, 1 skipped for size and 1
  // unsupported make 7. The errors are uids 4, 6 and 7. The keys are in alphabetical order because
  // the reply was parsed and dumped again.
  EXPECT_EQ(counts.dump(),
            R"({"empty":1,"encrypted":0,"error":3,"ok":1,"pending":0,"processed":7,"skipped_size":1,"skipped_unsupported":1})");

  struct Expect {
    const char* uid;
    const char* status;
    const char* extractor;
    std::int64_t index_rows;
  };
  // Only "ok" has an index row. Uid 5 is credited to "registry", as its size is refused before an
  // extractor sees the bytes.
  const Expect expected[] = {
      {"1", "ok", "plain", 1},     {"2", "skipped-unsupported", "none", 0}, {"3", "empty", "plain", 0},
      {"4", "error", "poppler", 0}, {"5", "skipped-size", "registry", 0},   {"6", "error", "earlier", 0},
      {"7", "error", "earlier", 0},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(column(e.uid, "text_status"), e.status) << e.uid;
    EXPECT_EQ(column(e.uid, "text_extractor"), e.extractor) << e.uid;
    // The time is set for failures too, including the rows that keep their earlier extractor.
    EXPECT_NE(column(e.uid, "text_extracted_at"), "NULL") << e.uid;
    EXPECT_EQ(index_rows(e.uid), e.index_rows) << e.uid;
  }
  // Nothing is left to do.
  EXPECT_EQ(call("offline_attachment_text_process_batch", {{"limit", 100}}), kZeroBatch);
}

TEST_F(AttachmentTextCommandsTest, LimitIsClampedAndPendingCountsTheRest) {
  sign_in();
  // With nothing stored, a limit of 0 gives plain zeros and no error.
  EXPECT_EQ(call("offline_attachment_text_process_batch", {{"limit", 0}}), kZeroBatch);
  for (int i = 0; i < 103; ++i) put(std::to_string(i), "n.txt", "text/plain", "note " + std::to_string(i));
  // A limit of 0 is raised to 1: of 103 rows one is processed and 102 remain.
  json one = batch(0);
  EXPECT_EQ(one["processed"], 1);
  EXPECT_EQ(one["pending"], 102);
  // A limit of 1000 is lowered to 100, so 102 - 100 = 2 rows remain.
  json most = batch(1000);
  EXPECT_EQ(most["processed"], 100);
  EXPECT_EQ(most["pending"], 2);
  // Newest first: the two left are the two stored first.
  EXPECT_EQ(column("0", "text_status"), "NULL");
  EXPECT_EQ(column("1", "text_status"), "NULL");
  EXPECT_EQ(column("102", "text_status"), "ok");
}

TEST_F(AttachmentTextCommandsTest, ReextractionReplacesTheIndexRow) {
  sign_in();
  put("1", std::nullopt, "text/plain", "first words");
  batch(10);
  ASSERT_EQ(index_rows("1"), 1);
  // The index row keeps an empty file name for a part without one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts WHERE filename = ''"), 1);

  // Put back in the queue: processed again, still one row.
  ASSERT_TRUE(db_->exec("UPDATE mail_attachments SET text_status = NULL"));
  batch(10);
  // A second row for the same part would make a search return it twice.
  EXPECT_EQ(index_rows("1"), 1);

  // The same part stored with text that is blank now: "empty", and the row
  // left from the earlier extraction goes.
  put("1", std::nullopt, "text/plain", "   ");
  batch(10);
  EXPECT_EQ(column("1", "text_status"), "empty");
  EXPECT_EQ(index_rows("1"), 0);
  // The index's companion key table is checked on its own, because a key left behind there would
  // not show in the count of index rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts_keys"), 0);
}

TEST_F(AttachmentTextCommandsTest, ARowChangedDuringItsExtractionKeepsItsNewState) {
  sign_in();
  put("1", "a.txt", "text/plain", "old words");
  put("2", "b.txt", "text/plain", "doomed words");
  // The batch is taken apart into its two steps, selecting and processing, so that the test can
  // change rows between them, which the command leaves no room for.
  auto conn = store_.open_bodies_db();
  ASSERT_TRUE(conn);
  std::vector<attachment_text::PendingAttachment> rows;
  {
    // The lock is held only for the selection. It is released at the end of this block, before
    // process_pending is handed the same connection.
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    auto selected = attachment_text::select_pending(lock->connection(), 10);
    ASSERT_TRUE(selected);
    rows = std::move(*selected);
  }
  ASSERT_EQ(rows.size(), 2u);
  // While the batch works: part 1 is stored again with other bytes, part 2 deleted.
  put("1", "a.txt", "text/plain", "new words");
  ASSERT_TRUE(db_->exec("DELETE FROM mail_attachments WHERE uid = '2'"));
  attachment_text::BatchCounts counts;
  // The rows still describe the parts as they were when selected. Finding one replaced or deleted
  // is not an error: the call succeeds and the row counts as processed, though nothing is written
  // for it.
  for (const auto& row : rows) ASSERT_TRUE(attachment_text::process_pending(store_, *conn, row, counts));
  EXPECT_EQ(counts.processed, 2u);
  // The old bytes' outcome is not written over the new bytes: still pending,
  // and neither part has index rows.
  EXPECT_EQ(column("1", "text_status"), "NULL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_text_fts"), 0);
  // The next batch picks part 1 up with its new bytes, so the searches below find "new" and not
  // "old".
  EXPECT_EQ(batch(10)["ok"], 1);
  EXPECT_EQ(json::parse(call("offline_attachment_text_search", {{"query", "old"}})).size(), 0u);
  EXPECT_EQ(json::parse(call("offline_attachment_text_search", {{"query", "new"}})).size(), 1u);
}

// ---- search ------------------------------------------------------------------------------------

TEST_F(AttachmentTextCommandsTest, SearchMarksTheMatchesInItsSnippet) {
  sign_in();
  // Forty filler words on each side of the match make the text longer than a snippet, so that it
  // is cut at both ends.
  std::string words;
  for (int i = 0; i < 40; ++i) words += "filler" + std::to_string(i) + " ";
  put("1", "report.pdf.txt", "text/plain", words + "the quarterly café figures " + words);
  batch(10);
  // The query "cafe" finds "café", so accents do not count in matching, while the snippet keeps
  // the original spelling between its marks. The snippet is 20 words long: nine before the match,
  // the match itself and ten after it, with an ellipsis at each cut end.
  EXPECT_EQ(call("offline_attachment_text_search", {{"query", "cafe"}}),
            R"([{"account_id":"acc","folder":"INBOX","uid":"1","part_id":"2","filename":"report.pdf.txt",)"
            R"("snippet":"…filler33 filler34 filler35 filler36 filler37 filler38 filler39 the quarterly ‹café› )"
            R"(figures filler0 filler1 filler2 filler3 filler4 filler5 filler6 filler7 filler8…"}])");
}

TEST_F(AttachmentTextCommandsTest, SearchEdgeCases) {
  sign_in();
  put("1", "a.txt", "text/plain", "alpha beta");
  put("2", "b.txt", "text/plain", "alpha gamma");
  batch(10);
  struct Case {
    json args;
    std::size_t hits;
  };
  // A null limit acts like a missing one, while 0 really means no hits. The last limit is the
  // largest u64, which does not fit SQLite's signed 64-bit integers, and it must still return both
  // rows.
  const Case cases[] = {
      {{{"query", "alpha"}}, 2},
      {{{"query", "alpha"}, {"limit", 1}}, 1},
      {{{"query", "alpha"}, {"limit", 0}}, 0},
      {{{"query", "alpha"}, {"limit", nullptr}}, 2},
      {{{"query", "\"alpha"}}, 0},        // unbalanced quote: rejected by the engine, not an error
      {{{"query", "nosuchcol:alpha"}}, 0},  // unknown column: the same
      {{{"query", "alpha AND gamma"}}, 1},
      {{{"query", "alpha"}, {"limit", 18446744073709551615ULL}}, 2},
  };
  for (const Case& c : cases) {
    const std::string reply = call("offline_attachment_text_search", c.args);
    const json parsed = json::parse(reply, nullptr, false);
    // An error reply does not parse as an array, so this tells "no hits" from a failed search
    // before the hits are counted.
    ASSERT_TRUE(parsed.is_array()) << c.args.dump() << " -> " << reply;
    EXPECT_EQ(parsed.size(), c.hits) << c.args.dump();
  }
}

TEST_F(AttachmentTextCommandsTest, FullSearchFiltersAndHeaders) {
  sign_in();
  // The folder is stored in two forms, a bare name and a path ending in it, so that the folder
  // filter has both to match.
  put("1", "Report.CSV", "text/plain", "shared word", "__imap__/acc/INBOX");
  put("2", "notes.md", "text/plain", "shared word", "__imap__/acc/Archive");
  put("3", "plain.txt", "text/plain", "shared word", "INBOX");
  put("4", std::nullopt, "text/plain", "shared word", "INBOX");
  batch(10);
  // Only uid 3 gets a body, under the same account, folder and uid as its attachment, so it alone
  // should have headers.
  ASSERT_EQ(call("offline_body_put", {{"accountId", "acc"}, {"folder", "INBOX"}, {"uid", "3"}, {"text", "b"},
                                      {"headersJson", R"({"headers":{"Subject":"S"}})"}}),
            "null");

  struct Case {
    json args;
    std::vector<std::string> uids;  // in any order
  };
  // Extensions are trimmed, lose their leading dot and are compared without regard to case: "
  // .CSV" finds Report.CSV. Entries with nothing left, such as ".", are dropped, and a list that
  // ends up empty filters nothing. Folder and extension must both match: uid 1 is in INBOX but is
  // no txt file, so only uid 3 remains.
  const Case cases[] = {
      {{{"query", "shared"}}, {"1", "2", "3", "4"}},
      {{{"query", "shared"}, {"folders", json::array()}, {"extensions", json::array()}}, {"1", "2", "3", "4"}},
      {{{"query", "shared"}, {"folders", {"INBOX"}}}, {"1", "3", "4"}},  // equal, or ending with "/INBOX"
      {{{"query", "shared"}, {"folders", {"Archive", "nowhere"}}}, {"2"}},
      {{{"query", "shared"}, {"extensions", {" .CSV", "md", "."}}}, {"1", "2"}},
      {{{"query", "shared"}, {"extensions", {".", " "}}}, {"1", "2", "3", "4"}},  // no filter left
      {{{"query", "shared"}, {"folders", {"INBOX"}}, {"extensions", {"txt"}}}, {"3"}},
  };
  for (const Case& c : cases) {
    const json hits = json::parse(call("offline_attachment_text_search_full", c.args));
    std::vector<std::string> uids;
    for (const json& h : hits) uids.push_back(h["uid"]);
    // Sorted because the order of the hits is not what is tested here.
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, c.uids) << c.args.dump();
  }
  // headers_json is the stored body's, or null when no body was stored. A part
  // without a file name has an empty one in its index row and is found.
  const json hits = json::parse(call("offline_attachment_text_search_full", {{"query", "shared"}, {"folders", {"INBOX"}}}));
  for (const json& h : hits) {
    // For an object this is its number of keys, so an added or a missing field fails the test.
    ASSERT_EQ(h.size(), 7u);
    if (h["uid"] == "3") {
      EXPECT_EQ(h["headers_json"], R"({"headers":{"Subject":"S"}})");
    } else {
      EXPECT_TRUE(h["headers_json"].is_null()) << h.dump();
    }
  }
}

TEST_F(AttachmentTextCommandsTest, ADamagedIndexIsAnErrorNotAnEmptyList) {
  sign_in();
  for (int i = 0; i < 20; ++i) put(std::to_string(i), "a.txt", "text/plain", "alpha text number " + std::to_string(i));
  batch(100);
  ASSERT_EQ(json::parse(call("offline_attachment_text_search", {{"query", "alpha"}})).size(), 20u);
  // Overwrite the index's term pages: the engine finds its own data corrupt.
  ASSERT_TRUE(db_->exec("UPDATE attachment_text_fts_data SET block = x'ffffffffffffffffffffffff' WHERE id > 10"));
  const std::string reply = call("offline_attachment_text_search", {{"query", "alpha"}});
  // A query the engine rejects gives an empty list, as in SearchEdgeCases. Damage must not be
  // swallowed the same way, or a broken index would look like a search without hits.
  EXPECT_EQ(reply, "ERR:database disk image is malformed");
}

// ---- progress and reset ----------------------------------------------------------------------

TEST_F(AttachmentTextCommandsTest, ProgressCountsEachStatus) {
  sign_in();
  // An empty table must give zeros, not nulls.
  EXPECT_EQ(call("offline_attachment_text_progress"),
            R"({"pending":0,"ok":0,"empty":0,"error":0,"encrypted":0,"skipped_size":0,"skipped_unsupported":0,)"
            R"("total_with_blob":0})");
  put("1", "a.txt", "text/plain", "words");
  put("2", "b.png", "image/png", "png");
  put("3", "c.txt", "text/plain", "   ");
  put("4", "d.txt", "text/plain", "pending");
  // Newest first, so uids 4, 3 and 2 are processed and give ok, empty and unsupported. The row
  // left pending is uid 1, although it is uid 4 whose text reads "pending".
  batch(3);
  // A status word outside the seven (needs-ocr) is in no count and not in the total.
  put("5", "e.txt", "text/plain", "ocr");
  ASSERT_TRUE(db_->exec("UPDATE mail_attachments SET text_status = 'needs-ocr' WHERE uid = '5'"));
  // The total is 1 pending + 1 ok + 1 empty + 1 unsupported = 4, although five rows are stored.
  EXPECT_EQ(call("offline_attachment_text_progress"),
            R"({"pending":1,"ok":1,"empty":1,"error":0,"encrypted":0,"skipped_size":0,"skipped_unsupported":1,)"
            R"("total_with_blob":4})");
}

TEST_F(AttachmentTextCommandsTest, ResetCountsOnlyRowsAnExtractorNowTakes) {
  sign_in();
  put("1", "a.png", "image/png", "png");
  // The mime says nothing about the content, so the name's .txt has to qualify this row. Uid 1 has
  // an image type and uid 3 has nothing to go by, so both stay as they are.
  put("2", "notes.txt", "application/octet-stream", "words");
  put("3", std::nullopt, std::nullopt, "nothing to go by");
  // Puts all three rows into the state a batch leaves when no extractor takes them, whatever
  // today's extractors would do.
  ASSERT_TRUE(db_->exec(
      "UPDATE mail_attachments SET text_status = 'skipped-unsupported', text_extractor = 'none', text_extracted_at = 1"));
  EXPECT_EQ(call("offline_attachment_text_reset_unsupported"), "1");
  EXPECT_EQ(column("2", "text_status"), "NULL");
  EXPECT_EQ(column("2", "text_extractor"), "NULL");
  EXPECT_EQ(column("2", "text_extracted_at"), "NULL");
  EXPECT_EQ(column("1", "text_status"), "skipped-unsupported");
  EXPECT_EQ(column("3", "text_status"), "skipped-unsupported");
  // The row put back is taken up by the next batch.
  EXPECT_EQ(batch(10)["ok"], 1);
  // Uid 2 is now "ok", and the two rows still unsupported have no extractor, so repeating the
  // reset puts nothing back in the queue.
  EXPECT_EQ(call("offline_attachment_text_reset_unsupported"), "0");
}

}  // namespace
}  // namespace velto::commands

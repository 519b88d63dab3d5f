// The offline message store's commands through the real dispatcher: argument
// errors, replies byte for byte, blobs written before and read after the
// database work, and the store's shared error texts.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/offline_core.hpp"
#include "commands/offline_messages.hpp"
#include "dispatch/dispatcher.hpp"
#include "offline/store.hpp"
#include "offline/write_queue.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "support/dispatch_call.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Each case sends commands by name through call(), which turns a reply or an error into one
// string, so both are compared the same way. Commands that reach the database need sign_in()
// first; the first two cases leave it out to see which step fails. All commands work on one store
// in a temporary home, so what one writes, a later one reads. A few cases go past the commands, to
// the blob files or the database, to check or damage what is stored.
const std::string kNoUser = "ERR:offline: no current user — call offline_set_current_user first";
// Both texts include the "ERR:" that call() puts in front, so they equal a whole reply.
const std::string kNoRoot = "ERR:offline root not initialised — call init first";
// sha256("hello"), base64 "aGVsbG8="
const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// sha256("world"), base64 "d29ybGQ="
const std::string kWorld = "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7";

class OfflineMessageCommandsTest : public ::testing::Test {
 protected:
  // The temporary home is applied before any command runs, so the store's files land under the
  // folder that root() names.
  void SetUp() override {
    home_.apply();
    ASSERT_TRUE(register_offline_core_commands(dispatcher_, store_));
    ASSERT_TRUE(register_offline_message_commands(dispatcher_, store_));
  }

  // The work queues wake their callers on this test's runtime: let the last
  // wake-up finish before the runtime goes.
  void TearDown() override {
    // EXPECT, so the second queue is waited for even when the first one times out.
    EXPECT_TRUE(store_.bodies_queue().wait_idle(30s));
    EXPECT_TRUE(store_.outbox_queue().wait_idle(30s));
  }

  // The reply text, or "ERR:" and the error text.
  std::string call(std::string_view name, json args = json::object()) {
    // The reply stays text and is not parsed, so key order, spacing and escaping are part of what
    // the cases check.
    return test::reply_text_or_error(test::call_command(dispatcher_, name, std::move(args)));
  }

  fs::path root() const { return home_.data() / "com.morvask-software.velto-offline" / "offline"; }

  // The order is fixed: init sets up the root, then the user is chosen. As in any helper, a failed
  // ASSERT returns to the test without ending it.
  void sign_in(const char* user = "bob") {
    // rfind with position 0 can match only at the start, so a result of 0 means the reply begins
    // with "ERR:". The same test is used below for error texts of which only the beginning is
    // compared.
    ASSERT_NE(call("offline_init").rfind("ERR:", 0), 0u);
    ASSERT_NE(call("offline_set_current_user", {{"username", user}}).rfind("ERR:", 0), 0u);
  }

  // The three arguments that address one message. Commands that take a "uids" list, or a whole
  // folder, are also given key("x"); its uid has no influence on their answer.
  json key(const char* uid, const char* folder = "INBOX", const char* account = "acc") {
    return {{"accountId", account}, {"folder", folder}, {"uid", uid}};
  }
  // Takes `base` by value, so a shared object such as `part` or `k` is not changed by the call.
  // Names in `extra` win over equal ones in `base`.
  json with(json base, const json& extra) {
    base.update(extra);
    return base;
  }

  // Members are destroyed from the last to the first, so the dispatcher, whose commands refer to
  // store_, goes before the store, and the home goes last.
  test::TempHome home_;
  offline::OfflineStore store_;
  // The process's runtime, not one of the test's own: a handler's blocking
  // job finishes on a pool thread just after its reply is posted, and must
  // find the runtime it posted to still there.
  dispatch::Dispatcher dispatcher_{runtime::global_runtime()};
};

TEST_F(OfflineMessageCommandsTest, WithoutACurrentUserEveryCommandFailsButEmptyListsAnswer) {
  // Gives the store a root but no user, so the failures below come from the missing user alone.
  ASSERT_NE(call("offline_init").rfind("ERR:", 0), 0u);
  EXPECT_EQ(call("offline_body_put", key("1")), kNoUser);
  EXPECT_EQ(call("offline_body_get", key("1")), kNoUser);
  EXPECT_EQ(call("offline_body_has", key("1")), kNoUser);
  EXPECT_EQ(call("offline_body_stats"), kNoUser);
  EXPECT_EQ(call("offline_module_get_all", {{"module", "m"}, {"accountId", "a"}}), kNoUser);
  EXPECT_EQ(call("offline_file_has", {{"path", "/x"}}), kNoUser);
  // Answered before any database is opened.
  EXPECT_EQ(call("offline_body_get_many", with(key("1"), {{"uids", json::array()}})), "[]");
  // Replies are JSON text: the count arrives as the characters 0, not as a number.
  EXPECT_EQ(call("offline_body_delete_batch", with(key("1"), {{"uids", json::array()}})), "0");
  EXPECT_EQ(call("offline_body_missing_uids", {{"accountId", "a"}, {"folder", "f"}, {"candidateUids", json::array()}}),
            "[]");
  // A blank query is answered like an empty list, although the same command with a real query
  // needs the database.
  EXPECT_EQ(call("offline_body_search", {{"query", "  \t"}}), "[]");
  EXPECT_EQ(call("offline_body_search_count", {{"query", " "}}), "0");
  // The blob is written before the database is needed, and stays.
  EXPECT_EQ(call("offline_file_put", {{"path", "/x"}, {"size", 5}, {"dataB64", "aGVsbG8="}}), kNoUser);
  // Blobs lie two folders deep, named by the first two pairs of hash digits: this one is
  // blobs/2c/f2/2cf24dba… with the full hash as the file name.
  EXPECT_TRUE(fs::exists(root() / "blobs" / kHello.substr(0, 2) / kHello.substr(2, 2) / kHello));
}

TEST_F(OfflineMessageCommandsTest, BeforeInitTheFilePutFailsAtTheBlobStore) {
  // The error names the root and not the user, which shows that the blob step runs before the
  // database is asked for.
  EXPECT_EQ(call("offline_file_put", {{"path", "/x"}, {"size", 5}, {"dataB64", "aGVsbG8="}}), kNoRoot);
}

TEST_F(OfflineMessageCommandsTest, BodyRoundTrip) {
  sign_in();
  // The HTML is 19 bytes long; that number returns below in html_bytes and in the stats.
  EXPECT_EQ(call("offline_body_put", with(key("7"), {{"html", "<p>Hi &amp; bye</p>"},
                                                      {"text", nullptr},
                                                      {"headersJson", R"({"headers":{"Subject":"S"}})"}})),
            "null");
  const std::string got = call("offline_body_get", key("7"));
  json j = json::parse(got);
  // The first 53 characters are compared as text because parsing loses the order of the fields.
  // The fields after them are checked through the parsed object.
  EXPECT_EQ(got.substr(0, 53), R"({"html":"<p>Hi &amp; bye</p>","text":null,"cid_json":)");
  // The size before compression, not that of the stored gzip data.
  EXPECT_EQ(j["html_bytes"], 19);
  EXPECT_EQ(j["headers_json"], R"({"headers":{"Subject":"S"}})");
  EXPECT_EQ(call("offline_body_has", key("7")), "true");
  EXPECT_EQ(call("offline_body_has", key("8")), "false");
  // An unknown message is a null reply, not an error.
  EXPECT_EQ(call("offline_body_get", key("8")), "null");
  // In a list, the unknown "8" is simply left out, with no null in its place.
  EXPECT_EQ(call("offline_body_get_many", with(key("x"), {{"uids", {"7", "8"}}})),
            R"([{"uid":"7","html":"<p>Hi &amp; bye</p>","text":null,"headers_json":"{\"headers\":{\"Subject\":\"S\"}}"}])");
  // No text was given, so the indexed text comes from the HTML: tags are gone and &amp; has become
  // &. The stored headers hold a "headers" object, so headersJson is null.
  EXPECT_EQ(call("offline_body_search", {{"query", "bye"}}),
            R"([{"account_id":"acc","folder":"INBOX","uid":"7","snippet":"Hi & ‹bye›","subject":"S","fromH":null,)"
            R"("toH":null,"ccH":null,"dateH":null,"attachmentsJson":null,"headersJson":null}])");
  EXPECT_EQ(call("offline_body_search_count", {{"query", "bye"}, {"accountId", "acc"}, {"folder", "INBOX"}}), "1");
  EXPECT_EQ(call("offline_body_search_count", {{"query", "bye"}, {"accountId", "other"}}), "0");
  // Only the 19 bytes of HTML count; the null text adds nothing.
  EXPECT_EQ(call("offline_body_stats"), R"({"count":1,"bytes":19})");
  EXPECT_EQ(call("offline_body_delete", key("7")), "true");
  // The reply says whether a row was removed, so repeating a delete is harmless and answers false.
  EXPECT_EQ(call("offline_body_delete", key("7")), "false");
  // The index row must go together with the body, or deleted mail would still be found.
  EXPECT_EQ(call("offline_body_search", {{"query", "bye"}}), "[]");
}

TEST_F(OfflineMessageCommandsTest, ArgumentErrorsComeFromTheReader) {
  // Signing in first makes sure that a failure below is about the arguments and not the missing
  // user.
  sign_in();
  // A number is not converted to a string. Only the start of the text is compared, up to the
  // argument's name.
  EXPECT_EQ(call("offline_body_get", {{"accountId", "a"}, {"folder", "f"}, {"uid", 7}}).rfind("ERR:invalid args `uid`", 0),
            0u);
  // A fraction is refused, not rounded.
  EXPECT_EQ(call("offline_file_put", {{"path", "/x"}, {"size", 1.5}, {"dataB64", "aGVsbG8="}})
                .rfind("ERR:invalid args `size`", 0),
            0u);
  EXPECT_EQ(call("offline_module_put", {{"module", "m"}, {"accountId", "a"}, {"itemId", "i"}, {"raw", "r"},
                                        {"serverMtime", "1"}})
                .rfind("ERR:invalid args `serverMtime`", 0),
            0u);
  // includeData is left out here: it has no default and must be given.
  EXPECT_EQ(call("offline_attachment_get", {{"accountId", "a"}, {"folder", "f"}, {"uid", "u"}, {"partId", "1"}})
                .rfind("ERR:invalid args `includeData`", 0),
            0u);
  // Query syntax is judged by the database, so its text comes through without the "invalid args"
  // prefix.
  EXPECT_EQ(call("offline_body_search", {{"query", "\"open"}}), "ERR:unterminated string");
  EXPECT_EQ(call("offline_body_search_count", {{"query", "a OR"}}), "ERR:fts5: syntax error near \"\"");
}

TEST_F(OfflineMessageCommandsTest, SearchOrderAndLimitThroughTheCommand) {
  sign_in();
  for (int i = 0; i < 3; ++i) {
    // The temporary string behind c_str() lives until the end of the whole statement, and key()
    // has copied it into the JSON by then. Message 1 gets the word three times so that it wins by
    // relevance.
    ASSERT_EQ(call("offline_body_put", with(key(std::to_string(i).c_str()),
                                            {{"text", std::string(i == 1 ? "word word word" : "word and other text")}})),
              "null");
  }
  auto uids = [&](const json& args) {
    std::vector<std::string> out;
    for (const auto& h : json::parse(call("offline_body_search", args))) out.push_back(h["uid"]);
    return out;
  };
  EXPECT_EQ(uids({{"query", "word"}, {"orderBy", "rank"}}).front(), "1");
  // The message stored last comes first.
  EXPECT_EQ(uids({{"query", "word"}, {"orderBy", "date"}}), (std::vector<std::string>{"2", "1", "0"}));
  // The value is compared with its case: "DATE" is not "date" and falls back to relevance without
  // an error.
  EXPECT_EQ(uids({{"query", "word"}, {"orderBy", "DATE"}}).front(), "1");
  EXPECT_EQ(uids({{"query", "word"}, {"limit", 1}, {"orderBy", "date"}}), (std::vector<std::string>{"2"}));
  EXPECT_EQ(uids({{"query", "word"}, {"limit", 0}}).size(), 0u);
  // The index already has rows, so the backfill leaves it alone.
  EXPECT_EQ(call("offline_body_search_backfill"), "0");
}

TEST_F(OfflineMessageCommandsTest, EvictionWipesAndFolderStats) {
  sign_in();
  ASSERT_EQ(call("offline_body_put", with(key("1", "F"), {{"text", "aaaa"}})), "null");
  ASSERT_EQ(call("offline_body_put", with(key("2", "G"), {{"text", "bb"}})), "null");
  const json stats = json::parse(call("offline_body_stats_by_folder"));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["folder"], "F");
  // Fixes the number of fields per folder, so adding or dropping one is noticed here.
  EXPECT_EQ(stats[0].size(), 7u);
  // Whole bodies are removed, so asking for 1 byte frees the 4 bytes of "aaaa", the one stored
  // first. The reply is the number of bytes freed, not of rows.
  EXPECT_EQ(call("offline_body_evict_lru", {{"bytesToFree", 1}}), "4");
  EXPECT_EQ(call("offline_body_search_count", {{"query", "aaaa"}}), "0");
  // Unlike the eviction, the wipes answer with the number of rows.
  EXPECT_EQ(call("offline_body_wipe_folder", with(key("x", "G"), json::object())), "1");
  // One body was evicted and the other wiped, so nothing is left to count.
  EXPECT_EQ(call("offline_body_wipe_all"), "0");
  EXPECT_EQ(call("offline_body_stats"), R"({"count":0,"bytes":0})");
}

TEST_F(OfflineMessageCommandsTest, DeleteBatchAndMissingUids) {
  sign_in();
  for (const char* uid : {"1", "2", "3"}) {
    ASSERT_EQ(call("offline_body_put", with(key(uid), {{"text", "t"}, {"headersJson", "{}"}})), "null");
  }
  // The answer keeps the order and the repeats of the candidates: "1" is stored and drops out, "4"
  // stays twice. The last uid contains quotes to check the escaping.
  EXPECT_EQ(call("offline_body_missing_uids",
                 {{"accountId", "acc"}, {"folder", "INBOX"}, {"candidateUids", {"4", "1", "4", "\"q\""}}}),
            R"(["4","4","\"q\""])");
  // Counts the rows really removed; "9" was never stored.
  EXPECT_EQ(call("offline_body_delete_batch", with(key("x"), {{"uids", {"1", "2", "9"}}})), "2");
  EXPECT_EQ(call("offline_backfill_stamp_get", {{"accountId", "acc"}, {"folder", "INBOX"}}), "null");
  // The quote inside the id must survive storage and come back escaped.
  EXPECT_EQ(call("offline_backfill_stamp_set", {{"accountId", "acc"}, {"folder", "INBOX"}, {"syncId", "s\"1"}}),
            "null");
  EXPECT_EQ(call("offline_backfill_stamp_get", {{"accountId", "acc"}, {"folder", "INBOX"}}), R"("s\"1")");
  // Message 3 is still stored at this point and is not counted as needing a backfill.
  EXPECT_EQ(call("offline_count_bodies_needing_attachment_backfill"), "0");
  EXPECT_EQ(call("offline_find_bodies_needing_attachment_backfill"), "[]");
}

TEST_F(OfflineMessageCommandsTest, AttachmentsWithBlobs) {
  sign_in();
  json part = with(key("1"), {{"partId", "2"}});
  EXPECT_EQ(call("offline_attachment_get", with(part, {{"includeData", true}})), "null");
  EXPECT_EQ(call("offline_attachment_has", part), "false");
  // The missing "=" is an error, not silently accepted. The decoding fails before anything is
  // recorded, as the zero stats below show.
  EXPECT_EQ(call("offline_attachment_put", with(part, {{"size", 5}, {"dataB64", "aGVsbG8"}})),
            "ERR:base64: Invalid padding");
  EXPECT_EQ(call("offline_attachment_stats"), R"({"count":0,"bytes":0,"unique_blobs":0})");
  // The reply is the blob's hash as a JSON string, hence the added quotes.
  EXPECT_EQ(call("offline_attachment_put",
                 with(part, {{"filename", "h.txt"}, {"mime", "text/plain"}, {"size", 5}, {"dataB64", "aGVsbG8="}})),
            "\"" + kHello + "\"");
  EXPECT_EQ(call("offline_attachment_get", with(part, {{"includeData", true}})),
            R"({"filename":"h.txt","mime":"text/plain","size":5,"blob_sha256":")" + kHello +
                R"(","data_b64":"aGVsbG8="})");
  // Without includeData the record is the same, but data_b64 is null even though the blob exists.
  EXPECT_EQ(call("offline_attachment_get", with(part, {{"includeData", false}})),
            R"({"filename":"h.txt","mime":"text/plain","size":5,"blob_sha256":")" + kHello + R"(","data_b64":null})");
  // Same bytes under another part: one blob; other bytes: the old blob stays.
  EXPECT_EQ(call("offline_attachment_put", with(key("1"), {{"partId", "3"}, {"size", 7}, {"dataB64", "aGVsbG8="}})),
            "\"" + kHello + "\"");
  // Bytes are summed per record from the declared sizes, 5 + 7 = 12, although both share one blob
  // of five bytes. The 7 is taken as given and not checked against the data.
  EXPECT_EQ(call("offline_attachment_stats"), R"({"count":2,"bytes":12,"unique_blobs":1})");
  // Replaces the whole record of part 2. The filename and mime left out here become null, as the
  // get below shows; the old ones are not kept.
  EXPECT_EQ(call("offline_attachment_put", with(part, {{"size", 5}, {"dataB64", "d29ybGQ="}})), "\"" + kWorld + "\"");
  EXPECT_EQ(call("offline_blob_exists", {{"sha", kHello}}), "true");
  // A missing blob file: the record without data; has still answers true.
  EXPECT_EQ(call("offline_blob_delete", {{"sha", kWorld}}), "true");
  EXPECT_EQ(call("offline_attachment_get", with(part, {{"includeData", true}})),
            R"({"filename":null,"mime":null,"size":5,"blob_sha256":")" + kWorld + R"(","data_b64":null})");
  // Looks only at the record, not at the file, so a true answer does not promise that data can be
  // read.
  EXPECT_EQ(call("offline_attachment_has", part), "true");
}

TEST_F(OfflineMessageCommandsTest, StoredFiles) {
  sign_in();
  EXPECT_EQ(call("offline_file_get", {{"path", "/d/a.txt"}, {"includeData", true}}), "null");
  // The declared size 0 is stored as given although five bytes follow.
  EXPECT_EQ(call("offline_file_put", {{"path", "/d/a.txt"}, {"size", 0}, {"mtime", 123}, {"dataB64", "aGVsbG8="}}),
            "\"" + kHello + "\"");
  EXPECT_EQ(call("offline_file_get", {{"path", "/d/a.txt"}, {"includeData", true}}),
            R"({"path":"/d/a.txt","size":0,"mtime":123,"blob_sha256":")" + kHello + R"(","data_b64":"aGVsbG8="})");
  // An explicit null for mtime is accepted like a missing one.
  EXPECT_EQ(call("offline_file_put", {{"path", "/d/b.txt"}, {"size", 5}, {"mtime", nullptr}, {"dataB64", "aGVsbG8="}}),
            "\"" + kHello + "\"");
  EXPECT_EQ(call("offline_file_has", {{"path", "/d/b.txt"}}), "true");
  // Paths are compared with their case.
  EXPECT_EQ(call("offline_file_has", {{"path", "/D/b.txt"}}), "false");
  // Two records, declared sizes 0 + 5 = 5, one shared blob.
  EXPECT_EQ(call("offline_file_stats"), R"({"count":2,"bytes":5,"unique_blobs":1})");
  EXPECT_EQ(call("offline_file_put", {{"path", "/x"}, {"size", 1}, {"dataB64", "!!"}}).rfind("ERR:base64: ", 0), 0u);
  // The refused put above left no record behind.
  EXPECT_EQ(call("offline_file_stats"), R"({"count":2,"bytes":5,"unique_blobs":1})");
}

TEST_F(OfflineMessageCommandsTest, ModuleItems) {
  sign_in();
  // These three values together address one item; the same object serves put, get and delete.
  const json k = {{"module", "calendar"}, {"accountId", "a"}, {"itemId", "e1"}};
  EXPECT_EQ(call("offline_module_get", k), "null");
  // No local_mtime is sent, so it reads back as null, and dirty reads back as false.
  EXPECT_EQ(call("offline_module_put", with(k, {{"raw", "BEGIN"}, {"parsedJson", R"({"a":1})"}, {"serverMtime", 9}})),
            "null");
  // parsed_json is returned as a string with escaped quotes, not as a nested object.
  EXPECT_EQ(call("offline_module_get", k),
            R"({"item_id":"e1","raw":"BEGIN","parsed_json":"{\"a\":1}","server_mtime":9,"local_mtime":null,"dirty":false})");
  EXPECT_EQ(call("offline_module_get_all", {{"module", "calendar"}, {"accountId", "a"}}),
            R"([{"item_id":"e1","raw":"BEGIN","parsed_json":"{\"a\":1}","server_mtime":9,"local_mtime":null,"dirty":false}])");
  EXPECT_EQ(call("offline_module_delete", k), "true");
  EXPECT_EQ(call("offline_module_delete", k), "false");
  EXPECT_EQ(call("offline_module_get_all", {{"module", "calendar"}, {"accountId", "a"}}), "[]");
}

TEST_F(OfflineMessageCommandsTest, TombstoneRuleThroughTheCommands) {
  sign_in();
  ASSERT_EQ(call("offline_body_put", with(key("5"), {{"text", "gone soon"}, {"headersJson", "{}"}})), "null");
  // The headers contain the word "tombstone" in quotes and no body is sent. This put clears the
  // stored text but leaves the index row alone.
  ASSERT_EQ(call("offline_body_put", with(key("5"), {{"headersJson", R"({"tombstone":true})"}})), "null");
  EXPECT_EQ(call("offline_body_has", key("5")), "false");
  // has answers false, yet the message is not reported as missing, so a caller filling gaps would
  // not ask for it again.
  EXPECT_EQ(call("offline_body_missing_uids", {{"accountId", "acc"}, {"folder", "INBOX"}, {"candidateUids", {"5"}}}),
            "[]");
  // The message left the server but is still found by its old text.
  EXPECT_EQ(call("offline_body_search_count", {{"query", "gone"}}), "1");
  // The row still exists: the reply is an object with empty body fields, where an unknown message
  // would give null.
  const json got = json::parse(call("offline_body_get", key("5")));
  EXPECT_TRUE(got["html"].is_null());
  EXPECT_TRUE(got["text"].is_null());
  EXPECT_EQ(got["html_bytes"], 0);
  // A write without body and without the quoted word drops the index row.
  ASSERT_EQ(call("offline_body_put", with(key("5"), {{"headersJson", "{}"}})), "null");
  // The same put as before but for the header text, and now the old words are gone from the index.
  EXPECT_EQ(call("offline_body_search_count", {{"query", "gone"}}), "0");
}

TEST_F(OfflineMessageCommandsTest, GetManyAcrossTheChunkBoundaryThroughTheCommand) {
  sign_in();
  std::vector<std::string> uids;
  for (int i = 0; i < 1201; ++i) uids.push_back(std::to_string(i));
  // The stored uids lie at the ends of the list and on both sides of positions 500 and 1000. A
  // lookup in steps of 500 that lost or repeated an entry at a step's edge would show here.
  for (int i : {0, 499, 500, 999, 1000, 1200}) {
    ASSERT_EQ(call("offline_body_put", with(key(std::to_string(i).c_str()), {{"text", "t"}})), "null");
  }
  const json many = json::parse(call("offline_body_get_many", with(key("x"), {{"uids", uids}})));
  std::vector<std::string> got;
  for (const json& item : many) got.push_back(item["uid"]);
  // Sorted because the order of the reply is not part of the check. The uids are strings, so
  // "1000" comes before "499".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1000", "1200", "499", "500", "999"}));
}

TEST_F(OfflineMessageCommandsTest, ADamagedStoredBodyGivesTheDecompressorsText) {
  sign_in();
  ASSERT_EQ(call("offline_body_put", with(key("1"), {{"html", "<p>x</p>"}})), "null");
  {
    // The inner block ends the lock and the connection before the commands below use the same
    // database.
    auto conn = store_.open_bodies_db();
    ASSERT_TRUE(conn);
    auto lock = conn->lock();
    ASSERT_TRUE(lock);
    // Written straight into the table, because the put command compresses its input itself and
    // could not produce this state.
    ASSERT_TRUE(lock->connection().exec("UPDATE bodies SET html_gz = x'1f8b0800000000000000ffff' WHERE uid = '1'"));
  }
  EXPECT_EQ(call("offline_body_get", key("1")), "ERR:corrupt deflate stream");
  // In a batch, too, the damaged body is an error and is not left out like an unknown uid.
  EXPECT_EQ(call("offline_body_get_many", with(key("x"), {{"uids", {"1"}}})), "ERR:corrupt deflate stream");
  // has does not unpack the body, so the damage goes unnoticed here.
  EXPECT_EQ(call("offline_body_has", key("1")), "true");
}

TEST_F(OfflineMessageCommandsTest, WipedTextIsNeitherFoundNorShown) {
  sign_in();
  ASSERT_EQ(call("offline_body_put", with(key("1", "F"), {{"text", "secret plans"}})), "null");
  ASSERT_EQ(call("offline_body_put", with(key("2", "G"), {{"text", "secret recipe"}})), "null");
  EXPECT_EQ(call("offline_body_wipe_folder", {{"accountId", "acc"}, {"folder", "F"}}), "1");
  const json hits = json::parse(call("offline_body_search", {{"query", "secret"}}));
  // Both texts contain the word; only the one in the folder that was not wiped may remain.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["snippet"], "‹secret› recipe");
  EXPECT_EQ(call("offline_body_wipe_all"), "1");
  EXPECT_EQ(call("offline_body_search", {{"query", "secret"}}), "[]");
  // The index is empty now, so the backfill does run, but the bodies are gone as well and nothing
  // can bring the text back.
  EXPECT_EQ(call("offline_body_search_backfill"), "0");
}

TEST_F(OfflineMessageCommandsTest, EveryCommandOfTheFamilyIsRegistered) {
  // Needs no init or user: the names are known as soon as SetUp has registered them.
  for (const char* name :
       {"offline_body_put", "offline_body_get", "offline_body_get_many", "offline_body_has", "offline_body_delete",
        "offline_body_delete_batch", "offline_body_search", "offline_body_search_count",
        "offline_body_search_backfill", "offline_body_evict_lru", "offline_body_wipe_all", "offline_body_wipe_folder",
        "offline_body_stats", "offline_body_stats_by_folder", "offline_attachment_put", "offline_attachment_get",
        "offline_attachment_has", "offline_attachment_stats", "offline_body_missing_uids",
        "offline_backfill_stamp_get", "offline_backfill_stamp_set", "offline_find_bodies_needing_attachment_backfill",
        "offline_count_bodies_needing_attachment_backfill", "offline_module_put", "offline_module_get",
        "offline_module_get_all", "offline_module_delete", "offline_file_put", "offline_file_get", "offline_file_has",
        "offline_file_stats"}) {
    EXPECT_TRUE(dispatcher_.is_registered(name)) << name;
  }
}

}  // namespace
}  // namespace velto::commands

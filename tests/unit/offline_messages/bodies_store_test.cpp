// Stored bodies against a real bodies database: the row written, the index
// row kept by key, the tombstone rule, reads, batch reads across the 500-uid
// chunk boundary, deletions, and failures that must not read as "not stored".
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "offline/bodies_store.hpp"
#include "offline/body_fts.hpp"
#include "offline/body_gzip.hpp"
#include "store_fixture.hpp"

namespace velto::offline {
namespace {

class BodiesStoreTest : public test::BodiesDbTest {
 protected:
  void put(const MessageKey& key, BodyInput body, std::int64_t now = 1000) {
    auto gz = compress_body(body);
    ASSERT_TRUE(gz);
    auto r = put_body(conn(), key, body, *gz, now);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::int64_t fts_rows(const MessageKey& k) {
    auto st = conn().prepare("SELECT COUNT(*) FROM bodies_fts WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
    EXPECT_TRUE(st);
    st->bind(1, k.account_id).bind(2, k.folder).bind(3, k.uid);
    EXPECT_TRUE(*st->step());
    return st->column_int64(0);
  }
  std::string fts_text(const MessageKey& k) {
    auto st = conn().prepare(
        "SELECT body_text || '|' || attachment_names FROM bodies_fts WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
    EXPECT_TRUE(st);
    st->bind(1, k.account_id).bind(2, k.folder).bind(3, k.uid);
    auto row = st->step();
    return row && *row ? st->column_text(0) : "<none>";
  }
  std::int64_t last_read(const MessageKey& k) {
    auto st = conn().prepare("SELECT last_read_at FROM bodies WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
    st->bind(1, k.account_id).bind(2, k.folder).bind(3, k.uid);
    EXPECT_TRUE(*st->step());
    return st->column_int64(0);
  }

  const MessageKey k1{"acc", "INBOX", "1"};
};

TEST_F(BodiesStoreTest, PutThenGetGivesTheRowAndStampsTheReadTime) {
  put(k1, {"<p>Hello</p>", "Hello plain", R"({"a":"cid"})", R"({"headers":{}})"}, 1000);
  auto got = get_body(conn(), k1, 2000);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(encode_stored_body(**got),
            R"({"html":"<p>Hello</p>","text":"Hello plain","cid_json":"{\"a\":\"cid\"}","fetched_at":1000,)"
            R"("html_bytes":12,"text_bytes":11,"headers_json":"{\"headers\":{}}"})");
  EXPECT_EQ(last_read(k1), 2000);
  EXPECT_EQ(fts_text(k1), "Hello plain|");
  // A key without a row: nothing, nothing written.
  auto none = get_body(conn(), {"acc", "INBOX", "2"}, 3000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(BodiesStoreTest, ByteCountsAndEmptyHtmlIsABody) {
  put(k1, {"é", std::nullopt, std::nullopt, std::nullopt});
  auto got = get_body(conn(), k1, 1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->html_bytes, 2);
  EXPECT_EQ((*got)->text, std::nullopt);

  const MessageKey k2{"acc", "INBOX", "2"};
  put(k2, {"", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(count("SELECT length(html_gz) FROM bodies WHERE uid = '2'"), 20);
  EXPECT_TRUE(*has_body(conn(), k2));
  auto got2 = get_body(conn(), k2, 1);
  ASSERT_TRUE(got2 && *got2);
  EXPECT_EQ((*got2)->html, "");
  EXPECT_EQ(fts_rows(k2), 0);  // nothing to index
}

TEST_F(BodiesStoreTest, SecondPutReplacesEveryColumnAndResetsTheReadTime) {
  put(k1, {"<b>old words</b>", std::nullopt, "c", R"({"attachments":[{"filename":"a.pdf"}]})"}, 1000);
  ASSERT_TRUE(get_body(conn(), k1, 5000));
  EXPECT_EQ(last_read(k1), 5000);
  put(k1, {std::nullopt, "new words", std::nullopt, std::nullopt}, 6000);
  auto got = get_body(conn(), k1, 6000);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->html, std::nullopt);
  EXPECT_EQ((*got)->cid_json, std::nullopt);
  EXPECT_EQ((*got)->fetched_at, 6000);
  EXPECT_EQ(fts_rows(k1), 1);
  EXPECT_EQ(fts_text(k1), "new words|");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies"), 1);
}

TEST_F(BodiesStoreTest, TombstoneKeepsTheIndexRowAndOtherEmptyWritesDoNot) {
  put(k1, {std::nullopt, "findable words", std::nullopt, std::nullopt});
  put(k1, {std::nullopt, std::nullopt, std::nullopt, R"({"state":"tombstone"})"});
  EXPECT_FALSE(*has_body(conn(), k1));
  EXPECT_EQ(fts_text(k1), "findable words|");
  auto got = get_body(conn(), k1, 1);
  ASSERT_TRUE(got && *got);  // the row is there, without a body
  EXPECT_EQ((*got)->html, std::nullopt);

  // The word must be quoted and in lower case; otherwise the index row goes.
  put(k1, {std::nullopt, "again", std::nullopt, std::nullopt});
  put(k1, {std::nullopt, std::nullopt, std::nullopt, R"({"state":"Tombstone"})"});
  EXPECT_EQ(fts_rows(k1), 0);
  put(k1, {std::nullopt, "again", std::nullopt, std::nullopt});
  put(k1, {std::nullopt, std::nullopt, std::nullopt, R"({"attachments":[{"name":"only.txt"}]})"});
  EXPECT_EQ(fts_text(k1), "|only.txt");
  // A body with the word in its headers is not a tombstone.
  put(k1, {std::nullopt, "body", std::nullopt, R"({"x":"tombstone"})"});
  EXPECT_EQ(fts_text(k1), "body|");
}

TEST_F(BodiesStoreTest, GetManyCrossesTheChunkBoundary) {
  std::vector<std::string> uids;
  for (int i = 0; i < 1201; ++i) {
    uids.push_back(std::to_string(i));
    if (i % 2 == 0) put({"acc", "F", std::to_string(i)}, {std::nullopt, "t" + std::to_string(i), std::nullopt, "h"});
  }
  put({"acc", "F", "tomb"}, {std::nullopt, std::nullopt, std::nullopt, "\"tombstone\""});
  put({"acc", "G", "1"}, {std::nullopt, "other folder", std::nullopt, std::nullopt});
  uids.push_back("tomb");
  uids.push_back("0");  // a second time, in the last chunk
  uids.insert(uids.begin(), "2");  // twice in the first chunk
  auto items = get_bodies(conn(), "acc", "F", uids);
  ASSERT_TRUE(items) << items.error().message;
  // 601 stored uids, "0" once more from the last chunk; "2" only once per chunk.
  ASSERT_EQ(items->size(), 602u);
  // The rows of each chunk come after those of the chunk before it.
  for (std::size_t i = 0; i < items->size(); ++i) {
    const int n = std::stoi((*items)[i].uid);
    if (i < 250) {
      EXPECT_LE(n, 498) << i;
    } else if (i < 500) {
      EXPECT_TRUE(n >= 500 && n <= 998) << i;
    } else {
      EXPECT_TRUE(n >= 1000 || n == 0) << i;
    }
  }
  EXPECT_EQ(std::count_if(items->begin(), items->end(), [](const BodyBatchItem& i) { return i.uid == "0"; }), 2);
  EXPECT_EQ(items->front().headers_json, "h");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies WHERE last_read_at != fetched_at"), 0);
  const std::vector<BodyBatchItem> one{{"7", "<p>", std::nullopt, std::nullopt}};
  EXPECT_EQ(encode_body_batch(one), R"([{"uid":"7","html":"<p>","text":null,"headers_json":null}])");
}

TEST_F(BodiesStoreTest, UndecodableBlobIsAnErrorAndInvalidUtf8ReadsEmpty) {
  put(k1, {"x", std::nullopt, std::nullopt, std::nullopt});
  auto bad = conn().prepare("UPDATE bodies SET html_gz = ?1 WHERE uid = '1'");
  bad->bind_blob(1, "not gzip");
  ASSERT_TRUE(bad->run());
  auto got = get_body(conn(), k1, 99);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid gzip header");
  EXPECT_EQ(last_read(k1), 99);  // the read time stays updated
  EXPECT_EQ(get_bodies(conn(), "acc", "INBOX", std::vector<std::string>{"1"}).error().message,
            "invalid gzip header");

  auto gz = gzip_bytes("\xFF\xFE bad");
  auto upd = conn().prepare("UPDATE bodies SET html_gz = ?1 WHERE uid = '1'");
  upd->bind_blob(1, *gz);
  ASSERT_TRUE(upd->run());
  auto latin = get_body(conn(), k1, 100);
  ASSERT_TRUE(latin && *latin);
  EXPECT_EQ((*latin)->html, "");
}

TEST_F(BodiesStoreTest, RowWithWrongColumnTypesReadsAsNoRow) {
  put(k1, {"x", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(conn().exec("UPDATE bodies SET html_bytes = NULL"));
  auto got = get_body(conn(), k1, 1);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(BodiesStoreTest, AReadThatFailsIsAnErrorNotAMissingRow) {
  put(k1, {"x", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(get_body(conn(), k1, 1));
  ASSERT_TRUE(has_body(conn(), k1));
  // Every statement step is now interrupted, as an I/O or busy failure would end it.
  sqlite3_progress_handler(conn().raw(), 1, [](void*) { return 1; }, nullptr);
  auto got = get_body(conn(), k1, 2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "interrupted");
  EXPECT_FALSE(has_body(conn(), k1));
  EXPECT_FALSE(get_bodies(conn(), "acc", "INBOX", std::vector<std::string>{"1"}));
  sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);
  EXPECT_EQ(last_read(k1), 1);
}

TEST_F(BodiesStoreTest, DeleteAndBatchDelete) {
  put(k1, {std::nullopt, "one", std::nullopt, std::nullopt});
  EXPECT_TRUE(*delete_body(conn(), k1));
  EXPECT_FALSE(*delete_body(conn(), k1));
  EXPECT_EQ(fts_rows(k1), 0);

  for (const char* uid : {"a", "b", "c"}) put({"acc", "F", uid}, {std::nullopt, uid, std::nullopt, std::nullopt});
  // An index row without its body row: counts 0, its index row goes too.
  ASSERT_TRUE(conn().exec("DELETE FROM bodies WHERE uid = 'c'"));
  auto n = delete_bodies(conn(), "acc", "F", std::vector<std::string>{"a", "b", "c", "zz"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts_keys"), 0);
}

TEST_F(BodiesStoreTest, IndexRowsWrittenBeforeTheKeyTableExistedAreStillReplaced) {
  // A file from before the key table: an index row inserted directly.
  ASSERT_TRUE(conn().exec(
      "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES "
      "('acc','INBOX','1','stale text','')"));
  put(k1, {std::nullopt, "fresh text", std::nullopt, std::nullopt});
  EXPECT_EQ(fts_rows(k1), 1);
  EXPECT_EQ(fts_text(k1), "fresh text|");
}

TEST_F(BodiesStoreTest, AReusedRowidNeverDeletesAnotherMessagesRow) {
  const MessageKey k2{"acc", "INBOX", "2"};
  put(k1, {std::nullopt, "first", std::nullopt, std::nullopt});
  // Another part of the store deletes the index row directly (orphan purge),
  // and a new message's row may then take its rowid.
  ASSERT_TRUE(conn().exec("DELETE FROM bodies_fts"));
  put(k2, {std::nullopt, "second", std::nullopt, std::nullopt});
  put(k1, {std::nullopt, "first again", std::nullopt, std::nullopt});
  EXPECT_EQ(fts_text(k2), "second|");
  EXPECT_EQ(fts_text(k1), "first again|");
}

TEST_F(BodiesStoreTest, StaleKeyMappingsArePurged) {
  put(k1, {std::nullopt, "one", std::nullopt, std::nullopt});
  put({"acc", "INBOX", "2"}, {std::nullopt, "two", std::nullopt, std::nullopt});
  // The orphan purge run when a user becomes current deletes index rows directly.
  ASSERT_TRUE(conn().exec("DELETE FROM bodies WHERE uid = '1'"));
  ASSERT_TRUE(conn().exec(
      "DELETE FROM bodies_fts WHERE (account_id, folder, uid) NOT IN (SELECT account_id, folder, uid FROM bodies)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts_keys"), 2);
  ASSERT_TRUE(fts_keys_purge_stale(conn()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts_keys WHERE uid = '2'"), 1);
}

// Groups of puts committed as the store commits them. The index's own merging
// is off, so the merge after each group is what keeps it from piling up
// segments as it grows; the idle steps then finish what the burst left, and
// merging loses no row.
TEST_F(BodiesStoreTest, MergingAfterEachGroupKeepsTheIndexMergedAndWhole) {
  constexpr int kGroups = 48;
  constexpr int kPerGroup = 64;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 4999);
  auto segments = [&] { return count("SELECT COUNT(DISTINCT segid) FROM bodies_fts_idx"); };
  std::int64_t most = 0;
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_TRUE(conn().exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < kPerGroup; ++i) {
      const std::string uid = std::to_string(g * kPerGroup + i);
      std::string text = "doc" + uid;
      for (int w = 0; w < 150; ++w) text += " w" + std::to_string(word(rng));
      auto body = prepare_body({"acc", "F", uid}, {std::nullopt, text, std::nullopt, std::nullopt});
      ASSERT_TRUE(body);
      ASSERT_TRUE(write_prepared_body(conn(), *body, 10));
    }
    fts_merge_after_puts(conn(), kPerGroup);
    ASSERT_TRUE(conn().exec("COMMIT"));
    most = std::max(most, segments());
  }
  // Here at most 9 with the merge after each group, 19 with the first,
  // small step only.
  EXPECT_LE(most, 12);
  int steps = 0;
  while (fts_merge_when_idle(conn()) && steps < 10'000) ++steps;
  EXPECT_LT(steps, 10'000);
  EXPECT_FALSE(fts_merge_when_idle(conn()));
  EXPECT_LE(segments(), 6);
  EXPECT_TRUE(conn().exec("INSERT INTO bodies_fts(bodies_fts) VALUES('integrity-check')"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts"), kGroups * kPerGroup);
  for (int n = 0; n < kGroups * kPerGroup; n += 97) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts WHERE bodies_fts MATCH 'doc" + std::to_string(n) + "'"), 1) << n;
  }
}

}  // namespace
}  // namespace velto::offline

// Eviction, wipes and statistics: the least-recently-read order, the 500-row
// cap, and index rows leaving with their bodies.
#include <string>

#include <gtest/gtest.h>

#include "offline/bodies_store.hpp"
#include "offline/body_eviction.hpp"
#include "offline/body_search.hpp"
#include "store_fixture.hpp"

namespace velto::offline {
namespace {

// Stores text-only bodies with chosen sizes and times, so that the bytes freed and the order of
// removal can be worked out by hand. Evictions return the bytes they freed, wipes the number of
// body rows they deleted. The tests then look at search hits or the index tables, because a body
// removed without its index row could still be found by a search.
class BodyEvictionTest : public test::BodiesDbTest {
 protected:
  void put(const MessageKey& key, std::string text, std::int64_t now) {
    BodyInput body{std::nullopt, std::move(text), std::nullopt, std::nullopt};
    auto gz = compress_body(body);
    ASSERT_TRUE(gz);
    ASSERT_TRUE(put_body(conn(), key, body, *gz, now));
  }
};

TEST_F(BodyEvictionTest, EmptyStore) {
  EXPECT_EQ(*evict_lru(conn(), 100), 0);
  EXPECT_EQ(*wipe_all(conn()), 0);
  EXPECT_EQ(*wipe_folder(conn(), "a", "F"), 0);
  EXPECT_EQ(encode_body_stats(*body_stats(conn())), R"({"count":0,"bytes":0})");
  EXPECT_EQ(encode_body_folder_stats(*body_stats_by_folder(conn())), "[]");
}

TEST_F(BodyEvictionTest, EvictsLeastRecentlyReadFirstWithTheirIndexRows) {
  put({"a", "F", "old"}, "aaaa oldword", 100);
  put({"a", "F", "mid"}, "bbbbbb midword", 200);
  put({"a", "F", "new"}, "cc newword", 300);
  // Moves "old" from the front of the order to its end: mid (200), new (300), old (400).
  ASSERT_TRUE(get_body(conn(), {"a", "F", "old"}, 400));  // read: now the newest
  // A row read never since it was stored ages from fetched_at.
  ASSERT_TRUE(conn().exec("UPDATE bodies SET last_read_at = NULL WHERE uid = 'new'"));
  EXPECT_EQ(*evict_lru(conn(), 0), 0);
  EXPECT_EQ(*evict_lru(conn(), -5), 0);
  EXPECT_EQ(*evict_lru(conn(), 1), 14);  // "mid" (200) goes, 14 bytes
  EXPECT_FALSE(*has_body(conn(), {"a", "F", "mid"}));
  EXPECT_EQ(*count_body_hits(conn(), {"midword"}), 0);
  // The 10 bytes of "new" fall short of 11, so "old" is taken whole as well and the total is 22.
  EXPECT_EQ(*evict_lru(conn(), 11), 22);  // "new" (300, 10 bytes), then "old" (12)
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts"), 0);
}

TEST_F(BodyEvictionTest, ZeroSizeBodiesAtTheFrontGoTooAndTheCapIs500) {
  // The first three texts are empty but still stored as bodies. Times run from 1000 to 1504, so
  // these three are the oldest.
  for (int i = 0; i < 505; ++i) put({"a", "F", std::to_string(i)}, i < 3 ? "" : "xx", 1000 + i);
  // Empty bodies add nothing to the total, so removal goes on until uid 3 brings 2 bytes; 505 less
  // 4 leaves 501.
  EXPECT_EQ(*evict_lru(conn(), 1), 2);  // three empty bodies, then one of 2 bytes
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies"), 501);
  EXPECT_EQ(*evict_lru(conn(), 1'000'000), 1000);  // at most 500 per call
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies"), 1);
  // Tombstones hold no body and are never candidates.
  BodyInput tomb{std::nullopt, std::nullopt, std::nullopt, "\"tombstone\""};
  ASSERT_TRUE(put_body(conn(), {"a", "F", "t"}, tomb, *compress_body(tomb), 1));
  // The tombstone has the oldest time, 1, yet the 2 bytes come from uid 504, and the row left over
  // is the tombstone.
  EXPECT_EQ(*evict_lru(conn(), 1'000'000), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies"), 1);
}

TEST_F(BodyEvictionTest, WipesRemoveIndexRowsToo) {
  put({"a", "F", "1"}, "alpha", 1);
  put({"a", "G", "2"}, "alpha", 1);
  put({"b", "F", "3"}, "alpha", 1);
  // Folder G of account a and folder F of account b both stay, hence two hits.
  EXPECT_EQ(*wipe_folder(conn(), "a", "F"), 1);
  EXPECT_EQ(*count_body_hits(conn(), {"alpha"}), 2);
  // A folder with index rows but no bodies left: 0, and its index rows go.
  ASSERT_TRUE(conn().exec("DELETE FROM bodies WHERE uid = '2'"));
  EXPECT_EQ(*wipe_folder(conn(), "a", "G"), 0);
  EXPECT_EQ(*count_body_hits(conn(), {"alpha"}), 1);
  EXPECT_EQ(*wipe_all(conn()), 1);
  EXPECT_EQ(*count_body_hits(conn(), {"alpha"}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bodies_fts_keys"), 0);
}

TEST_F(BodyEvictionTest, Statistics) {
  put({"b", "F", "1"}, "12345", 10);
  put({"a", "F", "1"}, "12", 30);
  put({"a", "G", "1"}, "1", 20);
  put({"a", "G", "2"}, "1234", 40);
  BodyInput tomb{std::nullopt, std::nullopt, std::nullopt, "\"tombstone\""};
  ASSERT_TRUE(put_body(conn(), {"c", "T", "1"}, tomb, *compress_body(tomb), 1));
  ASSERT_TRUE(conn().exec(
      "INSERT INTO mail_attachments (account_id, folder, uid, part_id, size, blob_sha256, fetched_at) VALUES "
      "('a','G','9','1',1,'k',1), ('a','G','1','2',1,'k',1), ('c','T','1','1',1,'k',1)"));
  // Four bodies of 5, 2, 1 and 4 bytes make 12; the tombstone is not counted.
  EXPECT_EQ(encode_body_stats(*body_stats(conn())), R"({"count":4,"bytes":12})");
  // Folders come newest first by their latest time: 40, 30, 10. Folder G counts two attachments
  // although uid 9 has no body, while c/T is left out because it holds only a tombstone.
  EXPECT_EQ(encode_body_folder_stats(*body_stats_by_folder(conn())),
            R"([{"account_id":"a","folder":"G","count":2,"bytes":5,"attachment_count":2,"oldestMs":20,"newestMs":40},)"
            R"({"account_id":"a","folder":"F","count":1,"bytes":2,"attachment_count":0,"oldestMs":30,"newestMs":30},)"
            R"({"account_id":"b","folder":"F","count":1,"bytes":5,"attachment_count":0,"oldestMs":10,"newestMs":10}])");
}

}  // namespace
}  // namespace velto::offline

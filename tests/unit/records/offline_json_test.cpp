// Reply encoders of the offline store.
#include <gtest/gtest.h>

#include <limits>

#include "records/offline_json.hpp"

using namespace velto::records;

TEST(OfflineJson, OutboxRowsGolden) {
  EXPECT_EQ(encode_outbox_rows_reply({}), "[]");
  // args_json is itself JSON text and is written as a string, not embedded as an object. Its
  // quotes therefore gain a backslash, and the two backslashes before `Seen` become four. The
  // absent optionals are written as null, so each row has the same twelve members.
  OutboxRow fresh{1, 1700000000000, "acc", "flag", "INBOX/5", R"({"flag":"\\Seen"})", std::nullopt, "pending", 0,
                  std::nullopt, std::nullopt, std::nullopt};
  // Fills in the optionals left empty above; the line feed in the last error must come out as an
  // escape.
  OutboxRow done{2, 5, "acc", "move", "t", "{}", -7, "done", 3, 9, "timeout\n", 11};
  EXPECT_EQ(encode_outbox_rows_reply({fresh, done}),
            R"([{"id":1,"ts":1700000000000,"account_id":"acc","kind":"flag","target":"INBOX/5",)"
            R"("args_json":"{\"flag\":\"\\\\Seen\"}","base_ts":null,"status":"pending","attempts":0,)"
            R"("next_attempt_at":null,"last_error":null,"done_ts":null},)"
            R"({"id":2,"ts":5,"account_id":"acc","kind":"move","target":"t","args_json":"{}","base_ts":-7,)"
            R"("status":"done","attempts":3,"next_attempt_at":9,"last_error":"timeout\n","done_ts":11}])");
}

TEST(OfflineJson, BlobUsageGolden) {
  EXPECT_EQ(encode_blob_usage_reply({}), R"({"count":0,"bytes":0,"unique_blobs":0})");
  // 9000000000 doesn't fit in 32 bits, so the byte count has to stay 64-bit all the way.
  EXPECT_EQ(encode_blob_usage_reply({3, 9000000000, 2}), R"({"count":3,"bytes":9000000000,"unique_blobs":2})");
}

TEST(OfflineJson, BareIntegers) {
  EXPECT_EQ(encode_i64_reply(-1), "-1");
  EXPECT_EQ(encode_i64_reply(0), "0");
  // The minimum has no positive counterpart in 64 bits, so digits made by negating the value first
  // would overflow.
  EXPECT_EQ(encode_i64_reply(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // Must not pass through a signed 32-bit integer, which would print -1.
  EXPECT_EQ(encode_u32_reply(4294967295u), "4294967295");
  EXPECT_EQ(encode_u32_reply(0), "0");
}

TEST(OfflineJson, TextBytesMember) {
  std::string first;
  JsonTextWriter a(first);
  a.begin_object();
  json_text_put_text_bytes(a, 12);
  a.end_object();
  EXPECT_EQ(first, R"({"text_bytes":12})");
  // The same member now follows another one and needs a comma before it, which the first case must
  // not have. The helper depends on the writer's state for that.
  std::string later;
  JsonTextWriter b(later);
  b.begin_object();
  b.member_string("body", "x");
  json_text_put_text_bytes(b, -1);
  b.end_object();
  EXPECT_EQ(later, R"({"body":"x","text_bytes":-1})");
}

// The offline message store driven through velto-invoke as the front-end
// drives it: bodies stored, searched and read back after a restart,
// attachments and files sharing blobs, and the index purged of evicted text.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OfflineMessagesInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start();
    auto probe = driver_->call("offline_body_stats");
    ASSERT_TRUE(probe) << "no reply from velto-invoke";
    if (!probe->ok && probe->err == "command offline_body_stats is not available yet") {
      GTEST_SKIP() << "the offline message commands are not registered in this build";
    }
    ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}).rfind("ERR:", 0), std::string::npos);
  }

  void start() {
    driver_.reset();
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  std::string ok(std::string_view cmd, const json& args = json::object()) {
    auto r = driver_->call(cmd, args);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  static json key(const std::string& uid) { return {{"accountId", "acc"}, {"folder", "INBOX"}, {"uid", uid}}; }

  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(OfflineMessagesInvokeTest, BodiesSurviveARestartAndStaySearchable) {
  json put = key("1");
  put["html"] = "<p>Quarterly <b>numbers</b> attached</p>";
  put["headersJson"] = R"({"headers":{"Subject":"Numbers"},"attachments":[{"filename":"q3.xlsx"}]})";
  ASSERT_EQ(ok("offline_body_put", put), "null");
  driver_->close_input();
  ASSERT_EQ(driver_->wait_exit(), 0);

  start();
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}).rfind("ERR:", 0), std::string::npos);
  const json got = json::parse(ok("offline_body_get", key("1")));
  EXPECT_EQ(got["html"], "<p>Quarterly <b>numbers</b> attached</p>");
  const json hits = json::parse(ok("offline_body_search", {{"query", "q3*"}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["subject"], "Numbers");
  EXPECT_EQ(hits[0]["attachmentsJson"], R"([{"filename":"q3.xlsx"}])");
  EXPECT_EQ(ok("offline_find_bodies_needing_attachment_backfill"),
            R"([{"account_id":"acc","folder":"INBOX","uid":"1","headers_json":)" + json(put["headersJson"]).dump() +
                "}]");
  json part = key("1");
  part["partId"] = "2";
  part["size"] = 5;
  part["dataB64"] = "aGVsbG8=";
  const std::string blob = ok("offline_attachment_put", part);
  ASSERT_EQ(blob.size(), 66u) << blob;
  EXPECT_EQ(ok("offline_count_bodies_needing_attachment_backfill"), "0");
  EXPECT_EQ(ok("offline_file_put", {{"path", "/h.txt"}, {"size", 5}, {"dataB64", "aGVsbG8="}}), blob);
  EXPECT_EQ(ok("offline_blob_stats"), R"({"count":1,"bytes":5})");

  EXPECT_EQ(ok("offline_body_evict_lru", {{"bytesToFree", 1}}), "40");
  EXPECT_EQ(ok("offline_body_search", {{"query", "numbers"}}), "[]");
  EXPECT_EQ(ok("offline_body_has", key("1")), "false");
}

TEST_F(OfflineMessagesInvokeTest, ManyConcurrentPutsThenOneBatchRead) {
  std::vector<std::int64_t> sent;
  std::vector<std::string> uids;
  for (int i = 0; i < 600; ++i) {
    json put = key(std::to_string(i));
    put["text"] = "message number " + std::to_string(i);
    uids.push_back(std::to_string(i));
    sent.push_back(driver_->send("offline_body_put", put));
  }
  for (std::int64_t id : sent) {
    auto r = driver_->reply_for(id);
    ASSERT_TRUE(r && r->ok) << (r ? r->err : "<no reply>");
  }
  json many = key("x");
  many["uids"] = uids;
  EXPECT_EQ(json::parse(ok("offline_body_get_many", many)).size(), 600u);
  EXPECT_EQ(ok("offline_body_search_count", {{"query", "message"}}), "600");
  EXPECT_EQ(json::parse(ok("offline_body_stats"))["count"], 600);
}

}  // namespace
}  // namespace velto::test

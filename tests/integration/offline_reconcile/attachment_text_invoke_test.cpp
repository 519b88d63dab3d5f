// The attachment text commands through velto-invoke: stored attachments
// extracted by the batch, found by the searches with their marked snippets,
// counted by the progress, put back by the reset; and extraction of bytes the
// page hands over, up to and past the input limit.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

class AttachmentTextInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  std::string ok(std::string_view cmd, const json& args = json::object(),
                 std::chrono::milliseconds limit = InvokeDriver::kDefaultLimit) {
    auto r = driver_->call(cmd, args, limit);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  void put(const char* uid, const char* filename, const char* mime, const std::string& bytes) {
    json part = {{"accountId", "acc"}, {"folder", "__imap__/acc/INBOX"}, {"uid", uid}, {"partId", "2"},
                 {"filename", filename}, {"mime", mime}, {"size", bytes.size()}, {"dataB64", base64::encode(bytes)}};
    ASSERT_EQ(ok("offline_attachment_put", part).size(), 66u);
  }

  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(AttachmentTextInvokeTest, StoredAttachmentsBecomeSearchable) {
  ASSERT_EQ(ok("offline_set_current_user", {{"username", "ana"}}).rfind("ERR:", 0), std::string::npos);
  put("1", "minutes.txt", "text/plain", "The board approved the budget for the new café.");
  put("2", "page.html", "text/html", "<html><head><title>Plan</title><script>x()</script></head>"
                                     "<body><p>Budget &amp; roadmap</p></body></html>");
  put("3", "photo.png", "image/png", "\x89PNG");
  put("4", "notes.md", "application/octet-stream", "# Budget notes");
  // As if an earlier run had had no extractor for it.
  ASSERT_EQ(ok("offline_attachment_text_process_batch", {{"limit", 10}}),
            R"({"processed":4,"ok":3,"empty":0,"error":0,"encrypted":0,"skipped_size":0,"skipped_unsupported":1,)"
            R"("pending":0})");

  EXPECT_EQ(ok("offline_attachment_text_search", {{"query", "cafe"}}),
            R"([{"account_id":"acc","folder":"__imap__/acc/INBOX","uid":"1","part_id":"2","filename":"minutes.txt",)"
            R"("snippet":"The board approved the budget for the new ‹café›."}])");
  const json hits = json::parse(ok("offline_attachment_text_search_full",
                                   {{"query", "budget"}, {"folders", {"INBOX"}}, {"extensions", {"HTML"}}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["snippet"], "Plan ‹Budget› & roadmap");
  EXPECT_TRUE(hits[0]["headers_json"].is_null());
  EXPECT_EQ(ok("offline_attachment_text_search", {{"query", "budget AND \"unclosed"}}), "[]");
  EXPECT_EQ(ok("offline_attachment_text_search", {{"query", "budget"}, {"limit", -1}}),
            "ERR:invalid args `limit` for command `offline_attachment_text_search`: invalid value: integer `-1`, "
            "expected u64");

  EXPECT_EQ(ok("offline_attachment_text_progress"),
            R"({"pending":0,"ok":3,"empty":0,"error":0,"encrypted":0,"skipped_size":0,"skipped_unsupported":1,)"
            R"("total_with_blob":4})");
  EXPECT_EQ(ok("offline_attachment_text_reset_unsupported"), "0");  // the image stays unsupported
}

// The request line of extract_attachment_text with `bytes` as a JSON array of
// numbers, written directly (megabytes of it).
std::string extract_request(std::int64_t id, const std::string& bytes, const char* mime, const char* filename) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"extract_attachment_text","args":{"bytes":[)";
  line.reserve(line.size() + bytes.size() * 4 + 100);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) line.push_back(',');
    line += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  line += R"(],"mime":")" + std::string(mime) + R"(","filename":")" + filename + R"("}})";
  return line;
}

// (The refusal past 20 MiB is shown on the extractors' own tests; the
// benchmark under bench/ sends 20 MiB through this road.)
TEST_F(AttachmentTextInvokeTest, MegabytesOfBytesAreExtracted) {
  // Megabytes of bytes as a JSON array of numbers, on the driver's text road.
  std::string text(3u * 1024u * 1024u, 'w');
  for (std::size_t i = 99; i < text.size(); i += 100) text[i] = ' ';
  ASSERT_TRUE(driver_->send_line(extract_request(1001, text, "text/plain", "big.txt")));
  const auto reply = driver_->reply_for(1001, std::chrono::milliseconds(120'000));
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->err : "no reply");
  const json got = json::parse(reply->ok_text);
  EXPECT_EQ(got["text"], text);
  EXPECT_EQ(got["status"], "ok");

  // A bad byte far into the list is refused in the reader's own words.
  std::string line = extract_request(1002, text, "text/plain", "big.txt");
  line.replace(line.rfind("119"), 3, "300");
  ASSERT_TRUE(driver_->send_line(line));
  const auto bad = driver_->reply_for(1002, std::chrono::milliseconds(120'000));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->err,
            "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `300`, expected u8");
}

}  // namespace
}  // namespace velto::test

// Reconciliation through velto-invoke, as the front-end runs it: configured
// accounts restored from the account store, account caches written by the
// mail backend's own cache code, bodies and attachments stored through the
// commands, and the reply's four counts.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "mail/account_cache.hpp"
#include "mail/cache_dir.hpp"
#include "records/account_json.hpp"
#include "support/account_row.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAlpha = "acct-alpha-1";    // configured, cache readable
constexpr const char* kBravo = "acct-bravo-2";    // configured, cache unreadable
constexpr const char* kDelta = "acct-delta-4";    // configured, no cache yet
constexpr const char* kGone = "acct-gone-99";     // removed: not configured, no cache

// One row of the account store, as an earlier run would have left it.
void store_account(const std::string& id) {
  records::AccountConfig config;
  config.id = id;
  config.name = id;
  config.email = id + "@example.org";
  config.imap_host = "127.0.0.1";
  config.imap_port = 1;  // nothing here contacts a server
  config.username = id;
  ASSERT_TRUE(store_account_row(mail::resolve_imap_cache_dir(), config));
}

records::MessageSummary summary(const char* mailbox, std::uint32_t uid) {
  records::MessageSummary m;
  m.uid = std::to_string(uid);
  m.mailbox = mailbox;
  m.subject = "message " + m.uid;
  m.date = "Mon, 1 Jan 2024 10:00:00 +0000";
  return m;
}

std::string imap(const std::string& account, const std::string& mailbox) { return "__imap__/" + account + "/" + mailbox; }

class ReconcileInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.apply(); }

  void start() {
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_);
    ASSERT_TRUE(driver_->started());
  }

  std::string ok(std::string_view cmd, const json& args = json::object()) {
    auto r = driver_->call(cmd, args);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  void use(const char* user) { ASSERT_EQ(ok("offline_set_current_user", {{"username", user}}).rfind("ERR:", 0), std::string::npos); }

  static json key(const std::string& account, const std::string& folder, const std::string& uid) {
    return {{"accountId", account}, {"folder", folder}, {"uid", uid}};
  }

  // A body and one attachment of the message; the attachment's bytes are
  // `bytes` (by default unique to the message).
  void store(const std::string& account, const std::string& folder, const std::string& uid, std::string bytes = {}) {
    json body = key(account, folder, uid);
    body["text"] = "text of " + folder + " " + uid;
    ASSERT_EQ(ok("offline_body_put", body), "null");
    json part = key(account, folder, uid);
    if (bytes.empty()) bytes = "bytes of " + folder + " " + uid;
    part["partId"] = "2";
    part["size"] = bytes.size();
    part["filename"] = "a.txt";
    part["dataB64"] = base64::encode(bytes);
    ASSERT_EQ(ok("offline_attachment_put", part).size(), 66u);
  }

  bool has(const std::string& account, const std::string& folder, const std::string& uid) {
    const std::string body = ok("offline_body_has", key(account, folder, uid));
    json part = key(account, folder, uid);
    part["partId"] = "2";
    const std::string attachment = ok("offline_attachment_has", part);
    EXPECT_EQ(body, attachment) << folder << " " << uid;
    return body == "true";
  }

  TempHome home_;
  std::unique_ptr<InvokeDriver> driver_;
};

TEST_F(ReconcileInvokeTest, StoredMessagesGoOnlyWhenTheCachesProveThemGone) {
  for (const char* id : {kAlpha, kBravo, kDelta}) store_account(id);
  // The mail backend's cache of alpha: INBOX synchronised up to UID 10, of
  // which 5 and 7 are still there; Archive never synchronised.
  mail::cache_store_index(kAlpha, "INBOX", {summary("INBOX", 5), summary("INBOX", 7), summary("INBOX", 10)},
                          std::nullopt, 1, 0, 11, 3);
  mail::cache_forget_messages(kAlpha, "INBOX", {10});
  ASSERT_EQ(mail::cache_load_index_state(kAlpha, "INBOX").highest_uid, 10u);
  // Bravo's cache cannot be read.
  std::ofstream(mail::resolve_imap_cache_dir() / (std::string(kBravo) + ".db")) << std::string(8192, '\x07');

  start();
  use("ana");
  struct Row {
    std::string account;
    std::string folder;
    std::string uid;
    bool stays;
    const char* why;
  };
  const std::vector<Row> rows = {
      {kAlpha, imap(kAlpha, "INBOX"), "7", true, "live"},
      {kAlpha, imap(kAlpha, "INBOX"), "8", false, "gone below highest_uid"},
      {kAlpha, imap(kAlpha, "INBOX"), "12", true, "above highest_uid"},
      {kAlpha, imap(kAlpha, "Archive"), "3", true, "unsynchronised mailbox"},
      {kAlpha, imap(kAlpha, "INBOX"), "07", true, "leading zero: UID 7, live"},
      {kAlpha, imap(kAlpha, "INBOX"), "09", false, "leading zero: UID 9, gone"},
      {kAlpha, imap(kAlpha, "inbox"), "8", true, "other letter case: never synchronised"},
      {kBravo, imap(kBravo, "INBOX"), "1", true, "unreadable cache of a configured account"},
      {kDelta, imap(kDelta, "INBOX"), "1", true, "configured, no cache yet"},
      {kGone, imap(kGone, "INBOX"), "1", false, "removed account"},
      {kAlpha, "INBOX", "8", true, "not an IMAP folder"},
      {kAlpha, "XXimap__/" + std::string(kAlpha) + "/INBOX", "8", true, "not the exact prefix"},
      {kGone, "groupware/INBOX", "1", true, "a removed account's non-IMAP folder"},
  };
  for (const Row& r : rows) store(r.account, r.folder, r.uid);
  // A blob that a removed message shares with a second user's attachment.
  store(kGone, imap(kGone, "INBOX"), "2", "shared with bob");
  use("bob");
  store("bob-account-1", "INBOX", "1", "shared with bob");
  use("ana");

  EXPECT_EQ(ok("offline_bodies_reconcile_imap"),
            R"({"accounts_scanned":1,"bodies_deleted":4,"attachments_deleted":4,"blobs_deleted":3})");
  for (const Row& r : rows) EXPECT_EQ(has(r.account, r.folder, r.uid), r.stays) << r.folder << " " << r.uid << ": " << r.why;
  EXPECT_FALSE(has(kGone, imap(kGone, "INBOX"), "2"));
  use("bob");
  json part = key("bob-account-1", "INBOX", "1");
  part["partId"] = "2";
  part["includeData"] = true;
  const json kept = json::parse(ok("offline_attachment_get", part));
  EXPECT_EQ(kept["data_b64"], base64::encode("shared with bob"));

  // A second run finds nothing more to do.
  use("ana");
  EXPECT_EQ(ok("offline_bodies_reconcile_imap"),
            R"({"accounts_scanned":1,"bodies_deleted":0,"attachments_deleted":0,"blobs_deleted":0})");
}

TEST_F(ReconcileInvokeTest, WithoutACacheFolderNothingIsDeleted) {
  start();
  use("ana");
  store(kGone, imap(kGone, "INBOX"), "1");
  // Start-up made the folder for the account store; it goes again.
  fs::remove_all(mail::resolve_imap_cache_dir());
  EXPECT_EQ(ok("offline_bodies_reconcile_imap"),
            R"({"accounts_scanned":0,"bodies_deleted":0,"attachments_deleted":0,"blobs_deleted":0})");
  EXPECT_TRUE(has(kGone, imap(kGone, "INBOX"), "1"));
}

}  // namespace
}  // namespace velto::test

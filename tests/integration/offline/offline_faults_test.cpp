// The offline store on a broken disk, through velto-invoke: a read-only
// offline root, or a database file replaced by a folder. Every command gives
// a clear error (never "nothing stored", never a crash), and the next start
// after the repair finds everything as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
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

constexpr const char* kHelloB64 = "aGVsbG8=";  // "hello"
constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr uid_t kUnprivileged = 65534;

json body_key() { return {{"accountId", "acc"}, {"folder", "INBOX"}, {"uid", "1"}}; }
json part_key() { return {{"accountId", "acc"}, {"folder", "INBOX"}, {"uid", "1"}, {"partId", "2"}}; }

// The commands every case runs, by name: what they ask.
const std::vector<std::pair<std::string, json>>& probe_commands() {
  static const std::vector<std::pair<std::string, json>> commands = [] {
    json put = body_key();
    put["text"] = "quarterly numbers";
    json part = part_key();
    part["size"] = 6;
    part["dataB64"] = "d29ybGQh";  // new bytes: "world!"
    json get_part = part_key();
    get_part["includeData"] = true;
    return std::vector<std::pair<std::string, json>>{
        {"offline_set_current_user", {{"username", "ana"}}},
        {"offline_body_put", put},
        {"offline_body_get", body_key()},
        {"offline_body_search", {{"query", "quarterly"}}},
        {"offline_attachment_put", part},
        {"offline_attachment_get", get_part},
        {"offline_blob_put_base64", {{"dataB64", "bmV3IGJ5dGVz"}}},
        {"offline_blob_get_base64", {{"sha", kHelloSha}}},
        {"offline_outbox_enqueue", {{"accountId", "acc"}, {"kind", "k"}, {"target", "t2"}, {"argsJson", "{}"}}},
        {"offline_outbox_counts", json::object()},
    };
  }();
  return commands;
}

class OfflineFaultsTest : public ::testing::Test {
 protected:
  fs::path root() const { return home_.data() / "com.morvask-software.velto-offline" / "offline"; }
  fs::path user_dir() const { return root() / "users" / "ana"; }

  // velto-invoke, as the store's owner. Permissions do not stop the
  // superuser, so a test run as root runs the program as an unprivileged
  // user, through a small launcher script, over a home that user owns.
  std::unique_ptr<InvokeDriver> start() {
    fs::path program = VELTO_INVOKE_PROGRAM;
    if (unprivileged_) {
      program = home_.root() / "run-unprivileged";
      std::ofstream(program) << "#!/bin/sh\nexec setpriv --reuid=" << kUnprivileged << " --regid=" << kUnprivileged
                             << " --clear-groups -- '" << VELTO_INVOKE_PROGRAM << "' \"$@\"\n";
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    auto d = std::make_unique<InvokeDriver>(program, home_);
    return d->started() ? std::move(d) : nullptr;
  }

  void run_unprivileged() {
    unprivileged_ = ::geteuid() == 0;
    if (!unprivileged_) return;
    fs::create_directories(home_.home());
    for (auto& e : fs::recursive_directory_iterator(home_.root())) (void)::lchown(e.path().c_str(), kUnprivileged, kUnprivileged);
    (void)::chown(home_.root().c_str(), kUnprivileged, kUnprivileged);
  }

  static std::string reply(InvokeDriver& d, const std::string& cmd, const json& args) {
    auto r = d.call(cmd, args);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  // A store with a body, an attachment and an enqueued operation.
  void fill() {
    auto d = start();
    ASSERT_TRUE(d);
    ASSERT_EQ(reply(*d, "offline_set_current_user", {{"username", "ana"}}), json(user_dir().string()).dump());
    json put = body_key();
    put["text"] = "stored before";
    ASSERT_EQ(reply(*d, "offline_body_put", put), "null");
    json part = part_key();
    part["size"] = 5;
    part["dataB64"] = kHelloB64;
    ASSERT_EQ(reply(*d, "offline_attachment_put", part), json(kHelloSha).dump());
    ASSERT_EQ(reply(*d, "offline_outbox_enqueue", {{"accountId", "acc"}, {"kind", "k"}, {"target", "t1"}, {"argsJson", "{}"}}),
              "1");
    d->close_input();
    ASSERT_EQ(d->wait_exit(), 0);
  }

  // After the repair: what was stored is there (with what the commands that
  // succeeded during the fault stored), and every command works.
  void check_repaired(const std::set<std::string>& succeeded) {
    auto d = start();
    ASSERT_TRUE(d);
    EXPECT_EQ(reply(*d, "offline_set_current_user", {{"username", "ana"}}), json(user_dir().string()).dump());
    EXPECT_EQ(json::parse(reply(*d, "offline_body_get", body_key()))["text"],
              succeeded.contains("offline_body_put") ? "quarterly numbers" : "stored before");
    json get_part = part_key();
    get_part["includeData"] = true;
    EXPECT_EQ(json::parse(reply(*d, "offline_attachment_get", get_part))["data_b64"],
              succeeded.contains("offline_attachment_put") ? "d29ybGQh" : kHelloB64);
    EXPECT_EQ(json::parse(reply(*d, "offline_outbox_all", {{"limit", 10}})).size(),
              succeeded.contains("offline_outbox_enqueue") ? 2u : 1u);
    for (const auto& [cmd, args] : probe_commands()) {
      EXPECT_FALSE(reply(*d, cmd, args).starts_with("ERR:")) << cmd << " after the repair";
    }
    d->close_input();
    EXPECT_EQ(d->wait_exit(), 0);
  }

  TempHome home_;
  bool unprivileged_ = false;
};

// `errors`: the error text of each command that must fail; the others must
// succeed. The program must survive every command and end normally. Gives
// the commands that succeeded.
std::set<std::string> expect_replies(InvokeDriver& d, const std::map<std::string, std::string>& errors) {
  std::set<std::string> succeeded;
  for (const auto& [cmd, args] : probe_commands()) {
    auto r = d.call(cmd, args);
    EXPECT_TRUE(r) << cmd << ": no reply";
    if (!r) break;
    if (r->ok) succeeded.insert(cmd);
    auto it = errors.find(cmd);
    if (it == errors.end()) {
      EXPECT_TRUE(r->ok) << cmd << ": " << r->err;
    } else {
      EXPECT_FALSE(r->ok) << cmd << " succeeded: " << r->ok_text;
      EXPECT_EQ(r->err, it->second) << cmd;
    }
  }
  d.close_input();
  EXPECT_EQ(d.wait_exit(), 0);
  return succeeded;
}

TEST_F(OfflineFaultsTest, ADatabaseFileReplacedByAFolder) {
  struct Case {
    const char* file;
    std::vector<std::string> failing;  // commands that need that database
  } cases[] = {
      {"bodies.db",
       {"offline_set_current_user", "offline_body_put", "offline_body_get", "offline_body_search",
        "offline_attachment_put", "offline_attachment_get"}},
      {"outbox.db", {"offline_outbox_enqueue", "offline_outbox_counts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fill();
    if (HasFatalFailure()) return;
    const fs::path file = user_dir() / c.file;
    // The file (and the journal SQLite may keep beside it) goes aside, and a
    // folder takes its name.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path p = file.string() + suffix;
      if (fs::exists(p)) fs::rename(p, p.string() + ".aside");
    }
    fs::create_directory(file);
    const std::string error = "open " + file.string() + ": unable to open database file (Is a directory)";
    std::map<std::string, std::string> errors;
    for (const std::string& cmd : c.failing) errors[cmd] = error;
    auto d = start();
    ASSERT_TRUE(d);
    const auto succeeded = expect_replies(*d, errors);
    // Repaired: the folder goes, the file comes back.
    fs::remove(file);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path p = file.string() + suffix;
      if (fs::exists(p.string() + ".aside")) fs::rename(p.string() + ".aside", p);
    }
    check_repaired(succeeded);
    // The next case starts from an empty store again.
    fs::remove_all(root());
  }
}

TEST_F(OfflineFaultsTest, AReadOnlyOfflineRoot) {
  run_unprivileged();
  if (unprivileged_ && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  fill();
  if (HasFatalFailure()) return;
  std::vector<fs::path> made_read_only;
  for (auto& e : fs::recursive_directory_iterator(root())) made_read_only.push_back(e.path());
  made_read_only.push_back(root());
  // The repair, also when the test stops early (so the home can be removed).
  auto repair = [&] {
    std::error_code ec;
    for (const fs::path& p : made_read_only) fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
  };
  struct Repair {
    std::function<void()> run;
    ~Repair() { run(); }
  } repair_on_exit{repair};
  for (const fs::path& p : made_read_only) {
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  const std::string read_only = "attempt to write a readonly database";
  const std::string no_folder = "mkdir: Permission denied";
  auto d = start();
  ASSERT_TRUE(d);
  const auto succeeded = expect_replies(*d, {
                         {"offline_set_current_user", read_only},
                         {"offline_body_put", read_only},
                         {"offline_body_get", read_only},
                         {"offline_body_search", read_only},
                         {"offline_attachment_put", no_folder},
                         {"offline_attachment_get", read_only},
                         {"offline_blob_put_base64", no_folder},
                         {"offline_outbox_enqueue", read_only},
                         {"offline_outbox_counts", read_only},
                     });
  repair();
  check_repaired(succeeded);
}

}  // namespace
}  // namespace velto::test

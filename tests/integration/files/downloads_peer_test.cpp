// The downloads that wait for the save dialog, through the real dispatcher
// with the platform's fake dialogs, against the scripted HTTP peer: a cancel
// sends nothing, an error status writes nothing, and stalled servers are cut
// by the (scaled) time limits.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "http/client.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/http_peer.hpp"
#include "support/temp_home.hpp"
#include "unit/files/fake_desktop.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Calls the file commands on a dispatcher inside the test process, which lets a test decide the
// dialog's answer and shorten the time limits. SetUp registers the commands and makes the dialog
// choose target_, a file that does not exist yet. Each test then scripts the peer, calls a command
// by name, compares the reply text and looks at target_ on disk. The peer's count of requests and
// the dialog's record show which steps were reached.
std::string read_file(const fs::path& p) { return test::read_text_file(p); }

class DownloadsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::global_init();  // on this thread, as start-up would
    home_.apply();
    auto facts = test::http_peer_facts();
    ASSERT_TRUE(facts) << facts.error().message;
    peer_.emplace(*facts, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(register_files(dispatcher_, state_));
    target_ = home_.root() / "chosen.bin";
    dialogs_.save_answer = target_;
  }
  // The durations live outside the fixture, so shortened limits would otherwise carry over into
  // the next test.
  void TearDown() override { runtime::set_durations(runtime::Durations{}); }

  std::string call(std::string_view name, json args) {
    return test::reply_text_or_error(test::call_command(dispatcher_, name, std::move(args), 60s));
  }
  void route(std::string_view path, const json& responses) {
    auto ok = peer_->route(path, responses);
    ASSERT_TRUE(ok) << ok.error().message;
  }
  // An error from the peer also returns 0, but it has already failed the test, so a check for no
  // requests can't pass by mistake.
  std::size_t requests_received() {
    auto r = peer_->received();
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->size() : 0;
  }

  test::TempHome home_;
  test::FakeDialogs dialogs_;
  fs::path target_;
  std::optional<test::HttpPeer> peer_;
  // Members are destroyed in reverse order: the dispatcher goes before the state its commands were
  // registered with.
  app::BridgeState state_ = app::make_bridge_state({});
  dispatch::Dispatcher dispatcher_{runtime::global_runtime()};
};

TEST_F(DownloadsPeerTest, SavesTheBodyToTheChosenFile) {
  route("/doc", json::array({{{"status", 200}, {"body", "document body"}}}));
  route("/empty", json::array({{{"status", 200}, {"body", ""}}}));
  // 27 bytes against the 13 of "document body": without truncation, 14 old bytes would stay at the
  // end.
  std::ofstream(target_) << "an older and longer content";
  EXPECT_EQ(call("download_to_disk", {{"url", peer_->https_url("/doc")}, {"suggestedFilename", "doc.txt"}}),
            json(target_.string()).dump());
  EXPECT_EQ(read_file(target_), "document body");
  // The target still holds the first download, so an empty body has to cut it to nothing and yet
  // leave the file there.
  EXPECT_EQ(call("download_to_disk", {{"url", peer_->http_url("/empty")}, {"suggestedFilename", "e"}}),
            json(target_.string()).dump());
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_EQ(fs::file_size(target_), 0u);
  // One dialog for each call; fatal because the next line indexes the list.
  ASSERT_EQ(dialogs_.save_requests.size(), 2u);
  EXPECT_EQ(dialogs_.save_requests[0].suggested_name, "doc.txt");
}

TEST_F(DownloadsPeerTest, AnErrorStatusFailsAndWritesNoFile) {
  route("/gone", json::array({{{"status", 404}, {"body", "<html>not found</html>"}}}));
  const std::string url = peer_->http_url("/gone");
  EXPECT_EQ(call("download_to_disk", {{"url", url}, {"suggestedFilename", "a.pdf"}}),
            "ERR:download failed: HTTP 404 from " + url);
  // The dialog had already chosen the file, so the status must be checked before the file is
  // created.
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(DownloadsPeerTest, ACancelledDialogSendsNoRequest) {
  route("/doc", json::array({{{"status", 200}, {"body", "x"}}}));
  // No answer stands for a cancel. The path is scripted all the same, so a request sent too early
  // would be counted.
  dialogs_.save_answer.reset();
  EXPECT_EQ(call("download_to_disk", {{"url", peer_->http_url("/doc")}, {"suggestedFilename", "doc.txt"}}),
            R"("")");
  EXPECT_EQ(requests_received(), 0u);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(DownloadsPeerTest, StalledServersAreCutByTheTimeLimits) {
  // At a factor of 0.005, 600 ms stands for 120 s and 1.5 s for 300 s.
  runtime::Durations d = runtime::Durations{}.scaled(0.005);  // 600 ms in memory, 1.5 s to disk
  // Set after scaling, which would have shrunk this limit too.
  d.download_connect = 5s;  // loopback; only the total limits are under test
  runtime::set_durations(d);
  // /silent stalls before any response head, while /halfway sends its status and 10 of 100 body
  // bytes. This separates an error in sending the request from one in reading the body.
  route("/silent", json::array({{{"stall", "head"}}}));
  route("/halfway", json::array({{{"status", 200}, {"body", std::string(100, 'b')}, {"stall_after", 10}}}));
  const std::string silent = peer_->http_url("/silent");
  const std::string halfway = peer_->http_url("/halfway");
  EXPECT_EQ(call("download_file_base64", {{"url", silent}}), "ERR:error sending request for url (" + silent + ")");
  EXPECT_EQ(call("download_file_base64", {{"url", halfway}}),
            "ERR:request or response body error for url (" + halfway + ")");
  EXPECT_EQ(call("download_to_disk", {{"url", silent}, {"suggestedFilename", "x"}}),
            "ERR:download failed: error sending request for url (" + silent + ")");
  // The head had arrived, so the prefix is "read failed", not the "download failed" of the silent
  // server. The commands that don't save to disk add no prefix.
  EXPECT_EQ(call("download_to_disk", {{"url", halfway}, {"suggestedFilename", "x"}}),
            "ERR:read failed: request or response body error for url (" + halfway + ")");
  EXPECT_EQ(call("download_and_open", {{"url", silent},
                                        {"filename", "x.bin"},
                                        {"mimeType", "application/octet-stream"},
                                        {"program", nullptr}}),
            "ERR:error sending request for url (" + silent + ")");
  // Holds after the halfway case too: ten received bytes leave no partial file behind.
  EXPECT_FALSE(fs::exists(target_));
}

}  // namespace
}  // namespace velto::commands

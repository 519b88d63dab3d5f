// The commands that wait for a dialog or reach the clipboard, through the
// real dispatcher with the platform's fakes: a cancel is never an error, data
// is looked at only after a confirm, a dialog that never answers counts as a
// cancel, and a program picked in the dialog may then be started by path.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "unit/files/fake_desktop.hpp"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& p) { return test::read_text_file(p); }

class FilesCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    ::setenv("XDG_CONFIG_HOME", (home_.root() / "config").c_str(), 1);
    ASSERT_TRUE(register_files(dispatcher_, state_));
  }

  std::string call(std::string_view name, json args = json::object()) {
    return test::reply_text_or_error(test::call_command(dispatcher_, name, std::move(args)));
  }
  static std::string quoted(const fs::path& p) { return json(p.string()).dump(); }

  test::TempHome home_;
  test::FakeDialogs dialogs_;
  test::FakeLauncher launcher_;
  test::FakeClipboard clipboard_;
  app::BridgeState state_ = app::make_bridge_state({});
  // The handlers' blocking jobs run on the process runtime's pool, so their
  // tasks run on that runtime too, as in the program.
  dispatch::Dispatcher dispatcher_{runtime::global_runtime()};
};

TEST_F(FilesCommandsTest, SaveBytesToDisk) {
  const fs::path target = home_.root() / "saved.bin";
  std::ofstream(target) << "old content";

  // A cancel replies "" before the data is looked at.
  dialogs_.save_answer.reset();
  EXPECT_EQ(call("save_bytes_to_disk", {{"base64Data", "not base64!"}, {"suggestedFilename", "a.pdf"}}), R"("")");

  // Confirmed: bad data fails and leaves the chosen file alone.
  dialogs_.save_answer = target;
  const std::pair<const char*, const char*> bad[] = {
      {"aGk", "Invalid padding"},
      {"aG\nk=", "Invalid symbol 10, offset 2."},
  };
  for (const auto& [data, text] : bad) {
    EXPECT_EQ(call("save_bytes_to_disk", {{"base64Data", data}, {"suggestedFilename", "a.pdf"}}),
              std::string("ERR:base64 decode failed: ") + text);
  }
  EXPECT_EQ(read_file(target), "old content");

  // Good data replaces the file.
  EXPECT_EQ(call("save_bytes_to_disk", {{"base64Data", "aGk="}, {"suggestedFilename", "a.pdf"}}), quoted(target));
  EXPECT_EQ(read_file(target), "hi");

  // A file that cannot be written.
  dialogs_.save_answer = home_.root() / "no-such-folder" / "x";
  EXPECT_EQ(call("save_bytes_to_disk", {{"base64Data", "aGk="}, {"suggestedFilename", "x"}}),
            "ERR:write failed: No such file or directory (os error 2)");
}

TEST_F(FilesCommandsTest, SaveDialogOpensInTheDownloadFolderElseHome) {
  dialogs_.save_answer.reset();
  EXPECT_EQ(call("save_bytes_to_disk", {{"base64Data", ""}, {"suggestedFilename", "Report 2024.pdf"}}), R"("")");
  ASSERT_EQ(dialogs_.save_requests.size(), 1u);
  EXPECT_EQ(dialogs_.save_requests[0].suggested_name, "Report 2024.pdf");
  // No download folder is named in this home's user-dirs: the home folder.
  EXPECT_EQ(dialogs_.save_requests[0].folder, home_.home());
}

TEST_F(FilesCommandsTest, BrowsedProgramMayThenBeStartedByPath) {
  const fs::path tool = home_.root() / "my-viewer";
  const json open_args = {{"base64Data", "aGk="}, {"filename", "a.txt"}, {"mimeType", "text/plain"},
                          {"program", tool.string()}};

  // Not picked yet: refused, the default program opens the file instead.
  std::string path = call("save_to_temp_and_open", open_args);
  ASSERT_EQ(path.front(), '"') << path;
  ASSERT_EQ(launcher_.calls().size(), 1u);
  EXPECT_EQ(launcher_.calls()[0].kind, "default");

  dialogs_.program_answer = tool;
  EXPECT_EQ(call("browse_for_program"), quoted(tool));
  launcher_.clear();
  EXPECT_EQ(call("save_to_temp_and_open", open_args), path);
  ASSERT_EQ(launcher_.calls().size(), 1u);
  EXPECT_EQ(launcher_.calls()[0].kind, "spawn");
  EXPECT_EQ(launcher_.calls()[0].what, tool.string());
  EXPECT_EQ(launcher_.calls()[0].file, json::parse(path).get<std::string>());
}

TEST_F(FilesCommandsTest, ProgramDialogCancelledOrNeverAnswered) {
  dialogs_.program_answer.reset();
  EXPECT_EQ(call("browse_for_program"), R"("")");
  dialogs_.drop_program_answer = true;
  EXPECT_EQ(call("browse_for_program"), R"("")");
}

TEST_F(FilesCommandsTest, CopyToClipboard) {
  EXPECT_EQ(call("copy_to_clipboard", {{"text", "hello \xF0\x9F\x98\x80"}}), "null");
  EXPECT_EQ(clipboard_.content, "hello \xF0\x9F\x98\x80");
  clipboard_.fails = true;
  EXPECT_EQ(call("copy_to_clipboard", {{"text", "x"}}),
            "ERR:Unknown error while interacting with the clipboard: Could not place the specified text to the "
            "clipboard");
}

TEST_F(FilesCommandsTest, OpenUrlRefusesOtherSchemesBeforeHandingOver) {
  for (const char* url : {"https://example.org/a b", "HTTP://x", "mailto:a@b", "Tel:+1"})
    EXPECT_EQ(call("open_url", {{"url", url}}), R"("opened")") << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "smb://h/s", "https"})
    EXPECT_EQ(call("open_url", {{"url", url}}), "ERR:open failed: only http, https, mailto and tel links are opened")
        << url;
  ASSERT_EQ(launcher_.calls().size(), 4u);
  EXPECT_EQ(launcher_.calls()[0].what, "https://example.org/a b");
  launcher_.failing = {"default"};
  EXPECT_EQ(call("open_url", {{"url", "tel:1"}}), "ERR:open failed: refused by the fake");
}

}  // namespace
}  // namespace velto::commands

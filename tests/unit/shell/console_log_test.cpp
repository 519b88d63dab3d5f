#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "app/bridge_state.hpp"
#include "app/console_log.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "support/dispatch_call.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void make_file_of_size(const fs::path& p, std::uintmax_t size) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << ""; }
  fs::resize_file(p, size);  // sparse: no 50 MiB written to disk
}

// One folder per test, removed afterwards.
class ConsoleLog : public ::testing::Test {
 protected:
  velto::test::TempHome home;
  fs::path dir() const { return home.root() / "log"; }
  void SetUp() override { fs::create_directories(dir()); }
};

TEST_F(ConsoleLog, AppendCreatesTheFileWithTheLineAndALineFeed) {
  const auto path = dir() / "console.log";
  ASSERT_TRUE(velto::app::append_console_line(path, "abc").has_value());
  EXPECT_EQ(read_file(path), "abc\n");
  ASSERT_TRUE(velto::app::append_console_line(path, "").has_value());
  ASSERT_TRUE(velto::app::append_console_line(path, "d\ne").has_value());
  EXPECT_EQ(read_file(path), "abc\n\nd\ne\n");
}

TEST_F(ConsoleLog, RotationThreshold) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  const Case cases[] = {{52'428'800, false}, {52'428'801, true}};
  for (const auto& c : cases) {
    const auto path = dir() / "console.log";
    const auto old = dir() / "console.log.old";
    fs::remove(path);
    { std::ofstream(old) << "earlier generation\n"; }
    make_file_of_size(path, c.size);
    ASSERT_TRUE(velto::app::append_console_line(path, "next").has_value());
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size) << c.size;  // the older generation is replaced
      EXPECT_EQ(read_file(path), "next\n");
    } else {
      EXPECT_EQ(fs::file_size(path), c.size + 5) << c.size;
      EXPECT_EQ(read_file(old), "earlier generation\n");
    }
  }
}

TEST_F(ConsoleLog, FailedRotationStillAppends) {
  const auto path = dir() / "console.log";
  // A non-empty folder where the old generation goes makes the rename fail.
  fs::create_directories(dir() / "console.log.old" / "blocker");
  make_file_of_size(path, 52'428'801);
  ASSERT_TRUE(velto::app::append_console_line(path, "x").has_value());
  EXPECT_EQ(fs::file_size(path), 52'428'803u);
  EXPECT_TRUE(fs::is_directory(dir() / "console.log.old"));
}

TEST_F(ConsoleLog, UnwritableFileIsAnOsError) {
  const auto path = dir() / "console.log";
  fs::create_directories(path);  // a folder cannot be opened for appending
  auto got = velto::app::append_console_line(path, "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find(" (os error "), std::string::npos) << got.error().message;
}

// The console commands and js_log, through the real dispatcher. The home is
// set for the whole process before the first log line is written.
class LogCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new velto::test::TempHome();
    home_->apply();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  LogCommands() : state_(velto::app::make_bridge_state({})), dispatcher_(velto::runtime::global_runtime()) {
    EXPECT_TRUE(velto::commands::register_console_log(dispatcher_, state_).has_value());
  }

  velto::dispatch::Reply call(const char* name, nlohmann::json args) {
    return velto::test::call_command(dispatcher_, name, std::move(args));
  }

  static velto::test::TempHome* home_;
  velto::app::BridgeState state_;
  velto::dispatch::Dispatcher dispatcher_;
};
velto::test::TempHome* LogCommands::home_ = nullptr;

TEST_F(LogCommands, JsLogWritesTheLevelAsTag) {
  velto::app::write_app_log("SYSTEM", "start");
  EXPECT_EQ(call("js_log", {{"level", "warn"}, {"msg", "x"}}).value_or("?"), "null");
  EXPECT_EQ(call("js_log", {{"level", ""}, {"msg", "empty level"}}).value_or("?"), "null");
  const std::string log = read_file(velto::app::app_log_path());
  EXPECT_NE(log.find("] [warn] x\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [] empty level\n"), std::string::npos) << log;
}

TEST_F(LogCommands, JsLogRefusesMissingArguments) {
  auto r = call("js_log", {{"level", "warn"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("invalid args `msg` for command `js_log`", 0), 0u) << r.error().message;
}

TEST_F(LogCommands, ConsolePathAndAppend) {
  const auto expected = home_->data() / "com.morvask-software.velto-offline" / "imap-cache" / "console.log";
  fs::remove_all(expected.parent_path());
  auto path = call("console_log_path", nlohmann::json::object());
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, nlohmann::json(expected.string()).dump());
  EXPECT_TRUE(fs::is_directory(expected.parent_path()));  // made even before the first line
  EXPECT_FALSE(fs::exists(expected));

  EXPECT_EQ(call("console_log_append", {{"line", "abc"}}).value_or("?"), "null");
  EXPECT_EQ(read_file(expected), "abc\n");
  auto bad = call("console_log_append", {{"line", 1}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("invalid args `line` for command `console_log_append`", 0), 0u);
}

TEST_F(LogCommands, ConsoleFolderThatCannotBeMadeRejects) {
  const auto app_dir = home_->data() / "com.morvask-software.velto-offline";
  fs::remove_all(app_dir);
  fs::create_directories(app_dir);
  { std::ofstream(app_dir / "imap-cache") << "a file, not a folder"; }
  auto path = call("console_log_path", nlohmann::json::object());
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().message.find(" (os error "), std::string::npos) << path.error().message;
  EXPECT_FALSE(call("console_log_append", {{"line", "x"}}).has_value());
  fs::remove_all(app_dir);
}

}  // namespace

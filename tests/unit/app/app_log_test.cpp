/*
 * Checks the application log at three levels: the text of a single line, the behaviour of the real
 * programs at start-up, and many threads writing at once. The start-up cases run a child process
 * under a temporary home, since truncation and exit codes only show across a whole run. The
 * threaded case writes from the test process itself, so its home must be applied before the first
 * line opens the file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "app/app_log.hpp"
#include "support/temp_home.hpp"

namespace {

// A file that cannot be opened reads as an empty string, so the caller's comparison fails rather
// than this helper.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Numbers are zero-padded, so 42 ms becomes "042". An empty tag keeps its brackets, and a newline
// inside the message is written as it is.
TEST(AppLog, LineFormat) {
  EXPECT_EQ(velto::app::format_app_log_line(9, 5, 7, 42, "SYSTEM", "Window created"),
            "[09:05:07.042] [SYSTEM] Window created\n");
  EXPECT_EQ(velto::app::format_app_log_line(23, 59, 59, 999, "", "a\nb"), "[23:59:59.999] [] a\nb\n");
}

TEST(AppLog, ProgramStartWritesFirstLineAndTruncatesOldRuns) {
  velto::test::TempHome home;
  const auto log = home.cache() / "velto-offline" / "tmp" / velto::app::kAppLogFileName;
  std::filesystem::create_directories(log.parent_path());
  { std::ofstream(log) << "line of an earlier run\n"; }
  // With standard input at /dev/null the program meets end of input at once and can exit by
  // itself.
  const std::string cmd = home.env_prefix() + " " + VELTO_HEADLESS + " </dev/null >/dev/null";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = read_file(log);
  // regex_match has to cover the whole file, so the start line must come first; later lines are
  // free in content.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[SYSTEM\] velto-all Desktop starting\n(.*\n)*)")))
      << text;
  EXPECT_EQ(text.find("earlier run"), std::string::npos);
}

TEST(AppLog, UnopenableLogStopsWithExitCode101) {
  velto::test::TempHome home;
  // A regular file where the cache folder should be makes the temporary folder impossible.
  std::filesystem::create_directories(home.cache().parent_path());
  { std::ofstream(home.cache()) << "not a folder"; }
  const std::string cmd = home.env_prefix() + " " + VELTO_PROGRAM + " 2>/dev/null";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
}

TEST(AppLog, ConcurrentWritersNeverInterleaveWithinALine) {
  velto::test::TempHome home;
  home.apply();  // this process's first log line opens the file under the temporary home
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) velto::app::write_app_log("T" + std::to_string(t), body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(read_file(velto::app::app_log_path()));
  std::string line;
  int count = 0;
  // One letter plus 199 repeats of it is exactly the 200-character body, so a foreign fragment
  // breaks the match. The letter must also fit the tag: T3 writes only 'd'.
  const std::regex shape(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[T(\d)\] ([a-h])\2{199})");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

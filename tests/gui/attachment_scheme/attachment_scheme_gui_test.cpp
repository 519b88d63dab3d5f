// The "attachment" scheme in the real program: a page of the test front-end
// (tests/fixtures/gui_attachment) loads an image and a PDF part of a message
// on the real Dovecot by address, and reads the answers of a 200 and a 404.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_log.hpp"
#include "integration/mail_read/read_client.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A 1x1 PNG and the start of a PDF, base64 as a mail client would send them.
const std::string kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const std::string kPdf = "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PD4+CmVuZG9iagp0cmFpbGVyCjw8Pj4KJSVFT0YK";

const std::string kMessage =
    "From: sender@example.org\r\nTo: rcpt@example.org\r\nSubject: parts\r\n"
    "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n"
    "--p\r\nContent-Type: text/plain\r\n\r\nSee the picture and the report.\r\n"
    "--p\r\nContent-Type: image/png; name=\"pixel.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
    kPng +
    "\r\n"
    "--p\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
    kPdf + "\r\n--p--\r\n";

bool store_account(const TempHome& home, const records::AccountConfig& config) {
  const auto folder = home.data() / "velto" / "imap-cache";
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "accounts.db").c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, config_json TEXT NOT NULL);",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO accounts (id, config_json) VALUES (?1, ?2)", -1, &insert, nullptr) ==
                 SQLITE_OK;
  const std::string text = records::write_account_config_json(config);
  ok = ok && sqlite3_bind_text(insert, 1, config.id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ok;
}

// The program under xvfb-run in a process group of its own (the X server and
// the web processes go with it), stopped with the group when the test ends.
class Program {
 public:
  explicit Program(const TempHome& home) {
    std::filesystem::create_directories(home.home());
    std::ofstream(home.root() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv("HOME", home.home().c_str(), 1);
      ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);
      ::setenv("XDG_CACHE_HOME", home.cache().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
      // A private session bus for the tray icon that can start no services:
      // the credential store answers at once that it cannot be reached, and
      // the account's inline password is used as stored.
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      const std::string config = (home.root() / "bus.conf").string();
      const std::string config_arg = "--config-file=" + config;
      const std::string first_display = std::to_string(100 + ::getpid() % 800);
      const char* argv[] = {"dbus-run-session", config_arg.c_str(), "--",  "xvfb-run", "-a", "-n",
                            first_display.c_str(), VELTO_ATTACHTEST_PROGRAM, nullptr};
      ::execvp("dbus-run-session", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

bool wait_for_line(const std::filesystem::path& log, const std::string& marker, Program& program,
                   std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(log).find(marker) != std::string::npos) return true;
    if (!program.running()) return read_file(log).find(marker) != std::string::npos;
    std::this_thread::sleep_for(100ms);  // polling interval, bounded by the deadline
  }
  return false;
}

std::map<std::string, std::string> page_results(const std::string& log) {
  std::map<std::string, std::string> out;
  std::istringstream lines(log);
  const std::string marker = "] [guitest] RESULT ";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + marker.size());
    const auto space = rest.find(' ');
    out[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
  }
  return out;
}

TEST(AttachmentSchemeGui, PageLoadsPartsByAddress) {
  auto facts = dovecot_facts();
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  // The page knows the message as UID 1 of this mailbox: made afresh each run.
  auto uids = fill_mailbox(*facts, "attachment-scheme", {kMessage}, /*recreate=*/true);
  ASSERT_TRUE(uids.has_value()) << uids.error().message;
  ASSERT_EQ(*uids, std::vector<std::uint32_t>{1});

  TempHome home;
  records::AccountConfig c;
  c.id = "gui1";
  c.name = "Dovecot";
  c.email = "user@example.org";
  c.imap_host = facts->host;
  c.imap_port = facts->port;
  c.username = facts->user;
  c.password = facts->password;
  ASSERT_TRUE(store_account(home, c));

  const auto log = home.cache() / "velto-offline" / "tmp" / std::string(app::kAppLogFileName);
  Program program(home);
  ASSERT_TRUE(wait_for_line(log, "] [guitest] DONE", program, 120s)) << read_file(log);
  const std::string text = read_file(log);
  auto results = page_results(text);

  EXPECT_EQ(results["image"], "loaded 1x1");
  // The page sees the headers that are readable across origins; the others
  // are in the answer all the same (the responder's unit tests read them).
  const std::string shared =
      "cache-control=private, max-age=3600|access-control-allow-origin=null|x-content-type-options=null|"
      "content-security-policy=null";
  EXPECT_EQ(results["pdf"], "200 content-type=application/pdf|" + shared + " 54 \"%PDF-1.4\"") << text;
  EXPECT_EQ(results["missing"], "404 content-type=text/plain|" + shared + " 16 \"part 9 not found\"") << text;
  EXPECT_EQ(results["newline"], "404 content-type=text/plain|" + shared +
                                    " 54 \"validate: mailbox name holds a CR, LF or NUL character\"")
      << text;

  // One line per failure, quoting the address.
  std::vector<std::string> attach;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("] [ATTACH] ") != std::string::npos) attach.push_back(line.substr(line.find("] [ATTACH] ") + 11));
  }
  EXPECT_EQ(attach, (std::vector<std::string>{
                        "[attachment-scheme] failed uri=attachment://localhost/imap/gui1/attachment-scheme/1/9 "
                        "err=part 9 not found",
                        "[attachment-scheme] failed uri=attachment://localhost/imap/gui1/attachment-scheme%0A/1/2 "
                        "err=validate: mailbox name holds a CR, LF or NUL character"}))
      << text;
}

}  // namespace
}  // namespace velto::test

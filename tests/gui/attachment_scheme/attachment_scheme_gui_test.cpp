// The "attachment" scheme in the real program: a page of the test front-end
// (tests/fixtures/gui_attachment) loads an image and a PDF part of a message
// on the real Dovecot by address, and reads the answers of a 200 and a 404.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_log.hpp"
#include "integration/mail_read/read_client.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/account_row.hpp"
#include "support/files.hpp"
#include "support/gui_program.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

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

// A private session bus for the tray icon that can start no services: the
// credential store answers at once that it cannot be reached, and the
// account's inline password is used as stored.
std::filesystem::path write_bus_config(const TempHome& home) {
  const auto path = home.root() / "bus.conf";
  write_file(path,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  return path;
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
  ASSERT_TRUE(store_account_row(home, c));

  const auto log = home.cache() / "velto-offline" / "tmp" / std::string(app::kAppLogFileName);
  GuiProgram program(home, VELTO_ATTACHTEST_PROGRAM, GuiOptions{.bus_config = write_bus_config(home)});
  ASSERT_TRUE(wait_for_log_line(log, "] [guitest] DONE", program, 120s)) << read_text_file(log);
  const std::string text = read_text_file(log);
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

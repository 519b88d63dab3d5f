// TlsStream against the SMTP test sink: a plain connection upgraded with
// STARTTLS, with the fixture's throwaway CA as the only extra trust.
#include "net/tls_stream.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "live_steps.hpp"
#include "support/servers.hpp"

namespace velto::net {
namespace {

using namespace std::chrono_literals;
using live::run;
using live::step;

// Speaks a complete SMTP session to the sink by hand over one TlsStream: plain at first, then
// upgraded to TLS for the login and the message. The reply codes are gathered in order and
// compared as one list, after which the spool is searched for the message. read_file() serves that
// search; it reads a file whole and gives an empty string when it can't be opened.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One SMTP exchange: EHLO, STARTTLS, EHLO, AUTH PLAIN, one message (RFC 5321, RFC 3207, RFC 4954).
TEST(TlsStreamSmtpSink, StartTlsThenAuthAndSend) {
  auto facts = test::smtp_sink_facts();
  ASSERT_TRUE(facts) << facts.error().message;
  // The clock value tells this run's message from others in the same spool.
  std::string marker = "velto-net-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto transcript = run([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<std::string>>> {
    std::vector<std::string> got;
    auto s = co_await step(TlsStream::connect_plain(ex, facts->host, facts->port));
    if (!s) co_return std::unexpected(s.error());
    TlsStream& stream = **s;
    // Reads one reply, multi-line included, and keeps its last line.
    auto reply = [&]() -> asio::awaitable<Result<std::string>> {
      for (;;) {
        auto line = co_await step(stream.read_line());
        if (!line) co_return line;
        // A hyphen after the code means more lines follow: "250-SIZE" is read past, "250 OK" ends
        // the reply. The length check keeps the index in range for short lines.
        if (line->size() < 4 || (*line)[3] != '-') co_return line;
      }
    };
    // One command, then its full reply. Leaving part of a reply unread would shift every later
    // code by one.
    auto say = [&](std::string command) -> asio::awaitable<Result<std::string>> {
      if (auto w = co_await step(stream.write_all(command)); !w) co_return std::unexpected(w.error());
      co_return co_await reply();
    };
    auto greeting = co_await reply();
    if (!greeting) co_return std::unexpected(greeting.error());
    got.push_back(greeting->substr(0, 3));
    for (std::string command : {"EHLO client.test\r\n", "STARTTLS\r\n"}) {
      auto r = co_await say(command);
      if (!r) co_return std::unexpected(r.error());
      got.push_back(r->substr(0, 3));
    }
    // The reply to STARTTLS has been read to its end by now; the next bytes on the connection
    // belong to the TLS handshake.
    if (auto up = co_await step(stream.start_tls()); !up) co_return std::unexpected(up.error());
    got.push_back(stream.is_tls() ? "tls" : "plain");
    // AUTH PLAIN takes an empty identity, the user and the password, separated by NUL bytes. They
    // are built by count because a "\0" literal would convert to an empty string.
    std::string plain = std::string(1, '\0') + facts->user + std::string(1, '\0') + facts->password;
    // EHLO is repeated since the server forgets the earlier one after the upgrade. The message
    // text and its closing dot go out as a single entry, because the server answers only once the
    // dot has arrived.
    for (std::string command : {std::string("EHLO client.test\r\n"), "AUTH PLAIN " + base64::encode(plain) + "\r\n",
                                std::string("MAIL FROM:<from@example.org>\r\n"),
                                std::string("RCPT TO:<to@example.org>\r\n"), std::string("DATA\r\n"),
                                "Subject: " + marker + "\r\n\r\nbody\r\n.\r\n", std::string("QUIT\r\n")}) {
      auto r = co_await say(command);
      if (!r) co_return std::unexpected(r.error());
      got.push_back(r->substr(0, 3));
    }
    co_return got;
  });
  ASSERT_TRUE(transcript) << transcript.error().message;
  // The first three codes answer the greeting, EHLO and STARTTLS. After "tls" come EHLO 250, login
  // 235, sender 250, recipient 250, DATA 354, message 250 and QUIT 221.
  EXPECT_EQ(*transcript,
            (std::vector<std::string>{"220", "250", "220", "tls", "250", "235", "250", "250", "354", "250", "221"}));
  bool stored = false;
  // Other messages may lie in the spool as well, so the marker decides and not the number of
  // files.
  for (const auto& entry : std::filesystem::directory_iterator(facts->spool)) {
    if (entry.path().extension() == ".eml" && read_file(entry.path()).find(marker) != std::string::npos) stored = true;
  }
  EXPECT_TRUE(stored);
}

}  // namespace
}  // namespace velto::net

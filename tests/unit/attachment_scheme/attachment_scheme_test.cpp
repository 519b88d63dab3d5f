// The "attachment" scheme: how addresses are read, the content types, and the
// answers of the responder with a real IMAP adapter against the scripted peer.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/app_log.hpp"
#include "app/attachment_scheme.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "support/fake_peer.hpp"
#include "support/temp_home.hpp"
#include "unit/mail/pool_harness.hpp"
#include "unit/mail/runtime_harness.hpp"

namespace velto::app {
namespace {

using velto::test::FakePeer;
using velto::test::PeerScript;

// One table row, read in one of two ways. When error is null, the five fields above it are
// compared together as one address. When error is set, only the message is compared, so error rows
// leave the other pointers null.
struct AddressCase {
  const char* uri;
  // Either the address read...
  const char* account;
  const char* mailbox;
  const char* uid;
  const char* part;
  // nullopt means the address carries no name at all, which is the outcome when the last piece was
  // taken as the part.
  std::optional<std::string> file_name;
  // ...or the error.
  const char* error;
};

// The rows pin down how the path is cut from its end. For imap/a1/INBOX/Sub/42/1.2 there are six
// pieces and the last holds a point, so 1.2 becomes the file name, 42 the part and Sub the uid,
// which is then refused. Splitting comes before decoding, so %2F stays inside one mailbox piece,
// while %69map still matches the prefix once decoded. Empty pieces from doubled slashes are
// dropped. A uid with a sign is refused, even when the sign was written as %2B.
TEST(AttachmentAddress, ReadsThePathOnly) {
  const std::vector<AddressCase> cases = {
      {"attachment://localhost/imap/a1/INBOX/42/2", "a1", "INBOX", "42", "2", std::nullopt, nullptr},
      {"attachment://localhost/imap/a1/INBOX/42/2/Photo.JPG", "a1", "INBOX", "42", "2", "Photo.JPG", nullptr},
      {"attachment://localhost/imap/a1/INBOX/42/2/report.final.PDF", "a1", "INBOX", "42", "2", "report.final.PDF",
       nullptr},
      // Five pieces: the last is the part even with a point in it.
      {"attachment://localhost/imap/a1/INBOX/42/1.2", "a1", "INBOX", "42", "1.2", std::nullopt, nullptr},
      // A mailbox with "/" as one encoded piece or as several pieces.
      {"attachment://localhost/imap/a1/INBOX%2FSub/42/2/a.png", "a1", "INBOX/Sub", "42", "2", "a.png", nullptr},
      {"attachment://localhost/imap/a1/INBOX/Sub/42/2/a.png", "a1", "INBOX/Sub", "42", "2", "a.png", nullptr},
      // No point in the last piece: no file name, so the mailbox takes a piece more.
      {"attachment://localhost/imap/a1/INBOX/42/2/README", "a1", "INBOX/42", "2", "README", std::nullopt, nullptr},
      {"attachment://localhost/imap//a1///INBOX/42/2", "a1", "INBOX", "42", "2", std::nullopt, nullptr},
      // Host, port, query and fragment play no role; dot segments are resolved.
      {"attachment://other:8080/imap/a1/Sent/./x/../7/raw?x=1#frag", "a1", "Sent", "7", "raw", std::nullopt, nullptr},
      {"attachment:/imap/a1/INBOX/42/0", "a1", "INBOX", "42", "0", std::nullopt, nullptr},
      {"attachment://localhost/imap/a1/Entw%C3%BCrfe/3/1", "a1", "Entw\u00fcrfe", "3", "1", std::nullopt, nullptr},
      // Not UTF-8 once decoded: the piece stays as written.
      {"attachment://localhost/imap/a1/%FF/42/2", "a1", "%FF", "42", "2", std::nullopt, nullptr},
      {"attachment://localhost/imap/a1/a+b%zz/42/2", "a1", "a+b%zz", "42", "2", std::nullopt, nullptr},
      {"attachment://localhost/imap/a1/INBOX%0A/42/2", "a1", "INBOX\n", "42", "2", std::nullopt, nullptr},
      // Errors.
      {"attachment://localhost/imap/a1/INBOX/Sub/42/1.2", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "invalid uid: Sub"},
      {"attachment://localhost/IMAP/a1/INBOX/42/2", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "unknown scheme prefix: IMAP"},
      {"attachment://localhost/%69map/a1/INBOX/42/2", "a1", "INBOX", "42", "2", std::nullopt, nullptr},
      {"attachment://localhost/imap/a1/INBOX", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "imap url too short: 3 segs"},
      {"attachment://localhost/", nullptr, nullptr, nullptr, nullptr, std::nullopt, "empty path"},
      {"attachment://localhost", nullptr, nullptr, nullptr, nullptr, std::nullopt, "empty path"},
      {"attachment:imap/a1/INBOX/42/2", nullptr, nullptr, nullptr, nullptr, std::nullopt, "no path"},
      {"imap/a1/INBOX/42/2", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "bad url: relative URL without a base"},
      {"attachment://local host/imap/a1/INBOX/42/2", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "bad url: invalid domain character"},
      {"attachment://localhost:99999/imap/a1/INBOX/42/2", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "bad url: invalid port number"},
      {"attachment://localhost/imap/a1/INBOX/-4/2", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "invalid uid: -4"},
      {"attachment://localhost/imap/a1/INBOX/%2B4/2", nullptr, nullptr, nullptr, nullptr, std::nullopt,
       "invalid uid: +4"},
  };
  for (const AddressCase& c : cases) {
    auto a = parse_attachment_address(c.uri);
    if (c.error) {
      // ASSERT rather than EXPECT: reading error() from a result that holds a value is undefined,
      // so the test has to end here if the parse succeeded.
      ASSERT_FALSE(a.has_value()) << c.uri;
      EXPECT_EQ(a.error().message, c.error) << c.uri;
      // Keeps the null pointers of an error row away from the address comparison below.
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is read only when
    // there is an error.
    ASSERT_TRUE(a.has_value()) << c.uri << ": " << a.error().message;
    EXPECT_EQ(*a, (AttachmentAddress{c.account, c.mailbox, c.uid, c.part, c.file_name})) << c.uri;
  }
}

// The type comes from what follows the last point, without regard to case: report.final.PDF counts
// as pdf. A missing name, an unlisted extension such as zip and an empty one, as in "ends.with.",
// all fall back to application/octet-stream.
TEST(AttachmentAddress, ContentTypeByExtension) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "application/octet-stream"},
      {"Photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.bmp", "image/bmp"},
      {"logo.SVG", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"report.final.PDF", "application/pdf"},
      {"notes.txt", "text/plain"},
      {"page.htm", "text/html"},
      {"page.html", "text/html"},
      {"archive.zip", "application/octet-stream"},
      {"ends.with.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(attachment_content_type(name), type) << name.value_or("<none>");
}

// --- the responder ---

const std::string kMessage =
    "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
    "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n";

// A test first calls map_with_account(), which sets account_id_, and only then builds its address
// and calls respond(). The id has to be the same in the map, in the address and in the retiring of
// the pool.
class SchemeResponder : public ::testing::Test {
 protected:
  // Runs before each test body, so the temporary home is in place before a response can log and
  // before app_log() asks for the path.
  void SetUp() override { home_.apply(); }

  // An account map with one IMAP account on the scripted peer's port.
  SharedAccountMap map_with_account(std::uint16_t port) {
    records::AccountConfig c;
    c.id = mail::testing::unique_key();
    c.username = "u";
    c.password = "p";
    c.imap_host = "localhost";
    c.imap_port = port;
    // Kept for the addresses the tests format and for retire_pool() in respond(). A second call
    // would replace it, and the first account's pool would no longer be retired.
    account_id_ = c.id;
    AccountMap map;
    // Only the IMAP adapter is filled in; the entry's last two members stay null.
    map.emplace(c.id, AccountEntry{c, std::make_shared<mail::ImapAdapter>(mail::new_imap_adapter(c)), nullptr, nullptr});
    return make_bridge_state(std::move(map)).account_map;
  }

  // Runs one request to its end and returns the answer. The lambda captures by reference, which
  // holds because the response is returned from the run, so map and uri outlive the coroutine.
  platform::SchemeResponse respond(SharedAccountMap map, const std::string& uri) {
    return mail::testing::run_on_runtime([&]() -> asio::awaitable<platform::SchemeResponse> {
      auto op = attachment_scheme_responder(map, uri);
      auto r = co_await std::move(op);
      // Retired after each request, failed ones included. The logout that logged_out_on_retire()
      // adds to a script is awaited here, before the test asks the peer whether its script was
      // completed.
      auto retire = mail::retire_pool(account_id_);
      co_await std::move(retire);
      co_return r;
    });
  }

  // Returns the whole log, or an empty string when the file can't be opened, so a test that logged
  // nothing needs no special case.
  std::string app_log() const {
    std::ifstream in(app_log_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> attach_lines() const {
    std::vector<std::string> out;
    std::istringstream lines(app_log());
    for (std::string line; std::getline(lines, line);) {
      // Keeps what follows the tag and drops what precedes it on the line. The tag with its
      // brackets and spaces is 11 characters long, hence the offset.
      if (line.find("] [ATTACH] ") != std::string::npos) out.push_back(line.substr(line.find("] [ATTACH] ") + 11));
    }
    return out;
  }

  velto::test::TempHome home_;
  // Placeholder until map_with_account() runs.
  std::string account_id_ = "none";
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers are compared as a vector, so their order and number count as well as their values. Only
// the content type varies: a 404 is expected to carry the same caching and sandbox headers as a
// 200.
Headers expected_headers(const std::string& type) {
  return {{"Content-Type", type},
          {"Cache-Control", "private, max-age=3600"},
          {"Access-Control-Allow-Origin", "*"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", "sandbox"}};
}

// The pieces Photos and 2024 must arrive at the server joined as one mailbox name. The script
// answers with the whole message, so part 2 is picked out and decoded on the client side.
TEST_F(SchemeResponder, PartBytesWithTheTypeOfTheFileName) {
  // In the format string, {{{}}} becomes an IMAP literal length in braces, and {{tag}} becomes
  // {tag} for the peer to fill in. The length has to equal the bytes of kMessage, because the
  // client counts by it to find the end of the literal.
  PeerScript s = mail::testing::logged_in()
                     .expect("{tag} SELECT \"Photos/2024\"")
                     .send("* 2 EXISTS\r\n{tag} OK [READ-WRITE] done\r\n")
                     .expect("{tag} UID FETCH 42 BODY.PEEK[]")
                     .send(fmt::format("* 1 FETCH (UID 42 BODY[] {{{}}}\r\n{})\r\n{{tag}} OK done\r\n", kMessage.size(),
                                       kMessage));
  // Added after the mailbox steps, because the logout comes last, and before the peer is built
  // from the script.
  mail::testing::logged_out_on_retire(s);
  FakePeer peer(s);
  auto map = map_with_account(peer.port());
  auto r = respond(map, fmt::format("attachment://localhost/imap/{}/Photos/2024/42/2/pixel.png", account_id_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_EQ(r.headers, expected_headers("image/png"));
  // The 12 base64 characters iVBORw0KGgo= decode to these 8 bytes, so the body is the decoded part
  // and not its transfer form.
  EXPECT_EQ(r.body, "\x89PNG\r\n\x1a\n");
  EXPECT_TRUE(attach_lines().empty());  // successes are not logged
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

TEST_F(SchemeResponder, FailuresAre404WithOneLogLineEach) {
  // The script holds one login and one SELECT, enough for the last case alone. The other three
  // have to fail without needing the server.
  PeerScript s = mail::testing::logged_in()
                     .expect("{tag} SELECT \"Gone\"")
                     .send("{tag} NO Mailbox doesn't exist: Gone\r\n");
  mail::testing::logged_out_on_retire(s);
  FakePeer peer(s);
  auto map = map_with_account(peer.port());
  // The second case names a1, which is not the account in the map, yet the error is about the
  // length: the address is read before the account is looked up. In the last case the server's
  // text after NO ends up in the body behind "no response: ".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"attachment://localhost/imap/nobody/INBOX/42/2/a.png", "account nobody not found"},
      {"attachment://localhost/imap/a1/INBOX", "imap url too short: 3 segs"},
      {"attachment://localhost/imap/" + account_id_ + "/INBOX/x1/2", "invalid uid: x1"},
      {"attachment://localhost/imap/" + account_id_ + "/Gone/42/2", "no response: Mailbox doesn't exist: Gone"},
  };
  for (const auto& [uri, error] : cases) {
    auto r = respond(map, uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.headers, expected_headers("text/plain"));
    EXPECT_EQ(r.body, error);
  }
  // Compared once after all requests, since the log grows across them. Equality of the two lists
  // shows one line for each failure, in request order, with the address logged as it was given.
  std::vector<std::string> want;
  for (const auto& [uri, error] : cases) want.push_back(fmt::format("[attachment-scheme] failed uri={} err={}", uri, error));
  EXPECT_EQ(attach_lines(), want);
  EXPECT_TRUE(peer.finish()) << peer.finish().error().message;
}

// The address parser accepts %0A and yields a mailbox ending in a line feed, as the table above
// shows, so the refusal has to come from a later check. A line break would end the IMAP command in
// the middle of the name.
TEST_F(SchemeResponder, MailboxWithALineBreakSendsNothing) {
  FakePeer peer(std::vector<PeerScript>{});
  auto map = map_with_account(peer.port());
  auto r = respond(map, fmt::format("attachment://localhost/imap/{}/INBOX%0A/42/2", account_id_));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "validate: mailbox name holds a CR, LF or NUL character");
  // Not even a connection was opened, so the name is checked before the adapter connects.
  EXPECT_EQ(peer.accepted(), 0u);
  EXPECT_EQ(attach_lines().size(), 1u);
}

}  // namespace
}  // namespace velto::app

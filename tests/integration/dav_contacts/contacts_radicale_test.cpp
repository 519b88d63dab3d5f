// Contacts through velto-invoke against Debian's Radicale, exactly as the page
// calls them; a second client changes the address book by plain HTTP between
// calls. Each test works in an address book of its own.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "http/client.hpp"
#include "integration/dav/dav_test_support.hpp"
#include "integration/http/runtime_call.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "records/account.hpp"
#include "records/account_json.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A contact in the form the page sends (every key present).
json contact_json(std::string uid, std::string full_name) {
  // There are 24 keys, the same number ListingCreateAndIncrementalSync expects in each returned
  // contact. The one work address is always present, so after an update it shows up in the stored
  // card as a new EMAIL line.
  return {{"addressbook_id", ""}, {"addresses", json::array()}, {"anniversary", nullptr}, {"birthday", nullptr},
          {"categories", json::array()}, {"department", ""},   {"emails", json::array({{{"label", "work"}, {"value", "x@example.org"}}})},
          {"first_name", ""},   {"full_name", std::move(full_name)}, {"impps", json::array()}, {"last_name", ""},
          {"middle_name", ""},  {"name_prefix", ""},          {"name_suffix", ""}, {"nickname", ""},
          {"notes", ""},        {"organization", ""},         {"phones", json::array()}, {"photo", ""},
          {"title", ""},        {"uid", std::move(uid)},      {"urls", json::array()}, {"vcard_raw", ""},
          {"x509_base64", ""}};
}

// Each test has its own address book, a temporary home with two accounts and a velto-invoke
// process. Commands go through call(), while second_client() talks to the server directly, so the
// process can learn of those changes only by syncing.
class ContactsRadicale : public ::testing::Test {
 protected:
  void SetUp() override {
    http::global_init();
    auto facts = radicale_facts();
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    facts_ = *facts;
    // An address book of this test's own, written into the server's storage.
    name_ = unique_name("book");
    const auto folder = std::filesystem::path(facts_.storage) / "collection-root" / facts_.user / name_;
    std::filesystem::create_directories(folder);
    // The stream is a temporary and closes at the end of the statement, so the properties are on
    // disk before anything asks the server for the book. The pieces join up to a JSON object whose
    // display name is "Book " and the unique name.
    std::ofstream(folder / ".Radicale.props") << R"({"tag": "VADDRESSBOOK", "D:displayname": "Book )" << name_
                                              << "\"}";
    book_ = fmt::format("{}/{}/{}/", facts_.url, facts_.user, name_);

    records::AccountConfig config;
    config.id = "rad1";
    config.name = "Radicale";
    config.email = "alice@example.org";
    config.imap_host = "127.0.0.1";
    config.imap_port = 1;  // never contacted here
    config.username = facts_.user;
    config.password = facts_.password;
    // The principal: the server's home-set reply is not usable (see discovery).
    config.carddav_url = fmt::format("{}/{}/", facts_.url, facts_.user);
    ASSERT_TRUE(store_account_row(home_, config));
    // A copy of the first account with just the address removed. Since it still has valid
    // credentials, the last check of UnknownAccountsAndAccountsWithoutAddresses shows that they
    // are not used for a URL given by the caller.
    records::AccountConfig plain = config;
    plain.id = "plain1";
    plain.carddav_url.reset();
    ASSERT_TRUE(store_account_row(home_, plain));

    // The two variables point the child process at the test server's CA file. The account rows are
    // stored before it starts.
    driver_ = std::make_unique<InvokeDriver>(VELTO_INVOKE_PROGRAM, home_,
                                             std::vector<std::string>{"SSL_CERT_FILE=" + facts_.ca_file,
                                                                      "CURL_CA_BUNDLE=" + facts_.ca_file});
    ASSERT_TRUE(driver_->started());
  }

  // The reply's JSON text, or "ERR:" and the error text.
  std::string call(std::string_view cmd, const json& args) {
    // Success and failure are folded into one string, so a test can compare either with a single
    // expectation. "ERR:<no reply>" covers a process that did not answer.
    auto reply = driver_->call(cmd, args, 60s);
    if (!reply) return "ERR:<no reply>";
    return reply->ok ? reply->ok_text : "ERR:" + reply->err;
  }
  json contacts() {
    const std::string text = call("carddav_get_contacts", {{"accountId", "rad1"}, {"addressbookId", book_}});
    // Parsing runs with exceptions off: for a text such as "ERR:..." it yields a discarded value,
    // which is not an array. The check below then fails with the text itself, and the caller gets
    // an empty list.
    auto parsed = json::parse(text, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << text;
    return parsed.is_array() ? parsed : json::array();
  }
  // Sorted by name, so the checks do not depend on the order in which the contacts are returned.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["full_name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The second client: plain HTTP requests with the same user.
  int second_client(std::string method, std::string url, std::string body = {}, std::string* response = nullptr) {
    // Returns the HTTP status, or -1 if no answer came. The callers' "/ 100, 2" check copes with
    // that, because -1 / 100 is 0 in integer division.
    auto client = http::Client::create();
    if (!client) return -1;
    http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {{"Authorization", "Basic " + base64::encode(facts_.user + ":" + facts_.password)}};
    if (!body.empty()) {
      req.headers.push_back({"Content-Type", "text/vcard; charset=utf-8"});
      req.body = std::move(body);
    }
    auto r = run_on_runtime((*client)->send(std::move(req)));
    if (!r || !*r) return -1;
    if (response) *response = (*r)->body;
    return (*r)->status;
  }

  std::string debug_log() const { return read_file(home_.cache() / "velto-offline" / "tmp" / "caldav-debug.log"); }
  std::string stored_token() {
    sqlite3* db = nullptr;
    std::string out = "<none>";
    const auto file = home_.data() / "velto" / "imap-cache" / "rad1.db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sync_token FROM carddav_addressbook_state WHERE addressbook_id = ?1", -1, &s,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, book_.c_str(), -1, SQLITE_TRANSIENT);
      // The text belongs to the statement and is valid only until that is stepped again or
      // finalized, so it is copied into the string first.
      if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    // The statement has to go before the connection, because sqlite3_close refuses while one is
    // open. If the prepare failed, the pointer is still null and finalizing it does nothing.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  TempHome home_;
  RadicaleFacts facts_;
  std::string name_;
  std::string book_;
  std::unique_ptr<InvokeDriver> driver_;
};

// The name is used for FN and also as the family name in N. Extra lines need their own CRLF, as
// they are placed directly before END:VCARD.
std::string card(std::string_view uid, std::string_view name, std::string_view extra = "") {
  return fmt::format("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{}\r\nFN:{}\r\nN:{};;;;\r\n{}END:VCARD\r\n", uid, name, name,
                     extra);
}

TEST_F(ContactsRadicale, ListingCreateAndIncrementalSync) {
  const std::string books = call("carddav_get_addressbooks", {{"accountId", "rad1"}});
  // The expected entry is compared as text, which works because the JSON library writes keys in
  // sorted order: id, name, writable. It is searched for as a part of the reply, so other books of
  // the same user do no harm.
  EXPECT_NE(books.find(json({{"id", book_}, {"name", "Book " + name_}, {"writable", true}}).dump()),
            std::string::npos)
      << books;

  EXPECT_EQ(call("carddav_create_contact", {{"accountId", "rad1"}, {"addressbookId", book_},
                                            {"contact", contact_json("c1", "Carl One")}}),
            "\"c1\"");
  // A create for a UID that already exists has to be refused. The listing further down still shows
  // "Carl One", so the first card was not overwritten.
  const std::string again = call("carddav_create_contact", {{"accountId", "rad1"}, {"addressbookId", book_},
                                                            {"contact", contact_json("c1", "Carl Again")}});
  EXPECT_EQ(again.rfind("ERR:create_contact PUT " + book_ + "c1.vcf → 412 Precondition Failed: ", 0), 0u) << again;
  const std::string generated = call("carddav_create_contact", {{"accountId", "rad1"}, {"addressbookId", book_},
                                                                {"contact", contact_json("", "Gen Erated")}});
  // A generated UID has 36 characters, and the two quotes of the JSON string make 38. It is parsed
  // because the bare UID is needed for the card's file name later.
  ASSERT_EQ(generated.size(), 38u) << generated;
  const std::string gen_uid = json::parse(generated).get<std::string>();

  // First call: no token yet, so a full sync that stores one.
  json first = contacts();
  EXPECT_EQ(names(first), (std::vector<std::string>{"Carl One", "Gen Erated"}));
  EXPECT_NE(debug_log().find("[get_contacts] incremental sync failed for " + book_ +
                             " (no prior sync-token); falling back to full\n"),
            std::string::npos)
      << debug_log();
  const std::string token1 = stored_token();
  EXPECT_NE(token1, "<none>");
  // Every reply object lists its keys in ascending byte order.
  {
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them while
    // parsing, so with it this check would pass whatever the command had written.
    const auto ordered = nlohmann::ordered_json::parse(
        call("carddav_get_contacts", {{"accountId", "rad1"}, {"addressbookId", book_}}));
    ASSERT_TRUE(ordered.is_array());
    for (const auto& object : ordered) {
      std::vector<std::string> keys;
      for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      EXPECT_EQ(keys.size(), 24u);
    }
  }

  // A second client adds one, changes one and deletes one.
  ASSERT_EQ(second_client("PUT", book_ + "n1.vcf", card("n1", "New One")) / 100, 2);
  ASSERT_EQ(second_client("PUT", book_ + "c1.vcf", card("c1", "Carl Changed")) / 100, 2);
  ASSERT_EQ(second_client("DELETE", book_ + gen_uid + ".vcf") / 100, 2);
  // The log only grows during the test, so its size before the call marks where the lines of this
  // call begin. The "falling back" line of the first sync would otherwise be found again.
  const std::size_t log_before = debug_log().size();
  json second = contacts();
  EXPECT_EQ(names(second), (std::vector<std::string>{"Carl Changed", "New One"}));
  const std::string lines = debug_log().substr(log_before);
  EXPECT_NE(lines.find("[sync_contacts_incremental] " + book_ + " → new_token len="), std::string::npos) << lines;
  // The names alone prove little, because a full sync would give the same list. The absence of
  // this text shows that the addition, the change and the deletion all came in through the
  // incremental sync.
  EXPECT_EQ(lines.find("falling back"), std::string::npos) << lines;
  const std::string token2 = stored_token();
  EXPECT_NE(token2, token1);

  // Nothing changed: the same book comes from the cache, nothing falls back.
  const std::size_t log_before_third = debug_log().size();
  EXPECT_EQ(names(contacts()), (std::vector<std::string>{"Carl Changed", "New One"}));
  const std::string third = debug_log().substr(log_before_third);
  EXPECT_NE(third.find("[sync_contacts_incremental] " + book_), std::string::npos) << third;
  EXPECT_EQ(third.find("falling back"), std::string::npos) << third;
}

TEST_F(ContactsRadicale, UpdateKeepsUnknownLinesAndDeleteTexts) {
  // The card is new, so exactly 201 is expected. Its extra lines are a grouped address with a
  // label, an unknown property with a parameter, and a position, none of which the contact sent
  // below contains.
  ASSERT_EQ(second_client("PUT", book_ + "u2.vcf",
                          card("u2", "Una", "item1.EMAIL;TYPE=INTERNET:una@work.example\r\nitem1.X-ABLabel:Office\r\n"
                                            "X-FOO;X-P=1:bar\r\nGEO:1.5;2.5\r\n")),
            201);
  // The uid argument chooses the card; the record's own "other" must not replace it, so the stored
  // card still has to say u2.
  EXPECT_EQ(call("carddav_update_contact", {{"accountId", "rad1"}, {"addressbookId", book_}, {"uid", "u2"},
                                            {"contact", contact_json("other", "Una Updated")}}),
            "null");
  std::string stored;
  ASSERT_EQ(second_client("GET", book_ + "u2.vcf", {}, &stored), 200);
  // The server writes the card back in its own spelling (upper-case names,
  // its own escaping), so lines are compared without regard to case.
  std::string upper = stored;
  // toupper is defined only for values of unsigned char, so the cast is needed for bytes above
  // 127, which are negative where char is signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // "GEO:1.5" stops before the semicolon, because the server may escape that character. The old
  // grouped address and the new work address must both be there: the update adds its own line and
  // keeps the one it did not know.
  for (std::string_view line : {"UID:U2\r\n", "FN:UNA UPDATED\r\n", "ITEM1.EMAIL;TYPE=INTERNET:UNA@WORK.EXAMPLE\r\n",
                                "ITEM1.X-ABLABEL:OFFICE\r\n", "X-FOO;X-P=1:BAR\r\n", "GEO:1.5",
                                "EMAIL;TYPE=WORK:X@EXAMPLE.ORG\r\n"}) {
    EXPECT_NE(upper.find(line), std::string::npos) << line << "\n" << stored;
  }
  // Searched in the text as stored, with the line end included, so that "FN:Una Updated" does not
  // count as a match.
  EXPECT_EQ(stored.find("FN:Una\r\n"), std::string::npos) << stored;

  EXPECT_EQ(call("carddav_update_contact", {{"accountId", "rad1"}, {"addressbookId", book_}, {"uid", "zz"},
                                            {"contact", contact_json("zz", "Nobody")}}),
            "ERR:update_contact: UID zz not found in " + book_);
  EXPECT_EQ(call("carddav_delete_contact", {{"accountId", "rad1"}, {"addressbookId", book_}, {"uid", "u2"}}), "null");
  // The second delete fails in the lookup, where no card with this UID is left, and therefore
  // reports an error. The direct GET afterwards confirms that the card is gone from the server.
  EXPECT_EQ(call("carddav_delete_contact", {{"accountId", "rad1"}, {"addressbookId", book_}, {"uid", "u2"}}),
            "ERR:delete_contact: UID u2 not found in " + book_);
  EXPECT_EQ(second_client("GET", book_ + "u2.vcf"), 404);
}

// The commands of an account that does not exist, and of one without DAV addresses.
TEST_F(ContactsRadicale, UnknownAccountsAndAccountsWithoutAddresses) {
  const json contact = contact_json("x", "X");
  const json event = event_json("x", "X", "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z");
  // The arguments stand here without accountId, which the loops fill in. The list is used twice:
  // whole for the unknown account, and searched by name for the account without addresses.
  const std::vector<std::pair<std::string, json>> commands = {
      {"carddav_get_addressbooks", json::object()},
      {"carddav_get_contacts", {{"addressbookId", book_}}},
      {"carddav_create_contact", {{"addressbookId", book_}, {"contact", contact}}},
      {"carddav_update_contact", {{"addressbookId", book_}, {"uid", "x"}, {"contact", contact}}},
      {"carddav_delete_contact", {{"addressbookId", book_}, {"uid", "x"}}},
      {"caldav_debug_propfind", {{"url", book_}}},
      {"caldav_get_calendars", json::object()},
      {"caldav_get_events", {{"calendarId", book_}, {"from", ""}, {"to", ""}}},
      {"caldav_create_event", {{"calendarId", book_}, {"event", event}}},
      {"caldav_update_event", {{"calendarId", book_}, {"uid", "x"}, {"event", event}}},
      {"caldav_delete_event", {{"calendarId", book_}, {"uid", "x"}}},
  };
  for (const auto& [name, extra] : commands) {
    json args = extra;
    args["accountId"] = "nobody";
    EXPECT_EQ(call(name, args), "ERR:account not found") << name;
  }
  // Listings give an empty array and changes are refused. caldav_debug_propfind is not in this
  // table because its error has a text of its own, which is checked by its beginning after the
  // loop.
  const std::pair<std::string, std::string> plain[] = {
      {"caldav_get_calendars", "[]"},
      {"caldav_get_events", "[]"},
      {"caldav_create_event", "ERR:not configured"},
      {"caldav_update_event", "ERR:not configured"},
      {"caldav_delete_event", "ERR:not configured"},
      {"carddav_get_addressbooks", "[]"},
      {"carddav_get_contacts", "[]"},
      {"carddav_create_contact", "ERR:not configured"},
      {"carddav_update_contact", "ERR:not configured"},
      {"carddav_delete_contact", "ERR:not configured"},
  };
  for (const auto& [name, expected] : plain) {
    json args;
    for (const auto& [n, a] : commands) {
      if (n == name) args = a;
    }
    args["accountId"] = "plain1";
    EXPECT_EQ(call(name, args), expected) << name;
  }
  // Credentials of an account without DAV addresses go nowhere.
  EXPECT_EQ(call("caldav_debug_propfind", {{"accountId", "plain1"}, {"url", book_}}).rfind("ERR:caldav_debug_propfind: ", 0),
            0u);
}

TEST_F(ContactsRadicale, DebugPropfindOnTheAddressBook) {
  // Depth 0 asks about the address book itself and not about the cards in it. The display name
  // written into the properties file by SetUp therefore has to turn up in the raw response.
  const std::string reply = call("caldav_debug_propfind", {{"accountId", "rad1"}, {"url", book_}, {"depth", "0"}});
  auto parsed = nlohmann::ordered_json::parse(reply, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << reply;
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"request_body", "response_body", "status"}));
  EXPECT_EQ(parsed["status"], 207);
  EXPECT_NE(parsed["response_body"].get<std::string>().find("Book " + name_), std::string::npos) << reply;
}

}  // namespace
}  // namespace velto::test

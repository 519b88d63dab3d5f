// The contacts side of the DAV adapter and the PROPFIND diagnostic against the
// scripted HTTPS peer: the replies a real server rarely gives on demand
// (refused sync, missing token, failing multiget, 412, 404), what goes on the
// wire, and what the cache keeps.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "commands/register_all.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/dav_request.hpp"
#include "dav/unconfigured_adapters.hpp"
#include "db/sqlite.hpp"
#include "dispatch/dispatcher.hpp"
#include "http/client.hpp"
#include "integration/http/runtime_call.hpp"
#include "mail/cache_dir.hpp"
#include "mail/contacts_cache.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/http_peer.hpp"
#include "support/temp_home.hpp"

namespace velto::dav {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Rows = std::vector<mail::CachedContactRow>;

// Checks how the contacts adapter and the caldav_debug_propfind command behave when a scripted
// HTTPS peer gives awkward replies. A test queues replies for a path with route(), makes its calls
// and then inspects the recorded requests, so the order of the queued replies mirrors the order in
// which requests are expected. ContactsPeer builds the adapter directly and looks into the same
// contacts cache that the adapter uses: seed() sets rows and token beforehand, and the stored_*
// helpers read them afterwards. DebugPropfind goes through the dispatcher with an account that has
// an address but unconfigured adapters.
constexpr const char* kAccount = "peer1";

// The extra text is placed directly before END:VCARD, so each line in it has to bring its own
// CRLF.
std::string vcard(std::string_view uid, std::string_view name, std::string_view extra = "") {
  return fmt::format("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{}\r\nFN:{}\r\n{}END:VCARD\r\n", uid, name, extra);
}

// Nothing is escaped here: a caller whose href contains "&" has to pass "&amp;". The etag is given
// without quotes and gets them here, which is why "e1" comes back as "\"e1\"" in If-Match. An
// empty card stands for a sync reply, which names a changed resource without its content.
std::string card_response(std::string_view href, std::string_view etag, std::string_view card) {
  return fmt::format(
      "<d:response><d:href>{}</d:href><d:propstat><d:prop><d:getetag>\"{}\"</d:getetag>"
      "<c:address-data>{}</c:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
      "</d:response>",
      href, etag, card);
}

// Declares the d: and c: prefixes that card_response and the sync-token snippets use, so those
// fragments parse only inside this wrapper.
std::string multistatus(std::string_view inner) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">{}"
      "</d:multistatus>",
      inner);
}

json ms(std::string_view inner) { return {{"status", 207}, {"body", multistatus(inner)}}; }

class ContactsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is later opened in this process by account id alone, without a path, so the
    // temporary home has to be in effect before anything else runs.
    home_.apply();
    http::global_init();
    auto facts = test::http_peer_facts();
    ASSERT_TRUE(facts) << facts.error().message;
    peer_.emplace(*facts, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    book_ = peer_->https_url("/dav/book/");
    DavAccountSettings settings;
    settings.account_id = kAccount;
    settings.base_url = peer_->https_url("/dav/");
    settings.username = "me";
    settings.password = "pw";
    settings.carddav_url = settings.base_url;
    auto account = make_dav_account(std::move(settings));
    ASSERT_TRUE(account) << account.error().message;
    adapter_.emplace(std::move(*account));
  }

  // path() gives the server path with the peer's prefix, as needed in hrefs and when comparing
  // recorded requests. card_url() gives the absolute URL, the form in which the cache keeps hrefs.
  std::string path(std::string_view rest) const { return peer_->prefix() + std::string(rest); }
  std::string card_url(std::string_view name) const { return peer_->https_url("/dav/book/" + std::string(name)); }

  // A fatal assertion in a helper leaves just that helper; the test itself carries on and may fail
  // again further down. The same holds for seed().
  void route(std::string_view p, json responses) {
    auto ok = peer_->route(p, responses);
    ASSERT_TRUE(ok) << ok.error().message;
  }
  std::vector<test::ReceivedRequest> received() {
    auto r = peer_->received();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<test::ReceivedRequest>{};
  }

  db::Connection cache() {
    auto c = mail::open_contacts_cache(kAccount);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // Fills the cache as an earlier sync would have left it; the stored token is what lets the next
  // get_contacts try an incremental sync. Both writes use book_, so a test that switches books has
  // to set book_ first.
  void seed(std::string_view token, const Rows& rows) {
    auto c = cache();
    ASSERT_TRUE(mail::replace_cached_contacts(c, book_, rows));
    ASSERT_TRUE(mail::save_addressbook_sync_state(c, book_, token));
  }
  std::string stored_token() {
    auto c = cache();
    auto st = mail::read_addressbook_sync_state(c, book_);
    // The marker keeps "no state stored for this book" apart from an empty token.
    return st ? st->sync_token : "<none>";
  }
  std::vector<std::string> stored_uids() {
    auto c = cache();
    std::vector<std::string> out;
    for (const auto& row : mail::load_cached_contacts(c, book_)) out.push_back(row.uid);
    return out;
  }

  // Two results are nested: the outer one says whether the call finished on the runtime, the inner
  // one whether the adapter succeeded. Either failure is recorded and gives an empty list. The
  // order is the adapter's own, so the tests also fix the order of the contacts.
  std::vector<std::string> contacts() {
    auto r = test::run_on_runtime(adapter_->get_contacts(book_));
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) {
      ADD_FAILURE() << (r ? r->error().message : "no result");
      return {};
    }
    std::vector<std::string> uids;
    for (const auto& c : **r) uids.push_back(c.uid);
    return uids;
  }

  test::TempHome home_;
  std::optional<test::HttpPeer> peer_;
  std::optional<CaldavAdapter> adapter_;
  std::string book_;
};

// Every way the incremental attempt can fail ends in a full sync that
// replaces the cached book and stores the token fetched before the listing.
TEST_F(ContactsPeer, FailedIncrementalSyncEndsInFullSync) {
  enum class Failure { refused_400, refused_403, no_token, multiget_fails };
  // The number is how many REPORTs the case takes. A refused or tokenless attempt costs one,
  // followed by the token request and the listing, which makes 3; where the attempt gets as far as
  // the multiget there is one more, which makes 4.
  const std::pair<Failure, std::size_t> cases[] = {
      {Failure::refused_400, 3}, {Failure::refused_403, 3}, {Failure::no_token, 3}, {Failure::multiget_fails, 4}};
  int index = 0;
  for (const auto& [failure, requests] : cases) {
    SCOPED_TRACE(index);
    // Each case has a book of its own (/dav/b0/, /dav/b1/ and so on), so replies, cached rows and
    // requests of one case cannot satisfy the next.
    const std::string book = fmt::format("/dav/b{}/", index++);
    book_ = peer_->https_url(book);
    const std::string changed_a = card_response(path(book + "a.vcf"), "e2", "");
    json replies = json::array();
    switch (failure) {
      case Failure::refused_400: replies.push_back({{"status", 400}, {"body", "bad depth"}}); break;
      case Failure::refused_403: replies.push_back({{"status", 403}, {"body", "no"}}); break;
      case Failure::no_token: replies.push_back(ms(changed_a)); break;
      case Failure::multiget_fails:
        replies.push_back(ms(changed_a + "<d:sync-token>t-2</d:sync-token>"));
        replies.push_back({{"status", 500}, {"body", "boom"}});
        break;
    }
    // Both replies of the full sync: first the token, then the listing. With the token taken
    // first, a change landing between the two requests is reported again by the next sync; the
    // other way round it would be missed.
    replies.push_back(ms("<d:sync-token>t-new</d:sync-token>"));
    replies.push_back(ms(card_response(path(book + "a.vcf"), "e1", vcard("a", "Ann")) +
                         card_response(path(book + "b.vcf"), "e1", vcard("b", "Bob"))));
    // The server's listing does not contain this row. If the full sync merged instead of
    // replacing, "stale" would still be in stored_uids().
    seed("t-old", {{"stale", book_ + "stale.vcf", "1", vcard("stale", "Old")}});
    route(book, replies);

    EXPECT_EQ(contacts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stored_uids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stored_token(), "t-new");
    std::vector<test::ReceivedRequest> got;
    // received() also returns the requests of the earlier cases, so those for this book are picked
    // out by path.
    for (auto& r : received()) {
      if (r.path == path(book)) got.push_back(std::move(r));
    }
    ASSERT_EQ(got.size(), requests);
    for (const auto& r : got) EXPECT_EQ(r.method, "REPORT");
    // The first request is the incremental attempt with the seeded token, and the last two are the
    // full sync: indexes 1 and 2 out of three requests, or 2 and 3 out of four. That is why the
    // token request is addressed from the end.
    EXPECT_NE(got[0].body.find("<sync-token>t-old</sync-token>"), std::string::npos);
    // The token is asked for before the listing.
    EXPECT_NE(got[got.size() - 2].body.find("<sync-token/>"), std::string::npos);
    EXPECT_NE(got.back().body.find("addressbook-query"), std::string::npos);
  }
}

TEST_F(ContactsPeer, HrefAndTokenAreEscapedOnceOnTheWire) {
  seed("tok<1&2>", {});
  // In the reply "&amp;" stands for "&". The adapter has to decode it once for the cache and
  // encode it once for the multiget: a missing step would send a bare "&", a doubled one
  // "&amp;amp;". The seeded token with "<", "&" and ">" tests the same for the sync request.
  route("/dav/book/",
        {ms("<d:response><d:href>" + path("/dav/book/a&amp;b.vcf") +
            "</d:href><d:propstat><d:prop><d:getetag>\"e\"</d:getetag></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response><d:sync-token>next&amp;1</d:sync-token>"),
         ms(card_response(path("/dav/book/a&amp;b.vcf"), "e", vcard("ab", "A B")))});
  EXPECT_EQ(contacts(), (std::vector<std::string>{"ab"}));
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].body.find("<sync-token>tok&lt;1&amp;2&gt;</sync-token>"), std::string::npos) << got[0].body;
  EXPECT_NE(got[1].body.find("<href>" + card_url("a&amp;b.vcf") + "</href>"), std::string::npos) << got[1].body;
  auto c = cache();
  auto rows = mail::load_cached_contacts(c, book_);
  ASSERT_EQ(rows.size(), 1u);
  // The reply named a path only, while the cached href is an absolute URL with the "&" decoded.
  EXPECT_EQ(rows[0].href, card_url("a&b.vcf"));
  EXPECT_EQ(stored_token(), "next&1");
}

TEST_F(ContactsPeer, NothingChangedSendsNoMultiget) {
  seed("t1", {{"a", card_url("a.vcf"), "1", vcard("a", "Ann")}});
  // A sync reply with a token and no responses means that nothing changed. The contact then has to
  // come from the cache, yet the token still moves from t1 to t2.
  route("/dav/book/", {ms("<d:sync-token>t2</d:sync-token>")});
  EXPECT_EQ(contacts(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(stored_token(), "t2");
}

// A cache write that fails stores nothing: the old token stays, so the next
// sync asks for the same changes again and stores them then.
TEST_F(ContactsPeer, FailedCacheWriteKeepsTheOldTokenUntilTheNextSync) {
  seed("t1", {{"a", card_url("a.vcf"), "1", vcard("a", "Ann")}});
  {
    auto c = cache();
    // Makes SQLite itself refuse the one row with uid 'bad', so the adapter meets a real write
    // error in the middle of storing a sync result.
    ASSERT_TRUE(c.exec("CREATE TRIGGER fail_bad BEFORE INSERT ON carddav_contacts WHEN NEW.uid = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                    .has_value());
  }
  const json incremental = {
      ms(card_response(path("/dav/book/bad.vcf"), "e", "") + "<d:sync-token>t2</d:sync-token>"),
      ms(card_response(path("/dav/book/bad.vcf"), "e", vcard("bad", "Bad")))};
  // Six replies for two calls. The first call uses four: the incremental pair, whose write fails,
  // and then the token and listing of the full sync, whose write fails as well. The second call
  // uses the incremental pair again. Request 4, counted from zero, is thus the second call's
  // first, and it has to carry t1 once more.
  json replies = incremental;
  replies.push_back(ms("<d:sync-token>t2</d:sync-token>"));
  replies.push_back(ms(card_response(path("/dav/book/a.vcf"), "1", vcard("a", "Ann")) +
                       card_response(path("/dav/book/bad.vcf"), "e", vcard("bad", "Bad"))));
  for (const auto& r : incremental) replies.push_back(r);
  route("/dav/book/", replies);

  // The answer comes from the server; neither rows nor token moved.
  EXPECT_EQ(contacts(), (std::vector<std::string>{"a", "bad"}));
  EXPECT_EQ(stored_uids(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(stored_token(), "t1");

  {
    auto c = cache();
    ASSERT_TRUE(c.exec("DROP TRIGGER fail_bad").has_value());
  }
  EXPECT_EQ(contacts(), (std::vector<std::string>{"a", "bad"}));
  EXPECT_EQ(stored_uids(), (std::vector<std::string>{"a", "bad"}));
  EXPECT_EQ(stored_token(), "t2");
  auto got = received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(got[4].body.find("<sync-token>t1</sync-token>"), std::string::npos) << got[4].body;
}

TEST_F(ContactsPeer, UpdateRefusedWith412AndDeleteOfAVanishedCard) {
  const std::string stored = vcard("u1", "Ann", "item1.EMAIL:ann@work.example\r\nitem1.X-ABLabel:Office\r\n");
  // Update and delete each look the card up by UID before touching it, which gives lookup, PUT,
  // lookup, DELETE. The one listing reply has to serve both lookups; the 412 answers the PUT and
  // the 404 the DELETE.
  route("/dav/book/", {ms(card_response(path("/dav/book/u1.vcf"), "e1", stored))});
  route("/dav/book/u1.vcf", {{{"status", 412}, {"body", "changed meanwhile"}}, {{"status", 404}}});

  records::Contact c;
  c.uid = "ignored";
  c.full_name = "Ann B";
  auto updated = test::run_on_runtime(adapter_->update_contact(book_, "u1", c));
  ASSERT_TRUE(updated.has_value());
  ASSERT_FALSE(*updated);
  EXPECT_EQ(updated->error().message,
            "update_contact PUT " + card_url("u1.vcf") + " → 412 Precondition Failed: changed meanwhile");

  auto deleted = test::run_on_runtime(adapter_->delete_contact(book_, "u1"));
  ASSERT_TRUE(deleted.has_value());
  // A 404 to the DELETE itself counts as success, since the card is gone either way.
  EXPECT_TRUE(*deleted) << deleted->error().message;

  auto got = received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].method, "PUT");
  // The etag from the lookup goes back with its quotes, so the server can refuse the write if the
  // card has changed since. The DELETE below carries the same condition.
  EXPECT_EQ(*got[1].header("If-Match"), "\"e1\"");
  EXPECT_EQ(*got[1].header("Content-Type"), "text/vcard; charset=utf-8");
  EXPECT_NE(got[1].body.find("UID:u1\r\n"), std::string::npos);
  EXPECT_NE(got[1].body.find("FN:Ann B\r\n"), std::string::npos);
  // The grouped item1 lines have no counterpart in the contact that was passed in, so they have to
  // be carried over from the stored card, in order and before END:VCARD.
  EXPECT_NE(got[1].body.find("item1.EMAIL:ann@work.example\r\nitem1.X-ABLabel:Office\r\nEND:VCARD"),
            std::string::npos)
      << got[1].body;
  EXPECT_EQ(got[3].method, "DELETE");
  EXPECT_EQ(*got[3].header("If-Match"), "\"e1\"");
}

// --- the diagnostic command, through the dispatcher ---

class DebugPropfind : public ::testing::Test {
 protected:
  void SetUp() override {
    http::global_init();
    auto facts = test::http_peer_facts();
    ASSERT_TRUE(facts) << facts.error().message;
    peer_.emplace(*facts, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    records::AccountConfig config;
    config.id = "a1";
    config.username = "me";
    config.password = "";
    config.carddav_url = peer_->https_url("/dav/");
    app::AccountMap map;
    // Both adapters are the unconfigured ones, so the command has to take address and credentials
    // from the account's config.
    map.emplace("a1", app::AccountEntry{config, nullptr, std::make_shared<const UnconfiguredCalendar>(),
                                        std::make_shared<const UnconfiguredContacts>()});
    state_ = app::make_bridge_state(std::move(map));
    dispatcher_.emplace(runtime::global_runtime());
    auto ok = commands::register_all_commands(*dispatcher_, state_);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  std::string call(json args) {
    return test::reply_text_or_error(test::call_command(*dispatcher_, "caldav_debug_propfind", std::move(args), 60s));
  }
  std::vector<test::ReceivedRequest> received() {
    auto r = peer_->received();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<test::ReceivedRequest>{};
  }

  std::optional<test::HttpPeer> peer_;
  // Starts out empty because the account needs the peer's URL, which is known only once SetUp has
  // created the peer.
  app::BridgeState state_ = app::make_bridge_state({});
  std::optional<dispatch::Dispatcher> dispatcher_;
};

TEST_F(DebugPropfind, DefaultsEmptyBodyAndAnyStatus) {
  // The second reply is a 401 on purpose: for this command a refusal by the server is a result to
  // show, with status and body, and not an error.
  ASSERT_TRUE(peer_->route("/dav/", {{{"status", 207}, {"body", "<multistatus/>"}},
                                     {{"status", 401}, {"body", "who are you"}}}));
  const std::string default_body =
      "<?xml version=\"1.0\"?>\n"
      "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:I=\"http://apple.com/ns/ical/\">\n"
      "  <prop><resourcetype/><displayname/><I:calendar-color/><C:supported-calendar-component-set/></prop>\n"
      "</propfind>";
  const std::string url = peer_->https_url("/dav/");
  // A null depth counts as absent and sends 1, and a missing body sends the default one. An empty
  // body in the next call is different: it is sent empty and not replaced by the default.
  EXPECT_EQ(call({{"accountId", "a1"}, {"url", url}, {"depth", nullptr}}),
            json({{"request_body", default_body}, {"response_body", "<multistatus/>"}, {"status", 207}}).dump());
  EXPECT_EQ(call({{"accountId", "a1"}, {"url", url}, {"depth", "0"}, {"body", ""}}),
            R"({"request_body":"","response_body":"who are you","status":401})");
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PROPFIND");
  EXPECT_EQ(*got[0].header("Depth"), "1");
  EXPECT_EQ(*got[0].header("Content-Type"), "application/xml; charset=utf-8");
  // An empty password still sends the user name and the colon.
  EXPECT_EQ(*got[0].header("Authorization"), "Basic " + base64::encode("me:"));
  EXPECT_EQ(got[0].body, default_body);
  EXPECT_EQ(*got[1].header("Depth"), "0");
  EXPECT_EQ(got[1].body, "");
}

TEST_F(DebugPropfind, RefusedBeforeAnythingIsSent) {
  // These two addresses differ from the account's own in origin, the second by its http scheme.
  // Sending to them would hand the account's credentials to another endpoint, so the command has
  // to refuse before it connects.
  const std::string other = peer_->other_https_url("/dav/");
  const std::string plain = peer_->http_url("/dav/");
  EXPECT_EQ(call({{"accountId", "a1"}, {"url", other}}),
            "ERR:caldav_debug_propfind: " + other +
                " is not on the origin of the account's calendar or address-book address; nothing was sent");
  EXPECT_EQ(call({{"accountId", "a1"}, {"url", plain}}).rfind("ERR:caldav_debug_propfind: " + plain, 0), 0u);
  // A line break in the depth value would begin a further header line in the request. It has to be
  // rejected while the request is being built.
  EXPECT_EQ(call({{"accountId", "a1"}, {"url", peer_->https_url("/dav/")}, {"depth", "1\r\nX-Injected: 1"}})
                .rfind("ERR:builder error", 0),
            0u);
  EXPECT_EQ(call({{"accountId", "a1"}, {"url", "/dav/relative"}}), "ERR:builder error");
  // The account is looked up before the address is judged: the URL is a foreign one here as well,
  // but the error speaks of the account.
  EXPECT_EQ(call({{"accountId", "nobody"}, {"url", other}}), "ERR:account not found");
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace velto::dav

// The DAV request layer and the calendar operations against the scripted
// HTTP peer: status handling, time limits, where credentials go, ETags,
// discovery, token refresh, and the calendar API imitation.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/token_requests.hpp"
#include "base/base64.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/dav_discovery.hpp"
#include "dav/dav_request.hpp"
#include "integration/http/runtime_call.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"
#include "support/http_peer.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

// Checks DAV requests and calendar operations from both ends: the result the caller gets and the
// requests the peer logged. The fixture builds account settings that point at its peer, turns them
// into an adapter, and runs the adapter's coroutines on the runtime while the test thread waits.
// GooglePeer reuses all this but switches the account to the calendar API, so the same adapter
// methods take the other path. Routes and imitations must be in place before an operation starts.
// Tests that need tokens change the settings before the adapter is made, since the adapter takes
// them over.
constexpr const char* kMultistatusOk =
    "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"></d:multistatus>";

// GoogleTest builds a new fixture object for each test, so every test has an HttpPeer of its own.
class DavPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    http::global_init();
    auto facts = http_peer_facts();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use peer_
    // without checking it.
    ASSERT_TRUE(facts) << facts.error().message;
    peer_ = std::make_unique<HttpPeer>(*facts, "dav");
  }

  // Describes a Basic account: a user name, an empty password and no tokens. Both DAV addresses
  // lie on the peer's main origin, which is the one credentials may go to. The settings are
  // returned by value, so a test can change its copy.
  dav::DavAccountSettings settings() const {
    dav::DavAccountSettings s;
    s.account_id = "acct";
    s.caldav_url = peer_->https_url("/dav/");
    s.base_url = *s.caldav_url;
    s.username = "user";
    s.password = "";
    s.google_api_base = peer_->https_url("/gapi");
    return s;
  }

  // Tests also hand account() to the free dav_ functions, which then work on the same account and
  // tokens as the adapter's methods. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  dav::CaldavAdapter adapter(dav::DavAccountSettings s) const {
    auto account = dav::make_dav_account(std::move(s));
    EXPECT_TRUE(account);
    return dav::CaldavAdapter(std::move(*account));
  }

  // Takes off the outer layer, which tells whether the coroutine finished. What remains is the
  // operation's own Result, so tests can examine expected failures.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto value = run_on_runtime(std::move(task));
    EXPECT_TRUE(value.has_value()) << "the operation did not finish";
    return std::move(*value);
  }

  // If the log cannot be read, the test is already marked failed and an empty list comes back, so
  // that loops over it still work.
  std::vector<ReceivedRequest> received() {
    auto log = peer_->received();
    EXPECT_TRUE(log) << log.error().message;
    return log ? *log : std::vector<ReceivedRequest>{};
  }

  std::unique_ptr<HttpPeer> peer_;
};

TEST_F(DavPeer, StatusesAndTexts) {
  const auto a = adapter(settings());
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error_tail;  // after "PROPFIND <url> "
  };
  // 204 with no body counts as success. The 404 body shows the cut in error texts: of 1000
  // characters 200 remain, followed by the three UTF-8 bytes of the ellipsis.
  const Case cases[] = {
      {207, kMultistatusOk, true, ""},
      {204, "", true, ""},
      {401, "who are you", false, "→ 401 Unauthorized: who are you"},
      {403, "no", false, "→ 403 Forbidden: no"},
      {404, std::string(1000, 'x'), false, "→ 404 Not Found: " + std::string(200, 'x') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    // The status is part of the path, so the cases do not share a script; this needs the statuses
    // to differ.
    const std::string path = "/dav/s" + std::to_string(c.status);
    ASSERT_TRUE(peer_->route(path, json::array({{{"status", c.status}, {"body", c.body}}})));
    const std::string url = peer_->https_url(path);
    auto reply = run(dav::dav_propfind(a.account(), url, "<propfind/>", "0"));
    EXPECT_EQ(reply.has_value(), c.ok) << c.status;
    if (c.ok) {
      // On success the body is handed back unchanged, without being parsed at this level.
      EXPECT_EQ(*reply, c.body);
    } else {
      EXPECT_EQ(reply.error().message, "PROPFIND " + url + " " + c.error_tail);
    }
  }
  // Each went out once (no retry), with Basic credentials: user, colon, empty password.
  const auto log = received();
  ASSERT_EQ(log.size(), 5u);
  for (const auto& r : log) {
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_EQ(*r.header("Authorization"), "Basic " + base64::encode("user:"));
    EXPECT_EQ(*r.header("Depth"), "0");
    EXPECT_EQ(*r.header("Content-Type"), "application/xml; charset=utf-8");
  }
}

TEST_F(DavPeer, StalledReplyIsCut) {
  // Starts from the current limits and changes one, so the others keep their values.
  runtime::Durations d = runtime::durations();
  d.dav_request = std::chrono::milliseconds(300);
  runtime::set_durations(d);
  const auto a = adapter(settings());
  ASSERT_TRUE(peer_->route("/dav/stall", json::array({{{"stall", "head"}}})));
  const std::string url = peer_->https_url("/dav/stall");
  auto reply = run(dav::dav_report(a.account(), url, "<x/>", "1"));
  ASSERT_FALSE(reply);
  // rfind with position 0 equals 0 just when the text starts with the prefix. The rest of the
  // message comes from the transport and is left open.
  EXPECT_EQ(reply.error().message.rfind("REPORT " + url + ": ", 0), 0u) << reply.error().message;
}

// Three ways could lead a request off the account's origin: a calendar id, a redirect and an href
// inside a reply. The origin check must hold for the final address of each request, not just for
// the configured one.
TEST_F(DavPeer, NoCredentialsToAnotherOrigin) {
  const auto a = adapter(settings());
  // A calendar id from the page on another origin.
  const std::string foreign = peer_->other_https_url("/cal/");
  // The id itself is used as the request address, so the refusal has to come before anything is
  // sent.
  auto listed = run(a.get_events(foreign, "20240101", "20240201"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message.rfind("REPORT " + foreign + ": credentials are not sent to another origin", 0), 0u)
      << listed.error().message;

  // A redirect to another origin.
  ASSERT_TRUE(peer_->route("/dav/moved", json::array({{{"status", 302}, {"headers", {{"Location", foreign}}}}})));
  // The first hop is on the right origin and is answered; it is the second hop, to the Location
  // address, that must be refused.
  auto moved = run(dav::dav_propfind(a.account(), peer_->https_url("/dav/moved"), "<x/>", "0"));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message.find("credentials are not sent to another origin"), std::string::npos);

  // An absolute href in a reply: the lookup finds it, the DELETE is not sent there.
  const std::string reply =
      "<multistatus xmlns=\"DAV:\"><response><href>" + peer_->other_https_url("/cal/e.ics") +
      "</href><propstat><prop><getetag>\"1\"</getetag><C:calendar-data xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:e1\nDTSTART:20240101T000000Z\nEND:VEVENT\nEND:VCALENDAR"
      "</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
  ASSERT_TRUE(peer_->route("/dav/cal/", json::array({{{"status", 207}, {"body", reply}}})));
  // Deleting takes two steps: a lookup in the calendar by UID, then a DELETE to the href it found.
  // Here the lookup succeeds and the second step is refused.
  auto deleted = run(a.delete_event(peer_->https_url("/dav/cal/"), "e1"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message.rfind("DELETE " + peer_->other_https_url("/cal/e.ics") + ": credentials", 0), 0u)
      << deleted.error().message;

  // The error texts show what the caller was told; this shows that nothing reached the other
  // listener.
  for (const auto& r : received()) EXPECT_NE(r.listener, "other") << r.method << " " << r.target;
}

TEST_F(DavPeer, EntityQuotedEtagMatches) {
  const auto a = adapter(settings());
  // The href is a path from the server root; substr(1) drops the prefix's leading slash because
  // the literal already ends in one. The ETag's quotes are written as entities and the calendar
  // data contains an encoded carriage return, so both need XML decoding before use.
  const std::string reply =
      "<multistatus xmlns=\"DAV:\"><response><href>/" + peer_->prefix().substr(1) +
      "/dav/cal/e.ics</href><propstat><prop><getetag>&quot;abc-1&quot;</getetag>"
      "<C:calendar-data xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "BEGIN:VCALENDAR&#13;\nBEGIN:VEVENT\nUID:e1\nDTSTART:20240101T000000Z\nEND:VEVENT\nEND:VCALENDAR"
      "</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
  ASSERT_TRUE(peer_->route("/dav/cal/", json::array({{{"status", 207}, {"body", reply}}})));
  ASSERT_TRUE(peer_->route("/dav/cal/e.ics", json::array({{{"status", 204}}})));
  auto deleted = run(a.delete_event(peer_->https_url("/dav/cal/"), "e1"));
  ASSERT_TRUE(deleted) << deleted.error().message;
  const auto log = received();
  // One request for the lookup and one for the DELETE, in that order.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method, "DELETE");
  ASSERT_NE(log[1].header("If-Match"), nullptr);
  // The quotes belong to the ETag. Sent as &quot; or without them, the value would not match the
  // server's and the conditional delete would be refused.
  EXPECT_EQ(*log[1].header("If-Match"), "\"abc-1\"");
}

TEST_F(DavPeer, FailedDiscoveryIsAskedAgain) {
  const auto a = adapter(settings());
  // Names the home as a path with the peer's prefix, which has to be resolved against the address
  // that was asked.
  const std::string found =
      "<multistatus xmlns=\"DAV:\"><response><href>/</href><propstat><prop><C:calendar-home-set "
      "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><href>" +
      peer_->prefix() + "/dav/home/</href></C:calendar-home-set></prop><status>HTTP/1.1 200 "
                         "OK</status></propstat></response></multistatus>";
  // The configured address answers the home-set question with 500 first,
  // then with a home; its depth-1 listing is empty either way.
  ASSERT_TRUE(peer_->route("/dav/", json::array({{{"status", 500}, {"body", "busy"}},
                                                 {{"status", 207}, {"body", kMultistatusOk}},
                                                 {{"status", 207}, {"body", found}}})));
  ASSERT_TRUE(peer_->route("/dav/home/", json::array({{{"status", 207}, {"body", kMultistatusOk}}})));
  // Round one gets the 500 and falls back to listing the configured address. Round two asks again
  // and learns the home. Round three goes straight to the remembered home.
  for (int i = 0; i < 3; ++i) {
    auto calendars = run(a.get_calendars());
    ASSERT_TRUE(calendars) << calendars.error().message;
  }
  std::vector<std::string> seen;
  // Path without the peer's prefix, then the depth: 0 marks a discovery question, 1 a listing.
  for (const auto& r : received()) seen.push_back(r.path.substr(peer_->prefix().size()) + " " + *r.header("Depth"));
  // Entries one and two are round one, three and four round two, and the last is round three.
  // Remembering the failure would lose the third entry; forgetting the home would add another
  // depth-0 question at the end.
  const std::vector<std::string> want = {"/dav/ 0", "/dav/ 1", "/dav/ 0", "/dav/home/ 1", "/dav/home/ 1"};
  EXPECT_EQ(seen, want);
}

TEST_F(DavPeer, ConcurrentRequestsShareOneRefresh) {
  // The provider accepts RT1 and its reply names no new refresh token, so RT1 must survive in the
  // account and in what is saved.
  ASSERT_TRUE(peer_->oauth_provider("/idp", {{"client_id", "desk"},
                                             {"client_secret", nullptr},
                                             {"refresh_tokens", {"RT1"}},
                                             {"token", {{{"body", R"({"access_token":"AT2","expires_in":3600})"}}}}}));
  ASSERT_TRUE(peer_->route("/dav/r", json::array({{{"status", 207}, {"body", kMultistatusOk}, {"delay_ms", 50}}})));
  auto s = settings();
  s.tokens.access_token = "AT1";
  s.tokens.refresh_token = "RT1";
  s.tokens.client_id = "desk";
  s.tokens.token_url = peer_->https_url("/idp/token");
  // The token is still valid for 30 seconds, yet a refresh is expected: tokens are renewed some
  // time ahead of their expiry.
  s.tokens.expires_at = static_cast<std::int64_t>(auth::now_unix_seconds() + 30);
  // Shared ownership keeps the counter alive for as long as the account holds the callback, and it
  // is atomic because the callback can run on a runtime thread.
  auto saved = std::make_shared<std::atomic<int>>(0);
  s.save_tokens = [saved](const std::string& id, const std::string& access, const std::optional<std::string>& refresh,
                          std::optional<std::uint64_t> expires) -> Result<void> {
    EXPECT_EQ(id, "acct");
    EXPECT_EQ(access, "AT2");
    EXPECT_EQ(refresh, std::optional<std::string>("RT1"));
    EXPECT_TRUE(expires.has_value());
    ++*saved;
    return {};
  };
  const auto a = adapter(std::move(s));
  const std::string url = peer_->https_url("/dav/r");
  // run() would wait for the first request before the second could start. Spawning each on its own
  // strand returns at once, so the two can overlap, and the promise carries the result back to the
  // test thread.
  auto start = [&]() {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    asio::co_spawn(asio::make_strand(runtime::global_runtime().context()),
                   dav::dav_propfind(a.account(), url, "<x/>", "0"),
                   [promise](std::exception_ptr, Result<std::string> r) { promise->set_value(std::move(r)); });
    return future;
  };
  auto first = start();
  auto second = start();
  // The bound turns a deadlock between the two requests into a failed test instead of a hang.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  int refreshes = 0;
  int propfinds = 0;
  for (const auto& r : received()) {
    // Logged paths carry the peer's prefix, hence the comparison by ending.
    if (r.path.ends_with("/idp/token")) ++refreshes;
    if (r.method == "PROPFIND") {
      ++propfinds;
      // Both requests must carry the new token; one sent with AT1 would mean it had not waited for
      // the refresh.
      EXPECT_EQ(*r.header("Authorization"), "Bearer AT2");
    }
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(propfinds, 2);
  // One refresh leads to one save, even with two requests waiting for it.
  EXPECT_EQ(saved->load(), 1);
  const auto tokens = run(dav::current_tokens(a.account()));
  EXPECT_EQ(tokens.access_token, std::optional<std::string>("AT2"));
}

TEST_F(DavPeer, RefreshFailureSendsNothing) {
  // The provider knows RT9 while the account holds RT1, so the refresh is refused with 400.
  ASSERT_TRUE(peer_->oauth_provider("/idp", {{"client_id", "desk"}, {"client_secret", nullptr}, {"refresh_tokens", {"RT9"}}}));
  auto s = settings();
  s.tokens.access_token = "AT1";
  s.tokens.refresh_token = "RT1";
  s.tokens.client_id = "desk";
  s.tokens.token_url = peer_->https_url("/idp/token");
  // One second in the past, so the request cannot go out without a refresh.
  s.tokens.expires_at = static_cast<std::int64_t>(auth::now_unix_seconds() - 1);
  const auto a = adapter(std::move(s));
  auto reply = run(dav::dav_propfind(a.account(), peer_->https_url("/dav/x"), "<x/>", "0"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message.rfind("token refresh: refresh 400 Bad Request:", 0), 0u) << reply.error().message;
  // A failed refresh ends the operation; the expired AT1 is not tried instead.
  for (const auto& r : received()) EXPECT_NE(r.method, "PROPFIND");
}

// --- the calendar API imitation ---

class GooglePeer : public DavPeer {
 protected:
  // The access token must equal the "token" value given to calendar_api. No expiry or refresh
  // token is set, so the token is used as it stands.
  dav::CaldavAdapter google() const {
    auto s = settings();
    s.is_google = true;
    s.tokens.access_token = "GAT";
    return adapter(std::move(s));
  }
};

// The two identifiers differ on purpose in form: for n = 1 the API's own id is g1 and the UID is
// u1@x. Adapter calls name events by UID, while addresses in the API use the id.
json google_item(int n) {
  return {{"id", "g" + std::to_string(n)},
          {"iCalUID", "u" + std::to_string(n) + "@x"},
          {"summary", "Item " + std::to_string(n)},
          {"start", {{"dateTime", "2024-01-15T10:00:00+01:00"}}},
          {"end", {{"dateTime", "2024-01-15T11:00:00+01:00"}}}};
}

TEST_F(GooglePeer, ListingsArePaged) {
  // With a page size of 2, five entries need three pages (2, 2 and 1), for the events as well as
  // for the calendars.
  json items = json::array();
  for (int n = 1; n <= 5; ++n) items.push_back(google_item(n));
  json calendars = json::array();
  for (int n = 1; n <= 5; ++n)
    calendars.push_back({{"id", "c" + std::to_string(n) + "@group"}, {"summary", "C" + std::to_string(n)},
                         {"accessRole", n == 1 ? "owner" : "reader"}, {"backgroundColor", "#123456"}});
  // The calendar id contains # and @. Unescaped, the # would start a fragment and cut off the rest
  // of the address.
  ASSERT_TRUE(peer_->calendar_api("/gapi", {{"token", "GAT"}, {"page_size", 2}, {"calendars", calendars},
                                            {"events", {{"primary#1@x", items}}}}));
  const auto a = google();
  auto listed = run(a.get_calendars());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[0].id, "c1@group");
  // Writable follows from accessRole: the first calendar is given "owner", the others "reader".
  EXPECT_TRUE((*listed)[0].writable);
  EXPECT_FALSE((*listed)[1].writable);
  EXPECT_EQ((*listed)[4].color, std::optional<std::string>("#123456"));

  auto events = run(a.get_events("primary#1@x", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"));
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 5u);
  EXPECT_EQ((*events)[0].uid, "u1@x");
  // 10:00 at +01:00 is 09:00 UTC, given in the compact calendar form.
  EXPECT_EQ((*events)[0].start, "20240115T090000Z");
  EXPECT_EQ((*events)[4].uid, "u5@x");

  // Searches for the query as part of the target, so a page token after it does no harm; one match
  // is enough.
  bool saw_encoded = false;
  for (const auto& r : received()) {
    if (r.target.find("/calendars/primary%231%40x/events?singleEvents=true&orderBy=startTime&showDeleted=false"
                      "&maxResults=2500&timeMin=2024-01-01T00%3A00%3A00Z&timeMax=2024-02-01T00%3A00%3A00Z") !=
        std::string::npos)
      saw_encoded = true;
    EXPECT_EQ(*r.header("Authorization"), "Bearer GAT");
  }
  EXPECT_TRUE(saw_encoded);
}

// The first two pages succeed and the third fails. The whole listing must then fail, because four
// of six events would look to the caller like a complete answer.
TEST_F(GooglePeer, ErrorOnThirdPageFails) {
  json items = json::array();
  for (int n = 1; n <= 6; ++n) items.push_back(google_item(n));
  ASSERT_TRUE(peer_->calendar_api("/gapi", {{"token", "GAT"},
                                            {"page_size", 2},
                                            {"calendars", json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}},
                                                                       {{"id", "d"}}, {{"id", "e"}}})},
                                            {"events", {{"cal", items}}},
                                            {"failures", json::array({{{"path", "events"}, {"page", 3}, {"status", 503}},
                                                                      {{"path", "calendarList"}, {"page", 3},
                                                                       {"status", 500}}})}}));
  const auto a = google();
  auto events = run(a.get_events("cal", "20240101", "20240201"));
  ASSERT_FALSE(events);
  EXPECT_NE(events.error().message.find("→ 503 Service Unavailable: injected failure"), std::string::npos)
      << events.error().message;
  EXPECT_EQ(events.error().message.rfind("google GET ", 0), 0u);
  auto calendars = run(a.get_calendars());
  ASSERT_FALSE(calendars);
  EXPECT_NE(calendars.error().message.find("→ 500 Internal Server Error"), std::string::npos);
}

TEST_F(GooglePeer, CreateUpdateKeepsRecurrenceAndReminders) {
  // The stored item has details the edit below does not mention: recurrence, reminders, a time
  // zone and an attendee's answer. An update that replaced the whole item would erase them.
  json kept = google_item(1);
  kept["recurrence"] = json::array({"RRULE:FREQ=WEEKLY;COUNT=3"});
  kept["reminders"] = {{"useDefault", false}, {"overrides", json::array({{{"method", "popup"}, {"minutes", 10}}})}};
  kept["start"] = {{"dateTime", "2024-01-15T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}};
  kept["attendees"] = json::array({{{"email", "ann@example.org"}, {"responseStatus", "accepted"}}});
  ASSERT_TRUE(peer_->calendar_api("/gapi", {{"token", "GAT"}, {"events", {{"cal", json::array({kept})}}}}));
  const auto a = google();

  records::CalendarEvent fresh;
  fresh.summary = "New";
  fresh.start = "20240301";
  fresh.end = "20240302";
  fresh.all_day = true;
  // The API stores a colour number instead of a hex value; this colour is expected as colorId 10.
  fresh.color = "#51B749";
  auto uid = run(a.create_event("cal", fresh));
  ASSERT_TRUE(uid) << uid.error().message;
  // The UID comes from the server's reply, not from the event passed in, which has none.
  EXPECT_TRUE(uid->ends_with("@imitation")) << *uid;

  records::CalendarEvent edit;
  edit.summary = "Renamed";
  edit.start = "20240115T090000Z";
  edit.end = "20240115T100000Z";
  // Matched to the stored attendee by address: the name is added and the earlier "accepted" stays.
  edit.attendees = {{"Ann", "ann@example.org"}};
  auto updated = run(a.update_event("cal", "u1@x", edit));
  ASSERT_TRUE(updated) << updated.error().message;

  // Reads the imitation's own store, so the checks do not depend on how the adapter reads events
  // back.
  auto state = peer_->calendar_api_events("/gapi");
  ASSERT_TRUE(state);
  const json& stored = (*state)["cal"];
  // The seeded item comes first and the created one second.
  ASSERT_EQ(stored.size(), 2u);
  const json& item = stored[0];
  EXPECT_EQ(item["summary"], "Renamed");
  EXPECT_EQ(item["recurrence"], kept["recurrence"]);
  EXPECT_EQ(item["reminders"], kept["reminders"]);
  EXPECT_EQ(item["start"]["timeZone"], "Europe/Berlin");
  EXPECT_EQ(item["attendees"][0]["responseStatus"], "accepted");
  EXPECT_EQ(item["attendees"][0]["displayName"], "Ann");
  // Compares the whole object: an all-day start has a date and nothing else, neither dateTime nor
  // timeZone.
  EXPECT_EQ(stored[1]["start"], json({{"date", "2024-03-01"}}));
  EXPECT_EQ(stored[1]["colorId"], "10");

  // An update of an unknown UID is an error, unlike a delete, because the user's changes would
  // otherwise be lost unnoticed.
  auto missing = run(a.update_event("cal", "nope", edit));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "update_event(google): UID nope not found in cal");
}

TEST_F(GooglePeer, DeleteAcceptsGoneAndMissing) {
  ASSERT_TRUE(peer_->calendar_api("/gapi", {{"token", "GAT"}, {"events", {{"cal", json::array({google_item(1)})}}}}));
  const auto a = google();
  auto deleted = run(a.delete_event("cal", "u1@x"));
  ASSERT_TRUE(deleted) << deleted.error().message;
  // No longer found: success without a request.
  auto again = run(a.delete_event("cal", "u1@x"));
  EXPECT_TRUE(again);
  // Lookups are in the log too, so DELETE requests are counted separately.
  std::size_t deletes = 0;
  for (const auto& r : received())
    if (r.method == "DELETE") ++deletes;
  EXPECT_EQ(deletes, 1u);

  // 404 and 410 from the API are success too.
  for (int status : {404, 410}) {
    // Setting up the imitation again under the same path provides a fresh item, so the lookup
    // succeeds and the injected status hits the DELETE itself.
    ASSERT_TRUE(peer_->calendar_api("/gapi", {{"token", "GAT"},
                                              {"events", {{"cal", json::array({google_item(2)})}}},
                                              {"failures", json::array({{{"method", "DELETE"}, {"path", "event"},
                                                                         {"status", status}}})}}));
    auto gone = run(a.delete_event("cal", "u2@x"));
    EXPECT_TRUE(gone) << status;
  }
  // The counterpart: 500 does not say that the event is gone, so it must reach the caller as an
  // error.
  ASSERT_TRUE(peer_->calendar_api("/gapi", {{"token", "GAT"},
                                            {"events", {{"cal", json::array({google_item(2)})}}},
                                            {"failures", json::array({{{"method", "DELETE"}, {"path", "event"},
                                                                       {"status", 500}, {"body", "x"}}})}}));
  auto refused = run(a.delete_event("cal", "u2@x"));
  ASSERT_FALSE(refused);
  // The address ends in g2 although u2@x was asked for: the lookup has turned the UID into the
  // API's id.
  EXPECT_EQ(refused.error().message, "delete_event(google) " + peer_->https_url("/gapi") +
                                         "/calendar/v3/calendars/cal/events/g2 → 500 Internal Server Error: x");
}

}  // namespace
}  // namespace velto::test

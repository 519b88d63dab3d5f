// The event listing against Radicale (started here with the test fixture's
// script, calendars written into its storage and read once to warm it up):
//  - get_events over one year of a 5,000-event calendar (500 of them weekly
//    masters), next to the same REPORT (same headers, compression asked for
//    and decoded alike) sent by plain libcurl on one reused handle; the ratio
//    is the whole client's cost against the transfer alone;
//  - the client's own share (scan, decode, parse, expand) of that reply in
//    MB/s, and the same for a 500-event calendar: about a tenth of the time,
//    since the work is linear in the reply.
// The table runs each case five times in a row. Then, in alternating rounds
// (so that a drift of the server or of the machine's load falls on both
// sides alike), the same figures again as medians; the client share there is
// timed after a few untimed readings, so that it measures the reading itself
// rather than the allocator growing this thread's heap for the first time.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/base64.hpp"
#include "common/recording_reporter.hpp"
#include "common/run_on_runtime.hpp"
#include "common/server_script.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/dav_request.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFrom = "2024-01-01T00:00:00Z";
constexpr const char* kTo = "2025-01-01T00:00:00Z";

struct Fixture {
  fs::path state;
  std::optional<velto::bench::ServerScript> radicale;
  std::map<std::string, std::string> facts;
  std::optional<velto::dav::CaldavAdapter> adapter;
  std::string cal5000, cal500;
  std::string reply5000, reply500;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
};
Fixture g;

// A calendar of `count` events in 2024, every tenth a weekly master.
fs::path seed(const std::string& name, int count) {
  const fs::path folder = fs::path(g.facts["STORAGE"]) / "collection-root" / g.facts["USER"] / name;
  fs::create_directories(folder);
  std::ofstream(folder / ".Radicale.props") << R"({"tag": "VCALENDAR", "D:displayname": "Bench"})";
  for (int i = 0; i < count; ++i) {
    const int day = i % 365;
    const auto date = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::days(day);
    const std::chrono::year_month_day ymd(date);
    const std::string stamp = fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    const int hour = 8 + i % 10;
    std::string ics = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:ev-{0}\r\n"
        "DTSTAMP:20240101T000000Z\r\nDTSTART:{1}T{2:02}0000Z\r\nDTEND:{1}T{3:02}0000Z\r\n"
        "SUMMARY:Event number {0} with a title of ordinary length\r\n"
        "DESCRIPTION:Agenda: review the open points\\, decide\\, and note the outcome.\r\n"
        "LOCATION:Room {4}\r\n{5}END:VEVENT\r\nEND:VCALENDAR\r\n",
        i, stamp, hour, hour + 1, i % 40, i % 10 == 0 ? "RRULE:FREQ=WEEKLY;COUNT=104\r\n" : "");
    std::ofstream(folder / fmt::format("ev-{}.ics", i), std::ios::binary) << ics;
  }
  return folder;
}

// The coroutine's value, waited for at most ten minutes.
template <class T>
T wait(asio::awaitable<T> task) {
  return velto::bench::run_on_runtime(std::move(task));
}

std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Throws when the transfer fails: main then stops the server.
std::string curl_report(const std::string& url) {
  std::string body;
  curl_easy_setopt(g.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(g.curl, CURLOPT_WRITEDATA, &body);
  if (const CURLcode code = curl_easy_perform(g.curl); code != CURLE_OK) {
    throw std::runtime_error(std::string("plain libcurl REPORT failed: ") + curl_easy_strerror(code));
  }
  return body;
}

bool set_up() {
  g.state = fs::temp_directory_path() / fmt::format("velto-dav-bench-{}", ::getpid());
  g.radicale.emplace(VELTO_SERVERS_DIR, "radicale.sh", g.state / "radicale");
  if (!g.radicale->start()) return false;
  g.facts = g.radicale->facts();
  ::setenv("SSL_CERT_FILE", g.facts["CA_FILE"].c_str(), 1);
  velto::http::global_init();
  seed("bench5000", 5000);
  seed("bench500", 500);
  const std::string home = g.facts["URL"] + "/" + g.facts["USER"] + "/";
  g.cal5000 = home + "bench5000/";
  g.cal500 = home + "bench500/";

  velto::dav::DavAccountSettings s;
  s.account_id = "bench";
  s.caldav_url = home;
  s.base_url = home;
  s.username = g.facts["USER"];
  s.password = g.facts["PASSWORD"];
  auto account = velto::dav::make_dav_account(std::move(s));
  if (!account) return false;
  g.adapter.emplace(std::move(*account));

  const std::string range_start = "20240101T000000Z";
  const std::string range_end = "20250101T000000Z";
  const std::string body = velto::dav::events_query_body(range_start, range_end);
  g.curl = curl_easy_init();
  g.headers = curl_slist_append(g.headers, "Content-Type: application/xml; charset=utf-8");
  g.headers = curl_slist_append(g.headers, "Depth: 1");
  const std::string auth =
      "Authorization: Basic " + velto::base64::encode(g.facts["USER"] + ":" + g.facts["PASSWORD"]);
  g.headers = curl_slist_append(g.headers, auth.c_str());
  curl_easy_setopt(g.curl, CURLOPT_CUSTOMREQUEST, "REPORT");
  curl_easy_setopt(g.curl, CURLOPT_HTTPHEADER, g.headers);
  curl_easy_setopt(g.curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(g.curl, CURLOPT_CAINFO, g.facts["CA_FILE"].c_str());
  curl_easy_setopt(g.curl, CURLOPT_WRITEFUNCTION, &append);
  // The same request as the client's: it asks for the content codings it decodes.
  curl_easy_setopt(g.curl, CURLOPT_ACCEPT_ENCODING, "");
  // A server that stops answering ends the run instead of holding it.
  curl_easy_setopt(g.curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(g.curl, CURLOPT_TIMEOUT, 300L);

  // Warm-up: the server reads and caches its items once.
  g.reply5000 = curl_report(g.cal5000);
  g.reply500 = curl_report(g.cal500);
  auto listed = wait(g.adapter->get_events(g.cal5000, kFrom, kTo));
  if (!listed) {
    std::fprintf(stderr, "get_events failed: %s\n", listed.error().message.c_str());
    return false;
  }
  std::printf("5000-event calendar: reply %zu bytes, %zu events listed for the year\n", g.reply5000.size(),
              listed->size());
  std::printf("500-event calendar: reply %zu bytes\n", g.reply500.size());
  return true;
}

void tear_down() {
  if (g.headers) curl_slist_free_all(g.headers);
  if (g.curl) curl_easy_cleanup(g.curl);
  g.headers = nullptr;
  g.curl = nullptr;
  g.adapter.reset();
  g.radicale.reset();
  std::error_code ec;
  fs::remove_all(g.state, ec);
}

void BM_GetEvents_5000(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = wait(g.adapter->get_events(g.cal5000, kFrom, kTo));
    if (!listed) state.SkipWithError(listed.error().message.c_str());
    benchmark::DoNotOptimize(listed);
  }
}

// The request alone through the adapter's request layer (no reading).
void BM_DavReport_5000(benchmark::State& state) {
  const std::string body = velto::dav::events_query_body("20240101T000000Z", "20250101T000000Z");
  for (auto _ : state) {
    auto reply = wait(velto::dav::dav_report(g.adapter->account(), g.cal5000, body, "1"));
    if (!reply) state.SkipWithError(reply.error().message.c_str());
    benchmark::DoNotOptimize(reply);
  }
}

void BM_CurlReport_5000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(curl_report(g.cal5000));
}

void client_share(benchmark::State& state, const std::string& reply, const std::string& calendar) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        velto::dav::read_calendar_query_reply(reply, calendar, "20240101T000000Z", "20250101T000000Z"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void BM_ClientShare_5000(benchmark::State& state) { client_share(state, g.reply5000, g.cal5000); }
void BM_ClientShare_500(benchmark::State& state) { client_share(state, g.reply500, g.cal500); }

BENCHMARK(BM_GetEvents_5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DavReport_5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlReport_5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ClientShare_5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ClientShare_500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Minor page faults of the whole process so far: fresh memory is costly on
// some machines, and the figures are easier to read next to it.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Wall seconds of one whole listing (the result's release included, as in
// the table); throws when it fails.
double timed_get_events() {
  const auto t0 = Clock::now();
  {
    auto listed = wait(g.adapter->get_events(g.cal5000, kFrom, kTo));
    if (!listed) throw std::runtime_error("get_events failed: " + listed.error().message);
    benchmark::DoNotOptimize(listed);
  }
  return seconds_since(t0);
}

double timed_curl() {
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(curl_report(g.cal5000));
  return seconds_since(t0);
}

double timed_share(const std::string& reply, const std::string& calendar) {
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(
      velto::dav::read_calendar_query_reply(reply, calendar, "20240101T000000Z", "20250101T000000Z"));
  return seconds_since(t0);
}

void alternating_rounds() {
  constexpr int kRounds = 15;
  constexpr int kWarmReadings = 5;
  for (int i = 0; i < kWarmReadings; ++i) {
    timed_share(g.reply5000, g.cal5000);
    timed_share(g.reply500, g.cal500);
  }
  std::vector<double> curl, get_events, paired, share5000, share500;
  for (int round = 0; round < kRounds; ++round) {
    long faults = 0;
    if (round % 2 == 0) {
      curl.push_back(timed_curl());
      faults = minor_faults();
      get_events.push_back(timed_get_events());
      faults = minor_faults() - faults;
    } else {
      faults = minor_faults();
      get_events.push_back(timed_get_events());
      faults = minor_faults() - faults;
      curl.push_back(timed_curl());
    }
    paired.push_back(get_events.back() / curl.back());
    share5000.push_back(timed_share(g.reply5000, g.cal5000));
    share500.push_back(timed_share(g.reply500, g.cal500));
    std::printf(
        "round %d: plain libcurl %.1f ms, get_events %.1f ms (%ld page faults), client share 5000 %.2f ms, 500 %.2f ms\n",
        round + 1, curl.back() * 1e3, get_events.back() * 1e3, faults, share5000.back() * 1e3, share500.back() * 1e3);
  }
  const double c = median(curl), e = median(get_events), s5000 = median(share5000), s500 = median(share500);
  std::printf("\nmedians of %d alternating rounds:\n", kRounds);
  std::printf("  plain libcurl REPORT %.1f ms, get_events %.1f ms\n", c * 1e3, e * 1e3);
  std::printf("  get_events / plain libcurl REPORT (5000 events): %.3f as a ratio of the medians, %.3f as the median of "
              "each round's ratio (target <= 1.2)\n",
              e / c, median(paired));
  std::printf("  client share, 5000 events: %.1f MB/s (%.2f ms)\n", g.reply5000.size() / s5000 / 1e6, s5000 * 1e3);
  std::printf("  client share, 500 events: %.1f MB/s (%.2f ms)\n", g.reply500.size() / s500 / 1e6, s500 * 1e3);
  std::printf("  client share 500 / 5000 events: %.3f (about 0.1 expected)\n", s500 / s5000);
}

double at(const std::map<std::string, double>& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? 0.0 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, double> seconds;
  try {
    if (!set_up()) {
      std::fprintf(stderr, "dav_events_bench: set-up failed\n");
      tear_down();
      return 1;
    }
    seconds = velto::bench::run_and_record(&argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dav_events_bench: %s\n", e.what());
    tear_down();
    return 1;
  }
  const double get_events = at(seconds, "BM_GetEvents_5000/iterations:5/real_time");
  const double curl = at(seconds, "BM_CurlReport_5000/iterations:5/real_time");
  const double report = at(seconds, "BM_DavReport_5000/iterations:5/real_time");
  const double share5000 = at(seconds, "BM_ClientShare_5000/iterations:5/real_time");
  const double share500 = at(seconds, "BM_ClientShare_500/iterations:50/real_time");
  std::printf("\nratios (wall time per iteration, five in a row each):\n");
  if (curl > 0) std::printf("  get_events / plain libcurl REPORT (5000 events): %.3f (target <= 1.2)\n", get_events / curl);
  if (curl > 0) std::printf("  request layer's REPORT / plain libcurl REPORT: %.3f\n", report / curl);
  if (share5000 > 0)
    std::printf("  client share, 5000 events: %.1f MB/s (%.1f ms)\n", g.reply5000.size() / share5000 / 1e6,
                share5000 * 1e3);
  if (share500 > 0)
    std::printf("  client share, 500 events: %.1f MB/s (%.2f ms)\n", g.reply500.size() / share500 / 1e6, share500 * 1e3);
  if (share5000 > 0) std::printf("  client share 500 / 5000 events: %.3f (about 0.1 expected)\n", share500 / share5000);
  int status = 0;
  try {
    alternating_rounds();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dav_events_bench: %s\n", e.what());
    status = 1;
  }
  tear_down();
  return status;
}

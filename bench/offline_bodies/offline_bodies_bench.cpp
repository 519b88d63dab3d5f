// Stored bodies at scale: 50,000 generated messages are put one by one, and
// the put rate of the first and the last 5,000 is compared (it must not fall
// as the store grows). Then search (common, rare and prefix terms, 500 hits),
// count and a 500-row eviction are timed, each beside the same query run on
// the raw SQLite API in the same run; the summary prints ratios.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include "common/recording_reporter.hpp"
#include "db/sqlite.hpp"
#include "offline/bodies_schema.hpp"
#include "offline/bodies_store.hpp"
#include "offline/body_eviction.hpp"
#include "offline/body_gzip.hpp"
#include "offline/body_index_text.hpp"
#include "offline/body_search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velto::offline::BodyInput;
using velto::offline::MessageKey;

constexpr int kBodies = 50'000;
constexpr int kBlock = 5'000;
constexpr int kSub = 250;
constexpr int kScanSample = 200;
// One message in this many carries the rare word: 625 messages, so a search
// for it fills the 500-hit limit.
constexpr int kRareEvery = 80;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velto-bodies-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// Deterministic generator: xorshift64*.
struct Rng {
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  std::uint64_t next() {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// A vocabulary of made-up words; drawing the minimum of two uniform indexes
// skews use toward the front, as word frequencies in mail are skewed.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "de", "pa", "gu", "re", "pro", "ja",
                                 "el", "an", "os", "ti", "be", "cor"};
    std::vector<std::string> out;
    Rng rng{0x1234567ull};
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng.below(3));
      for (int k = 0; k < n; ++k) w += syll[rng.below(20)];
      out.push_back(w);
    }
    out[0] = "meeting";  // the common word
    return out;
  }();
  return words;
}

BodyInput make_body(int i, Rng& rng) {
  const auto& vocab = vocabulary();
  const int words = 40 + static_cast<int>(rng.below(260));
  std::string text;
  for (int w = 0; w < words; ++w) {
    const std::size_t a = rng.below(vocab.size());
    const std::size_t b = rng.below(vocab.size());
    text += vocab[std::min(a, b) / (w % 7 == 0 ? 50 : 1)];
    text += (w % 13 == 12) ? ".\n" : " ";
  }
  if (i % kRareEvery == 0) text += " zanzibarite";
  BodyInput body;
  if (i % 3 == 0) {
    body.text = text;
  }
  body.html = "<html><body><div style=\"font-family:sans\"><p>" + text + "</p><p>Regards &amp; thanks</p></div></body></html>";
  std::string headers = fmt::format(R"({{"headers":{{"Subject":"Re: item {}","From":"a{}@example.org","Date":"Mon, 1 Jan 2024"}})", i, i % 97);
  if (i % 5 == 0) headers += fmt::format(R"(,"attachments":[{{"filename":"report-{}.pdf"}}])", i);
  body.headers_json = headers + "}";
  return body;
}

// Everything the raw baseline needs, prepared outside its timing.
struct RawRow {
  std::string html_gz, text_gz, body_text, names, headers;
  std::int64_t html_bytes = 0, text_bytes = 0;
  bool has_text = false;
};

sqlite3* open_raw(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  return db;
}

sqlite3_stmt* prep(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "prepare: {}\n", sqlite3_errmsg(db));
    std::abort();
  }
  return st;
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) { sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }

// CPU time of this thread, in seconds.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Fill {
  std::vector<double> store_block_s;  // per 5,000 puts through the store
  std::vector<double> raw_block_s;    // per 5,000 raw inserts
  std::vector<double> store_cpu_s;    // CPU time of the same puts (no waits for disk or other processes)
  std::vector<double> raw_cpu_s;
  double scan_put_empty_s = 0;        // per put, index refresh by scanning, empty index
  double scan_put_full_s = 0;         // the same with 50,000 index rows
};

double scan_put_seconds(int first, int n);

velto::db::Connection* g_store = nullptr;
sqlite3* g_raw = nullptr;

Fill fill() {
  Fill f;
  auto conn = velto::db::Connection::open(work_dir() / "store.db");
  if (!conn || !velto::offline::setup_bodies_schema(*conn)) std::abort();
  static velto::db::Connection store = std::move(*conn);
  g_store = &store;
  {
    auto raw_conn = velto::db::Connection::open(work_dir() / "raw.db");
    if (!raw_conn || !velto::offline::setup_bodies_schema(*raw_conn)) std::abort();
  }
  g_raw = open_raw(work_dir() / "raw.db");
  sqlite3_exec(g_raw, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* raw_put = prep(g_raw,
                               "INSERT INTO bodies (account_id, folder, uid, html_gz, text_gz, html_bytes, text_bytes, "
                               "cid_json, fetched_at, last_read_at, headers_json) VALUES ('acc', ?1, ?2, ?3, ?4, ?5, ?6, "
                               "NULL, ?7, ?7, ?8) ON CONFLICT(account_id, folder, uid) DO UPDATE SET html_gz = "
                               "excluded.html_gz");
  sqlite3_stmt* raw_fts = prep(g_raw,
                               "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES "
                               "('acc', ?1, ?2, ?3, ?4)");

  f.scan_put_empty_s = scan_put_seconds(1'000'000, kScanSample);
  Rng rng;
  for (int block = 0; block < kBodies / kBlock; ++block) {
    std::vector<BodyInput> bodies;
    std::vector<RawRow> raws;
    for (int i = block * kBlock; i < (block + 1) * kBlock; ++i) {
      bodies.push_back(make_body(i, rng));
      const BodyInput& b = bodies.back();
      RawRow r;
      r.html_gz = *velto::offline::gzip_bytes(*b.html);
      r.html_bytes = static_cast<std::int64_t>(b.html->size());
      if (b.text) {
        r.text_gz = *velto::offline::gzip_bytes(*b.text);
        r.text_bytes = static_cast<std::int64_t>(b.text->size());
        r.has_text = true;
      }
      r.body_text = velto::offline::body_index_text(b.html, b.text ? std::optional<std::string_view>(*b.text) : std::nullopt);
      r.names = velto::offline::attachment_names_from_headers(*b.headers_json);
      r.headers = *b.headers_json;
      raws.push_back(std::move(r));
    }
    // Store and baseline alternate in small batches so that both see the
    // same machine load and the same disk state.
    double store_s = 0;
    double raw_s = 0;
    double store_cpu = 0;
    double raw_cpu = 0;
    for (int sub = 0; sub < kBlock; sub += kSub) {
      auto c0 = cpu_seconds();
      auto t0 = Clock::now();
      for (int k = sub; k < sub + kSub; ++k) {
        const int i = block * kBlock + k;
        const MessageKey key{"acc", fmt::format("F{}", i % 20), std::to_string(i)};
        auto gz = velto::offline::compress_body(bodies[static_cast<std::size_t>(k)]);
        if (!gz || !velto::offline::put_body(store, key, bodies[static_cast<std::size_t>(k)], *gz, 1'000'000 + i)) std::abort();
      }
      store_s += seconds_since(t0);
      store_cpu += cpu_seconds() - c0;
      c0 = cpu_seconds();
      t0 = Clock::now();
      for (int k = sub; k < sub + kSub; ++k) {
        const int i = block * kBlock + k;
        const RawRow& r = raws[static_cast<std::size_t>(k)];
        const std::string folder = fmt::format("F{}", i % 20);
        const std::string uid = std::to_string(i);
        sqlite3_reset(raw_put);
        bind_text(raw_put, 1, folder);
        bind_text(raw_put, 2, uid);
        sqlite3_bind_blob(raw_put, 3, r.html_gz.data(), static_cast<int>(r.html_gz.size()), SQLITE_TRANSIENT);
        if (r.has_text) {
          sqlite3_bind_blob(raw_put, 4, r.text_gz.data(), static_cast<int>(r.text_gz.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_null(raw_put, 4);
        }
        sqlite3_bind_int64(raw_put, 5, r.html_bytes);
        sqlite3_bind_int64(raw_put, 6, r.text_bytes);
        sqlite3_bind_int64(raw_put, 7, 1'000'000 + i);
        bind_text(raw_put, 8, r.headers);
        if (sqlite3_step(raw_put) != SQLITE_DONE) std::abort();
        sqlite3_reset(raw_fts);
        bind_text(raw_fts, 1, folder);
        bind_text(raw_fts, 2, uid);
        bind_text(raw_fts, 3, r.body_text);
        bind_text(raw_fts, 4, r.names);
        if (sqlite3_step(raw_fts) != SQLITE_DONE) std::abort();
      }
      raw_s += seconds_since(t0);
      raw_cpu += cpu_seconds() - c0;
    }
    f.store_block_s.push_back(store_s);
    f.raw_block_s.push_back(raw_s);
    f.store_cpu_s.push_back(store_cpu);
    f.raw_cpu_s.push_back(raw_cpu);
  }
  sqlite3_finalize(raw_put);
  sqlite3_finalize(raw_fts);
  f.scan_put_full_s = scan_put_seconds(2'000'000, kScanSample);
  return f;
}

// The index refresh written as a plain statement, without the key table:
// "DELETE FROM bodies_fts WHERE account_id = ? AND folder = ? AND uid = ?"
// has to scan the whole index, so its cost grows with the store. Timed on a
// sample of puts into the raw database, empty and then full.
double scan_put_seconds(int first, int n) {
  sqlite3_stmt* del = prep(g_raw, "DELETE FROM bodies_fts WHERE account_id = 'acc' AND folder = ?1 AND uid = ?2");
  sqlite3_stmt* ins = prep(g_raw,
                           "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES "
                           "('acc', ?1, ?2, ?3, '')");
  Rng rng{0xABCDEFull + static_cast<std::uint64_t>(first)};
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) {
    const BodyInput b = make_body(i + 1, rng);
    texts.push_back(velto::offline::body_index_text(b.html, std::nullopt));
  }
  const std::string folder = "sample";
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string uid = std::to_string(first + i);
    sqlite3_reset(del);
    bind_text(del, 1, folder);
    bind_text(del, 2, uid);
    if (sqlite3_step(del) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
    bind_text(ins, 1, folder);
    bind_text(ins, 2, uid);
    bind_text(ins, 3, texts[static_cast<std::size_t>(i)]);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
  }
  const double s = seconds_since(t0) / n;
  sqlite3_finalize(del);
  sqlite3_finalize(ins);
  return s;
}

// ---- search and count --------------------------------------------------------

const char* const kTerms[] = {"meeting", "zanzibarite", "pro*"};

void BM_store_search(benchmark::State& state) {
  velto::offline::BodySearchRequest req{kTerms[state.range(0)]};
  for (auto _ : state) {
    auto hits = velto::offline::search_bodies(*g_store, req);
    if (!hits || hits->size() != 500) state.SkipWithError("expected 500 hits");
    benchmark::DoNotOptimize(hits);
  }
}

void BM_raw_search(benchmark::State& state) {
  sqlite3_stmt* st = prep(g_raw,
                          "SELECT f.account_id, f.folder, f.uid, snippet(bodies_fts, 3, '\u2039', '\u203A', '\u2026', "
                          "20), b.headers_json FROM bodies_fts f LEFT JOIN bodies b ON b.account_id = f.account_id AND "
                          "b.folder = f.folder AND b.uid = f.uid WHERE bodies_fts MATCH ?1 ORDER BY rank LIMIT 500");
  const std::string term = kTerms[state.range(0)];
  for (auto _ : state) {
    sqlite3_reset(st);
    bind_text(st, 1, term);
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 4));
      ++n;
    }
    if (n != 500) state.SkipWithError("expected 500 hits");
  }
  sqlite3_finalize(st);
}

void BM_store_count(benchmark::State& state) {
  velto::offline::BodySearchRequest req{kTerms[state.range(0)]};
  for (auto _ : state) benchmark::DoNotOptimize(velto::offline::count_body_hits(*g_store, req));
}

void BM_raw_count(benchmark::State& state) {
  sqlite3_stmt* st = prep(g_raw, "SELECT COUNT(*) FROM bodies_fts WHERE bodies_fts MATCH ?1");
  const std::string term = kTerms[state.range(0)];
  for (auto _ : state) {
    sqlite3_reset(st);
    bind_text(st, 1, term);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
}

BENCHMARK(BM_store_search)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_search)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_store_count)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_count)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- eviction ------------------------------------------------------------------

// Evicts the 500 oldest bodies (with their index rows) through the store, and
// the same 500-row candidate query and body deletes on the raw connection.
std::pair<double, double> evict_rounds(int rounds) {
  double store_s = 0;
  double raw_s = 0;
  sqlite3_stmt* pick = prep(g_raw,
                            "SELECT account_id, folder, uid, html_bytes + text_bytes FROM bodies WHERE html_gz IS NOT "
                            "NULL OR text_gz IS NOT NULL ORDER BY COALESCE(last_read_at, fetched_at) ASC LIMIT 500");
  sqlite3_stmt* del = prep(g_raw, "DELETE FROM bodies WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto freed = velto::offline::evict_lru(*g_store, INT64_MAX);
    if (!freed) std::abort();
    store_s += seconds_since(t0);

    t0 = Clock::now();
    std::vector<std::array<std::string, 3>> keys;
    sqlite3_reset(pick);
    while (sqlite3_step(pick) == SQLITE_ROW) {
      keys.push_back({reinterpret_cast<const char*>(sqlite3_column_text(pick, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(pick, 1)),
                      reinterpret_cast<const char*>(sqlite3_column_text(pick, 2))});
    }
    for (const auto& k : keys) {
      sqlite3_reset(del);
      bind_text(del, 1, k[0]);
      bind_text(del, 2, k[1]);
      bind_text(del, 3, k[2]);
      if (sqlite3_step(del) != SQLITE_DONE) std::abort();
    }
    raw_s += seconds_since(t0);
  }
  sqlite3_finalize(pick);
  sqlite3_finalize(del);
  return {store_s / rounds, raw_s / rounds};
}

// The shared reporter's wall times, plus each run's CPU time per iteration.
class CpuRecordingReporter : public velto::bench::RecordingReporter {
 public:
  std::map<std::string, double> cpu;
  void ReportRuns(const std::vector<Run>& runs) override {
    RecordingReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      cpu[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fmt::print("Filling {} bodies through the store and the raw baseline...\n", kBodies);
  const Fill f = fill();
  CpuRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto [evict_store, evict_raw] = evict_rounds(5);

  auto rate = [](double s) { return kBlock / s; };
  fmt::print("\nSummary (ratio = store time / raw SQLite time for the same work, lower is better)\n");
  fmt::print("  puts, first {:5}: store {:8.0f}/s, raw {:8.0f}/s ({:.2f}x)\n", kBlock, rate(f.store_block_s.front()),
             rate(f.raw_block_s.front()), f.store_block_s.front() / f.raw_block_s.front());
  fmt::print("  puts, last  {:5}: store {:8.0f}/s, raw {:8.0f}/s ({:.2f}x)\n", kBlock, rate(f.store_block_s.back()),
             rate(f.raw_block_s.back()), f.store_block_s.back() / f.raw_block_s.back());
  fmt::print("  put rate, last block / first block: store {:.2f}, raw {:.2f}; CPU-time rate: store {:.2f}, raw {:.2f}\n",
             rate(f.store_block_s.back()) / rate(f.store_block_s.front()),
             rate(f.raw_block_s.back()) / rate(f.raw_block_s.front()),
             rate(f.store_cpu_s.back()) / rate(f.store_cpu_s.front()), rate(f.raw_cpu_s.back()) / rate(f.raw_cpu_s.front()));
  fmt::print("  per block of {} (puts/s wall, store / raw):", kBlock);
  for (std::size_t b = 0; b < f.store_block_s.size(); ++b) {
    fmt::print(" {:.0f}/{:.0f}", rate(f.store_block_s[b]), rate(f.raw_block_s[b]));
  }
  fmt::print("\n");
  fmt::print("  index refresh by scanning (no key table), per put: {:.3f} ms empty, {:.3f} ms at {} rows ({:.1f}x slower)\n",
             f.scan_put_empty_s * 1e3, f.scan_put_full_s * 1e3, kBodies, f.scan_put_full_s / f.scan_put_empty_s);
  const char* names[] = {"common", "rare", "prefix"};
  const auto& s = reporter.seconds;
  for (int t = 0; t < 3; ++t) {
    for (const char* op : {"search", "count"}) {
      const std::string ours = fmt::format("BM_store_{}/{}", op, t);
      const std::string raw = fmt::format("BM_raw_{}/{}", op, t);
      if (!s.count(ours) || !s.count(raw)) continue;
      const auto& c = reporter.cpu;
      fmt::print("  {:6} {:6} ({:11}): store {:8.3f} ms, raw {:8.3f} ms ({:.2f}x); CPU {:8.3f} vs {:8.3f} ms ({:.2f}x)\n",
                 op, names[t], kTerms[t], s.at(ours) * 1e3, s.at(raw) * 1e3, s.at(ours) / s.at(raw), c.at(ours) * 1e3,
                 c.at(raw) * 1e3, c.at(ours) / c.at(raw));
    }
  }
  fmt::print("  evict 500 rows (with index rows): store {:8.3f} ms, raw body deletes only {:8.3f} ms ({:.2f}x)\n",
             evict_store * 1e3, evict_raw * 1e3, evict_store / evict_raw);
  sqlite3_close(g_raw);
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
  benchmark::Shutdown();
  return 0;
}

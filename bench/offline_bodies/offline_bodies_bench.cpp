// Storing bodies at scale, on realistic text: 20,000 messages of 250 words
// drawn from a vocabulary of 40,000 words with a Zipf-like spread (a few
// words everywhere, most words rare, as in real mail), so the full-text
// index grows as it does for a real mailbox.
//
// In one run it puts the messages
//  - through the command path: offline_body_put through the real dispatcher
//    with 2,000 requests in flight (arguments as JSON text, as the page sends
//    them), replies counted as they arrive;
//  - through bare SQLite: the same rows (compressed and index texts made
//    beforehand, outside the timing) inserted one transaction per row, and
//    again all in one transaction;
// and prints the rates of the first and the last 5,000 of each, the command
// path's rate as a multiple of the one-transaction-per-row rate, and how much
// each slows down from its first to its last 5,000. Then the store's own
// search (common, rare and prefix terms, up to 500 hits) and count, as CPU
// time in alternating rounds, on the command path's index (through the
// store's own connection and through a fresh one) beside the same on the
// index built one row per transaction (as puts used to commit) through a
// connection with the same settings, and through one with SQLite's default
// settings; and a 500-row eviction beside bare body deletes.
//
// VELTO_BENCH_KEEP=1 keeps the databases for a look afterwards.
// Flags: --bodies=N (default 20000); --automerge=N sets the full-text
// table's automerge setting on every store before the puts, to see how the
// index's merge work shapes the slowdown (without it, the command path's
// store keeps its own setting, merging off and a budget per group, and the
// bare inserts keep the table's default of 4).
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "commands/offline_core.hpp"
#include "commands/offline_messages.hpp"
#include "db/sqlite.hpp"
#include "dispatch/dispatcher.hpp"
#include "offline/bodies_schema.hpp"
#include "offline/bodies_store.hpp"
#include "offline/body_eviction.hpp"
#include "offline/body_gzip.hpp"
#include "offline/body_index_text.hpp"
#include "offline/body_search.hpp"
#include "offline/store.hpp"
#include "offline/write_queue.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velto::offline::BodyInput;

int g_bodies = 20'000;
int g_automerge = 0;  // 0: each store keeps its own
constexpr int kInFlight = 2'000;
constexpr int kBlock = 5'000;
constexpr int kWords = 250;
constexpr int kVocabulary = 40'000;
// One message in this many carries the rare word, so a search for it fills
// the 500-hit limit in the default corpus.
constexpr int kRareEvery = 32;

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
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Made-up words of two to five syllables, all distinct; word r has weight
// 1/(r+1)^1.07, the spread of word frequencies in natural text.
struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;

  Vocabulary() {
    static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "de", "pa", "gu", "re", "pro",
                                 "ja", "el", "an", "os", "ti", "be", "cor", "ul", "im", "sa", "fe", "hon", "wy"};
    constexpr std::size_t kSyll = sizeof syll / sizeof syll[0];
    Rng rng{0x1234567ull};
    std::map<std::string, bool> seen;
    while (words.size() < kVocabulary) {
      std::string w;
      const int n = 2 + static_cast<int>(rng.below(4));
      for (int k = 0; k < n; ++k) w += syll[rng.below(kSyll)];
      if (seen.emplace(w, true).second) words.push_back(w);
    }
    words[0] = "meeting";  // the common word of the searches
    double sum = 0;
    for (std::size_t r = 0; r < words.size(); ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r + 1), 1.07);
      cumulative.push_back(sum);
    }
    for (double& c : cumulative) c /= sum;
  }

  const std::string& draw(Rng& rng) const {
    auto it = std::lower_bound(cumulative.begin(), cumulative.end(), rng.unit());
    if (it == cumulative.end()) --it;
    return words[static_cast<std::size_t>(it - cumulative.begin())];
  }
};

const Vocabulary& vocabulary() {
  static const Vocabulary v;
  return v;
}

// A message as the front-end stores it: HTML and plain text of the same
// words, headers with a subject, and every fifth an attachment name.
BodyInput make_body(int i, Rng& rng) {
  std::string text;
  for (int w = 0; w < kWords; ++w) {
    text += vocabulary().draw(rng);
    text += (w % 13 == 12) ? ".\n" : " ";
  }
  if (i % kRareEvery == 0) text += " zanzibarite";
  BodyInput body;
  body.text = text;
  body.html = "<html><body><div style=\"font-family:sans\"><p>" + text +
              "</p><p>Regards &amp; thanks</p></div></body></html>";
  std::string headers =
      fmt::format(R"({{"headers":{{"Subject":"Re: item {}","From":"a{}@example.org","Date":"Mon, 1 Jan 2024"}})", i,
                  i % 97);
  if (i % 5 == 0) headers += fmt::format(R"(,"attachments":[{{"filename":"report-{}.pdf"}}])", i);
  body.headers_json = headers + "}";
  return body;
}

std::string folder_of(int i) { return fmt::format("F{}", i % 20); }

// ---- the command path --------------------------------------------------------

// The full-text table's own merging when the table is made: a bare insert
// gets the table's default. The store turns it off for its bodies and merges
// after each group of puts instead.
constexpr int kDefaultAutomerge = 4;

// Stores an automerge setting in the database's full-text table.
void set_automerge(sqlite3* db, int value) {
  const std::string sql = fmt::format("INSERT INTO bodies_fts(bodies_fts, rank) VALUES('automerge', {})", value);
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

struct CommandPath {
  std::vector<double> done_at;  // seconds from the start at which reply k arrived
  double cpu_s = 0;             // all threads, to the last reply
  double after_s = 0;           // upkeep the store did after the last reply (index merging)
  double after_cpu_s = 0;
};

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

CommandPath put_through_commands(velto::offline::OfflineStore& store, const std::vector<std::string>& requests) {
  velto::runtime::Runtime& runtime = velto::runtime::global_runtime();
  velto::dispatch::Dispatcher dispatcher(runtime);
  if (!velto::commands::register_offline_core_commands(dispatcher, store) ||
      !velto::commands::register_offline_message_commands(dispatcher, store)) {
    std::abort();
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t answered = 0;
  std::size_t failed = 0;
  std::string first_error;
  auto call_sync = [&](const char* cmd, std::string args) {
    bool done = false;
    dispatcher.invoke_text(cmd, std::move(args), [&](velto::dispatch::Reply r) {
      std::lock_guard g(m);
      if (!r) first_error = r.error().message;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  };
  call_sync("offline_set_current_user", R"({"username":"bench"})");
  if (!first_error.empty()) {
    fmt::print(stderr, "offline_set_current_user: {}\n", first_error);
    std::abort();
  }
  if (g_automerge > 0) {
    auto conn = store.open_bodies_db();
    if (!conn) std::abort();
    auto lock = conn->lock();
    if (!lock) std::abort();
    set_automerge(lock->connection().raw(), g_automerge);
  }

  CommandPath out;
  out.done_at.reserve(requests.size());
  const auto t0 = Clock::now();
  const double c0 = process_cpu_seconds();
  std::size_t sent = 0;
  auto send = [&](std::size_t k) {
    dispatcher.invoke_text("offline_body_put", requests[k], [&](velto::dispatch::Reply r) {
      std::lock_guard g(m);
      if (!r) {
        ++failed;
        if (first_error.empty()) first_error = r.error().message;
      }
      out.done_at.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      ++answered;
      cv.notify_all();
    });
  };
  // Keep 2,000 requests in flight: a new one goes out for every reply.
  std::unique_lock lock(m);
  while (answered < requests.size()) {
    while (sent < requests.size() && sent - answered < kInFlight) {
      const std::size_t k = sent++;
      lock.unlock();
      send(k);
      lock.lock();
    }
    cv.wait(lock, [&] { return answered == requests.size() || (sent < requests.size() && sent - answered < kInFlight); });
  }
  lock.unlock();
  out.cpu_s = process_cpu_seconds() - c0;
  if (failed > 0) {
    fmt::print(stderr, "{} puts failed, first: {}\n", failed, first_error);
    std::abort();
  }
  // The store leaves part of the index's merging for when no puts wait;
  // that time is reported beside the rates, not hidden from them.
  const auto last_reply = Clock::now();
  if (!store.bodies_queue().wait_idle(std::chrono::seconds(60))) {
    fmt::print(stderr, "the store's queue did not go idle within 60 s\n");
    std::abort();
  }
  out.after_s = std::chrono::duration<double>(Clock::now() - last_reply).count();
  out.after_cpu_s = process_cpu_seconds() - c0 - out.cpu_s;
  return out;
}

// ---- bare SQLite -------------------------------------------------------------

struct BareRow {
  std::string folder, uid, html_gz, text_gz, body_text, names, headers;
  std::int64_t html_bytes = 0, text_bytes = 0;
};

sqlite3* open_bare(const fs::path& path) {
  {
    auto setup = velto::db::Connection::open(path);  // the store's own schema and settings
    if (!setup || !velto::offline::setup_bodies_schema(*setup)) std::abort();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;", nullptr,
               nullptr, nullptr);
  set_automerge(db, g_automerge > 0 ? g_automerge : kDefaultAutomerge);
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

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
void bind_blob(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_blob(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Inserts every row; one transaction per row, or one for all. Gives the
// seconds per block of 5,000; `cpu_s` gets the CPU time it took.
std::vector<double> put_bare(sqlite3* db, const std::vector<BareRow>& rows, bool one_transaction, double& cpu_s) {
  const double c0 = thread_cpu_seconds();
  sqlite3_stmt* put = prep(db,
                           "INSERT INTO bodies (account_id, folder, uid, html_gz, text_gz, html_bytes, text_bytes, "
                           "cid_json, fetched_at, last_read_at, headers_json) VALUES ('acc', ?1, ?2, ?3, ?4, ?5, ?6, "
                           "NULL, ?7, ?7, ?8)");
  sqlite3_stmt* fts = prep(db,
                           "INSERT INTO bodies_fts (account_id, folder, uid, body_text, attachment_names) VALUES "
                           "('acc', ?1, ?2, ?3, ?4)");
  std::vector<double> blocks;
  if (one_transaction) exec(db, "BEGIN");
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BareRow& r = rows[i];
    if (!one_transaction) exec(db, "BEGIN");
    sqlite3_reset(put);
    bind_text(put, 1, r.folder);
    bind_text(put, 2, r.uid);
    bind_blob(put, 3, r.html_gz);
    bind_blob(put, 4, r.text_gz);
    sqlite3_bind_int64(put, 5, r.html_bytes);
    sqlite3_bind_int64(put, 6, r.text_bytes);
    sqlite3_bind_int64(put, 7, 1'000'000 + static_cast<std::int64_t>(i));
    bind_text(put, 8, r.headers);
    if (sqlite3_step(put) != SQLITE_DONE) std::abort();
    sqlite3_reset(fts);
    bind_text(fts, 1, r.folder);
    bind_text(fts, 2, r.uid);
    bind_text(fts, 3, r.body_text);
    bind_text(fts, 4, r.names);
    if (sqlite3_step(fts) != SQLITE_DONE) std::abort();
    if (!one_transaction) exec(db, "COMMIT");
    if ((i + 1) % kBlock == 0) {
      if (one_transaction) exec(db, "COMMIT");  // the last block pays for its own commit
      blocks.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      t0 = Clock::now();
      if (one_transaction && i + 1 < rows.size()) exec(db, "BEGIN");
    }
  }
  if (one_transaction && rows.size() % kBlock != 0) exec(db, "COMMIT");
  cpu_s = thread_cpu_seconds() - c0;
  sqlite3_finalize(put);
  sqlite3_finalize(fts);
  return blocks;
}

// ---- search, count, eviction ----------------------------------------------------

velto::db::Connection* g_store = nullptr;  // the store's own connection to the command path's bodies.db
sqlite3* g_bare = nullptr;                  // the file built one row per transaction, through the raw API

const char* const kTerms[] = {"meeting", "zanzibarite", "pro*"};
const char* const kTermNames[] = {"common", "rare", "prefix"};

// Where a query runs. The first three have the store's own connection
// settings (its set-up batch): the command path's index through the store's
// own connection (the one its search command uses), the same file through a
// fresh connection, and the index built one row per transaction (as puts
// used to commit), the baseline. The last is that baseline through a
// connection with SQLite's default settings, to show what the settings
// themselves cost (keeping temporary data in memory makes the rank-ordered
// searches sort more slowly).
constexpr std::size_t kIndexes = 4;
constexpr std::size_t kBaseline = 2;
const char* const kIndexNames[kIndexes] = {"store, its connection", "store, fresh connection", "built row by row",
                                           "built row by row, default settings"};

double thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU seconds per call of `op` on each index, measured in alternating rounds
// so that a burst of load elsewhere on the machine falls on all of them
// alike: every round runs each index in turn (the order rotating), a few
// calls each. Medians over the rounds, and the median of each round's ratio
// to the baseline.
struct QueryFigures {
  std::array<double, kIndexes> cpu{};
  std::array<double, kIndexes> ratio{};
};

template <class Op>
QueryFigures measure_alternating(const std::array<velto::db::Connection*, kIndexes>& conns, Op op) {
  constexpr int kRounds = 9;
  double slowest = 0;  // one call each first, which also warms the caches
  for (velto::db::Connection* c : conns) {
    const double t0 = thread_cpu_now();
    op(*c);
    slowest = std::max(slowest, thread_cpu_now() - t0);
  }
  const int calls = std::clamp(static_cast<int>(0.03 / std::max(slowest, 1e-6)), 1, 200);
  std::array<std::vector<double>, kIndexes> per_call;
  std::array<std::vector<double>, kIndexes> ratios;
  for (int r = 0; r < kRounds; ++r) {
    std::array<double, kIndexes> round{};
    for (std::size_t k = 0; k < kIndexes; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % kIndexes;
      const double t0 = thread_cpu_now();
      for (int n = 0; n < calls; ++n) op(*conns[i]);
      round[i] = (thread_cpu_now() - t0) / calls;
    }
    for (std::size_t i = 0; i < kIndexes; ++i) {
      per_call[i].push_back(round[i]);
      ratios[i].push_back(round[i] / round[kBaseline]);
    }
  }
  QueryFigures out;
  for (std::size_t i = 0; i < kIndexes; ++i) {
    out.cpu[i] = median(per_call[i]);
    out.ratio[i] = median(ratios[i]);
  }
  return out;
}

// The store's own search (up to 500 hits, by rank, with snippets and the
// headers join) and count of one term.
void search_once(velto::db::Connection& conn, const char* term) {
  velto::offline::BodySearchRequest req{term};
  auto hits = velto::offline::search_bodies(conn, req);
  if (!hits || hits->empty()) std::abort();
  benchmark::DoNotOptimize(hits);
}

void count_once(velto::db::Connection& conn, const char* term) {
  velto::offline::BodySearchRequest req{term};
  auto n = velto::offline::count_body_hits(conn, req);
  if (!n || *n <= 0) std::abort();
  benchmark::DoNotOptimize(n);
}

// Evicts the 500 oldest bodies (with their index rows) through the store, and
// the same 500-row candidate query and body deletes on the bare store.
std::pair<double, double> evict_rounds(int rounds) {
  double store_s = 0;
  double bare_s = 0;
  sqlite3_stmt* pick = prep(g_bare,
                            "SELECT account_id, folder, uid, html_bytes + text_bytes FROM bodies WHERE html_gz IS NOT "
                            "NULL OR text_gz IS NOT NULL ORDER BY COALESCE(last_read_at, fetched_at) ASC LIMIT 500");
  sqlite3_stmt* del = prep(g_bare, "DELETE FROM bodies WHERE account_id = ?1 AND folder = ?2 AND uid = ?3");
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    if (!velto::offline::evict_lru(*g_store, INT64_MAX)) std::abort();
    store_s += std::chrono::duration<double>(Clock::now() - t0).count();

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
    bare_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  sqlite3_finalize(pick);
  sqlite3_finalize(del);
  return {store_s / rounds, bare_s / rounds};
}

// Segments of the full-text index: how merged it is.
std::int64_t index_segments(velto::db::Connection& conn) {
  auto n = conn.query_int64("SELECT COUNT(DISTINCT segid) FROM bodies_fts_idx");
  return n && *n ? **n : -1;
}

// Rate of the block of 5,000 replies that ends with reply `end` (exclusive).
double command_block_rate(const CommandPath& c, std::size_t end) {
  const double stop = c.done_at[end - 1];
  const double start = end > kBlock ? c.done_at[end - kBlock - 1] : 0.0;
  return kBlock / (stop - start);
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const bool bodies = std::strncmp(argv[i], "--bodies=", 9) == 0;
    const bool automerge = std::strncmp(argv[i], "--automerge=", 12) == 0;
    if (bodies) g_bodies = std::max(2 * kBlock, std::atoi(argv[i] + 9) / kBlock * kBlock);
    if (automerge) g_automerge = std::atoi(argv[i] + 12);
    if (bodies || automerge) {
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  fmt::print("Making {} messages of {} words ({}-word vocabulary, Zipf-like)...\n", g_bodies, kWords, kVocabulary);

  // The page's requests, and the bare rows made from the same messages.
  std::vector<std::string> requests;
  std::vector<BareRow> rows;
  {
    Rng rng;
    for (int i = 0; i < g_bodies; ++i) {
      const BodyInput b = make_body(i, rng);
      const std::string folder = folder_of(i);
      const std::string uid = std::to_string(i);
      nlohmann::json args = {{"accountId", "acc"}, {"folder", folder}, {"uid", uid}, {"html", *b.html},
                             {"text", *b.text},    {"headersJson", *b.headers_json}};
      requests.push_back(args.dump());
      BareRow r;
      r.folder = folder;
      r.uid = uid;
      r.html_gz = *velto::offline::gzip_bytes(*b.html);
      r.text_gz = *velto::offline::gzip_bytes(*b.text);
      r.html_bytes = static_cast<std::int64_t>(b.html->size());
      r.text_bytes = static_cast<std::int64_t>(b.text->size());
      r.body_text = velto::offline::body_index_text(b.html, std::optional<std::string_view>(*b.text));
      r.names = velto::offline::attachment_names_from_headers(*b.headers_json);
      r.headers = *b.headers_json;
      rows.push_back(std::move(r));
    }
  }

  const double load_before = load_average();
  fmt::print("Command path: {} puts, {} in flight...\n", g_bodies, kInFlight);
  velto::offline::OfflineStore store;
  if (!store.init_root_at(work_dir() / "offline")) std::abort();
  const CommandPath cmd = put_through_commands(store, requests);

  fmt::print("Bare SQLite, one transaction per row...\n");
  g_bare = open_bare(work_dir() / "bare-per-row.db");
  double per_row_cpu = 0;
  const std::vector<double> per_row = put_bare(g_bare, rows, false, per_row_cpu);

  fmt::print("Bare SQLite, one transaction for all...\n");
  sqlite3* all_db = open_bare(work_dir() / "bare-all.db");
  double all_cpu = 0;
  const std::vector<double> all = put_bare(all_db, rows, true, all_cpu);
  sqlite3_close(all_db);
  const double load_after = load_average();

  auto conn = store.open_bodies_db();
  if (!conn) std::abort();
  auto lock = conn->lock();
  if (!lock) std::abort();
  g_store = &lock->connection();
  // Fresh connections, set up as the store sets up its own.
  auto open_set_up = [](const fs::path& file) {
    auto c = velto::db::Connection::open(file);
    if (!c || !velto::offline::setup_bodies_schema(*c)) std::abort();
    return std::move(*c);
  };
  const fs::path per_row_file = work_dir() / "bare-per-row.db";
  velto::db::Connection store_fresh = open_set_up(sqlite3_db_filename(g_store->raw(), "main"));
  velto::db::Connection per_row_conn = open_set_up(per_row_file);
  auto per_row_default = velto::db::Connection::open(per_row_file);
  if (!per_row_default) std::abort();
  const std::array<velto::db::Connection*, kIndexes> indexes = {g_store, &store_fresh, &per_row_conn,
                                                                &*per_row_default};
  const std::int64_t store_segments_searched = index_segments(*g_store);
  const std::int64_t per_row_segments_searched = index_segments(per_row_conn);
  fmt::print("Search and count, {} terms on {} indexes in alternating rounds...\n", std::size(kTerms), kIndexes);
  std::array<std::array<QueryFigures, 2>, std::size(kTerms)> queries;
  for (std::size_t t = 0; t < std::size(kTerms); ++t) {
    const char* term = kTerms[t];
    queries[t][0] = measure_alternating(indexes, [term](velto::db::Connection& c) { search_once(c, term); });
    queries[t][1] = measure_alternating(indexes, [term](velto::db::Connection& c) { count_once(c, term); });
  }
  const auto [evict_store, evict_bare] = evict_rounds(5);

  const std::size_t n = static_cast<std::size_t>(g_bodies);
  const double cmd_first = command_block_rate(cmd, kBlock);
  const double cmd_last = command_block_rate(cmd, n);
  const double cmd_all = n / cmd.done_at.back();
  auto rate = [](double s) { return kBlock / s; };
  double per_row_total = 0;
  for (double s : per_row) per_row_total += s;
  double all_total = 0;
  for (double s : all) all_total += s;

  fmt::print(
      "\nSummary ({} bodies of {} words; full-text merging: command path {}, bare inserts automerge {}; load average "
      "{:.1f} before, {:.1f} after the puts)\n",
      n, kWords,
      g_automerge > 0 ? fmt::format("automerge {} and the store's merge after each group", g_automerge)
                      : std::string("the store's merge after each group"),
      g_automerge > 0 ? g_automerge : kDefaultAutomerge, load_before, load_after);
  fmt::print("  puts/s            {:>10} {:>10} {:>10}   last/first\n", "first 5k", "last 5k", "all");
  fmt::print("  command path      {:10.0f} {:10.0f} {:10.0f}   {:.2f}\n", cmd_first, cmd_last, cmd_all,
             cmd_last / cmd_first);
  fmt::print("  bare, txn per row {:10.0f} {:10.0f} {:10.0f}   {:.2f}\n", rate(per_row.front()), rate(per_row.back()),
             n / per_row_total, rate(per_row.back()) / rate(per_row.front()));
  fmt::print("  bare, one txn     {:10.0f} {:10.0f} {:10.0f}   {:.2f}\n", rate(all.front()), rate(all.back()),
             n / all_total, rate(all.back()) / rate(all.front()));
  fmt::print("  command path / bare txn per row: {:.2f}x overall, {:.2f}x on the last 5k\n",
             cmd_all / (n / per_row_total), cmd_last / rate(per_row.back()));
  fmt::print("  CPU time per put: command path {:.0f} us (all threads), bare per row {:.0f} us, bare one txn {:.0f} us\n",
             cmd.cpu_s * 1e6 / n, per_row_cpu * 1e6 / n, all_cpu * 1e6 / n);
  fmt::print(
      "  command path, index merging left for after the last reply: {:.0f} ms ({:.0f} ms CPU); with it, "
      "{:.0f} puts/s overall and {:.0f} us CPU per put\n",
      cmd.after_s * 1e3, cmd.after_cpu_s * 1e3, n / (cmd.done_at.back() + cmd.after_s),
      (cmd.cpu_s + cmd.after_cpu_s) * 1e6 / n);
  fmt::print("  per block of {} (puts/s: command path / bare per row / bare one txn):", kBlock);
  for (std::size_t b = 0; b < per_row.size(); ++b) {
    fmt::print(" {:.0f}/{:.0f}/{:.0f}", command_block_rate(cmd, (b + 1) * kBlock), rate(per_row[b]), rate(all[b]));
  }
  fmt::print("\n");
  fmt::print("  full-text index segments when searched: command path {}, built row by row {}; after the evictions: {}, {}\n",
             store_segments_searched, per_row_segments_searched, index_segments(*g_store),
             index_segments(per_row_conn));
  auto mib = [](const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0.0 : static_cast<double>(n) / (1024.0 * 1024.0);
  };
  const fs::path store_db = sqlite3_db_filename(g_store->raw(), "main");
  const fs::path per_row_db = work_dir() / "bare-per-row.db";
  fmt::print("  database / WAL MiB: command path {:.1f} / {:.1f}, built row by row {:.1f} / {:.1f}\n", mib(store_db),
             mib(store_db.string() + "-wal"), mib(per_row_db), mib(per_row_db.string() + "-wal"));
  fmt::print("  CPU ms per call (median of alternating rounds; ratio: median of the rounds' ratios to the index built "
             "row by row with the store's settings)\n");
  for (std::size_t t = 0; t < std::size(kTerms); ++t) {
    for (int op = 0; op < 2; ++op) {
      const QueryFigures& q = queries[t][static_cast<std::size_t>(op)];
      fmt::print("  {:6} {:6} ({:11}):", op == 0 ? "search" : "count", kTermNames[t], kTerms[t]);
      for (std::size_t i = 0; i < kIndexes; ++i) {
        fmt::print(" {} {:.3f}", kIndexNames[i], q.cpu[i] * 1e3);
        if (i != kBaseline) fmt::print(" ({:.2f}x)", q.ratio[i]);
        if (i + 1 < kIndexes) fmt::print(";");
      }
      fmt::print("\n");
    }
  }
  fmt::print("  evict 500 rows (with index rows): store {:8.3f} ms, bare body deletes only {:8.3f} ms ({:.2f}x)\n",
             evict_store * 1e3, evict_bare * 1e3, evict_store / evict_bare);
  sqlite3_close(g_bare);
  if (std::getenv("VELTO_BENCH_KEEP") != nullptr) {
    fmt::print("  databases kept in {}\n", work_dir().string());
  } else {
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
  }
  benchmark::Shutdown();
  return 0;
}

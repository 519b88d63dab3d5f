// The attachment text batch as the index grows: the same 100 pending
// attachments are extracted and indexed once over an empty index and once
// over an index of 50,000 attachments. Each row's earlier index row is found
// by key, so the rate must not fall with the index's size. For contrast, the
// same 100 index-row deletions by scanning the full-text table are timed on
// the large index.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "attachment_text/batch.hpp"
#include "common/recording_reporter.hpp"
#include "db/sqlite.hpp"
#include "offline/attachment_text_index.hpp"
#include "offline/attachments_store.hpp"
#include "offline/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto;

// Builds stores under one temporary folder, each with its own root, and times the same batch
// against an empty and a filled index. make_store does the untimed filling; run_batch marks the
// pending rows as unprocessed again before each timed call, so every iteration has the same work.
// The scanning case deletes inside a transaction that it rolls back, which keeps its index
// unchanged. main then finds the recorded times by name and prints rates and the slowdown.
constexpr int kIndexed = 50'000;
constexpr int kPending = 100;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velto-text-batch-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// Ends the process on a failed step, so no figure is taken from a half-built store.
void check(const Result<void>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::abort();
  }
}

// An attachment row as the store writes it, inside the caller's transaction.
Result<void> insert_attachment(db::Connection& c, const offline::AttachmentKey& k, const std::string& filename,
                               const std::string& blob, std::int64_t fetched_at) {
  // Parameter 7 is used twice, so last_read_at starts equal to fetched_at. The size is a constant
  // 1, whatever the blob holds.
  auto st = c.cached(
      "INSERT INTO mail_attachments (account_id, folder, uid, part_id, filename, mime, size, blob_sha256, "
      "fetched_at, last_read_at) VALUES (?1, ?2, ?3, ?4, ?5, 'text/plain', 1, ?6, ?7, ?7)");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, k.account_id).bind(2, k.folder).bind(3, k.uid).bind(4, k.part_id).bind(5, filename).bind(6, blob)
      .bind(7, fetched_at);
  return (*st)->run();
}

std::string words(int n, int seed) {
  static const char* kWords[] = {"budget", "minutes", "quarter", "roadmap", "invoice", "report", "draft",
                                 "meeting", "figures", "summary", "contract", "annex", "review", "plan"};
  std::string out;
  // Repeatable text without a random source. The step of 7 modulo 14 alternates between two words:
  // seed 0 gives "budget0 meeting1 budget2 ". The 14 must equal the length of kWords, and the
  // numbers stay within 0 to 996.
  for (int i = 0; i < n; ++i) out += fmt::format("{}{} ", kWords[(seed + i * 7) % 14], (seed * 31 + i) % 997);
  return out;
}

// A store in its own root with `indexed` attachments already extracted and
// indexed, and kPending attachments with text blobs waiting.
offline::OfflineStore* make_store(const char* name, int indexed) {
  auto* s = new offline::OfflineStore();
  check(s->init_root_at(work_dir() / name), "root");
  if (!s->set_current_user("bench")) std::abort();
  auto conn = s->open_bodies_db();
  auto lock = conn->lock();
  db::Connection& c = lock->connection();
  // One transaction around all the inserts avoids a commit for each of up to 50,000 rows.
  check(c.exec("BEGIN"), "begin");
  // Has the length of a hex SHA-256, but no blob is stored under it here; the indexed rows get
  // their text straight from words().
  const std::string dummy(64, 'a');
  for (int i = 0; i < indexed; ++i) {
    const offline::AttachmentKey k{"acc", "__imap__/acc/INBOX", std::to_string(i), "2"};
    check(insert_attachment(c, k, "old.txt", dummy, 1), "row");
    check(offline::attachment_text_insert(c, k, "old.txt", words(40, i)), "index");
  }
  // There is no WHERE clause, so this must run before the pending rows are inserted, or it would
  // mark them as extracted too.
  check(c.exec("UPDATE mail_attachments SET text_status = 'ok', text_extractor = 'plain'"), "status");
  for (int i = 0; i < kPending; ++i) {
    // The seeds start at 100000, apart from those of the indexed rows, and no two of the 100 texts
    // are equal.
    auto key = s->put_blob(words(200, 100000 + i));
    const offline::AttachmentKey k{"acc", "__imap__/acc/Pending", std::to_string(i), "2"};
    check(insert_attachment(c, k, "new.txt", *key, 2), "pending");
  }
  check(c.exec("COMMIT"), "commit");
  return s;
}

void run_batch(benchmark::State& state, offline::OfflineStore& store) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto conn = store.open_bodies_db();
      auto lock = conn->lock();
      check(lock->connection().exec("UPDATE mail_attachments SET text_status = NULL WHERE folder = "
                                    "'__imap__/acc/Pending'"),
            "reset");
    }
    state.ResumeTiming();
    auto counts = attachment_text::process_attachment_text_batch(store, kPending);
    // A batch that extracts fewer than all 100 rows would look faster than it is, so it counts as
    // a failure.
    if (!counts || counts->ok != kPending) {
      state.SkipWithError("batch failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPending);
}

void BM_BatchEmptyIndex(benchmark::State& state) {
  // The static is filled on the first call, before the timing loop; repeated runs reuse the store.
  static offline::OfflineStore* store = make_store("empty", 0);
  run_batch(state, *store);
}

void BM_BatchLargeIndex(benchmark::State& state) {
  static offline::OfflineStore* store = make_store("large", kIndexed);
  run_batch(state, *store);
}

// What the key table saves: the same deletions by scanning the index.
void BM_ScanningDeletesLargeIndex(benchmark::State& state) {
  static offline::OfflineStore* store = make_store("scan", kIndexed);
  auto conn = store->open_bodies_db();
  for (auto _ : state) {
    auto lock = conn->lock();
    db::Connection& c = lock->connection();
    // The transaction lets ROLLBACK restore the deleted rows, so each iteration scans an index of
    // the same size. BEGIN, preparing the statement and the rollback are part of the measured
    // time.
    check(c.exec("BEGIN"), "begin");
    auto del = c.prepare(
        "DELETE FROM attachment_text_fts WHERE account_id = ?1 AND folder = ?2 AND uid = ?3 AND part_id = ?4");
    for (int i = 0; i < kPending; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      del->reset();
      // Picks uids 0, 100, up to 9900, all below kIndexed, so each deletion has a row to find.
      del->bind(1, "acc").bind(2, "__imap__/acc/INBOX").bind(3, std::to_string(i * 100)).bind(4, "2");
      check(del->run(), "delete");
    }
    check(c.exec("ROLLBACK"), "rollback");
  }
  state.SetItemsProcessed(state.iterations() * kPending);
}

// The fixed iteration count becomes part of the name, as in "/iterations:20/real_time". Changing
// it here means changing the lookup in main too.
BENCHMARK(BM_BatchEmptyIndex)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_BatchLargeIndex)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ScanningDeletesLargeIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = velto::bench::run_and_record(&argc, argv);
  const auto get = [&](const char* name) {
    auto it = seconds.find(name);
    // Zero stands for a run that was filtered out or failed, and the checks below then skip its
    // lines, which also avoids dividing by zero.
    return it == seconds.end() ? 0.0 : it->second;
  };
  const double empty = get("BM_BatchEmptyIndex/iterations:20/real_time");
  const double large = get("BM_BatchLargeIndex/iterations:20/real_time");
  const double scan = get("BM_ScanningDeletesLargeIndex/iterations:3/real_time");
  if (empty > 0 && large > 0) {
    // Seconds per batch become rows per second: 0.02 s for 100 rows is 5000 rows/s.
    fmt::print("\nbatch of {} attachments: {:.0f} rows/s over an empty index, {:.0f} rows/s over {} indexed\n",
               kPending, kPending / empty, kPending / large, kIndexed);
    fmt::print("slowdown with the large index: {:.2f}x\n", large / empty);
  }
  if (scan > 0) {
    // One iteration covers all the deletions, so 5 s would print as 5000 ms in total and 50 ms
    // each.
    fmt::print("for contrast, {} index-row deletions by scanning the {}-row index: {:.1f} ms ({:.1f} ms each)\n",
               kPending, kIndexed, scan * 1e3, scan * 1e3 / kPending);
  }
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}

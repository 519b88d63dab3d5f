// Reconciliation at scale: 20,000 stored messages, each with a body, its index
// row, one attachment and its attachment text, over three accounts whose
// caches hold 90% of them. Each run starts from the same copy of the data.
// Timed: the whole reconciliation (reading the three caches, the deletions,
// the blob clean-up) and, as the baseline on the same data in the same run,
// the four deletions run as plain SQL against a temporary table of the live
// messages (full scans of both index tables, nothing else). Removing 2,000
// blob files costs what the file system charges for it (the blob store also
// removes each blob's folders once they are empty, and removing a folder is
// far dearer than removing a file here), so the run also times the
// reconciliation with those files already gone, and the same file-system
// steps done plainly on files of the same size.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "common/recording_reporter.hpp"
#include "db/sqlite.hpp"
#include "offline/attachment_text_index.hpp"
#include "offline/attachments_store.hpp"
#include "offline/blob_store.hpp"
#include "offline/bodies_store.hpp"
#include "offline/reconcile.hpp"
#include "offline/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto;

constexpr int kMessages = 20'000;
constexpr int kGoneEvery = 10;  // every tenth message left the server
const std::vector<std::string> kAccounts = {"bench-account-1", "bench-account-2", "bench-account-3"};
const std::vector<std::string> kMailboxes = {"INBOX", "Archive", "Sent"};

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velto-reconcile-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

struct Message {
  std::string account;
  std::string mailbox;
  std::int64_t uid;
  bool gone;
  std::string folder() const { return "__imap__/" + account + "/" + mailbox; }
  std::string bytes() const { return fmt::format("attachment {} {} {}", account, mailbox, uid); }
};

const std::vector<Message>& messages() {
  static const std::vector<Message> all = [] {
    std::vector<Message> out;
    for (int i = 0; i < kMessages; ++i) {
      out.push_back({kAccounts[i % 3], kMailboxes[(i / 3) % 3], 1000 + i, i % kGoneEvery == 0});
    }
    return out;
  }();
  return all;
}

fs::path template_db() { return work_dir() / "template-bodies.db"; }
fs::path cache_dir() { return work_dir() / "imap-cache"; }

void check(const Result<void>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::abort();
  }
}

// An attachment row as the store writes it, inside the caller's transaction.
Result<void> insert_attachment(db::Connection& c, const offline::AttachmentKey& k, const std::string& filename,
                               const std::string& blob, std::int64_t fetched_at) {
  auto st = c.cached(
      "INSERT INTO mail_attachments (account_id, folder, uid, part_id, filename, mime, size, blob_sha256, "
      "fetched_at, last_read_at) VALUES (?1, ?2, ?3, ?4, ?5, 'text/plain', 1, ?6, ?7, ?7)");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, k.account_id).bind(2, k.folder).bind(3, k.uid).bind(4, k.part_id).bind(5, filename).bind(6, blob)
      .bind(7, fetched_at);
  return (*st)->run();
}

// The store's data, written once: a bodies database to copy from, the blobs,
// and the three account caches.
offline::OfflineStore& prepared_store() {
  static offline::OfflineStore* store = [] {
    auto* s = new offline::OfflineStore();
    check(s->init_root_at(work_dir() / "offline"), "root");
    if (!s->set_current_user("template")) std::abort();
    {
      auto conn = s->open_bodies_db();
      auto lock = conn->lock();
      db::Connection& c = lock->connection();
      check(c.exec("BEGIN"), "begin");
      for (const Message& m : messages()) {
        offline::BodyInput in{std::nullopt, fmt::format("message {} of {} in {}", m.uid, m.account, m.mailbox),
                              std::nullopt, std::nullopt};
        auto gz = offline::compress_body(in);
        const std::string uid = std::to_string(m.uid);
        check(offline::put_body(c, {m.account, m.folder(), uid}, in, *gz, 1), "body");
        auto key = s->put_blob(m.bytes());
        const offline::AttachmentKey k{m.account, m.folder(), uid, "2"};
        check(insert_attachment(c, k, "a.txt", *key, 1), "attachment");
        check(offline::attachment_text_insert(c, k, "a.txt", "text of " + m.bytes()), "text");
      }
      check(c.exec("COMMIT"), "commit");
      check(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    s->clear_current_user();
    fs::copy_file(work_dir() / "offline" / "users" / "template" / "bodies.db", template_db());
    // No other user may keep the blobs alive.
    fs::remove_all(work_dir() / "offline" / "users" / "template");

    fs::create_directories(cache_dir());
    for (const std::string& account : kAccounts) {
      auto c = db::Connection::open(cache_dir() / (account + ".db"));
      check(c->exec("CREATE TABLE messages (mailbox TEXT NOT NULL, uid INTEGER NOT NULL, subject TEXT, "
                    "PRIMARY KEY (mailbox, uid)); CREATE TABLE mailbox_state (mailbox TEXT PRIMARY KEY, "
                    "uid_validity INTEGER, highest_uid INTEGER); BEGIN"),
            "cache");
      for (const Message& m : messages()) {
        if (m.account != account || m.gone) continue;
        auto st = c->prepare("INSERT INTO messages (mailbox, uid, subject) VALUES (?1, ?2, 'subject')");
        st->bind(1, m.mailbox).bind(2, m.uid);
        check(st->run(), "cache row");
      }
      check(c->exec(fmt::format("INSERT INTO mailbox_state SELECT mailbox, 1, {} FROM messages GROUP BY mailbox; "
                                "COMMIT",
                                1000 + kMessages)),
            "cache state");
    }
    return s;
  }();
  return *store;
}

// A fresh copy of the data for one run: the bodies database and the blobs
// that the last run removed.
void restore(offline::OfflineStore& store, const fs::path& user_db, bool with_blobs) {
  store.clear_current_user();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(user_db.string() + suffix);
  fs::create_directories(user_db.parent_path());
  fs::copy_file(template_db(), user_db);
  for (const Message& m : messages()) {
    if (!m.gone) continue;
    if (with_blobs) {
      (void)store.put_blob(m.bytes());
    } else {
      (void)store.delete_blob(offline::sha256_hex(m.bytes()));
    }
  }
}

void reconcile_runs(benchmark::State& state, bool with_blobs) {
  offline::OfflineStore& store = prepared_store();
  const fs::path user_db = work_dir() / "offline" / "users" / "bench" / "bodies.db";
  std::vector<std::string> configured = kAccounts;
  offline::ReconcileReport last;
  for (auto _ : state) {
    state.PauseTiming();
    restore(store, user_db, with_blobs);
    if (!store.set_current_user("bench")) std::abort();
    state.ResumeTiming();
    const offline::CacheScan scan = offline::scan_imap_caches(cache_dir(), configured);
    auto report = offline::reconcile_imap(store, scan);
    if (!report) {
      state.SkipWithError(report.error().message.c_str());
      return;
    }
    last = *report;
  }
  state.counters["bodies_deleted"] = static_cast<double>(last.bodies_deleted);
  state.counters["blobs_deleted"] = static_cast<double>(last.blobs_deleted);
}

void BM_Reconcile(benchmark::State& state) { reconcile_runs(state, true); }
void BM_ReconcileBlobsAlreadyGone(benchmark::State& state) { reconcile_runs(state, false); }

// The file system's own price for the same removals: each file, then its
// folder and the folder above when they became empty.
void BM_PlainUnlinks(benchmark::State& state) {
  const fs::path dir = work_dir() / "unlink";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<fs::path> files;
    for (const Message& m : messages()) {
      if (!m.gone) continue;
      const std::string key = offline::sha256_hex(m.bytes());
      const fs::path sub = dir / key.substr(0, 2) / key.substr(2, 2);
      fs::create_directories(sub);
      std::ofstream(sub / key) << m.bytes();
      files.push_back(sub / key);
    }
    state.ResumeTiming();
    for (const fs::path& f : files) {
      ::unlink(f.c_str());
      if (::rmdir(f.parent_path().c_str()) == 0) (void)::rmdir(f.parent_path().parent_path().c_str());
    }
  }
}

// The same deletions as plain SQL: the live set in a temporary table, then
// four DELETE … WHERE NOT EXISTS statements in one transaction.
void BM_PlainSqlDeletions(benchmark::State& state) {
  prepared_store();
  const fs::path copy = work_dir() / "baseline.db";
  std::int64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    fs::copy_file(template_db(), copy);
    auto c = db::Connection::open(copy);
    check(c->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY"), "pragmas");
    state.ResumeTiming();
    check(c->exec("BEGIN; CREATE TEMP TABLE live (account_id TEXT NOT NULL, folder TEXT NOT NULL, uid TEXT NOT NULL, "
                  "PRIMARY KEY (account_id, folder, uid))"),
          "temp");
    auto ins = c->prepare("INSERT INTO live VALUES (?1, ?2, ?3)");
    for (const Message& m : messages()) {
      if (m.gone) continue;
      ins->reset();
      ins->bind(1, m.account).bind(2, m.folder()).bind(3, std::to_string(m.uid));
      check(ins->run(), "live row");
    }
    deleted = 0;
    for (const char* table : {"bodies", "bodies_fts", "mail_attachments", "attachment_text_fts"}) {
      check(c->exec(fmt::format("DELETE FROM {0} WHERE substr(folder, 1, 9) = '__imap__/' AND NOT EXISTS (SELECT 1 "
                                "FROM live l WHERE l.account_id = {0}.account_id AND l.folder = {0}.folder AND "
                                "l.uid = {0}.uid)",
                                table)),
            "delete");
      deleted += c->changes();
    }
    check(c->exec("COMMIT"), "commit");
  }
  state.counters["rows_deleted"] = static_cast<double>(deleted);
}

BENCHMARK(BM_Reconcile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ReconcileBlobsAlreadyGone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlainUnlinks)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlainSqlDeletions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = velto::bench::run_and_record(&argc, argv);
  const auto get = [&](const char* name) {
    auto it = seconds.find(name);
    return it == seconds.end() ? 0.0 : it->second;
  };
  const double ours = get("BM_Reconcile/iterations:5/real_time");
  const double no_files = get("BM_ReconcileBlobsAlreadyGone/iterations:5/real_time");
  const double plain = get("BM_PlainSqlDeletions/iterations:5/real_time");
  const double unlinks = get("BM_PlainUnlinks/iterations:5/real_time");
  if (ours > 0 && plain > 0 && no_files > 0 && unlinks > 0) {
    fmt::print("\n{} messages with bodies, index rows, attachments and attachment text over {} accounts, 1 in {} gone\n",
               kMessages, kAccounts.size(), kGoneEvery);
    fmt::print("reconciliation, whole (caches read, deletions, blob clean-up): {:.1f} ms\n", ours * 1e3);
    fmt::print("reconciliation with the blob files already gone:              {:.1f} ms\n", no_files * 1e3);
    fmt::print("the four deletions as plain SQL on the same data:              {:.1f} ms\n", plain * 1e3);
    fmt::print("the same {} file and folder removals done plainly:           {:.1f} ms\n", kMessages / kGoneEvery,
               unlinks * 1e3);
    fmt::print("ratios: without the file removals {:.2f}x the plain SQL; whole {:.2f}x the plain SQL and removals\n",
               no_files / plain, ours / (plain + unlinks));
  }
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}

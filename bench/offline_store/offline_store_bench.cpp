// Blob store throughput (put and get, raw and as Base64) against a plain file
// copy of the same bytes, and the outbox enqueue rate against a bare SQLite
// insert of the same row, all measured in the same run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/base64.hpp"
#include "common/recording_reporter.hpp"
#include "db/sqlite.hpp"
#include "offline/blob_store.hpp"
#include "offline/outbox.hpp"
#include "offline/store.hpp"

namespace {

namespace fs = std::filesystem;
using velto::offline::BlobStore;

// The directory is made on the first call and shared by everything below, so each file name used
// under it must be distinct. main deletes the whole tree at the end.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "velto-offline-bench-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and tmpl holds the
    // real path only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// A fixed-seed xorshift generator keeps the low byte of each state, so every call with the same
// size returns the same bytes. The seed must not be zero: the shifts and XORs would then yield
// zero forever.
std::string payload(std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Makes the content new for each iteration so no put finds its blob present.
void stamp(std::string& bytes, std::uint64_t n) { std::memcpy(bytes.data(), &n, sizeof n); }

// One store serves all the blob benchmarks, so a blob left by one is visible to the others.
BlobStore& blobs() {
  static BlobStore store(work_dir() / "blobs");
  return store;
}

// Baseline: copy a file holding the bytes to a new file.
void BM_plain_copy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path src = work_dir() / "copy-src";
  const fs::path dst = work_dir() / "copy-dst";
  // The temporary stream closes at the end of this statement, so the source is fully written
  // before the first copy.
  std::ofstream(src, std::ios::binary) << payload(size);
  for (auto _ : state) {
    // From the second iteration on the target exists, and without this option copy_file would
    // throw.
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Baseline with the same durability as a blob write: write, flush to disk.
void BM_plain_write_fsync(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string bytes = payload(size);
  const fs::path dst = work_dir() / "sync-dst";
  for (auto _ : state) {
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The tests run in order: fsync is reached only after a successful open and a complete write,
    // and a short write counts as a failure.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    if (fd >= 0) ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Counting restarts at 1 on each call, and the Base64 variant stamps the same payload with the
// same numbers. Stamping alone therefore does not make content new across runs; removing each blob
// after its put does.
void BM_blob_put(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string bytes = payload(size);
  std::uint64_t n = 0;
  for (auto _ : state) {
    stamp(bytes, ++n);
    auto key = blobs().put(bytes);
    if (!key) state.SkipWithError(key.error().message.c_str());
    // The removal is clean-up, not part of a put, so the clock stops for it.
    state.PauseTiming();
    if (key) (void)blobs().remove(*key);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_blob_put_base64(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string bytes = payload(size);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Encoding only prepares the input, so it stays outside the timing; the timed part starts from
    // finished Base64 text.
    state.PauseTiming();
    stamp(bytes, ++n);
    const std::string text = velto::base64::encode(bytes);
    state.ResumeTiming();
    auto key = blobs().put_base64(text);
    if (!key) state.SkipWithError(key.error().message.c_str());
    state.PauseTiming();
    if (key) (void)blobs().remove(*key);
    state.ResumeTiming();
  }
  // Throughput counts the decoded bytes, not the longer text: a 65,536-byte blob is passed in as
  // roughly 87,000 characters but still counts as 65,536. This keeps the figure comparable with
  // the raw put.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Reads one stored blob of the run's size through `read` each iteration.
template <class Read>
void blob_get_loop(benchmark::State& state, Read read) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The payload is not stamped, so repeated runs of one size, raw or Base64, all read the same
  // content. The put happens before the loop and is not timed.
  auto key = blobs().put(payload(size));
  if (!key) {
    state.SkipWithError(key.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto out = read(*key);
    // Keeps the compiler from discarding a result that nothing else uses.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_blob_get(benchmark::State& state) {
  blob_get_loop(state, [](const std::string& key) { return blobs().read(key); });
}

void BM_blob_get_base64(benchmark::State& state) {
  blob_get_loop(state, [](const std::string& key) { return blobs().read_base64(key); });
}

constexpr std::int64_t kSmall = 64 * 1024;
constexpr std::int64_t kLarge = 4 * 1024 * 1024;

// UseRealTime measures wall time, which includes waiting for the disk, and appends "/real_time" to
// the recorded name. main looks results up by that full name, such as
// BM_plain_copy/65536/real_time, so changes here must be matched there.
BENCHMARK(BM_plain_copy)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_plain_write_fsync)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_blob_put)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_blob_put_base64)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_blob_get)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_blob_get_base64)->Arg(kSmall)->Arg(kLarge)->UseRealTime();

// The outbox through the store, as the enqueue command runs it.
velto::offline::OfflineStore& bench_store() {
  static velto::offline::OfflineStore store;
  // Setup runs once, root first and then the user; && skips the second step if the first fails.
  static const bool ready = [] {
    return store.init_root_at(work_dir() / "offline") && store.set_current_user("bench").has_value();
  }();
  if (!ready) std::abort();
  return store;
}

void BM_outbox_enqueue(benchmark::State& state) {
  // The connection is opened before the loop, so only the enqueue itself is timed.
  auto conn = bench_store().open_outbox_db();
  if (!conn) {
    state.SkipWithError(conn.error().message.c_str());
    return;
  }
  const velto::offline::OutboxEntry entry{"acc", "flag", "INBOX/42", R"({"flags":["Seen"]})", std::nullopt};
  for (auto _ : state) {
    auto id = velto::offline::outbox_enqueue(*conn, entry);
    if (!id) state.SkipWithError(id.error().message.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Baseline: the same row into a bare table of a WAL database with the same
// settings, without the queue's indexes or its connection frame.
void BM_sqlite_insert(benchmark::State& state) {
  auto conn = velto::db::Connection::open(work_dir() / "bare.db");
  // The function may be called several times on the same file, hence IF NOT EXISTS. No transaction
  // is opened, so each insert below commits on its own.
  if (!conn || !conn->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                           "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, ts INTEGER, account_id TEXT, "
                           "kind TEXT, target TEXT, args_json TEXT)")) {
    state.SkipWithError("cannot open the baseline database");
    return;
  }
  for (auto _ : state) {
    auto st = conn->prepare("INSERT INTO t (ts, account_id, kind, target, args_json) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) {
      state.SkipWithError("prepare failed");
      break;
    }
    st->bind(1, std::int64_t{1}).bind(2, "acc").bind(3, "flag").bind(4, "INBOX/42").bind(5, R"({"flags":["Seen"]})");
    if (!st->run()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_sqlite_insert)->UseRealTime();
BENCHMARK(BM_outbox_enqueue)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto s = velto::bench::run_and_record(&argc, argv);
  auto have = [&](const std::string& name) { return s.count(name) != 0; };
  // Times are in seconds per iteration: 65,536 bytes in 0.0001 s give 655.4 MB/s. at() throws for
  // an unknown name, so callers check have() first.
  auto mbps = [&](const std::string& name, std::int64_t bytes) { return static_cast<double>(bytes) / 1e6 / s.at(name); };
  fmt::print("\nSummary (MB/s; ratio = blob throughput / baseline throughput)\n");
  for (std::int64_t size : {kSmall, kLarge}) {
    const std::string copy = fmt::format("BM_plain_copy/{}/real_time", size);
    const std::string sync = fmt::format("BM_plain_write_fsync/{}/real_time", size);
    for (const char* op : {"blob_put", "blob_put_base64", "blob_get", "blob_get_base64"}) {
      const std::string name = fmt::format("BM_{}/{}/real_time", op, size);
      if (!have(name)) continue;
      fmt::print("  {:16} {:8} B: {:9.1f} MB/s", op, size, mbps(name, size));
      // Throughput ratios are inverted time ratios: a copy of 50 µs against a put of 200 µs prints
      // 0.25x.
      if (have(copy)) fmt::print("  vs plain copy {:9.1f} MB/s ({:.2f}x)", mbps(copy, size), s.at(copy) / s.at(name));
      // Only the two puts write in their timed part, so the gets are not set against the fsync
      // baseline.
      if (have(sync) && std::string_view(op).starts_with("blob_put"))
        fmt::print("  vs write+fsync {:9.1f} MB/s ({:.2f}x)", mbps(sync, size), s.at(sync) / s.at(name));
      fmt::print("\n");
    }
  }
  if (have("BM_outbox_enqueue/real_time")) {
    const double rate = 1.0 / s.at("BM_outbox_enqueue/real_time");
    fmt::print("  outbox enqueue   {:9.0f} ops/s", rate);
    if (have("BM_sqlite_insert/real_time"))
      fmt::print("  vs bare insert {:9.0f} ops/s ({:.2f}x)", 1.0 / s.at("BM_sqlite_insert/real_time"),
                 s.at("BM_sqlite_insert/real_time") / s.at("BM_outbox_enqueue/real_time"));
    fmt::print("\n");
  }
  // With an error code remove_all reports failure instead of throwing, so a failed clean-up does
  // not end the program abnormally.
  std::error_code ignored;
  std::filesystem::remove_all(work_dir(), ignored);
  benchmark::Shutdown();
  return 0;
}

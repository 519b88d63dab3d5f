// Crash safety of the offline store, through velto-invoke: thousands of
// body, attachment and outbox writes in flight, the process killed with
// SIGKILL at a random moment, and the next start checked against everything
// that was acknowledged before the kill.
//
// Each round prints its seed. VELTO_CRASH_ROUNDS sets the number of rounds
// (default 3) and VELTO_CRASH_SEED the first seed (default: random).
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "db/sqlite.hpp"
#include "integration/invoke/invoke_driver.hpp"
#include "offline/blob_store.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kBodies = 7'000;
constexpr int kParts = 3'000;    // with the bodies: 10,000 puts
constexpr int kEnqueues = 1'500;
constexpr int kDistinctBlobs = 300;  // parts share these contents
constexpr int kMarkers = 8;
constexpr const char* kAccount = "acc";

// Request ids tell the kinds apart.
constexpr std::int64_t kPartIds = 1'000'000;
constexpr std::int64_t kEnqueueIds = 2'000'000;

std::string marker(int j) { return "marker" + std::to_string(j); }

struct Body {
  std::string folder, uid, text;
  std::optional<std::string> html;
  std::string headers;
};

struct Part {
  std::string folder, uid, part_id;
  int blob = 0;
  std::int64_t size = 0;
};

// One round's writes, made from its seed.
struct Corpus {
  std::vector<Body> bodies;
  std::vector<Part> parts;
  std::vector<std::string> blobs;      // distinct contents
  std::vector<std::string> blobs_b64;  // the same in Base64
  std::vector<std::string> lines;      // every request, in sending order

  explicit Corpus(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3'000; ++i) {
      std::string w;
      const std::size_t n = 3 + below(7);
      for (std::size_t k = 0; k < n; ++k) w.push_back(static_cast<char>('a' + below(26)));
      vocabulary.push_back(w);
    }
    for (int i = 0; i < kBodies; ++i) {
      Body b;
      b.folder = "F" + std::to_string(i % 7);
      b.uid = std::to_string(i);
      // Mail of realistic length: mostly short, some long; common words far
      // more often than rare ones.
      const std::size_t words = 20 + below(60) + (below(10) == 0 ? below(900) : 0);
      for (std::size_t w = 0; w < words; ++w) {
        const std::size_t a = below(vocabulary.size());
        const std::size_t c = below(vocabulary.size());
        b.text += vocabulary[std::min(a, c)];
        b.text += w % 11 == 10 ? ".\n" : " ";
      }
      for (int j = 0; j < kMarkers; ++j) {
        if (below(3) == 0) b.text += " " + marker(j);
      }
      if (i % 2 == 0) b.html = "<div><p>" + b.text + "</p></div>";
      b.headers = json{{"headers", {{"Subject", "Message " + b.uid}}}}.dump();
      bodies.push_back(std::move(b));
    }
    for (int k = 0; k < kDistinctBlobs; ++k) {
      // 64 bytes to 32 KiB, evenly spread on a log scale.
      const double exp = 6.0 + 9.0 * static_cast<double>(below(1'000)) / 1'000.0;
      std::string bytes(static_cast<std::size_t>(std::pow(2.0, exp)), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      blobs_b64.push_back(base64::encode(bytes));
      blobs.push_back(std::move(bytes));
    }
    for (int i = 0; i < kParts; ++i) {
      const Body& owner = bodies[below(bodies.size())];
      Part p{owner.folder, owner.uid, std::to_string(2 + i), static_cast<int>(below(blobs.size())), 0};
      p.size = static_cast<std::int64_t>(blobs[p.blob].size());
      parts.push_back(std::move(p));
    }
    struct Request {
      std::int64_t id;
      std::string line;
    };
    std::vector<Request> all;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const Body& b = bodies[i];
      json args = {{"accountId", kAccount}, {"folder", b.folder}, {"uid", b.uid}, {"text", b.text},
                   {"headersJson", b.headers}};
      if (b.html) args["html"] = *b.html;
      const auto id = static_cast<std::int64_t>(i);
      all.push_back({id, json{{"id", id}, {"cmd", "offline_body_put"}, {"args", args}}.dump()});
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Part& p = parts[i];
      json args = {{"accountId", kAccount}, {"folder", p.folder},           {"uid", p.uid},     {"partId", p.part_id},
                   {"filename", "f.bin"},   {"mime", "application/octet-stream"}, {"size", p.size}, {"dataB64", blobs_b64[p.blob]}};
      const auto id = kPartIds + static_cast<std::int64_t>(i);
      all.push_back({id, json{{"id", id}, {"cmd", "offline_attachment_put"}, {"args", args}}.dump()});
    }
    for (int i = 0; i < kEnqueues; ++i) {
      json args = {{"accountId", kAccount}, {"kind", "flag"}, {"target", "t" + std::to_string(i)},
                   {"argsJson", json{{"n", i}}.dump()}};
      const auto id = kEnqueueIds + i;
      all.push_back({id, json{{"id", id}, {"cmd", "offline_outbox_enqueue"}, {"args", args}}.dump()});
    }
    std::shuffle(all.begin(), all.end(), rng);
    for (Request& r : all) lines.push_back(std::move(r.line));
  }
};

class OfflineCrashTest : public ::testing::Test {
 protected:
  fs::path root(const TempHome& home) const {
    return home.data() / "com.morvask-software.velto-offline" / "offline";
  }

  static std::string ok(InvokeDriver& d, std::string_view cmd, const json& args = json::object()) {
    auto r = d.call(cmd, args, 120s);
    if (!r) return "<no reply>";
    return r->ok ? r->ok_text : "ERR:" + r->err;
  }

  void run_round(std::uint64_t seed);
};

// What the killed run answered before it died.
struct Acknowledged {
  std::set<std::int64_t> bodies;                   // body indexes
  std::map<std::int64_t, std::string> parts;       // part index -> blob key replied
  std::map<std::int64_t, std::int64_t> enqueues;   // enqueue index -> outbox id replied
  std::vector<std::string> errors;
};

void OfflineCrashTest::run_round(std::uint64_t seed) {
  std::cout << "[ crash round ] seed " << seed << std::endl;
  const Corpus corpus(seed);
  std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
  const std::size_t kill_after = 1 + static_cast<std::size_t>(rng() % (corpus.lines.size() - 1));
  std::cout << "[ crash round ] killing after " << kill_after << " of " << corpus.lines.size() << " replies"
            << std::endl;

  TempHome home;
  const fs::path user_dir = root(home) / "users" / "ana";
  Acknowledged acked;
  {
    InvokeDriver d(VELTO_INVOKE_PROGRAM, home);
    ASSERT_TRUE(d.started());
    ASSERT_EQ(ok(d, "offline_set_current_user", {{"username", "ana"}}), json(user_dir.string()).dump());
    // The writes go out from a thread of their own while this one reads the
    // replies, so both pipes keep moving.
    std::thread writer([&] {
      for (const std::string& line : corpus.lines) {
        if (!d.send_line(line)) break;  // the process is gone
      }
    });
    std::size_t replies = 0;
    while (replies < kill_after) {
      auto line = d.read_line(120s);
      if (!line) break;
      auto reply = InvokeDriver::parse_reply(*line);
      if (!reply) continue;  // an event
      ++replies;
      const std::int64_t id = std::stoll(reply->first);
      if (!reply->second.ok) {
        acked.errors.push_back(reply->first + ": " + reply->second.err);
      } else if (id >= kEnqueueIds) {
        acked.enqueues[id - kEnqueueIds] = std::stoll(reply->second.ok_text);
      } else if (id >= kPartIds) {
        const json key = json::parse(reply->second.ok_text, nullptr, false);
        if (!key.is_string()) {
          acked.errors.push_back(reply->first + ": not a blob key: " + reply->second.ok_text);
          continue;
        }
        acked.parts[id - kPartIds] = key.get<std::string>();
      } else {
        acked.bodies.insert(id);
      }
    }
    ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
    writer.join();
    EXPECT_EQ(d.wait_exit(60s), 128 + SIGKILL);
    ASSERT_EQ(replies, kill_after) << "velto-invoke stopped answering before the kill";
  }
  ASSERT_TRUE(acked.errors.empty()) << acked.errors.front();
  std::cout << "[ crash round ] acknowledged " << acked.bodies.size() << " bodies, " << acked.parts.size()
            << " attachments, " << acked.enqueues.size() << " enqueues" << std::endl;

  // The files as the killed run left them: sound databases, and nothing
  // under a blob's final name but that blob's complete bytes.
  for (const char* name : {"bodies.db", "outbox.db"}) {
    if (!fs::exists(user_dir / name)) continue;  // the outbox may not have been opened yet
    auto conn = db::Connection::open(user_dir / name, db::OpenOptions{.create = false});
    ASSERT_TRUE(conn) << name;
    auto check = conn->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok") << name;
    if (std::string_view(name) == "bodies.db") {
      EXPECT_TRUE(conn->exec("INSERT INTO bodies_fts(bodies_fts) VALUES('integrity-check')"));
      // Every index row is known by its message key.
      EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM bodies_fts WHERE rowid NOT IN "
                                  "(SELECT fts_rowid FROM bodies_fts_keys)")
                    .value_or(std::nullopt),
                std::optional<std::int64_t>(0));
    }
  }
  const fs::path blobs = root(home) / "blobs";
  for (auto it = fs::recursive_directory_iterator(blobs); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "tmp" && it->is_directory()) {
      it.disable_recursion_pending();  // writes in progress: checked below
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    ASSERT_TRUE(offline::is_blob_key(name)) << "a stray file among the blobs: " << it->path();
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(offline::sha256_hex(bytes), name) << "a blob that is not its key's content: " << it->path();
  }

  // The next start.
  InvokeDriver d(VELTO_INVOKE_PROGRAM, home);
  ASSERT_TRUE(d.started());
  ASSERT_EQ(ok(d, "offline_set_current_user", {{"username", "ana"}}), json(user_dir.string()).dump());
  EXPECT_TRUE(!fs::exists(blobs / "tmp") || fs::is_empty(blobs / "tmp"))
      << "the killed run's unfinished blob writes are still there";

  // Bodies: every acknowledged one is there, and every one that is there is
  // exactly what was sent.
  std::map<std::string, std::vector<std::string>> uids_by_folder;
  for (const Body& b : corpus.bodies) uids_by_folder[b.folder].push_back(b.uid);
  std::map<std::pair<std::string, std::string>, json> stored;
  for (const auto& [folder, uids] : uids_by_folder) {
    const std::string reply = ok(d, "offline_body_get_many", {{"accountId", kAccount}, {"folder", folder}, {"uids", uids}});
    ASSERT_FALSE(reply.starts_with("ERR:") || reply.starts_with("<")) << reply;
    for (json& item : json::parse(reply)) {
      std::string uid = item["uid"].get<std::string>();
      stored[{folder, std::move(uid)}] = std::move(item);
    }
  }
  std::size_t bad = 0;
  for (std::size_t i = 0; i < corpus.bodies.size(); ++i) {
    const Body& b = corpus.bodies[i];
    auto it = stored.find({b.folder, b.uid});
    if (it == stored.end()) {
      if (acked.bodies.contains(static_cast<std::int64_t>(i)) && ++bad <= 5) ADD_FAILURE() << "lost body " << b.uid;
      continue;
    }
    const json& got = it->second;
    const json want_html = b.html ? json(*b.html) : json(nullptr);
    if ((got["text"] != b.text || got["html"] != want_html || got["headers_json"] != b.headers) && ++bad <= 5)
      ADD_FAILURE() << "body " << b.uid << " differs from what was sent";
  }
  EXPECT_EQ(bad, 0u);

  // The full-text index agrees with the table: a search finds exactly the
  // stored bodies that hold the word.
  for (int j = 0; j < kMarkers; ++j) {
    std::set<std::pair<std::string, std::string>> expected;
    for (const Body& b : corpus.bodies) {
      if (stored.contains({b.folder, b.uid}) && b.text.find(" " + marker(j)) != std::string::npos)
        expected.insert({b.folder, b.uid});
    }
    const std::string reply = ok(d, "offline_body_search", {{"query", marker(j)}, {"limit", -1}});
    ASSERT_FALSE(reply.starts_with("ERR:") || reply.starts_with("<")) << reply;
    std::set<std::pair<std::string, std::string>> found;
    for (const json& hit : json::parse(reply)) found.insert({hit["folder"].get<std::string>(), hit["uid"].get<std::string>()});
    EXPECT_EQ(found, expected) << marker(j);
    EXPECT_EQ(ok(d, "offline_body_search_count", {{"query", marker(j)}}), std::to_string(expected.size()));
  }

  // Attachments: every acknowledged one reads back with its bytes. Asked in
  // small batches: the replies are large, and a reader that does not keep up
  // would stall the program's output.
  bad = 0;
  std::vector<std::int64_t> indexes;
  for (const auto& [index, key] : acked.parts) indexes.push_back(index);
  for (std::size_t at = 0; at < indexes.size(); at += 32) {
    std::map<std::int64_t, std::int64_t> gets;  // request id -> part index
    for (std::size_t k = at; k < std::min(indexes.size(), at + 32); ++k) {
      const Part& p = corpus.parts[static_cast<std::size_t>(indexes[k])];
      ASSERT_EQ(acked.parts.at(indexes[k]), offline::sha256_hex(corpus.blobs[p.blob]));
      gets[d.send("offline_attachment_get", {{"accountId", kAccount},
                                              {"folder", p.folder},
                                              {"uid", p.uid},
                                              {"partId", p.part_id},
                                              {"includeData", true}})] = indexes[k];
    }
    for (const auto& [request, index] : gets) {
      const Part& p = corpus.parts[static_cast<std::size_t>(index)];
      auto r = d.reply_for(request, 120s);
      ASSERT_TRUE(r && r->ok) << (r ? r->err : "<no reply>");
      const json got = json::parse(r->ok_text);
      if ((got.is_null() || got["blob_sha256"] != acked.parts.at(index) ||
           got["data_b64"] != corpus.blobs_b64[p.blob] || got["size"] != p.size) &&
          ++bad <= 5)
        ADD_FAILURE() << "attachment " << p.uid << "/" << p.part_id << ": " << r->ok_text.substr(0, 200);
    }
  }
  EXPECT_EQ(bad, 0u);

  // The outbox: every acknowledged enqueue is there once, none twice.
  const std::string all = ok(d, "offline_outbox_all", {{"limit", -1}});
  ASSERT_FALSE(all.starts_with("ERR:") || all.starts_with("<")) << all;
  std::map<std::string, std::vector<std::int64_t>> ids_by_target;
  for (const json& row : json::parse(all)) {
    ids_by_target[row["target"].get<std::string>()].push_back(row["id"].get<std::int64_t>());
    const std::string args = json{{"n", std::stoi(row["target"].get<std::string>().substr(1))}}.dump();
    EXPECT_EQ(row["args_json"], args);
  }
  for (const auto& [target, ids] : ids_by_target) EXPECT_EQ(ids.size(), 1u) << "enqueued twice: " << target;
  for (const auto& [index, id] : acked.enqueues) {
    const std::string target = "t" + std::to_string(index);
    EXPECT_EQ(ids_by_target[target], std::vector<std::int64_t>{id}) << "lost enqueue " << target;
  }
}

TEST_F(OfflineCrashTest, KilledUnderLoadLosesNothingItAcknowledged) {
  int rounds = 3;
  if (const char* env = std::getenv("VELTO_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  std::uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("VELTO_CRASH_SEED")) seed = std::strtoull(env, nullptr, 10);
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("seed " + std::to_string(seed + static_cast<std::uint64_t>(r)));
    run_round(seed + static_cast<std::uint64_t>(r));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velto::test

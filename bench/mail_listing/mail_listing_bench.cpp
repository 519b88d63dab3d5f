// The message listing against a private Dovecot holding 20,000 messages written
// straight into its Maildir from a fixed seed. In the same run, alternating
// five times, it measures the bare transfer of the listing's FETCH on one TLS
// connection (nothing parsed) as the baseline, a cold listing (empty cache,
// an idle pooled session), a warm listing, and a page read from the full
// cache, and prints medians and ratios. Beside the transfer and the cold
// listing it prints the server's own CPU time for each: the FETCH is bound by
// the server's work, whose cost moves from round to round on a shared machine.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/base64.hpp"
#include "common/run_on_runtime.hpp"
#include "common/server_script.hpp"
#include "imap/parser.hpp"
#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/cache_dir.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_pool.hpp"
#include "mail/summary_fetch.hpp"
#include "net/tls_stream.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 20000;
constexpr int kRounds = 5;
constexpr std::uint32_t kPage = 50;

// Ends the run: thrown from runtime threads too, it reaches main through the
// coroutine's completion, and the server is stopped on the way out.
[[noreturn]] void die(const std::string& why) { throw std::runtime_error(why); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs one coroutine on a strand of the global runtime and waits for it (at
// most ten minutes).
template <class T>
T run(asio::awaitable<T> task) {
  return velto::bench::run_on_runtime(std::move(task));
}

// --- the generated mailbox -------------------------------------------------------

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
};

const std::vector<std::string> kWords = {"quarterly", "report", "meeting", "budget", "invoice", "travel", "review",
                                         "draft",     "notes",  "update",  "project", "launch", "hiring", "design"};
const std::vector<std::string> kNames = {"Anna Berg", "Björn Ström", "Chloé Dubois", "Dmitri Ivanov", "Eva Novák",
                                         "François Léger", "Greta Holm", "Hiro Tanaka", "Inès Moreau", "Jan Kowalski"};

std::string words(Rng& r, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + kWords[static_cast<std::size_t>(r.below(static_cast<int>(kWords.size())))];
  return out;
}

std::string encoded(const std::string& text) { return "=?UTF-8?B?" + velto::base64::encode(text) + "?="; }

std::string address(Rng& r, bool encode_name) {
  const std::string& name = kNames[static_cast<std::size_t>(r.below(static_cast<int>(kNames.size())))];
  std::string local = fmt::format("user{}", r.below(500));
  return fmt::format("{} <{}@example.org>", encode_name ? encoded(name) : "\"" + name + "\"", local);
}

// One message of 0.5 to 8 KB; about a third with encoded words, a fifth
// multipart/mixed with an attachment.
std::string message(Rng& r, int i) {
  const bool encode = r.below(3) == 0;
  const bool encode_subject = encode && r.chance(50);
  const bool mixed = r.below(5) == 0;
  std::string subject = words(r, 2 + r.below(5));
  if (encode_subject) subject = encoded(subject + " – " + kNames[static_cast<std::size_t>(r.below(10))]);
  std::string to;
  const int recipients = 1 + r.below(3);
  for (int k = 0; k < recipients; ++k) to += (k ? ", " : "") + address(r, encode && !encode_subject);
  std::string head = fmt::format(
      "Date: {}, {:02} Mar 2024 {:02}:{:02}:{:02} +0100\r\nFrom: {}\r\nTo: {}\r\nSubject: {}\r\n"
      "Message-ID: <m{}@bench.example.org>\r\nMIME-Version: 1.0\r\n",
      std::vector<const char*>{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}[static_cast<std::size_t>(i % 7)],
      1 + i % 28, i / 3600 % 24, i / 60 % 60, i % 60, address(r, encode && !encode_subject), to, subject, i);
  const std::size_t target = 512 + static_cast<std::size_t>(r.below(8 * 1024 - 512));
  std::string body;
  while (body.size() + head.size() < target) body += words(r, 12) + "\r\n";
  if (!mixed) return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  return head + "Content-Type: multipart/mixed; boundary=\"b-" + std::to_string(i) + "\"\r\n\r\n--b-" +
         std::to_string(i) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n--b-" +
         std::to_string(i) + "\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n--b-" + std::to_string(i) + "--\r\n";
}

// Writes the messages into the Maildir's cur/ with their flags in the names
// (Maildir "2," info: F flagged, R answered, S seen), owned by the server's mail
// user when we are root.
void write_maildir(const fs::path& maildir) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::getuid() == 0) {
    if (passwd* pw = ::getpwnam("dovecot")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  Rng r{20240305};
  for (int i = 1; i <= kMessages; ++i) {
    std::string text = message(r, i);
    std::string flags;
    if (r.chance(10)) flags += 'F';
    if (r.chance(15)) flags += 'R';
    if (r.chance(60)) flags += 'S';
    const fs::path file = maildir / "cur" / fmt::format("{}.M{}P1.bench,S={}:2,{}", 1709600000 + i, i, text.size(), flags);
    std::ofstream(file, std::ios::binary) << text;
    if (::chown(file.c_str(), uid, gid) != 0) die("cannot give the messages to the mail user");
  }
}

// --- the server ------------------------------------------------------------------

// The private Dovecot, stopped when this goes.
struct Server {
  explicit Server(const fs::path& root)
      : state(root / "servers" / "dovecot"), script(VELTO_SERVER_SCRIPTS, "dovecot.sh", state) {}
  void start() {
    if (!script.start()) die("dovecot did not start");
    facts = script.facts();
    // The script keeps the server's runtime folder in its state; the master's pid is there.
    std::ifstream runtime(state / "runtime");
    std::string rt;
    std::getline(runtime, rt);
    std::ifstream pid_file(fs::path(rt) / "run" / "master.pid");
    pid_file >> master_pid;
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(facts.at("PORT"))); }

  // User and system CPU seconds of the server's IMAP processes (the master's
  // children named "imap", one per connection) so far; 0 when /proc says nothing.
  double imap_cpu_seconds() const {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      // pid (comm) state ppid ... with utime and stime the 12th and 13th fields after the comm.
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      if (stat.compare(open + 1, close - open - 1, "imap") != 0) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      long ppid = 0;
      double utime = 0;
      double stime = 0;
      rest >> field >> ppid;
      for (int i = 0; i < 9; ++i) rest >> field;
      rest >> utime >> stime;
      if (rest && ppid == master_pid) total += (utime + stime) / tick;
    }
    return total;
  }

  fs::path state;
  velto::bench::ServerScript script;
  std::map<std::string, std::string> facts;
  long master_pid = 0;
};

// Removes the run's temporary folder when the run ends, however it ends.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

asio::awaitable<std::unique_ptr<velto::imap::Session>> open_session(const Server& s) {
  auto executor = co_await asio::this_coro::executor;
  auto connect = velto::net::TlsStream::connect_tls(executor, s.facts.at("HOST"), s.port());
  auto stream = co_await std::move(connect);
  if (!stream) die("connect: " + stream.error().message);
  auto start = velto::imap::Session::start(std::move(*stream));
  auto session = co_await std::move(start);
  if (!session) die("greeting: " + session.error().display());
  auto login = (*session)->login(s.facts.at("USER"), s.facts.at("PASSWORD"));
  if (auto ok = co_await std::move(login); !ok) die("login: " + ok.error().display());
  co_return std::move(*session);
}

// Selects INBOX (which also makes the server create the Maildir) and, when
// asked, fetches the listing's items once so that the server's caches are warm.
asio::awaitable<int> touch_inbox(const Server& s, bool fetch) {
  auto opening = open_session(s);
  auto session = co_await std::move(opening);
  auto select = session->select("INBOX");
  auto selected = co_await std::move(select);
  if (!selected) die("select: " + selected.error().display());
  if (fetch) {
    auto f = session->uid_fetch("1:*", velto::mail::kSummaryFetchItems);
    auto items = co_await std::move(f);
    if (!items || items->size() != static_cast<std::size_t>(kMessages)) die("warm-up fetch");
  }
  auto logout = session->logout();
  (void)co_await std::move(logout);
  co_return 0;
}

// --- the baseline: the bytes of the FETCH on one connection, nothing parsed -------

struct RawConnection {
  std::unique_ptr<velto::net::TlsStream> stream;
  int tag = 0;
  std::string* capture = nullptr;  // when set, every byte read is kept here
};

// Sends one command and reads until its tagged completion line has arrived.
asio::awaitable<std::size_t> raw_exchange(RawConnection& c, std::string command) {
  const std::string tag = fmt::format("b{}", ++c.tag);
  const std::string line = tag + " " + command + "\r\n";
  auto write = c.stream->write_all(line);
  if (auto ok = co_await std::move(write); !ok) die("raw write");
  const std::string completion = "\r\n" + tag + " ";
  std::string tail = "\r\n";  // the stream starts at a line start
  std::size_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto read = c.stream->read_some(std::span<char>(buf.data(), buf.size()));
    auto n = co_await std::move(read);
    if (!n) die("raw read: " + n.error().message);
    total += *n;
    if (c.capture) c.capture->append(buf.data(), *n);
    tail.append(buf.data(), *n);
    const std::size_t at = tail.find(completion);
    if (at != std::string::npos && tail.find("\r\n", at + completion.size()) != std::string::npos) co_return total;
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
  }
}

// A warm listing's four commands sent raw on the baseline's connection:
// SELECT and the three flag searches, nothing parsed. A reference, not a
// floor: there the server's SELECT spends most of its time waiting on its
// own locks (its completion line reports the wait), which the pooled
// session's SELECT does not.
asio::awaitable<double> raw_warm_exchange(RawConnection& c) {
  const auto t0 = Clock::now();
  for (const char* command : {"SELECT INBOX", "UID SEARCH UNSEEN", "UID SEARCH FLAGGED", "UID SEARCH ANSWERED"}) {
    auto exchange = raw_exchange(c, command);
    co_await std::move(exchange);
  }
  co_return seconds_since(t0);
}

asio::awaitable<RawConnection> raw_open(const Server& s) {
  auto executor = co_await asio::this_coro::executor;
  auto connect = velto::net::TlsStream::connect_tls(executor, s.facts.at("HOST"), s.port());
  auto stream = co_await std::move(connect);
  if (!stream) die("raw connect: " + stream.error().message);
  RawConnection c{std::move(*stream)};
  auto greeting = c.stream->read_line();
  if (!co_await std::move(greeting)) die("raw greeting");
  const std::string login_line = fmt::format("LOGIN \"{}\" \"{}\"", s.facts.at("USER"), s.facts.at("PASSWORD"));
  auto login = raw_exchange(c, login_line);
  co_await std::move(login);
  auto select = raw_exchange(c, "SELECT INBOX");
  co_await std::move(select);
  co_return c;
}

asio::awaitable<double> raw_fetch(RawConnection& c) {
  const auto t0 = Clock::now();
  const std::string command = fmt::format("UID FETCH 1:* {}", velto::mail::kSummaryFetchItems);
  auto fetch = raw_exchange(c, command);
  const std::size_t bytes = co_await std::move(fetch);
  const double s = seconds_since(t0);
  if (bytes < static_cast<std::size_t>(kMessages) * 100) die("raw fetch read too little");
  co_return s;
}

// --- the program's side ----------------------------------------------------------

asio::awaitable<double> timed_listing(const velto::mail::ImapAdapter& a, std::size_t* count) {
  const auto t0 = Clock::now();
  auto op = a.list_messages("INBOX", std::nullopt, kPage);
  auto listed = co_await std::move(op);
  const double s = seconds_since(t0);
  if (!listed) die("listing: " + listed.error().message);
  *count = listed->size();
  co_return s;
}

asio::awaitable<int> prime_pool(const velto::mail::ImapAdapter& a) {
  auto op = a.get_hierarchy_delimiter();
  if (auto d = co_await std::move(op); !d) die("delimiter: " + d.error().message);
  co_return 0;
}

void remove_cache(const std::string& account);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The client-side stages of a cold listing, one after the other on this
// thread, fed with the FETCH bytes the baseline read: framing and parsing,
// building the summaries, and the cache work. Wall and CPU time each.
void print_stages(const std::string& wire) {
  using velto::imap::FetchData;
  struct Stage {
    const char* name;
    double wall = 0, cpu = 0;
  };
  std::vector<Stage> stages;
  auto time = [&](const char* name, auto&& f) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    f();
    stages.push_back({name, seconds_since(t0), thread_cpu_seconds() - c0});
  };
  std::vector<FetchData> items;
  time("frame and parse the FETCH responses", [&] {
    velto::imap::ResponseFramer framer;
    for (std::size_t at = 0; at < wire.size(); at += 64 * 1024) {
      framer.feed(std::string_view(wire).substr(at, 64 * 1024));
      for (;;) {
        auto next = framer.next();
        if (!next || !*next) break;
        auto parsed = velto::imap::parse_response(**next);
        if (!parsed) die("stage parse");
        if (auto* f = std::get_if<FetchData>(&*parsed)) items.push_back(std::move(*f));
      }
    }
  });
  std::vector<velto::records::MessageSummary> summaries;
  time("build the summaries", [&] {
    summaries.reserve(items.size());
    for (const FetchData& item : items) {
      if (auto m = velto::mail::summary_from_fetch(item, "INBOX")) summaries.push_back(std::move(*m));
    }
  });
  std::vector<std::uint32_t> all, unseen, flagged, answered;
  for (const FetchData& item : items) {
    all.push_back(*item.uid);
    bool seen = false;
    for (const std::string& f : item.flags.value_or(std::vector<std::string>{})) {
      if (f == "\\Seen") seen = true;
      if (f == "\\Flagged") flagged.push_back(*item.uid);
      if (f == "\\Answered") answered.push_back(*item.uid);
    }
    if (!seen) unseen.push_back(*item.uid);
  }
  velto::mail::FlagSets sets{velto::mail::UidSet(std::move(unseen)), velto::mail::UidSet(std::move(flagged)),
                             velto::mail::UidSet(std::move(answered))};
  remove_cache("stages");
  time("cache: store, reconcile, prune, state, page", [&] {
    auto page = velto::mail::cache_sync_listing("stages", "INBOX", summaries, all, sets, 0, 0, 1, 20001, kPage);
    if (page.size() != kPage) die("stage cache");
  });
  time("cache, warm: reconcile, state, page", [&] {
    auto page = velto::mail::cache_sync_listing("stages", "INBOX", {}, std::nullopt, sets, 20000, 20000, 1, 20001, kPage);
    if (page.size() != kPage) die("stage cache warm");
  });
  fmt::print("\nClient-side stages of a cold listing, {} bytes of FETCH responses, on one thread:\n", wire.size());
  for (const Stage& st : stages) fmt::print("  {:46} {:8.1f} ms wall {:8.1f} ms CPU\n", st.name, st.wall * 1e3, st.cpu * 1e3);
  remove_cache("stages");
}

void remove_cache(const std::string& account) {
  const fs::path dir = velto::mail::resolve_imap_cache_dir();
  for (const char* suffix : {".db", ".db-wal", ".db-shm"}) fs::remove(dir / (account + suffix));
}

int run_bench() {
  std::string tmpl = (fs::temp_directory_path() / "velto-listing-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
  const fs::path root = tmpl;
  const RemovedAtEnd removed{root};
  const fs::path home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);

  Server server(root);
  server.start();
  ::setenv("SSL_CERT_FILE", server.facts.at("CA_FILE").c_str(), 1);
  velto::net::init_tls_library();

  fmt::print("Writing {} messages into the Maildir...\n", kMessages);
  run(touch_inbox(server, false));
  write_maildir(server.facts.at("MAILDIR"));
  fmt::print("Warming the server (one SELECT and FETCH, untimed)...\n");
  run(touch_inbox(server, true));

  velto::records::AccountConfig config;
  config.id = "bench";
  config.username = server.facts.at("USER");
  config.password = server.facts.at("PASSWORD");
  config.imap_host = server.facts.at("HOST");
  config.imap_port = server.port();
  const velto::mail::ImapAdapter adapter = velto::mail::new_imap_adapter(config);
  run(prime_pool(adapter));
  RawConnection raw = run(raw_open(server));

  std::vector<double> base, raw_warm, cold, warm, page, base_cpu, cold_cpu;
  for (int round = 0; round < kRounds; ++round) {
    double cpu = server.imap_cpu_seconds();
    base.push_back(run(raw_fetch(raw)));
    base_cpu.push_back(server.imap_cpu_seconds() - cpu);
    raw_warm.push_back(run(raw_warm_exchange(raw)));
    remove_cache(config.id);
    std::size_t n = 0;
    cpu = server.imap_cpu_seconds();
    cold.push_back(run(timed_listing(adapter, &n)));
    cold_cpu.push_back(server.imap_cpu_seconds() - cpu);
    if (n != kPage) die("cold listing gave the wrong count");
    warm.push_back(run(timed_listing(adapter, &n)));
    if (n != kPage) die("warm listing gave the wrong count");
    const auto t0 = Clock::now();
    auto read = velto::mail::cache_read_listing(config.id, "INBOX", kPage);
    page.push_back(seconds_since(t0));
    if (read.size() != kPage) die("cache read gave the wrong count");
    fmt::print(
        "round {}: baseline {:.3f} s, cold {:.3f} s, warm {:.2f} ms (raw warm exchange {:.2f} ms), cache page {:.2f} ms; "
        "server CPU: baseline {:.2f} s, cold {:.2f} s\n",
        round + 1, base.back(), cold.back(), warm.back() * 1e3, raw_warm.back() * 1e3, page.back() * 1e3,
        base_cpu.back(), cold_cpu.back());
  }

  std::string wire;
  raw.capture = &wire;
  run(raw_fetch(raw));
  raw.capture = nullptr;

  const double b = median(base);
  fmt::print("\nMedians of {} rounds, {} messages, page of {}:\n", kRounds, kMessages, kPage);
  fmt::print("  baseline (raw UID FETCH bytes, one TLS connection): {:8.3f} s\n", b);
  fmt::print("  cold list_messages (empty cache, idle session):    {:8.3f} s  ({:.2f}x baseline; bar 1.30x)\n",
             median(cold), median(cold) / b);
  fmt::print("  warm list_messages:                                {:8.2f} ms\n", median(warm) * 1e3);
  fmt::print("  raw warm exchange (SELECT and the three flag searches on the baseline's connection): {:.2f} ms\n",
             median(raw_warm) * 1e3);
  fmt::print("  cache_read_listing of one page (open included):    {:8.2f} ms\n", median(page) * 1e3);
  fmt::print("  the server's CPU time (its IMAP processes, user and system), at {} ms a tick:\n",
             1000 / ::sysconf(_SC_CLK_TCK));
  fmt::print("    for the baseline's FETCH: {:.2f} s; for the cold listing: {:.2f} s\n", median(base_cpu),
             median(cold_cpu));
  print_stages(wire);

  run([](std::string key) -> asio::awaitable<int> {
    auto retire = velto::mail::retire_pool(std::move(key));
    co_await std::move(retire);
    co_return 0;
  }(config.id));
  raw.stream->close();
  return 0;
}

}  // namespace

int main() {
  // The allocator's setting of the program and of velto-invoke.
  velto::runtime::settle_memory_release();
  try {
    return run_bench();
  } catch (const std::exception& e) {
    fmt::print(stderr, "mail_listing_bench: {}\n", e.what());
    return 1;
  }
}

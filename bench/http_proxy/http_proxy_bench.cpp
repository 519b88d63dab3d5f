// The proxy commands against plain libcurl doing the same work in the same
// run, both talking to a small keep-alive HTTP server inside this process:
//  - proxy_fetch_base64 of a 64 MiB body, next to a blocking libcurl fetch
//    of the same body followed by the same Base64 encoding;
//  - 200 sequential small proxy_fetch calls to one host, next to libcurl
//    reusing one handle (its connection) and libcurl opening a connection per
//    request. The connection counts show the shared client's pool at work.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "commands/register_all.hpp"
#include "common/recording_reporter.hpp"
#include "dispatch/dispatcher.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace {

// This size is one more than a multiple of 3, so its Base64 form ends in padding: 67,108,864 bytes
// give 22,369,622 groups of four, 89,478,488 characters.
constexpr std::size_t kBigSize = 64u * 1024u * 1024u;
constexpr int kSmallCalls = 200;
const std::string kSmallBody = "<ok>small</ok>";

// Answers GET /big with kBigSize bytes and anything else with kSmallBody,
// HTTP/1.1 keep-alive, one thread per connection.
class BenchServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
  // url(). The accept thread starts last, once the socket and port are set.
  BenchServer() : big_(kBigSize, 'v') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: stop_ is set before the listening socket is shut down, so the accept loop
  // sees it when its accept fails. Joining the acceptor first means no connection is added while
  // the lists are walked. The lock can be held during the joins because serve() never takes
  // mutex_.
  ~BenchServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int connections() const { return connections_.load(); }
  // Only the count is cleared; connections already open stay open, and requests that reuse them
  // are not counted again.
  void reset_connections() { connections_ = 0; }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // With Nagle's algorithm off, short answers are not held back waiting for an
      // acknowledgement, which would distort the small-request timings.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counted before the serving thread starts, so a client that has its answer is already in
      // the count.
      ++connections_;
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  static bool send_all(int c, const char* p, std::size_t n) {
    while (n > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer's hang-up
      // into an error return instead of a SIGPIPE that would end the process.
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Handles one request after another until the peer closes or a call fails. A request is taken to
  // end at its blank line, so it must carry no body: body bytes would be read as the start of the
  // next request.
  void serve(int c) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      std::size_t end;
      // The whole buffer is searched each time, since the blank line may arrive split across two
      // reads.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      const bool big = buf.starts_with("GET /big ");
      // Bytes past the blank line stay in the buffer as the start of the next request.
      buf.erase(0, end + 4);
      const std::string& body = big ? big_ : kSmallBody;
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n", body.size());
      // A small answer goes out in one write, as a real server's would.
      if (!big) head += body;
      if (!send_all(c, head.data(), head.size()) || (big && !send_all(c, body.data(), body.size()))) {
        ::close(c);
        return;
      }
    }
  }

  // Built once and then only read, so the connection threads share it without a lock.
  std::string big_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

BenchServer& server() {
  static BenchServer s;
  return s;
}

// The dispatcher with every command registered, on the process's runtime.
velto::dispatch::Dispatcher& dispatcher() {
  static velto::app::BridgeState state = velto::app::make_bridge_state({});
  // Allocated and never deleted, so no destructor runs for it at exit. The state is made first
  // because registration needs it.
  static auto* d = [] {
    auto* made = new velto::dispatch::Dispatcher(velto::runtime::global_runtime());
    if (!velto::commands::register_all_commands(*made, state)) std::abort();
    return made;
  }();
  return *d;
}

// Turns the callback-style invoke into a blocking call. The callback shares ownership of the slot,
// so the mutex and condition variable outlive this function's return even if the callback is still
// finishing. The predicate covers a reply that arrives before the wait begins.
velto::dispatch::Reply call(std::string_view name, nlohmann::json args) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<velto::dispatch::Reply> reply;
  };
  auto slot = std::make_shared<Slot>();
  dispatcher().invoke(name, std::move(args), [slot](velto::dispatch::Reply r) {
    std::lock_guard lock(slot->m);
    slot->reply = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
  return std::move(*slot->reply);
}

// libcurl may deliver a body in many pieces; returning less than it offered would make the
// transfer fail.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The options are set on every call because the body is a new local each time. The handle keeps
// its connection between calls, so the caller decides on reuse by keeping or replacing the handle.
std::string curl_get(CURL* h, const std::string& url) {
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "VeltoDesktop/2.0");
  if (curl_easy_perform(h) != CURLE_OK) std::abort();
  return body;
}

void BM_ProxyFetchBase64_64MiB(benchmark::State& state) {
  const std::string url = server().url("/big");
  for (auto _ : state) {
    auto reply = call("proxy_fetch_base64", {{"url", url}});
    // The expected size is the padded Base64 length plus the two quotes of a JSON string:
    // 89,478,488 + 2 = 89,478,490.
    if (!reply || reply->size() != (kBigSize + 2) / 3 * 4 + 2) state.SkipWithError("bad reply");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_CurlFetchAndBase64_64MiB(benchmark::State& state) {
  const std::string url = server().url("/big");
  CURL* h = curl_easy_init();
  for (auto _ : state) {
    std::string body = curl_get(h, url);
    // The quotes make this result the same length as the command's reply.
    std::string out = "\"" + velto::base64::encode(body) + "\"";
    benchmark::DoNotOptimize(out);
  }
  curl_easy_cleanup(h);
}

void BM_CurlFetchOnly_64MiB(benchmark::State& state) {
  const std::string url = server().url("/big");
  CURL* h = curl_easy_init();
  for (auto _ : state) benchmark::DoNotOptimize(curl_get(h, url));
  curl_easy_cleanup(h);
}

void BM_ProxyFetch_200Small(benchmark::State& state) {
  const std::string url = server().url("/small");
  server().reset_connections();
  for (auto _ : state) {
    for (int i = 0; i < kSmallCalls; ++i) {
      auto reply = call("proxy_fetch", {{"url", url}, {"method", "GET"}});
      if (!reply) state.SkipWithError("bad reply");
    }
  }
  // A total over all iterations, not an average: 5 iterations of 200 calls make 1,000 requests.
  state.counters["new_connections"] = server().connections();
}

void BM_CurlReusedHandle_200Small(benchmark::State& state) {
  const std::string url = server().url("/small");
  server().reset_connections();
  CURL* h = curl_easy_init();
  for (auto _ : state) {
    for (int i = 0; i < kSmallCalls; ++i) benchmark::DoNotOptimize(curl_get(h, url));
  }
  curl_easy_cleanup(h);
  state.counters["new_connections"] = server().connections();
}

void BM_CurlNewConnection_200Small(benchmark::State& state) {
  const std::string url = server().url("/small");
  server().reset_connections();
  for (auto _ : state) {
    for (int i = 0; i < kSmallCalls; ++i) {
      // A new handle starts with an empty connection cache, and its cleanup closes the connection,
      // so each request pays for a connect.
      CURL* h = curl_easy_init();
      benchmark::DoNotOptimize(curl_get(h, url));
      curl_easy_cleanup(h);
    }
  }
  state.counters["new_connections"] = server().connections();
}

// Wall time is used because much of the work runs on threads other than the benchmark's own. The
// iteration count becomes part of the recorded name, which ratio() looks up.
BENCHMARK(BM_ProxyFetchBase64_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlFetchAndBase64_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlFetchOnly_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ProxyFetch_200Small)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlReusedHandle_200Small)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlNewConnection_200Small)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Prints nothing when either result is absent, as when a filter leaves a benchmark out. The suffix
// must match the registrations: with Iterations(10) the lookup would fail silently.
void ratio(const std::map<std::string, double>& s, const char* name, const char* base) {
  auto a = s.find(std::string(name) + "/iterations:5/real_time");
  auto b = s.find(std::string(base) + "/iterations:5/real_time");
  if (a == s.end() || b == s.end() || b->second <= 0) return;
  std::printf("%-32s / %-32s = %.2f\n", name, base, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  velto::http::global_init();
  (void)server();
  auto seconds = velto::bench::run_and_record(&argc, argv);
  std::printf("\nratios (wall time per iteration):\n");
  ratio(seconds, "BM_ProxyFetchBase64_64MiB", "BM_CurlFetchAndBase64_64MiB");
  ratio(seconds, "BM_ProxyFetchBase64_64MiB", "BM_CurlFetchOnly_64MiB");
  ratio(seconds, "BM_ProxyFetch_200Small", "BM_CurlReusedHandle_200Small");
  ratio(seconds, "BM_ProxyFetch_200Small", "BM_CurlNewConnection_200Small");
  // _Exit does not flush stdio buffers, so without this the ratios could be lost when output goes
  // to a pipe or file.
  std::fflush(stdout);
  std::_Exit(0);  // the in-process server's threads and the runtime end with the process
}

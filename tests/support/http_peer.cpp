// The control side door of the HTTP peer, spoken over a plain blocking socket
// (deliberately not through the client under test).
#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/base64.hpp"
#include "support/servers.hpp"

namespace velto::test {
namespace {

// Lets a test configure the HTTP peer and read back what it received. Each HttpPeer makes up a
// path prefix of its own, which goes into its URLs and its control requests, so tests sharing one
// server stay apart. The configuring and reading methods build JSON or a query, pass it through
// control(), which writes the request text, and control_exchange(), which does one blocking round
// trip on the loopback address; they then hand back the parsed body or the error. Destruction asks
// the server to reset the prefix.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One exchange with Connection: close; the whole reply, within 10 s.
velto::Result<std::string> control_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return velto::fail("control socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return velto::fail("control connect: {}", std::strerror(errno));
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // May accept only part of the request, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the server into an error return where SIGPIPE would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return velto::fail("control send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  // One deadline for the whole reply, so a server that trickles bytes cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return velto::fail("control reply timed out");
    }
    pollfd p{fd, POLLIN, 0};
    // Waits only for the time left: 4 s into the exchange that is at most 6000 ms. A timeout or an
    // interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The server closing the connection marks the end of the reply; Content-Length is not read.
    // This relies on the Connection: close header that control() sends.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos || !reply.starts_with("HTTP/1.")) return velto::fail("control reply malformed");
  // In "HTTP/1.1 200 OK" the status starts at offset 9. The checks above ensure at least 11
  // characters, so the offset is in range. Any status but 200 is an error that carries the status
  // line.
  if (reply.compare(9, 3, "200") != 0) return velto::fail("control refused: {}", reply.substr(0, reply.find("\r\n")));
  return reply.substr(head_end + 4);
}

}  // namespace

// Compares names without regard to ASCII case, so "content-type" finds "Content-Type". The first
// match wins; null means absent. The pointer refers into this request and lasts only as long as
// its headers do.
const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) same = lower(n[i]) == lower(name[i]);
    if (same) return &v;
  }
  return nullptr;
}

HttpPeer::HttpPeer(HttpPeerFacts facts, std::string_view tag) : facts_(std::move(facts)) {
  // Separates peers made in one process with the same tag, while the process id separates test
  // programs running in parallel.
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  prefix_ = "/t/" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
            std::to_string(counter.fetch_add(1));
}

// The result is dropped because a destructor has no way to report it.
HttpPeer::~HttpPeer() { (void)control("POST", "/reset?prefix=" + prefix_, ""); }

// `path` is appended directly to the prefix, so it should start with a slash.
std::string HttpPeer::http_url(std::string_view path) const {
  return "http://" + facts_.address + ":" + std::to_string(facts_.plain_port) + prefix_ + std::string(path);
}
std::string HttpPeer::https_url(std::string_view path) const {
  return "https://" + facts_.host + ":" + std::to_string(facts_.tls_port) + prefix_ + std::string(path);
}
std::string HttpPeer::other_https_url(std::string_view path) const {
  return "https://" + facts_.other_address + ":" + std::to_string(facts_.other_port) + prefix_ + std::string(path);
}

// `target` goes into the request line unescaped, so tags and paths must hold only characters a URL
// takes as they are.
velto::Result<std::string> HttpPeer::control(std::string_view method, std::string_view target, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  return control_exchange(facts_.control_port, request);
}

velto::Result<void> HttpPeer::route(std::string_view path, const nlohmann::json& responses) {
  nlohmann::json config = {{"path", prefix_ + std::string(path)}, {"responses", responses}};
  auto r = control("POST", "/routes", config.dump());
  if (!r) return std::unexpected(r.error());
  return {};
}

velto::Result<void> HttpPeer::oauth_provider(std::string_view path, nlohmann::json config) {
  // `config` is a copy, so the caller's object stays unchanged, and a "prefix" it already holds is
  // replaced. It must be a JSON object or null; indexing another kind by key throws.
  config["prefix"] = prefix_ + std::string(path);
  auto r = control("POST", "/oauth/providers", config.dump());
  if (!r) return std::unexpected(r.error());
  return {};
}

velto::Result<void> HttpPeer::calendar_api(std::string_view path, nlohmann::json config) {
  config["prefix"] = prefix_ + std::string(path);
  auto r = control("POST", "/gcal/register", config.dump());
  if (!r) return std::unexpected(r.error());
  return {};
}

velto::Result<nlohmann::json> HttpPeer::calendar_api_events(std::string_view path) {
  auto r = control("GET", "/gcal/state?prefix=" + prefix_ + std::string(path), "");
  if (!r) return std::unexpected(r.error());
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test below
  // and becomes an ordinary error.
  auto doc = nlohmann::json::parse(*r, nullptr, false);
  if (!doc.is_object() || !doc.contains("events")) return velto::fail("control state malformed");
  return doc["events"];
}

velto::Result<std::vector<ReceivedRequest>> HttpPeer::received() {
  auto r = control("GET", "/log?prefix=" + prefix_, "");
  if (!r) return std::unexpected(r.error());
  auto doc = nlohmann::json::parse(*r, nullptr, false);
  if (!doc.is_object() || !doc.contains("requests")) return velto::fail("control log malformed");
  std::vector<ReceivedRequest> out;
  for (const auto& e : doc["requests"]) {
    ReceivedRequest q;
    // The defaults stand in for missing keys only; a key holding the wrong type still throws.
    q.conn = e.value("conn", 0);
    q.listener = e.value("listener", "");
    q.method = e.value("method", "");
    q.target = e.value("target", "");
    q.path = e.value("path", "");
    // Each header arrives as a name and value pair, which keeps repeated headers and their order.
    for (const auto& h : e["headers"]) q.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    // Bodies travel as base64 because JSON strings cannot carry arbitrary bytes.
    auto body = base64::decode(e.value("body_b64", ""), base64::Alphabet::standard, base64::Padding::canonical);
    if (body) q.body = std::move(*body);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace velto::test

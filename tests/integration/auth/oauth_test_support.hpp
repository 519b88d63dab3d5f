// What the sign-in tests share: the test's "browser" (the real HTTP client,
// following the provider's redirect to the loopback listener), plain
// sockets for talking to the listener byte by byte, and small readers of
// the authorisation address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/client.hpp"
#include "integration/http/runtime_call.hpp"

namespace velto::test {

// The value of query parameter `name` in `url`, percent-decoded.
inline std::string query_param(std::string_view url, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t at = url.find('?');
  while (at != std::string_view::npos) {
    ++at;
    if (url.substr(at, key.size()) == key) {
      const std::size_t end = url.find('&', at);
      std::string_view raw = url.substr(at + key.size(), end == std::string_view::npos ? url.npos : end - at - key.size());
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    at = url.find('&', at);
  }
  return {};
}

// The listener's port, read from the redirect address inside the
// authorisation address.
inline std::uint16_t listener_port(std::string_view auth_url) {
  const std::string redirect = query_param(auth_url, "redirect_uri");
  const std::string head = "http://127.0.0.1:";
  if (!redirect.starts_with(head)) return 0;
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(head.size())));
}

inline asio::awaitable<Result<http::Response>> browse(std::string url) {
  http::ClientOptions options;
  options.keep_connections = false;
  auto client = http::Client::create(options);
  if (!client) co_return std::unexpected(client.error());
  http::Request request;
  request.url = std::move(url);
  request.limit = std::chrono::seconds(30);
  auto sending = (*client)->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(response.error().text());
  co_return std::move(*response);
}

// Opens the address as a browser would: the provider's endpoint, then its
// redirect to the loopback listener. The final response.
inline Result<http::Response> open_in_browser(const std::string& url) {
  auto result = run_on_runtime(browse(url), std::chrono::seconds(40));
  if (!result) return fail("browser: no answer in time");
  return std::move(*result);
}

// A plain TCP connection to the listener.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Whether anything (data or the end of the stream) arrives within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Everything until the listener closes the connection; nothing when it
  // does not close within `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ECONNRESET) return out;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace velto::test

// The process-wide HTTP client of the front-end proxy and the raw message
// fetch: built on first use, then shared with its pool of kept connections
// until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "http/client.hpp"

namespace velto::http {

// A client built once on first use. A build that fails leaves the cell
// empty and its error goes to that caller; the next caller tries again.
// Concurrent first callers wait for the one building (the build does no I/O).
class SharedClientCell {
 public:
  using Builder = std::function<Result<std::shared_ptr<Client>>()>;
  explicit SharedClientCell(Builder builder) : builder_(std::move(builder)) {}

  Result<std::shared_ptr<Client>> get();

 private:
  Builder builder_;
  std::mutex mutex_;
  std::shared_ptr<Client> client_;
};

// The settings of the shared client: connections kept for reuse and closed
// after http_pool_idle unused, at most 8 kept, TCP keep-alive probes after
// http_tcp_keepalive, Accept "*/*" on every request, no cookie store (each
// request carries the only cookie it sends). Time limits are per request.
ClientOptions shared_client_options();

// The process's shared client. Its failure text says that building the
// shared client failed. The client is never destroyed.
Result<std::shared_ptr<Client>> shared_http_client();

}  // namespace velto::http

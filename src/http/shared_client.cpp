// The process-wide client and the once-only cell that builds it.
#include "http/shared_client.hpp"

#include "runtime/durations.hpp"

namespace velto::http {

Result<std::shared_ptr<Client>> SharedClientCell::get() {
  std::lock_guard lock(mutex_);
  if (client_) return client_;
  auto built = builder_();
  if (!built) return fail("building the shared HTTP client failed: {}", built.error().message);
  client_ = std::move(*built);
  return client_;
}

ClientOptions shared_client_options() {
  const auto& d = runtime::durations();
  ClientOptions o;
  o.keep_connections = true;
  o.idle_close = d.http_pool_idle;
  o.max_kept = 8;
  o.tcp_keepalive = d.http_tcp_keepalive;
  o.default_headers = {{"Accept", "*/*"}};
  return o;
}

Result<std::shared_ptr<Client>> shared_http_client() {
  // Never destroyed: the client lives as long as the process, and tearing it
  // down during static destruction would race the runtime's own shut-down.
  static auto* cell = new SharedClientCell([] { return Client::create(shared_client_options()); });
  return cell->get();
}

}  // namespace velto::http

// The process-wide Durations value and its scaling.
#include "runtime/durations.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace velto::runtime {

namespace {

std::chrono::milliseconds scale_one(std::chrono::milliseconds value, double factor) {
  const double scaled = std::round(static_cast<double>(value.count()) * factor);
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(scaled)));
}

// Every value ever published stays alive, so a reference returned by
// durations() never dangles; only tests and start-up publish, a handful of times.
struct Store {
  std::mutex lock;
  std::vector<std::unique_ptr<const Durations>> history;
  std::atomic<const Durations*> current{nullptr};

  Store() {
    history.push_back(std::make_unique<const Durations>());
    current.store(history.back().get(), std::memory_order_release);
  }
};

Store& store() {
  static Store instance;
  return instance;
}

}  // namespace

// Keeps the member list below complete: a member added to Durations without
// being added here fails this check instead of silently escaping scaling.
static_assert(sizeof(Durations) == 36 * sizeof(std::chrono::milliseconds),
              "add the new Durations member to Durations::scaled");

Durations Durations::scaled(double factor) const {
  Durations out = *this;
  for (std::chrono::milliseconds Durations::*member : {
           &Durations::imap_op, &Durations::imap_connect, &Durations::imap_idle_reuse_check,
           &Durations::imap_noop, &Durations::imap_keepalive_sweep, &Durations::sent_copy,
           &Durations::save_draft, &Durations::index_step, &Durations::idle_cycle,
           &Durations::idle_step, &Durations::idle_reconnect_initial, &Durations::idle_reconnect_max,
           &Durations::idle_connect, &Durations::imap_probe, &Durations::ephemeral_append,
           &Durations::attachments_batch_connect, &Durations::attachments_batch_op, &Durations::smtp_step,
           &Durations::smtp_pool_idle, &Durations::http_connect, &Durations::http_pool_idle,
           &Durations::http_tcp_keepalive, &Durations::proxy_request, &Durations::proxy_base64_request,
           &Durations::groupware_login, &Durations::raw_message_request, &Durations::dav_request,
           &Durations::download_connect, &Durations::download_to_disk, &Durations::download_in_memory,
           &Durations::oauth_signin, &Durations::oauth_callback_read, &Durations::oauth_token_request, &Durations::oauth_refresh_margin,
           &Durations::sqlite_busy, &Durations::attachment_text_extract}) {
    out.*member = scale_one(this->*member, factor);
  }
  return out;
}

const Durations& durations() { return *store().current.load(std::memory_order_acquire); }

void set_durations(const Durations& value) {
  Store& s = store();
  std::lock_guard guard(s.lock);
  s.history.push_back(std::make_unique<const Durations>(value));
  s.current.store(s.history.back().get(), std::memory_order_release);
}

}  // namespace velto::runtime

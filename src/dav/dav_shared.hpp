// The state one account's DAV copies share: the token state behind its lock,
// the turn that lets one token refresh run at a time, the discovery cell and
// the origins of homes found by discovery.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dav/dav_request.hpp"
#include "http/url.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/semaphore.hpp"

namespace velto::dav {

struct DavShared {
  DavShared(DavTokenState initial, TokenSaver saver) : tokens(std::move(initial)), save_tokens(std::move(saver)) {}

  runtime::RwLock<DavTokenState> tokens;
  runtime::AsyncSemaphore refresh_turn{1};
  runtime::AsyncOnceCell<DavHomes> homes;
  TokenSaver save_tokens;

  // Refreshes ended so far, and how the last one ended (a failure text, or
  // nothing for success).
  std::uint64_t refresh_generation() const {
    std::lock_guard guard(refresh_lock);
    return generation;
  }
  // The outcome of the last refresh when one ended after `seen`.
  std::optional<std::optional<std::string>> refresh_outcome_since(std::uint64_t seen) const {
    std::lock_guard guard(refresh_lock);
    if (generation == seen) return std::nullopt;
    return last_failure;
  }
  void end_refresh(std::optional<std::string> failure) {
    std::lock_guard guard(refresh_lock);
    ++generation;
    last_failure = std::move(failure);
  }

  // A home found by discovery: its origin may receive the account's credentials.
  void trust_home(std::string_view url);
  bool trusts_home_origin(const http::Url& target) const;

 private:
  mutable std::mutex refresh_lock;
  std::uint64_t generation = 0;
  std::optional<std::string> last_failure;

  mutable std::mutex origins_lock;
  std::vector<http::Url> home_origins;
};

}  // namespace velto::dav

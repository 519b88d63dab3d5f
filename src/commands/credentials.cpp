// The credential commands: the front-end keeps secret texts in the operating
// system's credential store under keys of its own choosing.
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "platform/credential_store.hpp"
#include "runtime/runtime.hpp"

namespace velto::commands {

[[nodiscard]] Result<void> register_credentials(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

namespace {

// Overwrites a secret's bytes before its memory is released.
void wipe(std::string& s) {
  for (char& c : s) *static_cast<volatile char*>(&c) = 0;
  s.clear();
}

// The blocking jobs are built outside the coroutines (GCC 12 miscompiles
// init-captures inside a coroutine body) and held in a local before they are
// awaited: a capturing-lambda temporary in a co_await full-expression is
// another case it gets wrong.
auto make_store_job(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)]() mutable {
    auto outcome = platform::credential_store_set(*platform::default_credential_store(), key, value);
    wipe(value);
    return outcome;
  };
}

auto make_get_job(std::string key) {
  return [key = std::move(key)] { return platform::credential_store_get(*platform::default_credential_store(), key); };
}

auto make_delete_job(std::string key) {
  return [key = std::move(key)] { return platform::credential_store_delete(*platform::default_credential_store(), key); };
}

// Each store call blocks, so it runs on the blocking pool; a failure of the
// blocking task itself gives the pool's own text, with no prefix.
asio::awaitable<dispatch::Reply> store_credential(dispatch::Args args) {
  auto key = args.text("key");
  if (!key) co_return std::unexpected(key.error());
  auto value = args.take_text("value");
  if (!value) co_return std::unexpected(value.error());
  auto job = make_store_job(std::move(*key), std::move(*value));
  auto stored = co_await runtime::run_blocking(std::move(job));
  if (!stored) co_return std::unexpected(stored.error());
  co_return dispatch::reply_bool(true);
}

asio::awaitable<dispatch::Reply> get_credential(dispatch::Args args) {
  auto key = args.text("key");
  if (!key) co_return std::unexpected(key.error());
  auto job = make_get_job(std::move(*key));
  auto value = co_await runtime::run_blocking(std::move(job));
  if (!value) co_return std::unexpected(value.error());
  auto reply = dispatch::reply_text(*value);
  wipe(*value);
  co_return reply;
}

asio::awaitable<dispatch::Reply> delete_credential(dispatch::Args args) {
  auto key = args.text("key");
  if (!key) co_return std::unexpected(key.error());
  auto job = make_delete_job(std::move(*key));
  auto removed = co_await runtime::run_blocking(std::move(job));
  if (!removed) co_return std::unexpected(removed.error());
  co_return dispatch::reply_bool(true);
}

}  // namespace

Result<void> register_credentials(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  if (auto ok = dispatcher.register_async("store_credential", &store_credential); !ok) return ok;
  if (auto ok = dispatcher.register_async("get_credential", &get_credential); !ok) return ok;
  return dispatcher.register_async("delete_credential", &delete_credential);
}

}  // namespace velto::commands

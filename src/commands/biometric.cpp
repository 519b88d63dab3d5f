// The presence-check command: asks the platform to verify the user, with the
// front-end's reason as the prompt's message.
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "platform/presence.hpp"
#include "runtime/runtime.hpp"

namespace velto::commands {

[[nodiscard]] Result<void> register_biometric(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

namespace {

// The check's own outcome, kept apart from a failure of the blocking task
// that runs it (which gets the join-error text).
struct PresenceOutcome {
  Result<bool> verified;
};

// Built outside the coroutine: GCC 12 miscompiles init-captures inside one.
auto make_check_job(std::string reason) {
  return [reason = std::move(reason)] { return PresenceOutcome{platform::check_user_presence(reason)}; };
}

asio::awaitable<dispatch::Reply> verify_user_presence(dispatch::Args args) {
  auto reason = args.text("reason");
  if (!reason) co_return std::unexpected(reason.error());
  // The check may wait for the user without a limit of its own, so it holds a
  // blocking-pool thread, never a runtime worker.
  auto job = make_check_job(std::move(*reason));  // a local: no lambda temporary in the co_await
  auto joined = co_await runtime::run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(joined.error().wrap("verify_user_presence join error"));
  if (!joined->verified) co_return std::unexpected(joined->verified.error());
  co_return dispatch::reply_bool(*joined->verified);
}

}  // namespace

Result<void> register_biometric(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  return dispatcher.register_async("verify_user_presence", &verify_user_presence);
}

}  // namespace velto::commands

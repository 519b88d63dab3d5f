// The front-end's log commands: js_log writes a line of the application log
// under the front-end's own level; the console log keeps its console output.
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/app_log.hpp"
#include "app/bridge_state.hpp"
#include "app/console_log.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "runtime/runtime.hpp"

namespace velto::commands {

[[nodiscard]] Result<void> register_console_log(dispatch::Dispatcher& dispatcher, const app::BridgeState& state);

namespace {

// Built outside the coroutine: GCC 12 miscompiles init-captures inside one.
auto make_log_job(std::string level, std::string msg) {
  return [level = std::move(level), msg = std::move(msg)] {
    app::write_app_log(level, msg);
    return true;
  };
}

// The file write stays off the runtime's workers.
asio::awaitable<dispatch::Reply> js_log(dispatch::Args args) {
  auto level = args.text("level");
  if (!level) co_return std::unexpected(level.error());
  auto msg = args.text("msg");
  if (!msg) co_return std::unexpected(msg.error());
  auto job = make_log_job(std::move(*level), std::move(*msg));
  auto written = co_await runtime::run_blocking(std::move(job));
  if (!written) co_return std::unexpected(written.error().wrap("js_log failed"));
  co_return dispatch::reply_null();
}

dispatch::Reply console_log_append(const dispatch::Args& args) {
  auto line = args.text("line");
  if (!line) return std::unexpected(line.error());
  if (auto ok = app::console_log_append(*line); !ok) return std::unexpected(ok.error());
  return dispatch::reply_null();
}

dispatch::Reply console_log_path(const dispatch::Args&) {
  auto path = app::console_log_file_path();
  if (!path) return std::unexpected(path.error());
  return dispatch::reply_text(utf8::to_lossy(path->native()));
}

}  // namespace

Result<void> register_console_log(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  if (auto ok = dispatcher.register_async("js_log", &js_log); !ok) return ok;
  if (auto ok = dispatcher.register_sync("console_log_append", &console_log_append); !ok) return ok;
  return dispatcher.register_sync("console_log_path", &console_log_path);
}

}  // namespace velto::commands

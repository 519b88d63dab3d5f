// velto-invoke: the program's start-up without a display, then one JSON
// request per line on standard input, through the same permission decision as
// a page's requests and then the real dispatcher or a built-in plug-in, with
// one JSON line per reply and per event on standard output. It is the
// program's test and automation entry. Windows live in memory (the main
// window as the setup step makes it, the notification window when a command
// asks for it); there is no monitor and no tray.
//
//   in:  {"id": N, "cmd": "name", "args": {...}, "window": "main", "page": "velto://app/index.html"}
//        ("window" and "page" are optional: the requesting window's label and
//        page address, by default the main window showing our index page)
//   out: {"id":N,"ok":<reply JSON text as the page receives it>}
//        {"id":N,"err":"text"}
//        {"event":"name","payload":<value>}   (every event sent to the windows,
//                                              its payload's text unchanged)
//        {"event":"name","payload":<value>,"window":"label"} (plugin:event|emit_to)
//
// At start-up, as the program does, every stored account is indexed in turn
// and watched on INBOX. Lines are written whole; replies may come out of
// order. At the end of input it stops the background tasks (indexing and IDLE
// watchers: no event after that), waits until every request has been
// answered, then exits with code 0.
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/background_tasks.hpp"
#include "app/bridge_state.hpp"
#include "app/desktop_services.hpp"
#include "app/request_gate.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "base/json_members.hpp"
#include "commands/register_all.hpp"
#include "dispatch/dispatcher.hpp"
#include "http/client.hpp"
#include "mail/account_tasks.hpp"
#include "net/tls_stream.hpp"
#include "platform/headless_shell.hpp"
#ifdef VELTO_INVOKE_HAS_OFFLINE
#include "offline/store.hpp"
#endif
#include "runtime/broadcast.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"

namespace {

using nlohmann::json;

// The longest the driver waits at the end of input for outstanding replies.
// Every command bounds its own waits well below this.
constexpr std::chrono::minutes kReplyLimit{10};
// The longest the driver waits at exit for the event forwarder to end.
constexpr std::chrono::seconds kShutdownLimit{10};
// The longest it waits at the end of input for the background tasks to stop;
// each stop is bounded well below this.
constexpr std::chrono::seconds kTasksStopLimit{60};

// JSON text of a string; invalid UTF-8 is replaced rather than failing the line.
std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Standard output, one whole line at a time, and the count of requests still
// waiting for their reply.
class Output {
 public:
  void write_line(std::string line) {
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void request_started() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }

  void reply(const std::string& id_text, const velto::dispatch::Reply& reply) {
    std::string line = reply ? fmt::format(R"({{"id":{},"ok":{}}})", id_text, *reply)
                             : fmt::format(R"({{"id":{},"err":{}}})", id_text, json_string(reply.error().message));
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    --pending_;
    if (pending_ == 0) idle_.notify_all();
  }

  // True when every started request has been answered within the limit.
  bool wait_all(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }

  void forwarder_finished() {
    std::lock_guard lock(mutex_);
    forwarder_done_ = true;
    idle_.notify_all();
  }

  // True when the event forwarder has ended within the limit.
  bool wait_forwarder(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return forwarder_done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  bool forwarder_done_ = false;
};

// What the windows would receive from the event channel: each text as the
// payload of "imap_event", printed by the desktop like every other event.
// Ends when the channel closes (every sender gone).
asio::awaitable<void> forward_events(velto::runtime::BroadcastReceiver receiver, velto::platform::EventSink& sink,
                                     Output& out) {
  for (;;) {
    velto::runtime::RecvResult next = co_await receiver.recv();
    if (auto* text = std::get_if<std::string>(&next)) {
      (void)sink.emit("imap_event", json_string(*text));
    } else if (std::holds_alternative<velto::runtime::Lagged>(next)) {
      continue;  // go on with the oldest message still kept
    } else {
      break;  // closed or cancelled
    }
  }
  out.forwarder_finished();
}

// Stops every background task of the accounts and waits (at most the limit)
// until they have ended, so none sends an event or holds a connection after.
bool stop_background_tasks(velto::runtime::Runtime& runtime) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime.spawn([](std::shared_ptr<std::promise<void>> promise) -> asio::awaitable<void> {
    auto stopping = velto::mail::AccountTasks::global().shutdown();
    co_await std::move(stopping);
    promise->set_value();
  }(done));
  return finished.wait_for(kTasksStopLimit) == std::future_status::ready;
}

// The page a request comes from unless the line names one: our index page.
constexpr std::string_view kDefaultPage = "velto://app/index.html";

// An event the built-in event plug-in sends to the windows, as an output
// line; `target` is the one window it was sent to, if any.
void print_event(Output& out, std::string_view event, std::string_view payload_json, std::string_view target = {}) {
  std::string line = fmt::format(R"({{"event":{},"payload":{})", json_string(event), payload_json);
  if (!target.empty()) line += fmt::format(R"(,"window":{})", json_string(target));
  line += '}';
  out.write_line(std::move(line));
}

// The request gate as the windows have it, on the in-memory windows: events
// are printed.
std::shared_ptr<velto::app::RequestGate> make_gate(velto::dispatch::Dispatcher& dispatcher, Output& out,
                                                   velto::platform::HeadlessShell& desktop) {
  auto config = std::make_shared<const velto::config::ApplicationConfig>(
      velto::app::build_config_on_start_thread(nullptr));
  velto::app::PluginHost host = velto::app::desktop_plugin_host();
  host.hide_window = [&desktop](std::string_view label) { return desktop.hide_window(label); };
  host.emit = [&desktop](std::string_view event, std::string_view payload) { (void)desktop.emit(event, payload); };
  host.emit_to = [&out](std::string_view target, std::string_view event, std::string_view payload) {
    print_event(out, event, payload, target);
  };
  auto commands = [&dispatcher](velto::platform::BridgeRequest request, velto::platform::BridgeReply reply) {
    dispatcher.invoke_text(request.command, std::move(request.args_json), std::move(reply));
  };
  return std::make_shared<velto::app::RequestGate>(std::move(config), std::move(host), std::move(commands));
}

// Reads one request line and hands it to the gate. A line that is not a
// request is answered with an error at once, under its id when it has one.
// The arguments go on as text, read only where the command runs: a request
// may carry tens of megabytes of them, which are never held as a tree here.
void handle_line(std::string line, velto::app::RequestGate& gate, Output& out) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto members = velto::split_json_object(line);
  if (!members) {
    out.request_started();
    out.reply("null", velto::fail("velto-invoke: request is not JSON: {}", members.error().message));
    return;
  }
  // The value of a small member, parsed on its own.
  auto member = [&](std::string_view key) -> std::optional<json> {
    if (!*members) return std::nullopt;
    const velto::JsonMember* m = velto::find_json_member(**members, key);
    if (m == nullptr) return std::nullopt;
    return json::parse(m->value);
  };
  std::string id_text = "null";
  if (auto id = member("id")) id_text = id->dump();
  out.request_started();
  const auto cmd = member("cmd");
  if (!cmd || !cmd->is_string()) {
    out.reply(id_text, velto::fail("velto-invoke: a request needs \"cmd\" as a string"));
    return;
  }
  velto::platform::BridgeRequest bridge_request;
  bridge_request.command = cmd->get<std::string>();
  bridge_request.window = "main";
  bridge_request.page = std::string(kDefaultPage);
  for (auto [key, into] : {std::pair{"window", &bridge_request.window}, std::pair{"page", &bridge_request.page}}) {
    auto value = member(key);
    if (!value) continue;
    if (!value->is_string()) {
      out.reply(id_text, velto::fail("velto-invoke: \"{}\" must be a string", key));
      return;
    }
    *into = value->get<std::string>();
  }
  // The arguments' text is cut out of the line in place: no second copy.
  const velto::JsonMember* args = velto::find_json_member(**members, "args");
  if (args == nullptr || args->value == "null") {
    bridge_request.args_json = "{}";
  } else {
    const auto begin = static_cast<std::size_t>(args->value.data() - line.data());
    const std::size_t size = args->value.size();
    line.erase(begin + size);
    line.erase(0, begin);
    bridge_request.args_json = std::move(line);
  }
  gate.handle(std::move(bridge_request),
              [&out, id_text = std::move(id_text)](velto::dispatch::Reply reply) { out.reply(id_text, reply); });
}

// Start-up of the shared state and the dispatcher, then the request loop. The
// shared state and the dispatcher (whose handlers hold copies of it) are gone
// when this returns, so the event channel closes once the last running task
// has released its copy.
int serve(Output& out, velto::runtime::Runtime& runtime, velto::platform::HeadlessShell& desktop) {
  velto::app::BridgeState state = velto::app::start_shared_state();
#ifdef VELTO_INVOKE_HAS_OFFLINE
  // As the setup step does: a root that cannot be set is reported and start-up goes on.
  if (auto root = velto::offline::init_offline_root(); !root)
    fmt::print(stderr, "[setup] offline_init failed: {}\n", root.error().message);
#endif
  runtime.spawn(forward_events(state.event_sender.subscribe(), desktop, out));

  velto::dispatch::Dispatcher dispatcher(runtime);
  if (auto ok = velto::commands::register_all_commands(dispatcher, state); !ok) {
    fmt::print(stderr, "velto-invoke: {}\n", ok.error().message);
    return 1;
  }

  velto::app::start_account_start_task(velto::mail::AccountTasks::global(), state);

  std::shared_ptr<velto::app::RequestGate> gate = make_gate(dispatcher, out, desktop);
  std::string line;
  while (std::getline(std::cin, line)) handle_line(std::move(line), *gate, out);

  if (!stop_background_tasks(runtime))
    fmt::print(stderr, "velto-invoke: background tasks still running after {} seconds\n", kTasksStopLimit.count());

  if (!out.wait_all(kReplyLimit)) {
    fmt::print(stderr, "velto-invoke: requests still unanswered after {} minutes\n", kReplyLimit.count());
    std::fflush(stdout);
    std::_Exit(1);  // tasks still run and refer to this frame: no orderly unwinding
  }
  return 0;
}

}  // namespace

int main() {
  velto::runtime::settle_memory_release();
  velto::net::init_tls_library();
  velto::http::global_init();
  // Start-up as the program does it (start_shared_state writes the run's first
  // log line), minus windows and tray.
  Output out;
  velto::runtime::Runtime& runtime = velto::runtime::global_runtime();
  // Destroyed after the runtime has stopped: nothing reaches it any more.
  velto::platform::HeadlessShell desktop([&out](std::string line) { out.write_line(std::move(line)); });
  velto::app::install_desktop(desktop);
  velto::platform::WindowParams main_window;
  main_window.label = velto::app::kMainWindowLabel;
  main_window.title = velto::app::kMainWindowTitle;
  main_window.page = velto::app::kMainWindowPage;
  main_window.width = velto::app::kMainWindowWidth;
  main_window.height = velto::app::kMainWindowHeight;
  (void)desktop.create_window(main_window);
  const int code = serve(out, runtime, desktop);
  // Let the forwarder see the channel close and end by itself, so no task is
  // left suspended when the runtime stops.
  if (!out.wait_forwarder(kShutdownLimit))
    fmt::print(stderr, "velto-invoke: the event forwarder did not end within {} seconds\n",
               kShutdownLimit.count());
  runtime.stop();
  return code;
}

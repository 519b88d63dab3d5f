// velto-invoke: the program's start-up without windows or tray, then one JSON
// request per line on standard input, dispatched through the real dispatcher,
// with one JSON line per reply and per event on standard output. It is the
// program's test and automation entry.
//
//   in:  {"id": N, "cmd": "name", "args": {...}}
//   out: {"id":N,"ok":<reply JSON text as the page receives it>}
//        {"id":N,"err":"text"}
//        {"event":"imap_event","payload":"<the event's text>"}
//
// Lines are written whole; replies may come out of order. At the end of input
// it waits until every request has been answered, then exits with code 0.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "app/startup.hpp"
#include "base/json_members.hpp"
#include "commands/register_all.hpp"
#include "dispatch/dispatcher.hpp"
#ifdef VELTO_INVOKE_HAS_OFFLINE
#include "offline/store.hpp"
#endif
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace {

using nlohmann::json;

// The longest the driver waits at the end of input for outstanding replies.
// Every command bounds its own waits well below this.
constexpr std::chrono::minutes kReplyLimit{10};
// The longest the driver waits at exit for the event forwarder to end.
constexpr std::chrono::seconds kShutdownLimit{10};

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
// payload of "imap_event". Ends when the channel closes (every sender gone).
asio::awaitable<void> forward_events(velto::runtime::BroadcastReceiver receiver, Output& out) {
  for (;;) {
    velto::runtime::RecvResult next = co_await receiver.recv();
    if (auto* text = std::get_if<std::string>(&next)) {
      out.write_line(fmt::format(R"({{"event":"imap_event","payload":{}}})", json_string(*text)));
    } else if (std::holds_alternative<velto::runtime::Lagged>(next)) {
      continue;  // go on with the oldest message still kept
    } else {
      break;  // closed or cancelled
    }
  }
  out.forwarder_finished();
}

// Reads one request line and hands it to the dispatcher. A line that is not a
// request is answered with an error at once, under its id when it has one.
// The arguments go on as text, read only where the command runs: a request
// may carry tens of megabytes of them.
void handle_line(std::string line, velto::dispatch::Dispatcher& dispatcher, Output& out) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto members = velto::split_json_object(line);
  if (!members) {
    out.request_started();
    out.reply("null", velto::fail("velto-invoke: request is not JSON: {}", members.error().message));
    return;
  }
  std::string id_text = "null";
  std::optional<std::string> cmd;
  std::size_t args_begin = 0;
  std::size_t args_size = 0;
  if (*members) {
    if (const auto* id = velto::find_json_member(**members, "id")) id_text = json::parse(id->value).dump();
    if (const auto* c = velto::find_json_member(**members, "cmd")) {
      json name = json::parse(c->value);
      if (name.is_string()) cmd = name.get<std::string>();
    }
    if (const auto* a = velto::find_json_member(**members, "args"); a && a->value != "null") {
      args_begin = static_cast<std::size_t>(a->value.data() - line.data());
      args_size = a->value.size();
    }
  }
  out.request_started();
  if (!cmd) {
    out.reply(id_text, velto::fail("velto-invoke: a request needs \"cmd\" as a string"));
    return;
  }
  // The arguments' text is cut out of the line in place: no second copy.
  line.erase(args_begin + args_size);
  line.erase(0, args_begin);
  dispatcher.invoke_text(*cmd, std::move(line),
                         [&out, id_text = std::move(id_text)](velto::dispatch::Reply reply) { out.reply(id_text, reply); });
}

// Start-up of the shared state and the dispatcher, then the request loop. The
// shared state and the dispatcher (whose handlers hold copies of it) are gone
// when this returns, so the event channel closes once the last running task
// has released its copy.
int serve(Output& out, velto::runtime::Runtime& runtime) {
  velto::app::BridgeState state = velto::app::start_shared_state();
#ifdef VELTO_INVOKE_HAS_OFFLINE
  // As the setup step does: a root that cannot be set is reported and start-up goes on.
  if (auto root = velto::offline::init_offline_root(); !root)
    fmt::print(stderr, "[setup] offline_init failed: {}\n", root.error().message);
#endif
  runtime.spawn(forward_events(state.event_sender.subscribe(), out));

  velto::dispatch::Dispatcher dispatcher(runtime);
  if (auto ok = velto::commands::register_all_commands(dispatcher, state); !ok) {
    fmt::print(stderr, "velto-invoke: {}\n", ok.error().message);
    return 1;
  }

  std::string line;
  while (std::getline(std::cin, line)) handle_line(std::move(line), dispatcher, out);

  if (!out.wait_all(kReplyLimit)) {
    fmt::print(stderr, "velto-invoke: requests still unanswered after {} minutes\n", kReplyLimit.count());
    std::fflush(stdout);
    std::_Exit(1);  // tasks still run and refer to this frame: no orderly unwinding
  }
  return 0;
}

}  // namespace

int main() {
  // Start-up as the program does it (start_shared_state writes the run's first
  // log line), minus windows, tray and background mail tasks.
  Output out;
  velto::runtime::Runtime& runtime = velto::runtime::global_runtime();
  const int code = serve(out, runtime);
  // Let the forwarder see the channel close and end by itself, so no task is
  // left suspended when the runtime stops.
  if (!out.wait_forwarder(kShutdownLimit))
    fmt::print(stderr, "velto-invoke: the event forwarder did not end within {} seconds\n",
               kShutdownLimit.count());
  runtime.stop();
  return code;
}

// Test-only hooks of the GUI test build. Commands answered before the
// dispatcher let the test page close the main window as a window manager
// would, read the window's state and put a message on the event channel;
// SIGUSR1 asks the program to quit with exit code 0, as the tray's Quit does.
#include <cstdio>
#include <string>
#include <utility>

#include <csignal>
#include <unistd.h>

#include <asio/post.hpp>
#include <fmt/core.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "app/bridge_state.hpp"
#include "app/setup.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

velto::platform::BridgeHandler velto_test_bridge_hook(velto::platform::Shell& shell,
                                                      const velto::app::BridgeState& state,
                                                      velto::platform::BridgeHandler next) {
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer data) -> gboolean {
        static_cast<velto::platform::Shell*>(data)->request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &shell);
  // Queued behind the setup step, so the log still begins with start-up and
  // "Window created".
  velto::platform::run_on_main([] { velto::app::write_app_log("guitest", fmt::format("PID {}", ::getpid())); });
  // A scheme of the test's own, answered from a runtime worker to prove that
  // answers from other threads reach the window.
  auto scheme = shell.register_scheme("guitest", [](std::string uri, velto::platform::SchemeRespond respond) {
    asio::post(velto::runtime::global_runtime().executor(), [uri = std::move(uri), respond = std::move(respond)]() mutable {
      if (uri != "guitest://host/page") {
        respond(velto::fail("no such page"));
        return;
      }
      velto::platform::SchemeResponse page;
      page.content_type = "text/html";
      page.headers = {{"X-Content-Type-Options", "nosniff"}};
      page.body =
          "<!doctype html><meta charset=utf-8><body><span id=s>scheme ok</span><script>"
          "parent.postMessage({schemeResult: document.getElementById('s').textContent}, '*');</script></body>";
      respond(std::move(page));
    });
  });
  if (!scheme) std::fprintf(stderr, "guitest scheme: %s\n", scheme.error().message.c_str());
  return [&shell, sender = state.event_sender, next = std::move(next)](velto::platform::BridgeRequest request,
                                                                         velto::platform::BridgeReply reply) {
    using nlohmann::json;
    if (request.command == "guitest_close_main") {
      auto closed = shell.close_window(velto::app::kMainWindowLabel);
      reply(closed ? velto::Result<std::string>("null") : std::unexpected(closed.error()));
      return;
    }
    if (request.command == "guitest_main_state") {
      json state{{"exists", shell.has_window(velto::app::kMainWindowLabel)},
                 {"visible", shell.window_visible(velto::app::kMainWindowLabel)}};
      if (auto title = shell.window_title(velto::app::kMainWindowLabel)) state["title"] = *title;
      if (auto size = shell.window_size(velto::app::kMainWindowLabel))
        state["size"] = json::array({size->first, size->second});
      reply(state.dump());
      return;
    }
    if (request.command == "guitest_send_event") {
      json args = json::parse(request.args_json, nullptr, false);
      if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) {
        reply(velto::fail("guitest_send_event needs text"));
        return;
      }
      (void)sender.send(args["text"].get<std::string>());
      reply(std::string("null"));
      return;
    }
    next(std::move(request), std::move(reply));
  };
}

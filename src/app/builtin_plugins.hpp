// The shell's built-in plug-ins as the pages reach them through
// "plugin:<name>|<command>": app, event, window, opener, autostart and
// resources. Every other granted key answers "Command {} not supported".
// Argument and reply forms are in docs/page-bridge.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "platform/shell.hpp"

namespace velto::app {

// The longest the file manager is given to answer a request to show items.
inline constexpr std::chrono::seconds kRevealLimit{10};

// What the plug-ins need of the desktop. The windowed program points these at
// the shell; the headless driver at its own output.
struct PluginHost {
  // Hides the window labelled `label`. Called on the thread of the request.
  std::function<Result<void>(std::string_view label)> hide_window;
  // Sends `event` with its payload (one JSON text) to every window, or to the
  // window labelled `target` only.
  std::function<void(std::string_view event, std::string_view payload_json)> emit;
  std::function<void(std::string_view target, std::string_view event, std::string_view payload_json)> emit_to;
  // Blocking hand-overs to the desktop; run on the blocking pool.
  std::function<Result<void>(std::string_view uri)> open_uri;
  std::function<Result<void>(std::span<const std::string> paths)> reveal_items;
  // Start at login.
  std::function<Result<void>()> autostart_enable;
  std::function<Result<void>()> autostart_disable;
  std::function<Result<bool>()> autostart_is_enabled;
};

// A host whose hand-overs and start-at-login calls are the desktop's own
// (GIO, the session bus, the XDG autostart entry); windows and events are
// left for the caller to fill in.
PluginHost desktop_plugin_host();

// One built-in request that passed the permission decision.
struct PluginCall {
  std::string name;     // the whole key, "plugin:event|listen"
  std::string plugin;   // "event"
  std::string command;  // "listen"
  std::string window;   // label of the requesting window
  std::string args_json;
  std::vector<const config::CommandGrant*> grants;  // those that let it through
};

class BuiltinPlugins {
 public:
  // `config` supplies the identity and the permission table (for the
  // opener's URL scope); it must outlive every reply.
  BuiltinPlugins(std::shared_ptr<const config::ApplicationConfig> config, PluginHost host);

  // Runs the operation and answers exactly once, possibly later and from a
  // blocking-pool thread.
  void run(PluginCall call, platform::BridgeReply reply);

  // The shell's link handling: hands `uri` to the system's handler when the
  // opener's URL scope admits it, and says whether it did.
  bool take_link(std::string_view uri);

 private:
  Result<std::string> app(const PluginCall& call);
  Result<std::string> event(const PluginCall& call);
  void opener(PluginCall call, platform::BridgeReply reply);
  Result<std::string> autostart(const PluginCall& call);

  std::shared_ptr<const config::ApplicationConfig> config_;
  PluginHost host_;
  std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace velto::app

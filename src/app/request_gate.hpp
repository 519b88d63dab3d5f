// The one gate every page request passes, from the windows' page bridge and
// from the headless driver alike: the permission decision first, then the
// built-in plug-in for a "plugin:" name, else the application's commands.
#pragma once

#include <memory>

#include "app/builtin_plugins.hpp"
#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace velto::app {

class RequestGate {
 public:
  // `commands` answers the application's own commands (the dispatcher).
  RequestGate(std::shared_ptr<const config::ApplicationConfig> config, PluginHost host,
              platform::BridgeHandler commands);

  // Answers `request` exactly once. A page is the application's own when its
  // address is under the front-end's origin; every window shows one webview,
  // which bears the window's label. A refused request gets
  // "Command {} not allowed by ACL" and goes nowhere.
  void handle(platform::BridgeRequest request, platform::BridgeReply reply);

  // The shell's link handling, through the opener's URL scope.
  bool take_link(std::string_view uri) { return plugins_.take_link(uri); }

 private:
  std::shared_ptr<const config::ApplicationConfig> config_;
  BuiltinPlugins plugins_;
  platform::BridgeHandler commands_;
};

// A bridge handler that hands every request to `gate`.
platform::BridgeHandler gate_handler(std::shared_ptr<RequestGate> gate);

}  // namespace velto::app

namespace velto::app {

// Puts a gate in front of `commands` for the shell's windows: the bridge
// handler and the link handling go through it, and its plug-ins act on the
// shell's windows and events.
void install_request_gate(platform::Shell& shell, std::shared_ptr<const config::ApplicationConfig> config,
                          platform::BridgeHandler commands);

}  // namespace velto::app

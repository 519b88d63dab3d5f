// The permission decision on each request and its routing.
#include "app/request_gate.hpp"

#include <utility>

namespace velto::app {

// Lets each page request through a permission decision before anything acts on it. A refusal is
// answered at once, a plug-in name goes on to the built-in plug-ins together with its grants, and
// any other name goes to the command handler. The callback from gate_handler shares ownership of
// the gate, so the gate lives as long as that callback does.
RequestGate::RequestGate(std::shared_ptr<const config::ApplicationConfig> config, PluginHost host,
                         platform::BridgeHandler commands)
    : config_(config), plugins_(std::move(config), std::move(host)), commands_(std::move(commands)) {}

void RequestGate::handle(platform::BridgeRequest request, platform::BridgeReply reply) {
  const config::RequestOrigin origin = platform::is_app_page(request.page)
                                           ? config::RequestOrigin::own_page()
                                           : config::RequestOrigin::remote(request.page);
  // The window's label is passed twice because it also names the webview.
  auto grants = config::decide_request(config_->permissions, request.command, request.window, request.window, origin);
  if (!grants) {
    reply(std::unexpected(grants.error()));
    return;
  }
  if (!request.command.starts_with(config::kPluginPrefix)) {
    if (!commands_) {
      reply(fail("Command {} not found", request.command));
      return;
    }
    commands_(std::move(request), std::move(reply));
    return;
  }
  // A granted key always has the form "plugin:<short name>|<command>".
  const std::string_view rest = std::string_view(request.command).substr(config::kPluginPrefix.size());
  const auto bar = rest.find('|');
  PluginCall call;
  // For "opener|open_url" the bar is at 6, giving "opener" and "open_url"; without a bar the whole
  // rest becomes the plug-in name.
  call.plugin = std::string(rest.substr(0, bar));
  call.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  // Must come after the two copies above, since rest is a view into this string.
  call.name = std::move(request.command);
  call.window = std::move(request.window);
  call.args_json = std::move(request.args_json);
  call.grants = std::move(*grants);
  plugins_.run(std::move(call), std::move(reply));
}

platform::BridgeHandler gate_handler(std::shared_ptr<RequestGate> gate) {
  return [gate = std::move(gate)](platform::BridgeRequest request, platform::BridgeReply reply) {
    gate->handle(std::move(request), std::move(reply));
  };
}

}  // namespace velto::app

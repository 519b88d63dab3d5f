// The request gate of the windowed program, acting on the shell.
#include "app/request_gate.hpp"
#include "app/windowed_desktop.hpp"

namespace velto::app {

void install_request_gate(platform::Shell& shell, std::shared_ptr<const config::ApplicationConfig> config,
                          platform::BridgeHandler commands) {
  PluginHost host = desktop_plugin_host();
  // The shell lives until the process ends; requests arrive on its main thread.
  host.hide_window = [&shell](std::string_view label) { return shell.hide_window(label); };
  // Events leave through the desktop's event sink, as every back-end event does.
  platform::EventSink* sink = windowed_desktop();
  host.emit = [&shell, sink](std::string_view event, std::string_view payload) {
    if (sink) {
      (void)sink->emit(event, payload);
    } else {
      shell.emit(event, payload);
    }
  };
  host.emit_to = [&shell](std::string_view target, std::string_view event, std::string_view payload) {
    shell.emit_to(target, event, payload);
  };
  auto gate = std::make_shared<RequestGate>(std::move(config), std::move(host), std::move(commands));
  shell.set_link_handler([gate](std::string_view uri) { return gate->take_link(uri); });
  shell.set_bridge_handler(gate_handler(std::move(gate)));
}

}  // namespace velto::app

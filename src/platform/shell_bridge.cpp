// The page side of the bridge and the checks on each page message; kept apart
// from the GTK code so that it is testable without a display.
#include <optional>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "platform/shell.hpp"

namespace velto::platform {
namespace {

// Compares without an early exit, so the time taken does not tell how much
// of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string bridge_script(std::string_view key) {
  // Runs at document start in the top frame only. It defines nothing on a
  // page that is not ours, so a foreign page never sees the key. The key lives
  // in this closure; frames of another origin cannot reach it.
  static constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  if (location.protocol !== '@SCHEME@:' || window.__VELTO__) return;
  var key = '@KEY@';
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  var listeners = Object.create(null);
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({key: key, cmd: String(cmd), args: args === undefined ? {} : args});
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    if (!port) return Promise.reject('bridge unavailable');
    return port.postMessage(text).then(function (answer) {
      var r = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }
  // A listener takes events at once; the host is told of it (and hands out
  // its id) through the event plug-in. Should the host refuse, the listener
  // goes again.
  function listen(event, fn) {
    var name = String(event);
    var entry = {fn: fn, id: null, stopped: false};
    (listeners[name] = listeners[name] || []).push(entry);
    function drop() {
      var list = listeners[name] || [];
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    }
    function unlisten() {
      invoke('plugin:event|unlisten', {event: name, eventId: entry.id}).catch(function (e) {
        console.error('unlisten ' + name + ': ' + e);
      });
    }
    invoke('plugin:event|listen', {event: name}).then(function (id) {
      entry.id = id;
      if (entry.stopped) unlisten();
    }, function (e) {
      drop();
      console.error('listen ' + name + ': ' + e);
    });
    return function () {
      if (entry.stopped) return;
      entry.stopped = true;
      drop();
      if (entry.id !== null) unlisten();
    };
  }
  function deliver(event, payload) {
    var list = (listeners[event] || []).slice();
    for (var i = 0; i < list.length; i++) {
      try { list[i].fn({event: event, payload: payload}); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__VELTO__', {
    value: Object.freeze({invoke: invoke, listen: listen}), writable: false, configurable: false});
  Object.defineProperty(window, '__velto_deliver', {value: deliver, writable: false, configurable: false});
})();
)JS";
  std::string out(kTemplate);
  auto replace = [&out](std::string_view what, std::string_view with) {
    for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + with.size()))
      out.replace(at, what.size(), with);
  };
  replace("@SCHEME@", kAppScheme);
  replace("@HANDLER@", kBridgeHandlerName);
  replace("@KEY@", key);  // hex only: nothing to escape
  return out;
}

bool is_app_page(std::string_view uri) { return uri.starts_with(kAppOrigin); }

Result<BridgeRequest> check_bridge_message(std::string_view window, std::string_view page_uri,
                                           std::string_view message, std::string_view expected_key) {
  // The arguments may be megabytes: only the small members are parsed here,
  // the arguments go on as their text.
  auto members = split_json_object(message);
  if (!members || !*members) return fail("{}", kRefusedMalformed);
  auto text_member = [&](std::string_view name) -> std::optional<std::string> {
    const JsonMember* m = find_json_member(**members, name);
    if (m == nullptr) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(m->value);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  auto cmd = text_member("cmd");
  if (!cmd || cmd->empty()) return fail("{}", kRefusedMalformed);
  // Another page never has the key; what it asks for is refused by name.
  if (is_app_page(page_uri)) {
    const auto key = text_member("key");
    if (!key || expected_key.empty() || !same_key(*key, expected_key)) return fail("{}", kRefusedKey);
  }
  BridgeRequest out;
  out.window = std::string(window);
  out.command = std::move(*cmd);
  const JsonMember* args = find_json_member(**members, "args");
  out.args_json = args == nullptr || args->value == "null" ? "{}" : std::string(args->value);
  out.page = std::string(page_uri);
  return out;
}

}  // namespace velto::platform

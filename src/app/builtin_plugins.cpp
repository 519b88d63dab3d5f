// The built-in plug-ins' commands.
#include "app/builtin_plugins.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/opener_scope.hpp"
#include "platform/desktop_open.hpp"
#include "platform/shell_autostart.hpp"
#include "runtime/runtime.hpp"

namespace velto::app {
namespace {

using nlohmann::json;

// The library does the quoting and escaping, so a"b becomes "a\"b". With the replace handler,
// bytes that are not UTF-8 turn into U+FFFD instead of raising an exception.
std::string json_text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// How a value is described when it has the wrong type, as the command
// dispatcher describes it.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // The parser stores whole numbers below zero as number_integer and the others as
    // number_unsigned, so -1 arrives here and 1 in the next case.
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    default: return "unit value";
  }
}

// The arguments of one plug-in request. Arguments that are not an object
// hold no keys; keys that a command does not read are ignored.
class PluginArgs {
 public:
  explicit PluginArgs(const PluginCall& call) : name_(call.name) {
    // With exceptions switched off, broken JSON comes back as a discarded value, which is no
    // object. args_ then stays empty, and a required key is reported as missing rather than the
    // text as unreadable.
    json parsed = json::parse(call.args_json, nullptr, false);
    if (parsed.is_object()) args_ = std::move(parsed);
  }

  Result<std::string> text(std::string_view key) const {
    // Absent and null are different failures: an absent key is reported as missing, a null one as
    // "invalid type: null, expected a string". opt_text treats both as no value.
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return invalid(key, fmt::format("invalid type: {}, expected a string", found(*v)));
    return v->get<std::string>();
  }

  Result<std::optional<std::string>> opt_text(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, fmt::format("invalid type: {}, expected a string", found(*v)));
    return std::optional<std::string>(v->get<std::string>());
  }

  Result<std::uint64_t> whole(std::string_view key, std::uint64_t max, std::string_view phrase) const {
    const json* v = find(key);
    if (!v) return missing(key);
    // The limit is inclusive. With max 4294967295, 7 passes, 4294967296 and -1 are an "invalid
    // value", and 7.0 is an "invalid type", since a floating point number is not taken even when
    // it is whole.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max) return v->get<std::uint64_t>();
    if (v->is_number_integer() || v->is_number_unsigned())
      return invalid(key, fmt::format("invalid value: {}, expected {}", found(*v), phrase));
    return invalid(key, fmt::format("invalid type: {}, expected {}", found(*v), phrase));
  }

  Result<std::vector<std::string>> text_list(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return invalid(key, fmt::format("invalid type: {}, expected a sequence", found(*v)));
    std::vector<std::string> out;
    // The first element that is not a string fails the whole list. An empty list passes and is
    // left to the caller to judge.
    for (const json& e : *v) {
      if (!e.is_string()) return invalid(key, fmt::format("invalid type: {}, expected a string", found(e)));
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // Any JSON value, null when absent.
  std::string value_text(std::string_view key) const {
    const json* v = find(key);
    return v ? v->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
  }

  std::unexpected<Error> invalid(std::string_view key, std::string_view detail) const {
    return fail("invalid args `{}` for command `{}`: {}", key, name_, detail);
  }

 private:
  // The pointer refers into args_, so it is good only as long as this object lives.
  const json* find(std::string_view key) const {
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  std::unexpected<Error> missing(std::string_view key) const {
    return invalid(key, fmt::format("command {} missing required key {}", name_, key));
  }

  std::string name_;
  json args_ = json::object();
};

Result<std::string> not_supported(const PluginCall& call) { return fail("Command {} not supported", call.name); }

// An event name goes into the page's listener table; an empty one names no
// event anyone could listen to.
Result<std::string> event_name(const PluginArgs& args, std::string_view key) {
  auto name = args.text(key);
  if (name && name->empty()) return args.invalid(key, "an event name must not be empty");
  return name;
}

// Runs `job` on the blocking pool and answers with its outcome; answers with
// the pool's refusal when it takes no more work.
void on_blocking_pool(std::move_only_function<Result<std::string>()> job, platform::BridgeReply reply) {
  // The reply is shared because two places may need it: the queued job and the refusal below.
  // Moved into the lambda alone, it would be out of reach once submit has turned the job away.
  auto shared_reply = std::make_shared<platform::BridgeReply>(std::move(reply));
  const bool queued = runtime::global_runtime().blocking().submit(
      [shared_reply, job = std::move(job)]() mutable { (*shared_reply)(job()); });
  if (!queued) (*shared_reply)(fail(runtime::kBlockingPoolClosed));
}

// An item the file manager is asked to show: an absolute path of something
// that exists (a dangling link counts: the link itself is shown).
Result<void> check_item(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("reveal_item_in_dir: not an absolute path: {}", path);
  // c_str() ends at the first NUL for lstat, so without this test a shorter path than the one
  // given would be looked up.
  if (path.find('\0') != std::string::npos) return fail("reveal_item_in_dir: bad path");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, since strerror and the formatting may change errno before it is printed.
    const int err = errno;
    return fail("reveal_item_in_dir: {}: {} (os error {})", path, std::strerror(err), err);
  }
  return {};
}

}  // namespace

PluginHost desktop_plugin_host() {
  PluginHost host;
  host.open_uri = [](std::string_view uri) { return platform::open_with_default_handler(uri); };
  host.reveal_items = [](std::span<const std::string> paths) {
    return platform::reveal_items(paths, std::chrono::duration_cast<std::chrono::milliseconds>(kRevealLimit));
  };
  // The three autostart hooks pass the same name, so that asking and disabling refer to what
  // enabling set up.
  host.autostart_enable = [] { return platform::autostart_enable(config::kProductName); };
  host.autostart_disable = [] { return platform::autostart_disable(config::kProductName); };
  host.autostart_is_enabled = [] { return platform::autostart_is_enabled(config::kProductName); };
  return host;
}

BuiltinPlugins::BuiltinPlugins(std::shared_ptr<const config::ApplicationConfig> config, PluginHost host)
    : config_(std::move(config)), host_(std::move(host)) {}

// The opener gets call and reply by move because it may answer later from the blocking pool; the
// other branches reply before run returns. A plug-in without a branch here ends as "not
// supported".
void BuiltinPlugins::run(PluginCall call, platform::BridgeReply reply) {
  if (call.plugin == "opener") {
    opener(std::move(call), std::move(reply));
    return;
  }
  if (call.plugin == "app") {
    reply(app(call));
  } else if (call.plugin == "event") {
    reply(event(call));
  } else if (call.plugin == "autostart") {
    reply(autostart(call));
  } else if (call.plugin == "window" && call.command == "hide") {
    if (!host_.hide_window) {
      reply(fail("window `{}` not found", call.window));
      return;
    }
    auto hidden = host_.hide_window(call.window);
    // "null" is the JSON text for success with nothing to return; the other commands without a
    // result answer the same way.
    reply(hidden ? Result<std::string>("null") : std::unexpected(hidden.error()));
  } else if (call.plugin == "resources" && call.command == "close") {
    // No resource handles are held for pages, so every handle is closed.
    auto rid = PluginArgs(call).whole("rid", 0xFFFFFFFFu, "u32");
    // The number is read for its check alone: 4294967295 is accepted, 4294967296 is an error.
    reply(rid ? Result<std::string>("null") : std::unexpected(rid.error()));
  } else {
    reply(not_supported(call));
  }
}

Result<std::string> BuiltinPlugins::app(const PluginCall& call) {
  if (call.command == "version") return json_text(config_->version);
  if (call.command == "name") return json_text(config_->product_name);
  if (call.command == "identifier") return json_text(config_->identifier);
  return not_supported(call);
}

Result<std::string> BuiltinPlugins::event(const PluginCall& call) {
  const PluginArgs args(call);
  if (call.command == "listen") {
    // Events go to every page of ours and each page hands them to its own
    // listeners; the id names the listener between the page and the host.
    if (auto name = event_name(args, "event"); !name) return std::unexpected(name.error());
    // fetch_add gives the value before the increment in one step, so two calls at the same time
    // get different ids. Relaxed order is enough, because the counter guards no other data.
    return fmt::format("{}", next_listener_.fetch_add(1, std::memory_order_relaxed));
  }
  if (call.command == "unlisten") {
    if (auto name = event_name(args, "event"); !name) return std::unexpected(name.error());
    // The id is checked for its type but not looked up, so an id that was never given out is
    // answered with success too.
    if (auto id = args.whole("eventId", UINT64_MAX, "u64"); !id) return std::unexpected(id.error());
    return std::string("null");
  }
  if (call.command == "emit") {
    auto name = event_name(args, "event");
    if (!name) return std::unexpected(name.error());
    // Without an emit hook the command still succeeds and the event goes nowhere. A payload that
    // is absent is passed on as "null".
    if (host_.emit) host_.emit(*name, args.value_text("payload"));
    return std::string("null");
  }
  if (call.command == "emit_to") {
    // Read before the event name, so when both are bad the page is told about the target.
    auto target = args.text("target");
    if (!target) return std::unexpected(target.error());
    auto name = event_name(args, "event");
    if (!name) return std::unexpected(name.error());
    if (host_.emit_to) host_.emit_to(*target, *name, args.value_text("payload"));
    return std::string("null");
  }
  return not_supported(call);
}

Result<std::string> BuiltinPlugins::autostart(const PluginCall& call) {
  if (call.command == "is_enabled") {
    if (!host_.autostart_is_enabled) return fail("start at login is unavailable");
    auto on = host_.autostart_is_enabled();
    if (!on) return std::unexpected(on.error());
    return std::string(*on ? "true" : "false");
  }
  if (call.command == "enable" || call.command == "disable") {
    // The two commands differ only in the hook chosen here; the test for an empty hook and the
    // answer are shared.
    const auto& change = call.command == "enable" ? host_.autostart_enable : host_.autostart_disable;
    if (!change) return fail("start at login is unavailable");
    auto done = change();
    if (!done) return std::unexpected(done.error());
    return std::string("null");
  }
  return not_supported(call);
}

void BuiltinPlugins::opener(PluginCall call, platform::BridgeReply reply) {
  const PluginArgs args(call);
  if (call.command == "open_url") {
    auto url = args.text("url");
    if (!url) return reply(std::unexpected(url.error()));
    auto with = args.opt_text("with");
    if (!with) return reply(std::unexpected(with.error()));
    std::optional<std::string_view> program;
    // The view points into the string held by with, which therefore has to live until the check
    // below is done.
    if (*with) program = **with;
    // The check comes before anything is queued, and while url still holds its text: the job
    // further down takes the string by move.
    if (auto admitted = config::check_open_url(config_->permissions, call.grants, *url, program); !admitted)
      return reply(std::unexpected(admitted.error()));
    if (!host_.open_uri) return reply(fail("open failed: no handler"));
    // The job owns a copy of the hook and the URL itself, so it does not reach back into this
    // object when it runs later on another thread.
    on_blocking_pool(
        [open = host_.open_uri, url = std::move(*url)]() -> Result<std::string> {
          auto opened = open(url);
          if (!opened) return std::unexpected(opened.error());
          return std::string("null");
        },
        std::move(reply));
    return;
  }
  if (call.command == "reveal_item_in_dir") {
    auto paths = args.text_list("paths");
    if (!paths) return reply(std::unexpected(paths.error()));
    if (paths->empty()) return reply(args.invalid("paths", "no item to show"));
    if (!host_.reveal_items) return reply(fail("reveal_item_in_dir: no file manager"));
    on_blocking_pool(
        [reveal = host_.reveal_items, paths = std::move(*paths)]() -> Result<std::string> {
          // Every path is checked before reveal is called, so one bad path means that no item is
          // shown. This sits inside the job because lstat can block on a slow file system.
          for (const std::string& p : paths)
            if (auto ok = check_item(p); !ok) return std::unexpected(ok.error());
          auto shown = reveal(paths);
          if (!shown) return std::unexpected(shown.error());
          return std::string("null");
        },
        std::move(reply));
    return;
  }
  reply(not_supported(call));
}

// True means that the opening was queued, not that it succeeded; false means the link was refused,
// no hook is set or the pool takes no more work.
bool BuiltinPlugins::take_link(std::string_view uri) {
  // No plug-in call stands behind a link, so there are no grants to pass and the configured
  // permissions are checked with an empty set.
  if (!config::check_open_url(config_->permissions, {}, uri, std::nullopt) || !host_.open_uri) return false;
  // The view is copied into a string because the job can run after the caller's text is gone. By
  // then nobody waits for the outcome, so a failure goes to stderr.
  const bool queued = runtime::global_runtime().blocking().submit([open = host_.open_uri, uri = std::string(uri)] {
    if (auto opened = open(uri); !opened) std::fprintf(stderr, "[opener] %s\n", opened.error().message.c_str());
  });
  return queued;
}

}  // namespace velto::app

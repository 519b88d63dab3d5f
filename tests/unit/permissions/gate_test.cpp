// The request gate and the built-in plug-ins over a fake desktop: what is
// refused never reaches a plug-in or a command, and each plug-in's replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/request_gate.hpp"
#include "support/temp_home.hpp"

namespace {

using velto::Result;
using velto::app::PluginHost;
using velto::app::RequestGate;
using velto::platform::BridgeRequest;

// Default page for call(). RefusedRequestsGoNowhere swaps it for an outside address, so that the
// page alone decides those refusals.
constexpr const char* kOwnPage = "velto://app/index.html";

// Goes through the JSON library instead of joining text, so that a path with quotes or backslashes
// still gives valid arguments.
std::string paths_args(std::vector<std::string> paths) { return nlohmann::json{{"paths", paths}}.dump(); }

// Everything the plug-ins asked of the desktop, as text lines.
struct FakeDesktop {
  // Guards `calls`, which is written from plug-in calls that may run on the blocking pool while
  // the test thread reads it.
  std::mutex lock;
  std::condition_variable noted;
  std::vector<std::string> calls;
  bool autostart = false;
  // When set, hide_window still notes the call and then fails, so a test can see both the attempt
  // and the error.
  bool fail_hide = false;

  void note(std::string line) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(line));
    noted.notify_all();
  }
  // Waits, with a limit, until `line` was noted: hand-overs queued on the
  // blocking pool must have run before the fixture they call into goes away.
  bool wait_for(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // A unique_lock because the wait has to release the mutex while it sleeps, or note() could
    // never add the line. The predicate searches the whole list, so a line noted before the wait
    // began counts as well.
    std::unique_lock guard(lock);
    return noted.wait_for(guard, limit, [&] { return std::find(calls.begin(), calls.end(), line) != calls.end(); });
  }
  // Empties the list as it returns it, so each check covers only the calls since the previous one.
  // A second taken() with nothing in between gives an empty list.
  std::vector<std::string> taken() {
    std::lock_guard guard(lock);
    return std::exchange(calls, {});
  }

  // Every callback captures `this`, so the fake must stay in place and outlive whatever holds the
  // returned host.
  PluginHost host() {
    PluginHost h;
    h.hide_window = [this](std::string_view label) -> Result<void> {
      note("hide " + std::string(label));
      if (fail_hide) return velto::fail("window `{}` not found", label);
      return {};
    };
    // The payload is noted exactly as received, which lets the tests check the JSON text that the
    // gate passes on.
    h.emit = [this](std::string_view e, std::string_view p) { note("emit " + std::string(e) + " " + std::string(p)); };
    h.emit_to = [this](std::string_view t, std::string_view e, std::string_view p) {
      note("emit_to " + std::string(t) + " " + std::string(e) + " " + std::string(p));
    };
    h.open_uri = [this](std::string_view uri) -> Result<void> {
      note("open " + std::string(uri));
      return {};
    };
    // One call gives one line however many paths it has: items `/a` and `/b` would be noted as
    // `reveal /a /b`.
    h.reveal_items = [this](std::span<const std::string> paths) -> Result<void> {
      std::string line = "reveal";
      for (const auto& p : paths) line += " " + p;
      note(line);
      return {};
    };
    h.autostart_enable = [this]() -> Result<void> {
      note("autostart on");
      autostart = true;
      return {};
    };
    h.autostart_disable = [this]() -> Result<void> {
      note("autostart off");
      autostart = false;
      return {};
    };
    // Answers from the flag that enable and disable set. It notes nothing, so queries don't show
    // up in the expected call lists.
    h.autostart_is_enabled = [this]() -> Result<bool> { return autostart; };
    return h;
  }
};

class GateTest : public ::testing::Test {
 protected:
  // Builds a real gate over the fake desktop. The last argument stands for the application
  // commands: it notes the name and raw arguments, then replies at once with a fixed JSON string
  // whose quotes are part of the reply.
  GateTest() {
    auto config = velto::config::build_application_config(nullptr);
    config_ = std::make_shared<const velto::config::ApplicationConfig>(std::move(*config));
    gate_ = std::make_unique<RequestGate>(config_, desktop_.host(),
                                          [this](BridgeRequest r, velto::platform::BridgeReply reply) {
                                            desktop_.note("command " + r.command + " " + r.args_json);
                                            reply(std::string("\"from the commands\""));
                                          });
  }

  // The one reply to a request, waited for with a limit (some replies come
  // from the blocking pool).
  Result<std::string> call(std::string command, std::string args = "{}", std::string window = "main",
                           std::string page = kOwnPage) {
    // A promise can't be copied, so the reply callback shares ownership of it. That also keeps it
    // alive when call() has given up waiting and the reply comes late.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    gate_->handle(BridgeRequest{std::move(window), std::move(command), std::move(args), std::move(page)},
                  [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    // A lost reply turns into an ordinary failure, which text() shows as `err no reply`, instead
    // of hanging the test run.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return velto::fail("no reply");
    return future.get();
  }

  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // its content.
  static std::string text(const Result<std::string>& r) { return r ? "ok " + *r : "err " + r.error().message; }

  // Must stay declared before gate_: members are destroyed in reverse order, and the gate's
  // callbacks point into this object.
  FakeDesktop desktop_;
  std::shared_ptr<const velto::config::ApplicationConfig> config_;
  std::unique_ptr<RequestGate> gate_;
};

TEST_F(GateTest, RefusedRequestsGoNowhere) {
  struct Case {
    const char* command;
    const char* window;
    const char* page;
  };
  // Each row is refused for its page, its window label or its command. `Main` differs from the
  // usual label only in case, and labels are compared with case.
  const Case cases[] = {
      {"js_log", "main", "https://example.org/"},
      {"plugin:app|version", "main", "https://example.org/"},
      {"plugin:autostart|enable", "Main", kOwnPage},
      {"plugin:autostart|toggle", "main", kOwnPage},
      {"plugin:window|show", "notify_center", kOwnPage},
      {"plugin:opener|open_path", "main", kOwnPage},
      {"plugin:event|emit", "popup", kOwnPage},
  };
  // All rows send the same arguments, with both an event and a url, so that missing keys can't be
  // mistaken for the cause of a refusal. The error text is the same whichever part of the request
  // was at fault.
  for (const auto& c : cases) {
    EXPECT_EQ(text(call(c.command, R"({"event":"x","url":"https://example.org/"})", c.window, c.page)),
              "err Command " + std::string(c.command) + " not allowed by ACL")
        << c.command;
  }
  // The command handler notes its calls too, so an empty list shows that neither a plug-in
  // callback nor an application command ran.
  EXPECT_TRUE(desktop_.taken().empty());
}

TEST_F(GateTest, ApplicationCommandsGoToTheCommands) {
  // The label `anything` is accepted here, while the same command from an outside page is refused
  // above: for this command the page decides, not the window.
  EXPECT_EQ(text(call("js_log", R"({"level":"a"})", "anything")), "ok \"from the commands\"");
  // Not the plug-in prefix in its letter case: an application name.
  EXPECT_EQ(text(call("PLUGIN:window|hide")), "ok \"from the commands\"");
  EXPECT_EQ(desktop_.taken(), (std::vector<std::string>{R"(command js_log {"level":"a"})",
                                                        "command PLUGIN:window|hide {}"}));
}

TEST_F(GateTest, AppIdentityAndUnsupportedKeys) {
  EXPECT_EQ(text(call("plugin:app|version")), "ok \"4.0.172\"");
  EXPECT_EQ(text(call("plugin:app|name", "{}", "notify_center")), "ok \"velto-offline\"");
  EXPECT_EQ(text(call("plugin:app|identifier")), "ok \"com.morvask-software.velto-offline\"");
  // These keys get past the access check, as the different error text shows, and fail only
  // afterwards because no plug-in serves them. Keep the two messages distinct: `not allowed by
  // ACL` means refused, `not supported` means admitted but unserved.
  for (const char* key : {"plugin:app|toolkit_version", "plugin:app|bundle_type", "plugin:image|new",
                          "plugin:menu|popup", "plugin:path|join", "plugin:tray|set_tooltip",
                          "plugin:webview|webview_size", "plugin:window|is_visible", "plugin:window|title"}) {
    EXPECT_EQ(text(call(key)), "err Command " + std::string(key) + " not supported");
  }
  EXPECT_TRUE(desktop_.taken().empty());
}

TEST_F(GateTest, Events) {
  const auto first = call("plugin:event|listen", R"({"event":"imap_event"})");
  const auto second = call("plugin:event|listen", R"({"event":"imap_event"})", "notify_center");
  ASSERT_TRUE(first && second);
  // Ids keep rising across windows rather than starting again for each one. They are compared as
  // numbers because as text `10` would sort before `9`.
  EXPECT_LT(std::stoull(*first), std::stoull(*second));
  // The id from listen is pasted in without quotes, since eventId has to be a JSON number.
  EXPECT_EQ(text(call("plugin:event|unlisten", R"({"event":"imap_event","eventId":)" + *first + "}")), "ok null");
  EXPECT_EQ(text(call("plugin:event|emit", R"({"event":"ping","payload":{"n":[1,2]}})")), "ok null");
  // An event without a payload is still sent, with `null` in its place.
  EXPECT_EQ(text(call("plugin:event|emit", R"({"event":"bare"})")), "ok null");
  EXPECT_EQ(text(call("plugin:event|emit_to", R"({"target":"notify_center","event":"ping","payload":"s"})")),
            "ok null");
  // Listening and unlistening leave no line, as they don't reach the desktop. Payloads arrive as
  // JSON text, so the string `s` keeps its quotes.
  EXPECT_EQ(desktop_.taken(), (std::vector<std::string>{R"(emit ping {"n":[1,2]})", "emit bare null",
                                                        R"(emit_to notify_center ping "s")"}));

  const std::pair<const char*, const char*> bad[] = {
      {"plugin:event|listen", "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
                              "missing required key event"},
      {"plugin:event|emit", "invalid args `event` for command `plugin:event|emit`: command plugin:event|emit missing "
                            "required key event"},
  };
  for (const auto& [key, error] : bad) EXPECT_EQ(text(call(key, "{}")), std::string("err ") + error);
  EXPECT_EQ(text(call("plugin:event|listen", R"({"event":""})")),
            "err invalid args `event` for command `plugin:event|listen`: an event name must not be empty");
  EXPECT_EQ(text(call("plugin:event|listen", R"({"event":7})")),
            "err invalid args `event` for command `plugin:event|listen`: invalid type: integer `7`, expected a string");
  // The number has the right type but is out of range, hence `invalid value`; the event name 7
  // above has the wrong type, hence `invalid type`.
  EXPECT_EQ(text(call("plugin:event|unlisten", R"({"event":"x","eventId":-1})")),
            "err invalid args `eventId` for command `plugin:event|unlisten`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(text(call("plugin:event|emit_to", R"({"event":"x"})")),
            "err invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing "
            "required key target");
  // Arguments are checked before anything is emitted, so none of the bad requests left a trace.
  EXPECT_TRUE(desktop_.taken().empty());
}

TEST_F(GateTest, HideHidesTheRequestingWindow) {
  // The arguments name no window: the label comes from the request itself, so a page hides only
  // the window it runs in.
  EXPECT_EQ(text(call("plugin:window|hide", "{}", "notify_center")), "ok null");
  desktop_.fail_hide = true;
  // The host's error text reaches the caller unchanged.
  EXPECT_EQ(text(call("plugin:window|hide")), "err window `main` not found");
  EXPECT_EQ(desktop_.taken(), (std::vector<std::string>{"hide notify_center", "hide main"}));
}

TEST_F(GateTest, ResourcesCloseHoldsNoHandles) {
  // Closing an id that was never opened succeeds, but the id is still checked for type and range.
  EXPECT_EQ(text(call("plugin:resources|close", R"({"rid":42})")), "ok null");
  // 4294967296 is 2^32, one more than the largest u32.
  EXPECT_EQ(text(call("plugin:resources|close", R"({"rid":4294967296})")),
            "err invalid args `rid` for command `plugin:resources|close`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(text(call("plugin:resources|close", R"({"rid":"1"})")),
            "err invalid args `rid` for command `plugin:resources|close`: invalid type: string \"1\", expected u32");
}

TEST_F(GateTest, AutostartRoundTripFromBothWindows) {
  EXPECT_EQ(text(call("plugin:autostart|is_enabled")), "ok false");
  EXPECT_EQ(text(call("plugin:autostart|enable", "{}", "notify_center")), "ok null");
  // Enabled from one window and read from the other: the state belongs to the desktop, not to the
  // window that set it.
  EXPECT_EQ(text(call("plugin:autostart|is_enabled")), "ok true");
  EXPECT_EQ(text(call("plugin:autostart|disable")), "ok null");
  EXPECT_EQ(text(call("plugin:autostart|is_enabled", "{}", "notify_center")), "ok false");
  EXPECT_EQ(desktop_.taken(), (std::vector<std::string>{"autostart on", "autostart off"}));
}

TEST_F(GateTest, OpenUrlPassesTheScopeFirst) {
  // The scope admits the url as a whole and passes it on as it came: the space, `&`, `;` and `$`
  // are not encoded, and only the JSON escapes around `d` are undone.
  EXPECT_EQ(text(call("plugin:opener|open_url", R"({"url":"https://example.org/a b?c=\"d\"&e;$f"})")), "ok null");
  // A null `with` counts as absent. Any program named there is refused, as the xterm request below
  // shows, even when the url alone would pass.
  EXPECT_EQ(text(call("plugin:opener|open_url", R"({"url":"mailto:a@example.org","with":null})")), "ok null");
  EXPECT_EQ(text(call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})")),
            "err Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(text(call("plugin:opener|open_url", R"({"url":"https://example.org/","with":"/usr/bin/xterm"})")),
            "err Not allowed to open url https://example.org/ with /usr/bin/xterm");
  EXPECT_EQ(text(call("plugin:opener|open_url", "{}")),
            "err invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing "
            "required key url");
  EXPECT_EQ(desktop_.taken(), (std::vector<std::string>{R"(open https://example.org/a b?c="d"&e;$f)",
                                                        "open mailto:a@example.org"}));
  // The shell's link handling decides through the same scope.
  EXPECT_TRUE(gate_->take_link("https://example.org/"));
  EXPECT_FALSE(gate_->take_link("file:///etc/passwd"));
  EXPECT_FALSE(gate_->take_link("HTTPS://example.org/"));
  EXPECT_TRUE(desktop_.wait_for("open https://example.org/"));
  EXPECT_EQ(desktop_.taken(), (std::vector<std::string>{"open https://example.org/"}));
}

TEST_F(GateTest, RevealChecksItsItems) {
  velto::test::TempHome home;
  std::filesystem::create_directories(home.home());
  const std::string item = (home.home() / "item.txt").string();
  // The unnamed stream is closed at the end of this statement, so the file is on disk before the
  // first request.
  std::ofstream(item) << "x";
  const std::string missing = (home.home() / "missing.txt").string();

  EXPECT_EQ(text(call("plugin:opener|reveal_item_in_dir", paths_args({item}))), "ok null");
  EXPECT_EQ(text(call("plugin:opener|reveal_item_in_dir", paths_args({"relative/item.txt"}))),
            "err reveal_item_in_dir: not an absolute path: relative/item.txt");
  // One bad item fails the whole request: the existing file listed before it isn't revealed
  // either.
  EXPECT_EQ(text(call("plugin:opener|reveal_item_in_dir", paths_args({item, missing}))),
            "err reveal_item_in_dir: " + missing + ": No such file or directory (os error 2)");
  // An empty list is an argument error rather than a success that does nothing.
  EXPECT_EQ(text(call("plugin:opener|reveal_item_in_dir", R"({"paths":[]})")),
            "err invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: no item to show");
  EXPECT_EQ(text(call("plugin:opener|reveal_item_in_dir", R"({"paths":"/tmp"})")),
            "err invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: invalid type: string "
            "\"/tmp\", expected a sequence");
  // Only the first request got as far as the desktop.
  EXPECT_EQ(desktop_.taken(), std::vector<std::string>{"reveal " + item});
}

}  // namespace

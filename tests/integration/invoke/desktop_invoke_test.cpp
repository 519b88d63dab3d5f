// The tray, main-window and notification-centre commands through velto-invoke:
// its windows live in memory and every event sent to them is printed.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/invoke/invoke_driver.hpp"
#include "support/temp_home.hpp"

namespace velto::test {
namespace {

using nlohmann::json;

// Drives a child process over pipes and compares its replies, event lines and stderr text with
// exact expected strings. A test sends one command at a time through call(), which folds a reply
// into a single string. Events written ahead of that reply are collected by driver_ on the way, so
// they can be checked as soon as call() returns. Event lists grow over the whole test and are not
// reset between calls. Tests that look at stderr first close the child's input and wait for its
// exit.
class DesktopInvoke : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. The stderr path needs home_, the
  // driver needs both, and at the end the driver stops the child before home_ goes.
  TempHome home_;
  std::filesystem::path stderr_file_ = home_.root() / "stderr.txt";
  InvokeDriver driver_{VELTO_INVOKE_PROGRAM, home_, {}, stderr_file_};

  // The driver's constructor reports a failed spawn just by leaving its pid unset. A fatal failure
  // here keeps the test body from running against no child.
  void SetUp() override { ASSERT_TRUE(driver_.started()); }

  // The reply's JSON text, or "ERR:" and the error text.
  std::string call(std::string_view cmd, const json& args = json::object()) {
    // Event lines that arrive before the reply are stored by the driver during this wait. An event
    // written after the reply would not be visible until a later read.
    auto reply = driver_.call(cmd, args);
    if (!reply) return "<no reply>";
    // JSON text cannot begin with "ERR:", so a success and an error never compare equal, and a
    // time-out matches neither.
    return reply->ok ? reply->ok_text : "ERR:" + reply->err;
  }

  // Reads the file from the start on each call. Call it after wait_exit, when the child can write
  // no more.
  std::string stderr_text() {
    std::ifstream in(stderr_file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Holds just the three fields the tests treat as required, so the other ten take their defaults.
// Each call builds a new object that a test may extend.
json minimal(std::string id) { return {{"id", std::move(id)}, {"kind", "k"}, {"title", "t"}}; }

TEST_F(DesktopInvoke, TheMinimalItemIsDeliveredInItsFixedForm) {
  EXPECT_EQ(call("notify_center_push", {{"item", minimal("a")}}), "null");
  EXPECT_TRUE(driver_.event_lines().empty());  // queued: the page has not reported ready
  EXPECT_EQ(call("notify_center_ready"), "null");
  // One push gave one event, and it came out during the ready call. The fatal check guards the
  // index below.
  ASSERT_EQ(driver_.event_lines().size(), 1u);
  // Compared as raw text, so field order and the explicit nulls count too. Absent fields become
  // null, except persistent (false) and actions (an empty list).
  EXPECT_EQ(driver_.event_lines()[0],
            R"({"event":"notify_center_push","payload":{"id":"a","kind":"k","title":"t","body":null,"meta":null,)"
            R"("avatar_id":null,"persistent":false,"auto_dismiss_ms":null,"actions":[],"route":null,"join_url":null,)"
            R"("starts_at":null,"accent":null}})");
}

TEST_F(DesktopInvoke, RefusedItemsChangeNothing) {
  // The refusal names the argument `item`, not the field inside it. The part that differs per case
  // follows this prefix.
  const std::string prefix = "ERR:invalid args `item` for command `notify_center_push`: ";
  struct Case {
    const char* name;
    json item;
    std::string reason;
  };
  // Absent and null are different here: leaving out persistent or actions is accepted in the
  // minimal item, while an explicit null is refused. The last case has 12 array elements where 13
  // are needed.
  const Case cases[] = {
      {"no_title", {{"id", "a"}, {"kind", "k"}}, "missing field `title`"},
      {"persistent_null", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"persistent", nullptr}},
       "invalid type: null, expected a boolean"},
      {"actions_null", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"actions", nullptr}},
       "invalid type: null, expected a sequence"},
      {"auto_dismiss_fraction", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"auto_dismiss_ms", 1500.5}},
       "invalid type: floating point `1500.5`, expected u64"},
      {"auto_dismiss_negative", {{"id", "a"}, {"kind", "k"}, {"title", "t"}, {"auto_dismiss_ms", -1}},
       "invalid value: integer `-1`, expected u64"},
      {"short_array", json::array({"a", "k", "t", nullptr, nullptr, nullptr, false, nullptr, json::array(), nullptr,
                                   nullptr, nullptr}),
       "invalid length 12, expected struct NotifyItem with 13 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("notify_center_push", {{"item", c.item}}), prefix + c.reason) << c.name;
  // An extra key is accepted and not passed on; the array form is read too.
  json extra = minimal("x");
  extra["colour"] = "red";
  EXPECT_EQ(call("notify_center_push", {{"item", extra}}), "null");
  // The array form is positional, in the field order of the event text: "b" is the body, true is
  // persistent, 1500 is auto_dismiss_ms and -5 is starts_at. Unlike auto_dismiss_ms, starts_at may
  // be negative.
  EXPECT_EQ(call("notify_center_push",
                 {{"item", json::array({"y", "k", "t", "b", nullptr, nullptr, true, 1500, json::array({"open"}),
                                        "/r", nullptr, -5, nullptr})}}),
            "null");
  EXPECT_EQ(call("notify_center_ready"), "null");
  // Six refused and two accepted pushes came before ready, so a count of 2 shows that a refusal
  // queues nothing.
  ASSERT_EQ(driver_.event_lines().size(), 2u);  // nothing of the refused items
  EXPECT_EQ(driver_.event_lines()[0].find("colour"), std::string::npos);
  EXPECT_EQ(driver_.event_lines()[1],
            R"({"event":"notify_center_push","payload":{"id":"y","kind":"k","title":"t","body":"b","meta":null,)"
            R"("avatar_id":null,"persistent":true,"auto_dismiss_ms":1500,"actions":["open"],"route":"/r",)"
            R"("join_url":null,"starts_at":-5,"accent":null}})");
}

TEST_F(DesktopInvoke, ReadyDeliversTheQueueInOrderThenPushesGoStraightThrough) {
  for (const char* id : {"1", "2", "3"}) EXPECT_EQ(call("notify_center_push", {{"item", minimal(id)}}), "null");
  // Three pushes were answered with null, yet no event has been written: the reply means accepted,
  // not delivered.
  EXPECT_TRUE(driver_.events().empty());
  EXPECT_EQ(call("notify_center_ready"), "null");
  EXPECT_EQ(call("notify_center_push", {{"item", minimal("4")}}), "null");
  std::vector<std::string> ids;
  // Items 1 to 3 come from the queue and 4 was pushed after ready, so this order also shows that
  // the queue is emptied before later pushes go out.
  for (const json& e : driver_.events()) {
    EXPECT_EQ(e["event"], "notify_center_push");
    ids.push_back(e["payload"]["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  // A second ready finds nothing queued.
  EXPECT_EQ(call("notify_center_ready"), "null");
  // The list is cumulative, so it would hold 7 events if the second ready had sent the first three
  // again.
  EXPECT_EQ(driver_.events().size(), 4u);
}

TEST_F(DesktopInvoke, DismissClearAndNavigateEvents) {
  EXPECT_EQ(call("notify_center_dismiss", {{"id", "n-1"}}), "null");
  EXPECT_EQ(call("notify_center_clear"), "null");
  EXPECT_EQ(call("notify_center_activate", {{"route", "/mail/inbox?x=\"1\""}}), "null");
  // Ready was never called in this test, so these three events are not held back as pushes are.
  // The activate command goes out under a different event name, and the quotes in its route stay
  // escaped in the raw line.
  EXPECT_EQ(driver_.event_lines(), (std::vector<std::string>{
                                       R"({"event":"notify_center_dismiss","payload":"n-1"})",
                                       R"({"event":"notify_center_clear","payload":null})",
                                       R"({"event":"notify_navigate","payload":"/mail/inbox?x=\"1\""})",
                                   }));
  // A number is not converted to a string.
  EXPECT_EQ(call("notify_center_dismiss", {{"id", 5}}),
            "ERR:invalid args `id` for command `notify_center_dismiss`: invalid type: integer `5`, expected a string");
}

TEST_F(DesktopInvoke, WindowAndTrayCommandsReplyNullWithoutATray) {
  // Includes repeats and extremes on purpose: hiding twice, an empty mode, heights of 10 and 1000.
  // They run in this order in one child, so later requests meet the state left by earlier ones.
  const std::pair<const char*, json> requests[] = {
      {"tray_set_tooltip", {{"text", ""}}},
      {"tray_set_unread_count", {{"count", 7}}},
      {"window_hide", json::object()},
      {"window_hide", json::object()},
      {"window_pop", {{"mode", "attention"}}},
      {"window_pop", {{"mode", "focus"}}},
      {"window_pop", {{"mode", ""}}},
      {"window_show_and_focus", json::object()},
      {"notify_center_hide", json::object()},  // before the window exists
      {"notify_center_open", json::object()},
      {"notify_center_user_close", json::object()},
      {"notify_center_resize", {{"height", 10}}},
      {"notify_center_resize", {{"height", 1000}}},
  };
  for (const auto& [name, args] : requests) EXPECT_EQ(call(name, args), "null") << name << " " << args;
  // The count is unsigned, so -1 is refused as a value of the right type but out of range.
  EXPECT_EQ(call("tray_set_unread_count", {{"count", -1}}),
            "ERR:invalid args `count` for command `tray_set_unread_count`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(call("window_pop", json::object()),
            "ERR:invalid args `mode` for command `window_pop`: command window_pop missing required key mode");
  // The child exits at end of input. Without this, wait_exit would run into its time limit.
  driver_.close_input();
  // A time-out gives an empty optional and death by a signal gives 128 plus its number, so both
  // fail the comparison with 0.
  ASSERT_EQ(driver_.wait_exit(), 0);
  // The headless desktop has no monitor: every placement falls back.
  const std::string err = stderr_text();
  EXPECT_NE(err.find("[notify_center] user_close: hide + suppression armed for 120000ms\n"), std::string::npos) << err;
  // The three escaped bytes are the UTF-8 form of a long dash. The space after them ends the last
  // hex escape.
  EXPECT_NE(err.find("[notify_center] reposition: no monitors \xE2\x80\x94 hard fallback to 1920x1080 bottom-right\n"),
            std::string::npos)
      << err;
}

TEST_F(DesktopInvoke, SimulatedOfflinePair) {
  EXPECT_EQ(call("get_simulate_offline"), "false");
  // The setter replies with the new value, and the getter then confirms that it was kept.
  EXPECT_EQ(call("set_simulate_offline", {{"enabled", true}}), "true");
  EXPECT_EQ(call("get_simulate_offline"), "true");
  EXPECT_EQ(call("set_simulate_offline", {{"enabled", false}}), "false");
  EXPECT_EQ(call("get_simulate_offline"), "false");
  driver_.close_input();
  ASSERT_EQ(driver_.wait_exit(), 0);
  const std::string err = stderr_text();
  const auto on = err.find("[velto-offline TEST] set_simulate_offline(true)\n");
  const auto off = err.find("[velto-offline TEST] set_simulate_offline(false)\n");
  ASSERT_NE(on, std::string::npos) << err;
  // Both positions must be checked before they are compared: a missing "off" line would give npos,
  // the largest value, and pass the order check below.
  ASSERT_NE(off, std::string::npos) << err;
  EXPECT_LT(on, off);
}

TEST_F(DesktopInvoke, AFullQueueDropsTheThirtyThirdPush) {
  // Sends ids 0 to 32 with no ready in between. The push that does not fit still gets null, so the
  // caller is not told of the drop.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(call("notify_center_push", {{"item", minimal(std::to_string(i))}}), "null");
  EXPECT_EQ(call("notify_center_ready"), "null");
  ASSERT_EQ(driver_.events().size(), 32u);
  // The newest item is lost, not the oldest: ids 0 to 31 fill the 32 places and id 32 is dropped.
  EXPECT_EQ(driver_.events().back()["payload"]["id"], "31");
  driver_.close_input();
  ASSERT_EQ(driver_.wait_exit(), 0);
  EXPECT_NE(stderr_text().find("[notify_center] pending queue full (32); dropping push\n"), std::string::npos);
}

}  // namespace
}  // namespace velto::test

#include <gtest/gtest.h>

#include <string>

#include "platform/shell.hpp"

namespace {

using velto::platform::check_bridge_message;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kPage = "velto://app/index.html";

struct MessageCase {
  const char* name;
  const char* page;
  std::string message;
  const char* error;  // nullptr: accepted
};

TEST(Bridge, MessageChecks) {
  const std::string key = kKey;
  // Requests from other pages are passed on unchecked, with their address,
  // for the permission decision to refuse by name; only our own pages need
  // the key.
  const MessageCase cases[] = {
      {"plain request", kPage, R"({"key":")" + key + R"(","cmd":"js_log","args":{"level":"a","msg":"b"}})", nullptr},
      {"foreign page", "https://example.org/", R"({"cmd":"js_log"})", nullptr},
      {"foreign page with a guessed key", "https://example.org/", R"({"key":"0011","cmd":"js_log"})", nullptr},
      {"message part page", "attachment://localhost/a/INBOX/1/2", R"({"cmd":"js_log"})", nullptr},
      {"look-alike scheme", "velto://app.evil/index.html", R"({"cmd":"js_log"})", nullptr},
      {"no page", "", R"({"cmd":"js_log"})", nullptr},
      {"foreign page, malformed", "https://example.org/", R"({"key":")" + key + R"("})",
       "request refused: malformed request"},
      {"no key", kPage, R"({"cmd":"js_log"})", "request refused: missing or wrong invocation key"},
      {"wrong key", kPage, R"({"key":"0011","cmd":"js_log"})", "request refused: missing or wrong invocation key"},
      {"key one off", kPage, R"({"key":")" + key.substr(0, 63) + R"(0","cmd":"js_log"})",
       "request refused: missing or wrong invocation key"},
      {"key not text", kPage, R"({"key":1,"cmd":"js_log"})", "request refused: missing or wrong invocation key"},
      {"not JSON", kPage, "js_log", "request refused: malformed request"},
      {"not an object", kPage, R"(["js_log"])", "request refused: malformed request"},
      {"no command", kPage, R"({"key":")" + key + R"("})", "request refused: malformed request"},
      {"empty command", kPage, R"({"key":")" + key + R"(","cmd":""})", "request refused: malformed request"},
      {"command not text", kPage, R"({"key":")" + key + R"(","cmd":7})", "request refused: malformed request"},
  };
  for (const auto& c : cases) {
    auto got = check_bridge_message("main", c.page, c.message, key);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->page, c.page) << c.name;
      EXPECT_EQ(got->command, "js_log") << c.name;
      EXPECT_EQ(velto::platform::is_app_page(got->page), std::string_view(c.page) == kPage) << c.name;
    }
  }
}

TEST(Bridge, RequestCarriesWindowCommandAndArguments) {
  const std::string key = kKey;
  auto got = check_bridge_message("notify_center", kPage, R"({"key":")" + key + R"(","cmd":"x","args":{"b":1,"a":[2]}})", key);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->window, "notify_center");
  EXPECT_EQ(got->command, "x");
  // The arguments go on as their text, not rewritten.
  EXPECT_EQ(got->args_json, R"({"b":1,"a":[2]})");

  // Missing or null arguments are an empty object; other values go on as
  // sent, for the dispatcher to judge.
  EXPECT_EQ(check_bridge_message("main", kPage, R"({"key":")" + key + R"(","cmd":"x"})", key)->args_json, "{}");
  EXPECT_EQ(check_bridge_message("main", kPage, R"({"key":")" + key + R"(","cmd":"x","args":null})", key)->args_json,
            "{}");
  EXPECT_EQ(check_bridge_message("main", kPage, R"({"key":")" + key + R"(","cmd":"x","args":[1]})", key)->args_json,
            "[1]");
}

TEST(Bridge, EmptyExpectedKeyRefusesEverything) {
  auto got = check_bridge_message("main", kPage, R"({"key":"","cmd":"x"})", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "request refused: missing or wrong invocation key");
}

TEST(Bridge, PageScriptCarriesTheKeyAndOnlyRunsOnOurPages) {
  const std::string script = velto::platform::bridge_script(kKey);
  EXPECT_NE(script.find(std::string("'") + kKey + "'"), std::string::npos);
  EXPECT_NE(script.find("location.protocol !== 'velto:'"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers['velto']"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);  // every placeholder filled
}

}  // namespace

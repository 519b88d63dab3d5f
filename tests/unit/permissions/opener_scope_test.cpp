// The opener's URL scope: what "plugin:opener|open_url" and the shell's link
// handling may hand to the system.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/catalogues.hpp"
#include "config/opener_scope.hpp"

namespace {

using velto::config::check_open_url;

// Built once on first use and shared by the tests. It is const, so a test that needs other scopes
// has to copy it.
const velto::config::CapabilityTable& app_table() {
  static const velto::config::CapabilityTable t = *velto::config::build_capability_table();
  return t;
}

struct ScopeCase {
  std::string url;
  // Absent and empty are different: an empty string still names a program and is refused.
  std::optional<std::string> with;
  bool admitted;
};

TEST(OpenerScope, TheFourDefaultPatterns) {
  const ScopeCase cases[] = {
      {"https://example.org/a/b?q=1&r=2#frag", std::nullopt, true},
      {"http://example.org/", std::nullopt, true},
      {"mailto:someone@example.org?subject=hi", std::nullopt, true},
      {"tel:+49301234567", std::nullopt, true},
      {"https://", std::nullopt, true},  // "*" matches nothing too
      {"file:///etc/passwd", std::nullopt, false},
      {"javascript:alert(1)", std::nullopt, false},
      {"ftp://example.org/", std::nullopt, false},
      {"data:text/html,x", std::nullopt, false},
      {"velto://app/index.html", std::nullopt, false},
      {"HTTPS://EXAMPLE.ORG/", std::nullopt, false},  // sent as such, the scheme must be lower case
      {"Mailto:a@example.org", std::nullopt, false},
      {"http:example.org", std::nullopt, false},  // needs both slashes
      {" https://example.org/", std::nullopt, false},
      {"", std::nullopt, false},
      {"https://example.org/", std::string("firefox"), false},  // no value names a program
      {"https://example.org/", std::string(""), false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> with;
    // Only a view, which is fine because the string lives in `cases` for the whole loop.
    if (c.with) with = *c.with;
    // The empty grant list leaves the table's global opener scope as the only source of patterns.
    auto got = check_open_url(app_table(), {}, c.url, with);
    if (c.admitted) {
      EXPECT_TRUE(got.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.url;
    // For the empty program name the message ends in ` with ` and its trailing space.
    const std::string want = "Not allowed to open url " + c.url + (c.with ? " with " + *c.with : "");
    EXPECT_EQ(got.error().message, want);
  }
}

TEST(OpenerScope, DeniedValuesAndCommandScopesCount) {
  // A copy, so the added values don't leak into the shared table and the other test.
  velto::config::CapabilityTable table = app_table();
  table.global_scopes.at("opener").denied.push_back(R"({"url":"https://blocked.example/*"})");
  // Values of another form never match.
  table.global_scopes.at("opener").allowed.push_back(R"({"path":"file:*"})");
  table.global_scopes.at("opener").allowed.push_back(R"("file:*")");
  // The first list is allowed, the second denied. The key 7 has to equal the grant's scope_number,
  // which is the only link between the two.
  table.command_scopes[7] = velto::config::Scope{{R"({"url":"sms:*"})"}, {R"({"url":"tel:0*"})"}};
  velto::config::CommandGrant scoped;
  scoped.scope_number = 7;
  const velto::config::CommandGrant* grants[] = {&scoped};

  EXPECT_FALSE(check_open_url(table, {}, "https://blocked.example/x", std::nullopt).has_value());
  EXPECT_TRUE(check_open_url(table, {}, "https://fine.example/x", std::nullopt).has_value());
  EXPECT_FALSE(check_open_url(table, {}, "file:///tmp/x", std::nullopt).has_value());
  // A grant's command scope adds its values, allowed and denied.
  EXPECT_FALSE(check_open_url(table, {}, "sms:123", std::nullopt).has_value());
  EXPECT_TRUE(check_open_url(table, grants, "sms:123", std::nullopt).has_value());
  // `tel:` comes from the global scope, and the grant takes away only numbers that start with 0:
  // `tel:123` passes and `tel:0123` is refused.
  EXPECT_TRUE(check_open_url(table, grants, "tel:123", std::nullopt).has_value());
  EXPECT_FALSE(check_open_url(table, grants, "tel:0123", std::nullopt).has_value());
}

TEST(OpenerScope, NoScopeAdmitsNothing) {
  // With no opener entry in the table the answer is a refusal with the usual message, not a
  // separate error.
  velto::config::CapabilityTable empty;
  auto got = check_open_url(empty, {}, "https://example.org/", std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Not allowed to open url https://example.org/");
}

}  // namespace

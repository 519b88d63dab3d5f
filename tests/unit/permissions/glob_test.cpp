// Glob patterns over window labels and addresses.
#include <gtest/gtest.h>

#include <string>

#include "config/glob.hpp"

namespace {

using velto::config::GlobPattern;

struct GlobCase {
  const char* pattern;
  std::string text;
  bool matches;
};

TEST(Glob, Matching) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},  // case counts
      {"main", "mainx", false},
      {"main", "", false},
      {"", "", true},
      {"notify_center", "notify_center", true},
      {"*", "", true},
      {"*", "a/b:c", true},  // "*" spans "/" and ":"
      {"https://*", "https://", true},
      {"https://*", "https:/", false},
      {"https://*", "https://a/b?c#d", true},
      {"https://*", "HTTPS://a", false},
      {"http://*", "http:example.org", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"a*a*a*a*a*b", std::string(200, 'a'), false},  // no exponential backtracking
      {"?", "é", true},                                  // one character, two bytes
      {"??", "é", false},
      {"?", "\xff", true},  // a stray byte is one character
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[!a-c]", "b", false},
      {"[!a-c]", "z", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"**", "a/b/c", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    // ASSERT rather than EXPECT, because p is dereferenced below and holds no pattern after a
    // failed compile.
    ASSERT_TRUE(p.has_value()) << c.pattern << ": " << p.error().message;
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    // The pattern keeps its source text unchanged, whatever form it is compiled into.
    EXPECT_EQ(p->text(), c.pattern);
  }
}

TEST(Glob, MalformedPatterns) {
  // `[]` counts as unclosed because its `]` is read as the first member, the same rule that makes
  // `[]]` valid. `a**` and `**a` fail because `**` shares its component with other text, while
  // three stars in a row get an error of their own.
  const std::pair<const char*, const char*> cases[] = {
      {"[abc", "invalid glob pattern `[abc`: a set `[` is not closed"},
      {"[]", "invalid glob pattern `[]`: a set `[` is not closed"},
      {"[z-a]", "invalid glob pattern `[z-a]`: a range in a set runs backwards"},
      {"a**", "invalid glob pattern `a**`: `**` must be a whole path component"},
      {"**a", "invalid glob pattern `**a`: `**` must be a whole path component"},
      {"***", "invalid glob pattern `***`: wildcards are either `*` or a whole-component `**`"},
  };
  for (const auto& [pattern, error] : cases) {
    auto p = GlobPattern::compile(pattern);
    ASSERT_FALSE(p.has_value()) << pattern;
    EXPECT_EQ(p.error().message, error);
  }
}

}  // namespace

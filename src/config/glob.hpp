// Glob patterns over labels and addresses: "*" any run of characters, "?" one
// character, "[...]" one character of a set ("[!...]" outside it, "a-z"
// ranges), "**" only as a whole path component. Matching is case-sensitive,
// over whole texts, and "*" and "?" also match "/" and ":".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velto::config {

class GlobPattern {
 public:
  // Fails with "invalid glob pattern `{}`: {reason}" for an unclosed set or
  // a "**" that is not a whole path component.
  static Result<GlobPattern> compile(std::string_view pattern);

  // True when the pattern matches the whole of `text`. Linear in the product
  // of pattern and text length; never backtracks exponentially.
  bool matches(std::string_view text) const;

  const std::string& text() const { return text_; }

 private:
  enum class Kind : std::uint8_t {
    literal,   // `ch`
    any_one,   // ?
    any_run,   // * (and a ** that ends the pattern)
    any_dirs,  // **/ : nothing, or any run that ends in "/"
    set,       // [...]
  };
  struct Token {
    Kind kind = Kind::literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  };

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace velto::config

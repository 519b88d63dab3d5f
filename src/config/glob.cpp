// Compiling and matching glob patterns.
#include "config/glob.hpp"

namespace velto::config {
namespace {

// Code points of `s`. A byte that does not start a well-formed UTF-8 sequence
// stands for itself, mapped above the Unicode range so that it equals nothing
// but the same stray byte.
std::vector<char32_t> code_points(std::string_view s) {
  // The output holds one element per character, so compile() and matches() can index characters
  // directly and "?" takes a whole multi-byte character.
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte gives the sequence length, and min is the smallest value that needs that
    // length. This rejects overlong forms: C0 80 decodes to 0, below 0x80, so both bytes end up as
    // stray values.
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // len is still 0 for a continuation byte or a lead byte of F8 and above. The length test comes
    // before the loop, so s[i + k] is not read past the end.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      // Only one byte is consumed here, so a valid character right after a broken lead byte is
      // still decoded.
      out.push_back(0x110000 + b0);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern out;
  out.text_ = std::string(pattern);
  const std::vector<char32_t> p = code_points(pattern);
  auto bad = [&](std::string_view reason) { return fail("invalid glob pattern `{}`: {}", pattern, reason); };
  std::size_t i = 0;
  while (i < p.size()) {
    Token t;
    if (p[i] == U'*') {
      // The whole run of stars is counted first, so "***" is refused instead of being read as "**"
      // and "*".
      std::size_t stars = 1;
      while (i + stars < p.size() && p[i + stars] == U'*') ++stars;
      if (stars > 2) return bad("wildcards are either `*` or a whole-component `**`");
      if (stars == 1) {
        t.kind = Kind::any_run;
        ++i;
      } else {
        const bool starts_component = i == 0 || p[i - 1] == U'/';
        const std::size_t after = i + 2;
        if (!starts_component || (after < p.size() && p[after] != U'/'))
          return bad("`**` must be a whole path component");
        if (after < p.size()) {
          t.kind = Kind::any_dirs;  // takes the "/" after it too
          i = after + 1;
        } else {
          t.kind = Kind::any_run;
          i = after;
        }
      }
    } else if (p[i] == U'?') {
      t.kind = Kind::any_one;
      ++i;
    } else if (p[i] == U'[') {
      std::size_t j = i + 1;
      t.kind = Kind::set;
      if (j < p.size() && p[j] == U'!') {
        t.negated = true;
        ++j;
      }
      // A "]" first in the set is a member, not its end.
      bool first = true;
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A hyphen makes a range only when a character other than "]" follows it, so "[a-]" holds
        // "a" and "-".
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          if (p[j] > p[j + 2]) return bad("a range in a set runs backwards");
          t.ranges.emplace_back(p[j], p[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(p[j], p[j]);
          ++j;
        }
      }
      // "[]" and "[!]" also end here, because their "]" counts as the first member.
      if (!closed) return bad("a set `[` is not closed");
      i = j + 1;
    } else {
      t.kind = Kind::literal;
      t.ch = p[i];
      ++i;
    }
    out.tokens_.push_back(std::move(t));
  }
  return out;
}

bool GlobPattern::matches(std::string_view text) const {
  const std::vector<char32_t> s = code_points(text);
  const std::size_t n = s.size();
  // cur[j]: the tokens seen so far match the first j characters.
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1;
  for (const Token& t : tokens_) {
    // After a swap this buffer holds the state from two tokens ago, and the literal, "?" and set
    // cases leave next[0] unwritten, so old marks would leak through.
    std::fill(next.begin(), next.end(), 0);
    switch (t.kind) {
      case Kind::literal:
        // For the pattern "a*" and the text "ab", cur goes from 100 to 010 here and then to 011 in
        // the any_run case, so cur[2] reports a match.
        for (std::size_t j = 0; j < n; ++j) next[j + 1] = cur[j] && s[j] == t.ch;
        break;
      case Kind::any_one:
        for (std::size_t j = 0; j < n; ++j) next[j + 1] = cur[j];
        break;
      case Kind::set:
        for (std::size_t j = 0; j < n; ++j) {
          if (!cur[j]) continue;
          bool in = false;
          for (const auto& [lo, hi] : t.ranges) in = in || (s[j] >= lo && s[j] <= hi);
          next[j + 1] = in != t.negated;
        }
        break;
      case Kind::any_run: {
        char seen = 0;
        for (std::size_t j = 0; j <= n; ++j) next[j] = seen = static_cast<char>(seen || cur[j]);
        break;
      }
      case Kind::any_dirs: {
        // Nothing, or any run of characters whose last one is "/".
        char seen = 0;
        for (std::size_t j = 0; j <= n; ++j) {
          next[j] = static_cast<char>(cur[j] || (j > 0 && seen && s[j - 1] == U'/'));
          seen = static_cast<char>(seen || cur[j]);
        }
        break;
      }
    }
    cur.swap(next);
  }
  return cur[n] != 0;
}

}  // namespace velto::config

// The strict mailbox reader: a hand-written scanner over the RFC 5322 grammar
// of one name-addr or bare address, without comments or obsolete forms except the
// "." in a display name that people write after initials.
#include "mime/address_parse.hpp"

#include <cstring>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace velto::mime {
namespace {

// Reads a text as exactly one mailbox or fails with a message saying what is wrong. The Scanner
// first looks for a "<" outside quotes. Without one, the trimmed text goes to addr_spec as a bare
// address; with one, phrase reads the name before it and addr_spec the address between the angles.
// The methods hand each other offsets into the one shared text instead of cutting it up, so the
// offsets in errors count from the start of the whole input.
bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// atext (RFC 5322 section 3.2.3) with the UTF-8 of RFC 6532 section 3.2.
bool is_atext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the NUL that ends its list, so a NUL character has to be ruled out first.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_control(char c) {
  // Without the cast, a platform with signed char would see UTF-8 bytes as negative and take them
  // for control characters.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// How an error names a character.
std::string describe(char c) {
  // The specific names come before the is_control test, which would also match a line break, NUL
  // or tab.
  if (c == '\r' || c == '\n') return "a line break";
  if (c == '\0') return "a NUL character";
  if (c == '\t') return "a tab";
  if (c == ' ') return "a space";
  if (is_control(c)) return "a control character";
  return fmt::format("\"{}\"", c);
}

// Holds a view and copies nothing, so the text must outlive the scanner; the results are strings
// of their own.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Result<ParsedMailbox> mailbox() {
    const std::size_t lt = unquoted_angle();
    if (lt == std::string_view::npos) {
      // A bare address alone, white space around it allowed.
      std::size_t begin = 0, end = s_.size();
      while (begin < end && is_wsp(s_[begin])) ++begin;
      while (end > begin && is_wsp(s_[end - 1])) --end;
      // addr_spec reads its first character without a bounds check, so an empty range must stop
      // here.
      if (begin == end) return fail("the address is empty");
      auto address = addr_spec(begin, end);
      if (!address) return std::unexpected(address.error());
      return ParsedMailbox{{}, std::move(*address)};
    }
    auto name = phrase(0, lt);
    if (!name) return std::unexpected(name.error());
    // The bare address ends at the first ">" outside a quoted local part.
    std::size_t gt = std::string_view::npos;
    // In <"a>b"@x.org> the ">" at offset 3 is inside quotes and is passed over; the one at offset
    // 12 ends the address.
    bool quoted = false;
    for (std::size_t i = lt + 1; i < s_.size(); ++i) {
      if (quoted && s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && s_[i] == '>') {
        gt = i;
        break;
      }
    }
    if (gt == std::string_view::npos) return fail("missing \">\" after the address");
    for (std::size_t i = gt + 1; i < s_.size(); ++i) {
      if (!is_wsp(s_[i])) return fail("unexpected {} after \">\" at offset {}", describe(s_[i]), i);
    }
    std::size_t begin = lt + 1, end = gt;
    while (begin < end && is_wsp(s_[begin])) ++begin;
    while (end > begin && is_wsp(s_[end - 1])) --end;
    if (begin == end) return fail("the address in \"<>\" is empty");
    auto address = addr_spec(begin, end);
    if (!address) return std::unexpected(address.error());
    return ParsedMailbox{std::move(*name), std::move(*address)};
  }

 private:
  // The offset of the first "<" outside a quoted string, or npos.
  std::size_t unquoted_angle() const {
    // A quote that is never closed hides every later "<". The text "Doe <j@x> with only its
    // opening quote is therefore read as a bare address, and addr_spec reports the unterminated
    // string.
    bool quoted = false;
    for (std::size_t i = 0; i < s_.size(); ++i) {
      if (quoted && s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && s_[i] == '<') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  // display-name = phrase; empty is allowed (name-addr without a name).
  Result<std::string> phrase(std::size_t begin, std::size_t end) {
    // Collects quoted and unquoted pieces alike, with the white space between them, so "Doe, J"
    // Smith gives the name Doe, J Smith.
    std::string name;
    std::size_t i = begin;
    while (i < end) {
      const char c = s_[i];
      if (c == '"') {
        ++i;
        bool closed = false;
        while (i < end) {
          if (s_[i] == '\\') {
            if (i + 1 >= end) break;
            name += s_[i + 1];
            i += 2;
            continue;
          }
          if (s_[i] == '"') {
            closed = true;
            ++i;
            break;
          }
          if (s_[i] == '\0') return fail("the display name holds a NUL character at offset {}", i);
          name += s_[i++];
        }
        if (!closed) return fail("unterminated quoted string in the display name");
        continue;
      }
      if (c == '\0') return fail("the display name holds a NUL character at offset {}", i);
      // Line breaks and other control characters are text of the name: the
      // header writer encodes them, so they cannot start a header line.
      if (is_wsp(c) || is_atext(c) || c == '.' || is_control(c)) {
        name += c;
        ++i;
        continue;
      }
      // Specials outside quotes end up here: Doe, John <j@x> fails at the comma, offset 3.
      return fail("{} at offset {} must be quoted in a display name", describe(c), i);
    }
    // Surrounding white space is no part of the name.
    std::size_t a = 0, b = name.size();
    while (a < b && is_wsp(name[a])) ++a;
    while (b > a && is_wsp(name[b - 1])) --b;
    return name.substr(a, b - a);
  }

  // Checks local part, "@" and domain over [begin, end), which must not be empty, and returns that
  // slice as written, with quotes and escapes kept.
  Result<std::string> addr_spec(std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    // local-part = dot-atom / quoted-string
    if (s_[i] == '"') {
      ++i;
      bool closed = false;
      while (i < end) {
        const char c = s_[i];
        if (c == '\\') {
          // A tab is accepted only after a backslash; a bare one fails the control check below,
          // and a backslash must have a character after it within the range.
          if (i + 1 >= end || (is_control(s_[i + 1]) && s_[i + 1] != '\t')) {
            return fail("invalid escape in the address at offset {}", i);
          }
          i += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (is_control(c)) return fail("the address holds {} at offset {}", describe(c), i);
        ++i;
      }
      if (!closed) return fail("unterminated quoted string in the address");
    } else {
      auto dot_atom_end = dot_atom(i, end, "local part");
      if (!dot_atom_end) return std::unexpected(dot_atom_end.error());
      i = *dot_atom_end;
    }
    if (i >= end) return fail("missing \"@\" in the address");
    if (s_[i] != '@') return fail("unexpected {} in the address at offset {}", describe(s_[i]), i);
    ++i;
    if (i >= end) return fail("the address has no domain");
    // domain = dot-atom / domain-literal
    if (s_[i] == '[') {
      ++i;
      while (i < end && s_[i] != ']') {
        const auto u = static_cast<unsigned char>(s_[i]);
        // Printable ASCII other than brackets and the backslash is accepted; the content is not
        // checked to be an IP address.
        if (u < 0x21 || u > 0x7e || s_[i] == '[' || s_[i] == '\\') {
          return fail("unexpected {} in the domain literal at offset {}", describe(s_[i]), i);
        }
        ++i;
      }
      if (i >= end) return fail("unterminated domain literal in the address");
      ++i;
    } else {
      auto dot_atom_end = dot_atom(i, end, "domain");
      if (!dot_atom_end) return std::unexpected(dot_atom_end.error());
      i = *dot_atom_end;
    }
    if (i < end) return fail("unexpected {} in the address at offset {}", describe(s_[i]), i);
    return std::string(s_.substr(begin, end - begin));
  }

  // dot-atom-text = 1*atext *("." 1*atext); gives where it ends.
  Result<std::size_t> dot_atom(std::size_t i, std::size_t end, std::string_view what) {
    // True at the start and after each dot, so a leading, doubled or final dot is refused. In a..b
    // the first dot sets it and the second, two places from the start, fails.
    bool need_atext = true;
    const std::size_t start = i;
    while (i < end) {
      const char c = s_[i];
      if (is_atext(c)) {
        need_atext = false;
      } else if (c == '.') {
        if (need_atext) return fail("misplaced \".\" in the {} of the address at offset {}", what, i);
        need_atext = true;
      } else {
        break;
      }
      ++i;
    }
    if (i == start) {
      if (i < end) return fail("unexpected {} in the address at offset {}", describe(s_[i]), i);
      return fail("the {} of the address is empty", what);
    }
    // The loop has already stepped past the final dot, so its offset is i - 1.
    if (need_atext) return fail("misplaced \".\" in the {} of the address at offset {}", what, i - 1);
    return i;
  }

  std::string_view s_;
};

}  // namespace

Result<ParsedMailbox> parse_mailbox(std::string_view text) {
  // This has to come first: is_atext accepts any byte from 0x80 up without looking at the sequence
  // it belongs to.
  if (!utf8::is_valid(text)) return fail("the address is not valid UTF-8");
  return Scanner(text).mailbox();
}

}  // namespace velto::mime

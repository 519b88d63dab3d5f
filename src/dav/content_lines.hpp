// The line syntax shared by iCalendar and vCard text (RFC 5545 §3.1, RFC 6350 §3.2):
// unfolding, splitting a content line, TEXT escapes and folding at 75 octets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velto::dav {

// One logical line split into name, parameters and value.
// `value` views into the line given to parse_content_line: that text must
// outlive the ContentLine.
struct ContentLine {
  std::string name;  // ASCII-uppercased; the whole line unchanged when it has no colon
  std::map<std::string, std::string> params;  // uppercase names; values with outer quotes removed
  std::string_view value;

  // The parameter's value, or nullptr when the line has no such parameter.
  // Callers ask with uppercase names.
  [[nodiscard]] const std::string* param(std::string_view upper_name) const;
};

// Logical lines of a whole object: LF-separated, trailing CRs dropped, blank
// lines dropped, and lines led by a space or tab joined to the line before.
std::vector<std::string> unfold_lines(std::string_view text);

// Hands the lines unfold_lines would give to `line` (a callable taking a
// std::string_view and returning false to stop), one at a time and without
// copying: a line needing no join is a view into `text`; a joined one views
// a buffer that lasts until the next call.
template <class Fn>
void for_each_unfolded_line(std::string_view text, Fn&& line) {
  std::string joined;
  std::string_view current;
  bool have = false;
  bool is_joined = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view piece = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) {
      if ((piece.front() == ' ' || piece.front() == '\t') && have) {
        if (!is_joined) {
          joined.assign(current);
          is_joined = true;
        }
        joined.append(piece.substr(1));
      } else {
        if (have && !line(is_joined ? std::string_view(joined) : current)) return;
        current = piece;
        have = true;
        is_joined = false;
      }
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  if (have) line(is_joined ? std::string_view(joined) : current);
}

// Pieces of `text` between `sep` characters that stand outside double quotes.
// Always at least one piece; the pieces view into `text`.
std::vector<std::string_view> split_unquoted(std::string_view text, char sep);

// Like split_unquoted, but a backslash also protects the character after it,
// so a component written by escape_text ("\;" or "\,") is not cut in two.
// The backslashes stay in the pieces for unescape_text to remove.
std::vector<std::string_view> split_escaped(std::string_view text, char sep);

ContentLine parse_content_line(std::string_view line);

// TEXT value decoding: \n and \N give LF, a backslash before any other
// character gives that character, a final lone backslash stays.
std::string unescape_text(std::string_view value);

// TEXT value encoding: backslash, ';' and ',' are escaped, LF becomes \n, CR is dropped.
std::string escape_text(std::string_view text);

// Appends `line` to `out` folded so that no physical line exceeds 75 octets
// and no UTF-8 character is split, then CR LF.
void fold_line(std::string& out, std::string_view line);

// A calendar user address without its "mailto:" prefix (any case), trimmed.
std::string strip_mailto(std::string_view value);

// Small text helpers shared by the readers and writers.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// True when `text` starts with `prefix` without regard to ASCII case.
bool starts_with_iascii(std::string_view text, std::string_view prefix);
// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_ws(std::string_view text);
// Copy of `text` without any of the characters in `drop`.
std::string remove_chars(std::string_view text, std::string_view drop);
// Copy of `text` without CR and LF: a value written without escaping must not
// start a new line of its own.
std::string one_line(std::string_view text);

}  // namespace velto::dav

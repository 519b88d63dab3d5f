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
// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_ws(std::string_view text);
// Copy of `text` without any of the characters in `drop`.
std::string remove_chars(std::string_view text, std::string_view drop);
// Copy of `text` without CR and LF: a value written without escaping must not
// start a new line of its own.
std::string one_line(std::string_view text);

}  // namespace velto::dav

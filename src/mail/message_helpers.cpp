// The message helpers: FETCH conversions and the encoders of messages we write.
#include "mail/message_helpers.hpp"

#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "mime/message.hpp"

namespace velto::mail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits at white space and joins with single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // White space at the end leaves start equal to i; the test keeps that from adding an empty
    // word and a trailing space.
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Decoding comes first because an encoded word can itself hold a comma or a quote. Each such
// character becomes a space, and the surplus spaces are collapsed afterwards: "Doe, Jane" in
// quotes turns into " Doe  Jane " and then "Doe Jane".
std::string display_name(const std::optional<std::string>& raw) {
  if (!raw) return {};
  std::string name = decode_header_words(utf8::to_lossy(*raw));
  // Characters that would end or split the name in an address line we write.
  for (char& c : name) {
    if (c == '"' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' || c == '\\') c = ' ';
  }
  name = collapse_white_space(name);
  if (name.find('@') != std::string::npos) return {};
  return name;
}

// --- RFC 2822 date-time ---

struct Cursor {
  std::string_view s;
  // Position of the next unread byte. The methods only move it forward, and number() leaves it
  // after the digits it read even when it refuses them.
  std::size_t i = 0;

  // White space and comments (nested parentheses) are skipped together.
  void skip_cfws() {
    for (;;) {
      while (i < s.size() && is_space(s[i])) ++i;
      if (i >= s.size() || s[i] != '(') return;
      // Counts open parentheses: "(a (b) c)" goes 1, 2, 1, 0 and ends at the last ")". The outer
      // loop then skips white space again and looks for another comment.
      int depth = 0;
      while (i < s.size()) {
        // A backslash quotes the next character, so "\)" does not close the comment.
        if (s[i] == '\\' && i + 1 < s.size()) {
          i += 2;
          continue;
        }
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
        ++i;
      }
      // The text ended inside a comment, so there is nothing left to skip.
      if (depth != 0) return;
    }
  }
  bool at_end() const { return i >= s.size(); }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // 1..max digits; the count read goes to `count`.
  std::optional<int> number(std::size_t max, std::size_t& count) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    count = i - start;
    if (count == 0) return std::nullopt;
    // Refusing here keeps the rest of a long number from being read as the next field: number(2)
    // on "123" fails instead of giving 12 and leaving "3".
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') return std::nullopt;  // too many digits
    return v;
  }
  // Reads ASCII letters; when the next byte is not one, the result is empty and the position
  // stays.
  std::string_view word() {
    std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return s.substr(start, i - start);
  }
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, since it indexes the table unchecked; imap_date_from_rfc2822 refuses an
// unknown month before calling this.
int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> d = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[static_cast<std::size_t>(m - 1)];
}

// Zone names of RFC 2822 section 4.3; military letters carry no reliable
// meaning and count as -0000, as that section says.
std::optional<int> obsolete_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr std::array<Zone, 10> kZones = {{{"UT", 0},
                                                   {"GMT", 0},
                                                   {"EST", -300},
                                                   {"EDT", -240},
                                                   {"CST", -360},
                                                   {"CDT", -300},
                                                   {"MST", -420},
                                                   {"MDT", -360},
                                                   {"PST", -480},
                                                   {"PDT", -420}}};
  for (const Zone& z : kZones) {
    if (ascii_iequals(name, z.name)) return z.minutes;
  }
  // A single letter counts as offset 0, except "J", which the military alphabet does not assign to
  // a zone. An empty name matches nothing here, so a date without a zone is refused.
  if (name.size() == 1 && ascii_lower(name[0]) != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::vector<records::Address> envelope_addresses(const imap::AddressList& list) {
  std::vector<records::Address> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const imap::EnvelopeAddress& a : *list) {
    records::Address address;
    address.name = display_name(a.name);
    // Either part may be absent: a group marker has no host, and its end marker has no mailbox
    // either, which gives an empty email. The entry is still added, so the result has as many
    // entries as the envelope list.
    const std::string mailbox = a.mailbox ? utf8::to_lossy(*a.mailbox) : std::string();
    const std::string host = a.host ? utf8::to_lossy(*a.host) : std::string();
    address.email = host.empty() ? mailbox : fmt::format("{}@{}", mailbox, host);
    out.push_back(std::move(address));
  }
  return out;
}

std::string decode_header_words(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  // Read as the Subject field of a parsed message would be, without parsing a
  // message around every subject and name of a listing.
  auto decoded = mime::decode_header_text(text);
  // A text that cannot be decoded is shown as it came rather than lost.
  if (!decoded) return std::string(text);
  return *decoded;
}

std::vector<std::string> fetch_flag_words(const imap::FetchData& item) {
  std::vector<std::string> out;
  if (!item.flags) return out;
  static constexpr std::array<std::string_view, 6> kSystem = {"Seen", "Answered", "Flagged", "Deleted", "Draft",
                                                              "Recent"};
  for (const std::string& flag : *item.flags) {
    if (flag == "\\*") {
      out.emplace_back("MayCreate");
      continue;
    }
    // Starts as the flag was received, so a backslash flag that is not in kSystem keeps its
    // backslash, while "\SEEN" becomes "Seen".
    std::string word = flag;
    if (flag.starts_with('\\')) {
      // System flags are case-insensitive on the wire (RFC 3501 section 2.3.2).
      for (std::string_view name : kSystem) {
        if (ascii_iequals(std::string_view(flag).substr(1), name)) {
          word = std::string(name);
          break;
        }
      }
    }
    out.push_back(std::move(word));
  }
  return out;
}

std::string encode_header_word(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    // "=" and "?" force encoding although they are ASCII, so that a name that happens to look like
    // an encoded word is not decoded by the reader.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '=' || c == '?') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  return fmt::format("=?UTF-8?B?{}?=", base64::encode(text));
}

std::string format_address_list(const std::vector<records::Address>& addresses) {
  std::string out;
  for (const records::Address& a : addresses) {
    if (!out.empty()) out += ", ";
    if (a.name.empty()) {
      out += a.email;
    } else {
      out += fmt::format("{} <{}>", encode_header_word(a.name), a.email);
    }
  }
  return out;
}

std::string wrap_lines(std::string_view text) {
  std::string out;
  // Two extra bytes for each 76 characters is one in 38; multi-byte text needs fewer breaks than
  // this reserves for.
  out.reserve(text.size() + text.size() / 38);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. Breaks
    // go only before such a byte, so a multi-byte character is never split.
    const bool starts_char = (b & 0xC0) != 0x80;
    if (starts_char) {
      // The break is written when the 77th character arrives, not after the 76th, so a text of
      // exactly 76 characters gets none.
      if (chars == 76) {
        out += "\r\n";
        chars = 0;
      }
      ++chars;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Reads the fields from left to right with one Cursor, skipping white space and comments between
// them, and gives up at the first that does not fit. "Tue, 5 Mar 2024 10:00 EST" gives
// "05-Mar-2024 10:00:00 -0500": the missing seconds become 0 and the zone name becomes -300
// minutes.
std::optional<std::string> imap_date_from_rfc2822(std::string_view value) {
  Cursor c{value};
  c.skip_cfws();
  // [ day-of-week "," ]
  const std::size_t before_day = c.i;
  std::string_view name = c.word();
  if (!name.empty()) {
    // The weekday must be a known name, but it is not compared with the date.
    bool known = false;
    for (std::string_view d : kDays) known = known || ascii_iequals(name, d);
    if (!known) return std::nullopt;
    c.skip_cfws();
    if (!c.take(',')) return std::nullopt;
    c.skip_cfws();
  } else {
    c.i = before_day;
  }
  // Digit count of the latest number() call; each call overwrites it, so it has to be tested
  // before the next one.
  std::size_t n = 0;
  auto day = c.number(2, n);
  if (!day) return std::nullopt;
  c.skip_cfws();
  std::string_view month_name = c.word();
  int month = 0;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (ascii_iequals(month_name, kMonths[m])) month = static_cast<int>(m) + 1;
  }
  if (month == 0) return std::nullopt;
  c.skip_cfws();
  auto year = c.number(4, n);
  if (!year || n < 2) return std::nullopt;
  // 49 becomes 2049 and 50 becomes 1950; with three digits, 124 becomes 2024. A single digit was
  // refused above.
  if (n == 2) *year += *year < 50 ? 2000 : 1900;  // RFC 2822 section 4.3
  if (n == 3) *year += 1900;
  c.skip_cfws();
  auto hour = c.number(2, n);
  if (!hour) return std::nullopt;
  c.skip_cfws();
  if (!c.take(':')) return std::nullopt;
  c.skip_cfws();
  auto minute = c.number(2, n);
  if (!minute || n != 2) return std::nullopt;
  int second = 0;
  // Needed with or without seconds: the sign or zone name must be the next byte when the offset is
  // read.
  c.skip_cfws();
  if (c.take(':')) {
    c.skip_cfws();
    auto s = c.number(2, n);
    if (!s || n != 2) return std::nullopt;
    second = *s;
    c.skip_cfws();
  }
  int offset = 0;
  if (c.i < value.size() && (value[c.i] == '+' || value[c.i] == '-')) {
    const bool negative = value[c.i] == '-';
    ++c.i;
    auto hhmm = c.number(4, n);
    // All four digits are required, as they are split by position: +0530 is read as 530, giving 5
    // * 60 + 30 = 330 minutes.
    if (!hhmm || n != 4 || *hhmm % 100 >= 60) return std::nullopt;
    offset = (*hhmm / 100) * 60 + *hhmm % 100;
    if (negative) offset = -offset;
  } else {
    auto zone = obsolete_zone(c.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  c.skip_cfws();
  // A trailing comment such as "(CET)" has just been skipped; any other text after the zone
  // refuses the whole value.
  if (!c.at_end()) return std::nullopt;
  // Ranges are checked last because the length of the month depends on the year. A second of 60 is
  // let through for leap seconds.
  if (*day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  // The sign is printed on its own, so hours and minutes are taken from the absolute value: -330
  // gives "-", 05 and 30. An offset of 0 prints as +0000, even when it was written -0000.
  const int a = offset < 0 ? -offset : offset;
  return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}", *day, kMonths[static_cast<std::size_t>(month - 1)],
                     *year, *hour, *minute, second, offset < 0 ? '-' : '+', a / 60, a % 60);
}

std::optional<std::string> internal_date_from_message(std::string_view raw) {
  const std::string_view head = raw.substr(0, std::min<std::size_t>(raw.size(), 8192));
  if (!utf8::is_valid(head)) return std::nullopt;
  // The header block ends at the first blank line; when none lies within the bytes read, all of
  // them are searched.
  std::string_view block = head;
  if (auto end = head.find("\r\n\r\n"); end != std::string_view::npos) {
    block = head.substr(0, end);
  } else if (auto lf = head.find("\n\n"); lf != std::string_view::npos) {
    block = head.substr(0, lf);
  }
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    // Splitting at LF and removing CR from the line ends handles both kinds of line ending alike.
    const std::size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Compared bytewise: a multi-byte character in the first five bytes simply
    // does not match.
    if (lines[i].size() < 5 || !ascii_iequals(lines[i].substr(0, 5), "Date:")) continue;
    std::string_view first = lines[i].substr(5);
    while (!first.empty() && is_space(first.front())) first.remove_prefix(1);
    std::string value(first);
    // A line that begins with a space or tab continues the field. Its leading white space is
    // replaced by one space, so a folded date reads as one line.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view next = lines[j];
      if (next.empty() || (next.front() != ' ' && next.front() != '\t')) break;
      std::string_view rest = next;
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      value += ' ';
      value += rest;
    }
    auto date = imap_date_from_rfc2822(value);
    // The first Date line decides: when its value cannot be read, later ones are not tried.
    if (!date) return std::nullopt;
    return fmt::format("\"{}\"", *date);
  }
  return std::nullopt;
}

}  // namespace velto::mail

// Command encoding and argument checks (RFC 3501 sections 4 and 9).
#include "imap/command.hpp"

#include <fmt/core.h>

namespace velto::imap {

namespace {

// The length of 3 is needed because a view built from the bare literal would end at its NUL and
// never search for that character.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A short form of outside text for an error message; never the whole of a long text.
std::string shown(std::string_view text) {
  // A 70-byte text comes out as its first 64 bytes plus "...". Control characters turn into "?",
  // so a refused CR or LF cannot break the message into lines.
  constexpr std::size_t kMax = 64;
  std::string out;
  for (char c : text.substr(0, kMax)) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (text.size() > kMax) out += "...";
  return out;
}

bool is_atom_char(char c) {
  // Plain char may be signed, so without the cast a byte from 0x80 up could compare as negative.
  // As unsigned it falls under u >= 0x7f and is refused.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

bool is_atom(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_atom_char(c)) return false;
  }
  return true;
}

}  // namespace

// Only backslash and double quote gain a backslash: a"b (3 bytes) becomes "a\"b" (6 bytes). The
// error names the argument but not its text, which matters because secret() passes passwords
// through here.
ImapResult<std::string> quote_string(std::string_view text, std::string_view what) {
  if (has_line_break_or_nul(text)) {
    return imap_fail(ErrorKind::validate, fmt::format("{} holds a CR, LF or NUL character", what));
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

ImapResult<void> check_sequence_set(std::string_view set) {
  // The message shows the whole set, shortened by shown(), and not just the item that failed.
  auto refuse = [&] { return imap_fail(ErrorKind::validate, fmt::format("invalid UID set: {}", shown(set))); };
  if (set.empty()) return refuse();
  // seq-number = nz-number / "*"; nz-number = digit-nz *DIGIT, at most 2^32-1.
  auto number_ok = [](std::string_view n) {
    if (n == "*") return true;
    // The first digit must be 1 to 9, so "0" and "007" fail. The cap of 10 digits keeps v far from
    // overflow, and 4294967296, which also has 10 digits, is caught by the final comparison.
    if (n.empty() || n.size() > 10 || n[0] < '1' || n[0] > '9') return false;
    unsigned long long v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 4294967295ULL;
  };
  // For "1:3,*" the first pass takes "1:3" and sets start to 4, and the second takes "*" and
  // finishes. With "1," the second item is empty, and number_ok refuses it. In "1:2:3" the split
  // is at the first colon, so "2:3" fails as a number.
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = set.find(',', start);
    std::string_view item = set.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      if (!number_ok(item)) return refuse();
    } else if (!number_ok(item.substr(0, colon)) || !number_ok(item.substr(colon + 1))) {
      return refuse();
    }
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

ImapResult<void> check_flag(std::string_view flag) {
  std::string_view body = flag;
  // One leading backslash at most is dropped: "\Seen" is tested as "Seen", while a lone "\" leaves
  // an empty body and a doubled one leaves a backslash, both refused by is_atom.
  if (!body.empty() && body.front() == '\\') body.remove_prefix(1);
  if (!is_atom(body)) return imap_fail(ErrorKind::validate, fmt::format("invalid flag: {}", shown(flag)));
  return {};
}

ImapResult<void> check_search_criteria(std::string_view criteria) {
  if (has_line_break_or_nul(criteria)) {
    return imap_fail(ErrorKind::validate, "search criteria hold a CR, LF or NUL character");
  }
  bool in_quotes = false;
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    char c = criteria[i];
    if (in_quotes) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // In "a\"{" the brace therefore still counts as quoted text and is allowed.
      if (c == '\\') ++i;
      else if (c == '"') in_quotes = false;
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == '{') {
      return imap_fail(ErrorKind::validate, "search criteria may not hold a literal");
    }
  }
  return {};
}

ImapResult<void> check_date_time(std::string_view d) {
  // "dd-Mon-yyyy hh:mm:ss +zzzz", 26 characters; the day may be " d".
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto digit = [&](std::size_t i) { return d[i] >= '0' && d[i] <= '9'; };
  // The size test must stay first, since every index up to 25 relies on it. In "05-Mar-2024
  // 14:07:31 +0100" the year starts at 7, the hour at 12 and the zone sign at 21.
  bool ok = d.size() == 26 && (d[0] == ' ' || digit(0)) && digit(1) && d[2] == '-' && d[6] == '-' &&
            digit(7) && digit(8) && digit(9) && digit(10) && d[11] == ' ' && digit(12) && digit(13) &&
            d[14] == ':' && digit(15) && digit(16) && d[17] == ':' && digit(18) && digit(19) &&
            d[20] == ' ' && (d[21] == '+' || d[21] == '-') && digit(22) && digit(23) && digit(24) &&
            digit(25);
  // The month sits at offsets 3 to 5 and is compared with its case, so "mar" is refused.
  if (ok) {
    ok = false;
    for (auto m : kMonths) ok = ok || d.substr(3, 3) == m;
  }
  if (!ok) return imap_fail(ErrorKind::validate, fmt::format("invalid date-time: {}", shown(d)));
  return {};
}

Command& Command::raw(std::string_view text) {
  // An earlier error is kept, so check() reports the first argument that went wrong. The text is
  // stored either way and wire() does not look at error_, so check() has to succeed before the
  // pieces are sent.
  if (!error_ && has_line_break_or_nul(text)) {
    error_ = ImapError{ErrorKind::validate, fmt::format("{} argument holds a CR, LF or NUL character", name_)};
  }
  parts_.push_back({Kind::text, std::string(text)});
  return *this;
}

Command& Command::quoted(std::string_view text, std::string_view what) {
  auto q = quote_string(text, what);
  if (!q) {
    if (!error_) error_ = q.error();
    // An empty part holds the refused argument's place, so log_text() shows a gap there and not
    // the refused bytes.
    parts_.push_back({Kind::text, std::string()});
  } else {
    parts_.push_back({Kind::text, std::move(*q)});
  }
  return *this;
}

Command& Command::secret(std::string_view text, std::string_view what) {
  auto q = quote_string(text, what);
  if (!q) {
    if (!error_) error_ = q.error();
    // The part stays a secret even when refused, so the log masks it in the same way as an
    // accepted one.
    parts_.push_back({Kind::secret, std::string()});
  } else {
    parts_.push_back({Kind::secret, std::move(*q)});
  }
  return *this;
}

// No character is refused here: the receiver counts the announced bytes, so CR, LF, NUL and quotes
// are plain data.
Command& Command::literal(std::string_view bytes) {
  parts_.push_back({Kind::literal, std::string(bytes)});
  return *this;
}

ImapResult<void> Command::check() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

// With tag a1, an APPEND to "INBOX" and the literal hello, the first piece is a1 APPEND "INBOX"
// {5} with CRLF, and the second is hello with CRLF. Without a literal there is a single piece.
std::vector<std::string> Command::wire(std::string_view tag) const {
  std::vector<std::string> pieces;
  std::string current = fmt::format("{} {}", tag, name_);
  for (const Part& p : parts_) {
    if (p.kind == Kind::literal) {
      // Doubled braces print as single ones in fmt, so 5 bytes give {5}. The CRLF belongs to this
      // piece because the server answers only after the full line.
      current += fmt::format(" {{{}}}\r\n", p.bytes.size());
      pieces.push_back(std::move(current));
      // The assignment gives the moved-from string a known value again. The literal's bytes open
      // the new piece with no space, as they follow the announcement directly.
      current = p.bytes;
    } else {
      current += ' ';
      current += p.bytes;
    }
  }
  current += "\r\n";
  pieces.push_back(std::move(current));
  return pieces;
}

// Text parts appear in full, so an argument that must stay out of the log has to be added through
// secret() or literal().
std::string Command::log_text(std::string_view tag) const {
  std::string out = fmt::format("{} {}", tag, name_);
  for (const Part& p : parts_) {
    switch (p.kind) {
      case Kind::text: out += ' ' + p.bytes; break;
      case Kind::secret: out += " ***"; break;
      case Kind::literal: out += fmt::format(" {{{}}}", p.bytes.size()); break;
    }
  }
  return out;
}

Command& Command::refuse(ImapError error) {
  if (!error_) error_ = std::move(error);
  return *this;
}

namespace {

// Appends a checked UID set; a set outside the grammar refuses the command.
Command& add_set(Command& c, std::string_view uid_set) {
  // refuse() comes before raw(""), which then only adds an empty argument to hold the set's place.
  if (auto ok = check_sequence_set(uid_set); !ok) return c.refuse(ok.error()).raw("");
  return c.raw(uid_set);
}

// "(" flag *(SP flag) ")" with every flag checked.
Command& add_flag_list(Command& c, std::span<const std::string> flags) {
  // No flags give "()", which is a valid list. One bad flag drops the whole list, so a shortened
  // one is never sent.
  std::string list = "(";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (auto ok = check_flag(flags[i]); !ok) return c.refuse(ok.error()).raw("");
    if (i > 0) list += ' ';
    list += flags[i];
  }
  list += ')';
  return c.raw(list);
}

bool is_bare_pattern(std::string_view pattern) { return pattern == "*" || pattern == "%"; }

// NAME "mailbox": the shape of every command whose one argument is a mailbox.
Command on_mailbox(std::string name, std::string_view mailbox) {
  // Returning c by name lets it be moved or built in place, while returning the reference from
  // quoted() would copy the command.
  Command c(std::move(name));
  c.quoted(mailbox, "mailbox name");
  return c;
}

// NAME uid-set "mailbox": the UID commands that act on messages of the
// selected mailbox and name a destination.
Command uid_set_to_mailbox(std::string name, std::string_view uid_set, std::string_view mailbox) {
  Command c(std::move(name));
  add_set(c, uid_set);
  c.quoted(mailbox, "mailbox name");
  return c;
}

}  // namespace

namespace cmd {

// RFC 3501 section 6.2.3: LOGIN userid password, both quoted here.
Command login(std::string_view user, std::string_view password) {
  Command c("LOGIN");
  c.quoted(user, "user name").secret(password, "password");
  return c;
}

Command noop() { return Command("NOOP"); }          // section 6.1.2
Command logout() { return Command("LOGOUT"); }      // section 6.1.3
// The server answers IDLE with a continuation request. The DONE line that ends it carries no tag,
// so it does not have the shape of a Command.
Command idle() { return Command("IDLE"); }          // RFC 2177 section 3
Command expunge() { return Command("EXPUNGE"); }    // section 6.4.3

Command select(std::string_view mailbox) { return on_mailbox("SELECT", mailbox); }    // section 6.3.1
Command examine(std::string_view mailbox) { return on_mailbox("EXAMINE", mailbox); }  // section 6.3.2

Command list(std::string_view reference, std::string_view pattern) {  // section 6.3.8
  Command c("LIST");
  c.quoted(reference, "reference name");
  // The exact comparison means that only these two one-character patterns bypass quoting.
  if (is_bare_pattern(pattern)) c.raw(pattern);
  else c.quoted(pattern, "mailbox pattern");
  return c;
}

Command uid_fetch(std::string_view uid_set, std::string_view items) {  // sections 6.4.5, 6.4.8
  Command c("UID FETCH");
  add_set(c, uid_set);
  // The check is borrowed from SEARCH, so its own error, which speaks of search criteria, is
  // replaced by one about FETCH items.
  if (check_search_criteria(items)) c.raw(items);  // no literal may hide in the item list
  else c.refuse(ImapError{ErrorKind::validate, "FETCH items hold a line break or a literal"}).raw("");
  return c;
}

Command uid_search(std::string_view criteria) {  // sections 6.4.4, 6.4.8
  Command c("UID SEARCH");
  // refuse() returns a reference, so without std::move the return would copy the command.
  if (auto ok = check_search_criteria(criteria); !ok) return std::move(c.refuse(ok.error()));
  // Empty criteria pass the check above and need their own refusal, or the command would go out
  // with no search key.
  if (criteria.empty()) c.refuse(ImapError{ErrorKind::validate, "empty search criteria"});
  c.raw(criteria);
  return c;
}

Command uid_store(std::string_view uid_set, StoreMode mode, std::span<const std::string> flags) {  // 6.4.6
  Command c("UID STORE");
  add_set(c, uid_set);
  // These are the forms without .SILENT, so the server normally reports the new flags in FETCH
  // responses. Replace with an empty list clears the flags.
  c.raw(mode == StoreMode::replace ? "FLAGS" : mode == StoreMode::add ? "+FLAGS" : "-FLAGS");
  add_flag_list(c, flags);
  return c;
}

Command uid_copy(std::string_view uid_set, std::string_view mailbox) {  // section 6.4.7
  return uid_set_to_mailbox("UID COPY", uid_set, mailbox);
}

// MOVE is an extension, so the server must announce the MOVE capability before this is sent.
Command uid_move(std::string_view uid_set, std::string_view mailbox) {  // RFC 6851 section 3.1
  return uid_set_to_mailbox("UID MOVE", uid_set, mailbox);
}

// Unlike expunge(), this removes only those messages marked \Deleted whose UIDs are in the set. It
// needs the UIDPLUS capability.
Command uid_expunge(std::string_view uid_set) {  // RFC 4315 section 2.1
  Command c("UID EXPUNGE");
  add_set(c, uid_set);
  return c;
}

// Section 6.3.11: APPEND mailbox [flag-list] [date-time] literal.
Command append(std::string_view mailbox, std::span<const std::string> flags,
               std::optional<std::string_view> internal_date, std::string_view message) {
  Command c("APPEND");
  c.quoted(mailbox, "mailbox name");
  // The flag list is optional in APPEND, so an empty one is left out and not sent as "()".
  if (!flags.empty()) add_flag_list(c, flags);
  if (internal_date) {
    if (auto ok = check_date_time(*internal_date); !ok) c.refuse(ok.error());
    // The quotes can be added without escaping because an accepted date holds no quote or
    // backslash. After a failed check the text is still added, but the error is already set.
    c.raw(fmt::format("\"{}\"", *internal_date));
  }
  // The message must come last, as the grammar ends with it. wire() then gives two pieces, and the
  // second waits for the server's continuation.
  c.literal(message);
  return c;
}

Command create(std::string_view mailbox) { return on_mailbox("CREATE", mailbox); }          // section 6.3.3
// The longer name is needed because delete is a C++ keyword.
Command delete_mailbox(std::string_view mailbox) { return on_mailbox("DELETE", mailbox); }  // section 6.3.4

Command rename(std::string_view from, std::string_view to) {  // section 6.3.5
  Command c("RENAME");
  // The two labels differ so that a refusal tells which of the names was at fault.
  c.quoted(from, "mailbox name").quoted(to, "new mailbox name");
  return c;
}

Command subscribe(std::string_view mailbox) { return on_mailbox("SUBSCRIBE", mailbox); }      // section 6.3.6
Command unsubscribe(std::string_view mailbox) { return on_mailbox("UNSUBSCRIBE", mailbox); }  // section 6.3.7

// RFC 2087 section 4.3
Command getquotaroot(std::string_view mailbox) { return on_mailbox("GETQUOTAROOT", mailbox); }

}  // namespace cmd

// The key must be one atom, so "HEADER Subject" is refused for its space. FROM with a"b gives FROM
// "a\"b", and a "{" in the text later passes check_search_criteria because it stands inside the
// quotes.
ImapResult<std::string> search_key(std::string_view key, std::string_view text) {
  if (!is_atom(key)) return imap_fail(ErrorKind::validate, fmt::format("invalid search key: {}", shown(key)));
  auto q = quote_string(text, "search text");
  if (!q) return std::unexpected(q.error());
  return fmt::format("{} {}", key, *q);
}

}  // namespace velto::imap

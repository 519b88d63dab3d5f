// The pure command side of the codec: argument checks and encodings, and one
// builder per command the mail operations send (RFC 3501 section 6, RFC 9051
// section 6). Outside text only ever enters a command as a checked quoted
// string, a literal, or after passing one of the grammar checks below.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/error.hpp"

namespace velto::imap {

// quoted = DQUOTE *QUOTED-CHAR DQUOTE with backslash and double quote escaped.
// CR, LF and NUL cannot be carried by a quoted string: such a text is refused
// with a validation error naming `what`.
ImapResult<std::string> quote_string(std::string_view text, std::string_view what);

// sequence-set (RFC 3501 section 9): numbers 1..4294967295 or "*", ranges
// "a:b", joined by ",". Anything else is refused before it reaches a command.
ImapResult<void> check_sequence_set(std::string_view set);

// flag = "\" atom / atom (system flags, extensions and keywords). "\*" is
// refused: it only ever appears in a server's PERMANENTFLAGS.
ImapResult<void> check_flag(std::string_view flag);

// Raw SEARCH criteria written by a person: refused when they hold CR, LF or
// NUL or any literal ("{" outside a quoted string), since a literal would make
// the client send bytes the criteria did not show.
ImapResult<void> check_search_criteria(std::string_view criteria);

// date-time (RFC 3501 section 9) without its double quotes, e.g.
// "05-Mar-2024 14:07:31 +0100" (the day may be space-padded).
ImapResult<void> check_date_time(std::string_view date_time);

// One command without its tag. Arguments are appended in order, separated by
// single spaces; the first refused argument is kept and reported by check().
class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  // Program-made text (keywords, item lists, checked sets); CR, LF and NUL refused.
  Command& raw(std::string_view text);
  // A quoted string; `what` names the argument in a refusal.
  Command& quoted(std::string_view text, std::string_view what);
  // A quoted string that the protocol log never shows (a password).
  Command& secret(std::string_view text, std::string_view what);
  // A synchronising literal: "{n}" CRLF, the server's "+", then the bytes.
  Command& literal(std::string_view bytes);
  // Marks the command refused (the first refusal is the one reported).
  Command& refuse(ImapError error);

  [[nodiscard]] ImapResult<void> check() const;
  [[nodiscard]] const std::string& name() const { return name_; }

  // The bytes to write, cut where the server's continuation must be awaited
  // before going on: one piece per synchronising literal plus one. The last
  // piece ends with CRLF.
  [[nodiscard]] std::vector<std::string> wire(std::string_view tag) const;
  // The command as a protocol log may show it: secrets masked, literal
  // contents left out ("{n}" only).
  [[nodiscard]] std::string log_text(std::string_view tag) const;

 private:
  enum class Kind { text, secret, literal };
  struct Part {
    Kind kind;
    std::string bytes;
  };
  std::string name_;
  std::vector<Part> parts_;
  std::optional<ImapError> error_;
};

enum class StoreMode { replace, add, remove };  // FLAGS, +FLAGS, -FLAGS

namespace cmd {

Command login(std::string_view user, std::string_view password);
Command noop();
Command logout();
Command idle();
Command expunge();
Command select(std::string_view mailbox);
Command examine(std::string_view mailbox);
// LIST reference pattern; a pattern of exactly "*" or "%" goes bare, any other
// pattern (the empty one included) as a quoted string.
Command list(std::string_view reference, std::string_view pattern);
// `items` is the program's own FETCH item list, e.g. "(UID FLAGS)".
Command uid_fetch(std::string_view uid_set, std::string_view items);
// `criteria` is a search program: checked by check_search_criteria.
Command uid_search(std::string_view criteria);
Command uid_store(std::string_view uid_set, StoreMode mode, std::span<const std::string> flags);
Command uid_copy(std::string_view uid_set, std::string_view mailbox);
Command uid_move(std::string_view uid_set, std::string_view mailbox);
Command uid_expunge(std::string_view uid_set);
// `internal_date` without its double quotes (check_date_time).
Command append(std::string_view mailbox, std::span<const std::string> flags,
               std::optional<std::string_view> internal_date, std::string_view message);
Command create(std::string_view mailbox);
Command delete_mailbox(std::string_view mailbox);
Command rename(std::string_view from, std::string_view to);
Command subscribe(std::string_view mailbox);
Command unsubscribe(std::string_view mailbox);
Command getquotaroot(std::string_view mailbox);

}  // namespace cmd

// A search key followed by a quoted text, e.g. TEXT "q" or FROM "q"; the key
// must be a plain atom. For building criteria from a person's search text.
ImapResult<std::string> search_key(std::string_view key, std::string_view text);

}  // namespace velto::imap

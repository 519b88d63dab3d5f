// A strict reader of one mailbox as a person or the front-end writes it:
// "addr@example.org" or "Display Name <addr@example.org>" (RFC 5322 section
// 3.4, with the UTF-8 of RFC 6532). Stricter on purpose than a reader of
// received mail: a text that is not exactly one mailbox fails, so a comma in
// an unquoted name ("Doe, John <j@x>") is an error rather than two addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::mime {

struct ParsedMailbox {
  std::string name;     // the display name, quotes and escapes removed; empty when none
  std::string address;  // the bare address (local@domain) as written, e.g. "john.doe@example.org"

  friend bool operator==(const ParsedMailbox&, const ParsedMailbox&) = default;
};

// name-addr or bare address, with white space around the parts. The display name
// is a phrase: atoms (a "." among them too, as in "John Q. Public") and
// quoted strings; it may hold any character but the specials outside quotes,
// line breaks included, since the writer encodes what a header cannot carry.
// The address is local-part "@" domain: a dot-atom or a quoted string, then a
// dot-atom or a domain literal; no white space, control character or line
// break. Comments, groups and lists are refused. The error says what was
// wrong and where (a byte offset).
Result<ParsedMailbox> parse_mailbox(std::string_view text);

}  // namespace velto::mime

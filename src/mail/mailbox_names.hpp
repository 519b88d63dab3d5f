// Mailbox names: modified UTF-7 (RFC 3501 section 5.1.3) decoding for display
// and matching, IMAP quoting, the role of a mailbox and the trash search.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response.hpp"

namespace velto::mail {

// Decodes every "&...-" run; a run that is not valid base64 is dropped whole.
// A "&" with no "-" after it ends decoding: the rest is kept as written. Bytes
// above 0x7F outside runs are kept as they are (servers that send raw UTF-8).
std::string decode_mailbox_name(std::string_view name);

// As decode_mailbox_name, except that a run that is not valid base64 is left
// as written and a name without "&" is returned unchanged.
std::string decode_mailbox_display_name(std::string_view name);

// The wire form of a mailbox name (RFC 3501 section 5.1.3): printable ASCII
// stands for itself except "&", written "&-"; every run of other characters
// (non-ASCII and control characters) becomes "&", their UTF-16 in modified
// base64 ("," for "/", no padding) and "-". Invalid UTF-8 is read with U+FFFD.
// decode_mailbox_name gives the text back.
std::string encode_mailbox_name(std::string_view name);

// The IMAP quoted string: backslash and double quote escaped, the whole in
// double quotes. Refuses nothing; callers that send it check CR/LF themselves.
std::string quote_imap_string(std::string_view text);

// Full Unicode lower-casing (root locale); invalid UTF-8 is read with U+FFFD.
std::string lower_case_text(std::string_view text);

// "inbox", "sent", "drafts", "trash", "junk", "archive" or "folder". The name
// is decoded and lower-cased, then split into words at every character that is
// neither a letter nor a digit; a role is given only by a whole word (so
// "Regeln" or "Cabinet" stay folders). Rules in order: the whole name equal to
// "inbox"; sent; drafts; trash; junk; archive.
std::string classify_mailbox(std::string_view name);

// The trash mailbox among a LIST reply, as the server named it: the first that
// carries \Trash; otherwise the first match of the candidate words in their
// order ("trash", "deleted items", "deleted messages", "papierkorb",
// "gelöscht", "gelöschte elemente", "mülleimer"), a name matching when its
// decoded lower-case form equals the word or ends with "/" or "." and the word.
std::optional<std::string> pick_trash_folder(const std::vector<imap::ListData>& mailboxes);

}  // namespace velto::mail

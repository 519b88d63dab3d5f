// Small conversions the mail operations share: FETCH data (envelope addresses,
// header words, flags) into the program's records, and the encoders for the
// header fields, lines and APPEND dates of messages the program writes itself.
// None of them fails: bad input gives an empty name or email, an unchanged
// text or no date.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response.hpp"
#include "records/address.hpp"

namespace velto::mail {

// One Address per envelope entry, in order (group markers included; the
// source route is ignored); an absent list gives none. The name is decoded,
// stripped of the characters that would break an address line (" , : ; < > \)
// and of surplus white space, and dropped when it holds an "@". The email is
// "mailbox@host", or the mailbox alone when there is no host. Bytes that are
// not UTF-8 become U+FFFD.
std::vector<records::Address> envelope_addresses(const imap::AddressList& list);

// RFC 2047 encoded words decoded as a Subject field of a parsed message would
// be; a text without "=?" comes back unchanged.
std::string decode_header_words(std::string_view text);

// The FLAGS of one FETCH item as the program names them: the system flags
// without their backslash ("Seen", "Answered", "Flagged", "Deleted", "Draft",
// "Recent"), "\*" as "MayCreate", any other flag exactly as received.
std::vector<std::string> fetch_flag_words(const imap::FetchData& item);

// Plain ASCII without "=" and "?" unchanged; anything else as one
// "=?UTF-8?B?...?=" word, however long.
std::string encode_header_word(std::string_view text);

// "name <email>" (the name through encode_header_word) or the email alone,
// joined with ", ".
std::string format_address_list(const std::vector<records::Address>& addresses);

// Pieces of 76 characters (not bytes) joined with CRLF, none after the last.
std::string wrap_lines(std::string_view text);

// The message's Date field as an APPEND date-time in double quotes, e.g.
// "\"05-Mar-2024 10:00:00 +0100\"", read from the first 8192 bytes; nothing
// when those are not UTF-8, hold no Date line or its value is not an RFC 2822
// date-time.
std::optional<std::string> internal_date_from_message(std::string_view raw);

// --- pieces exposed for their tests ---

// An RFC 2822 date-time (obsolete zone names and two- or three-digit years
// accepted) formatted as "%d-%b-%Y %H:%M:%S %z" with its own zone kept.
std::optional<std::string> imap_date_from_rfc2822(std::string_view value);

}  // namespace velto::mail

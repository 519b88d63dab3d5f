// A listed message built from one FETCH response: the conversion that the
// message listing, the server-side search and the account indexing share, so
// that every summary in the cache and in a reply reads the same.
#pragma once

#include <optional>
#include <string_view>

#include "imap/response.hpp"
#include "records/message.hpp"

namespace velto::mail {

// The FETCH items a summary is built from (RFC 3501 section 6.4.5): the
// envelope, flags, size and the Content-Type field, and no body. BODY.PEEK
// leaves \Seen alone.
inline constexpr std::string_view kSummaryFetchItems =
    "(UID ENVELOPE FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Content-Type)])";

// True when the returned Content-Type header section names multipart/mixed
// or multipart/related, in any ASCII case.
bool content_type_has_attachments(std::string_view header_section);

// The summary of one FETCH item, or nothing when the item carries no UID or
// no envelope (an unasked flag update, for instance). `mailbox` is written
// into the summary as given. Subject and address names are decoded from
// RFC 2047 words (decode_header_words, envelope_addresses), the date is the
// envelope's text as sent, flags are named by fetch_flag_words, a missing
// size is 0 and the preview is empty. Bytes that are not UTF-8 become U+FFFD.
std::optional<records::MessageSummary> summary_from_fetch(const imap::FetchData& item, std::string_view mailbox);

}  // namespace velto::mail

// The text of a draft as the Drafts folder keeps it, written byte for byte
// (not through the message builder): boundaries and Message-ID derived from
// the clock, both body parts always present and base64-encoded, the Bcc line
// kept, every line ending in CRLF.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "records/message.hpp"

namespace velto::mail {

// `now_ns`: nanoseconds since 1970-01-01 UTC (0 for a clock before that);
// it gives the Date, the Message-ID and both boundaries.
//
// Nothing the request holds can add a header line or a part: a name that is
// no plain phrase, and any header text with a control character, is written
// as an encoded word, as is a file name with '"' or '\'; an address with CR,
// LF, "<", ">" or "," fails ("Invalid from: {}", "Invalid to: {}", ...); a
// content type that does not parse becomes "text/plain; charset=utf-8";
// attachment data is decoded ("attachment decode: {}") and written anew.
Result<std::string> build_draft(const records::SendRequest& request, std::uint64_t now_ns);

}  // namespace velto::mail

// Composing an outgoing message for sending: the request's addresses read by
// the strict mailbox reader, a multipart/alternative body (in a
// multipart/mixed one when there are attachments), attachments decoded and
// given the transfer encoding their content needs, written with CRLF line
// ends; the envelope comes out beside the bytes, and Bcc only there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/address.hpp"

namespace velto::mime {

// True when `text` is one MIME content type (RFC 2045 section 5.1): type "/"
// subtype, then any number of ";" parameter (token "=" token or quoted
// string), with spaces and tabs around the separators. Nothing else: a line
// break or any other control character fails, and so do missing parts.
bool is_content_type(std::string_view text);

// The whole text as one RFC 2047 encoded word, "=?UTF-8?B?{base64}?=", whatever
// it holds: for texts a header must not carry as they are (line breaks and
// other control characters).
std::string encoded_word(std::string_view text);

// Every line end (CRLF, a lone CR, a lone LF) written as CRLF.
std::string crlf_line_ends(std::string_view text);

// "Mon, 01 Jan 2024 00:00:00 +0000": RFC 5322 section 3.3 in UTC, English
// names, two-digit day.
std::string format_mail_date(std::int64_t unix_seconds);

struct ComposeOptions {
  std::int64_t unix_seconds = 0;  // the Date header's time
  // The multipart boundaries; empty lets the writer choose random ones. Fixed
  // only by tests that compare whole texts.
  std::string alternative_boundary;
  std::string mixed_boundary;
};

struct ComposedMessage {
  std::string bytes;                    // the message as sent and as copied to Sent
  std::string sender;                   // the From address
  std::vector<std::string> recipients;  // To, Cc, then Bcc addresses, in request order
};

// Errors are whole texts: "Invalid from: {}", "Invalid to: {}", "Invalid cc: {}",
// "Invalid bcc: {}" (the mailbox reader's description), "Attachment decode: {}"
// (the base64 decoder's, after trying the standard and URL-safe alphabets with
// and without padding), "Build: {}". No request text can add a header line or a
// part: subject, names and file names are written encoded where they need it,
// addresses with line breaks fail, and a content type that does not parse is
// replaced by "text/plain; charset=utf-8".
Result<ComposedMessage> compose_message(const records::SendRequest& request, const ComposeOptions& options);

}  // namespace velto::mime

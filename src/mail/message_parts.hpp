// What the reading operations take from a parsed message: the chosen bodies,
// the listed parts (attachments and inline parts, attached messages opened one
// level deep) and the content of one part chosen by its id. A part id is the
// part's position in the facade's flat part list, in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "imap/response.hpp"
#include "mime/message.hpp"
#include "records/message.hpp"

namespace velto::mail {

// Views are read from position 0 up to this many bodies.
inline constexpr std::size_t kMaxBodiesPerView = 10;

// The longest body of the view by byte length among its first ten (the
// earliest of equally long ones); empty when the view has none.
std::string chosen_text_body(const mime::Message& message);
std::string chosen_html_body(const mime::Message& message);

// Every part with a file name (Content-Type "name", replaced by a
// Content-Disposition "filename"), or without one but with a Content-ID (then
// listed under the id, inline), in list order; other parts are not listed.
std::vector<records::AttachmentInfo> listed_parts(const mime::Message& message);

// An attached message as the listing shows it, one level deep.
records::InnerEmail inner_email_of(const mime::Message& attached);

// "name <email>", or the email alone when there is no display name.
std::string format_address_text(const mime::Mailbox& mailbox);

// An optional "+" then one or more decimal digits, the value within 64 bits.
std::optional<std::uint64_t> parse_part_number(std::string_view text);

// A part's content as the part-fetching operations hand it out: text and HTML
// in UTF-8, raw bytes decoded; an attached message and a container give none.
std::string_view served_content(const mime::Part& part);

// get_attachment's choice of bytes from the fetched message text: "raw" gives
// the text itself; otherwise "invalid part_id", "failed to parse message" or
// "part {} not found", or the part's served content.
Result<std::string> attachment_bytes(std::string_view message_text, std::string_view part_id);

// The FETCH item that carries the asked data (an ENVELOPE or a BODY[]
// section, or the RFC822 item), skipping the flag updates a server may send
// unasked before it (RFC 3501 section 5.2). Null when no item carries it.
const imap::FetchData* item_with_envelope_or_body(const std::vector<imap::FetchData>& items);
const imap::FetchData* item_with_body(const std::vector<imap::FetchData>& items);
const imap::FetchData* item_with_rfc822(const std::vector<imap::FetchData>& items);

}  // namespace velto::mail

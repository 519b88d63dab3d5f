// The digest of a raw message that the groupware server hands out: its best
// HTML and plain-text bodies, the parts that are not bodies, the top-level
// headers rendered as text, its Message-ID and References, and whether it is
// S/MIME signed. Built on the MIME facade.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto::commands {

struct RawMessageAttachment {
  std::string part_id;       // the part's position in the flat part list, in decimal
  std::string filename;      // name from the headers, else the Content-ID, else "part-<n>"
  std::string content_type;  // "type/subtype" from Content-Type, else "application/octet-stream"
  std::uint64_t size = 0;    // decoded bytes (binary) or UTF-8 bytes (text)
  std::optional<std::string> content_id;  // without angle brackets
  std::string disposition;   // "inline" or "attachment"
};

struct RawMessageDetail {
  std::string html_body;
  std::string text_body;
  std::vector<RawMessageAttachment> attachments;
  // Lower-cased names; values of repeated names joined by a line feed.
  std::map<std::string, std::string> headers;
  std::optional<std::string> message_id;  // "<id>"
  std::optional<std::string> references;
  bool smime_signed = false;
};

// Nothing when the bytes hold no message: empty, or without any header field.
std::optional<RawMessageDetail> parse_rfc822_message(std::string_view bytes);

// The reply form: members "htmlBody", "textBody", "attachments", "headers",
// then "messageId", "references" and "smime" when present, in that order;
// each attachment's members in their fixed order; the headers by name in
// ascending byte order.
Result<std::string> raw_message_json(const RawMessageDetail& detail);

}  // namespace velto::commands

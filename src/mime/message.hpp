// Reading mail messages: the one facade over GMime. A message becomes a flat
// list of parts with their header fields (values parsed) and decoded content,
// plus the two body views a reader shows. Nothing that leaves this facade is
// invalid UTF-8, except the bytes of binary parts, which are bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::mime {

// A content type or a disposition. Type, subtype and parameter names are in
// ASCII lower case (they are case-insensitive); parameter values are decoded
// (RFC 2231 continuations and charsets, RFC 2047 words) and kept as written
// otherwise. A disposition keeps its type in `type` and leaves `subtype` empty.
struct ContentType {
  struct Parameter {
    std::string name;
    std::string value;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  std::string type;
  std::string subtype;  // empty when the field names none
  std::vector<Parameter> parameters;

  // The first parameter of that name (ASCII case ignored), or null.
  [[nodiscard]] const std::string* parameter(std::string_view name) const;
  // "type/subtype", or the type alone when there is no subtype.
  [[nodiscard]] std::string mime_type() const;
  // Compares with given lower-case names; an empty subtype matches any.
  [[nodiscard]] bool is(std::string_view lower_type, std::string_view lower_subtype = {}) const;
  friend bool operator==(const ContentType&, const ContentType&) = default;
};

// One mailbox of an address field. `name` is the decoded display name (empty
// when there is none); `email` is the address as written, empty when absent.
struct Mailbox {
  std::string name;
  std::string email;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// A named group of mailboxes (RFC 5322 section 3.4), e.g. "team: a@x, b@x;".
struct AddressGroup {
  std::string name;
  std::vector<Mailbox> members;
  friend bool operator==(const AddressGroup&, const AddressGroup&) = default;
};

struct AddressList {
  std::vector<std::variant<Mailbox, AddressGroup>> entries;

  // Every mailbox in order, the members of groups in their place.
  [[nodiscard]] std::vector<Mailbox> mailboxes() const;
  friend bool operator==(const AddressList&, const AddressList&) = default;
};

// A date and time as the message wrote it, with its own zone offset.
struct DateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_minutes = 0;  // east of UTC is positive
  int weekday = 4;         // 0 = Sunday .. 6 = Saturday

  // "2024-03-05T10:00:00+01:00", or with "Z" when the offset is zero.
  [[nodiscard]] std::string rfc3339() const;
  // Seconds since 1970-01-01T00:00:00Z.
  [[nodiscard]] std::int64_t unix_seconds() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Trace information (Received): kept as its unfolded text, never interpreted.
struct Trace {
  std::string text;
  friend bool operator==(const Trace&, const Trace&) = default;
};

// What a header field's value was read as. Which kind a field gets depends on
// its name; a structured field that cannot be read is given as text instead:
//  - content type: Content-Type, Content-Disposition;
//  - addresses: From, Sender, Reply-To, To, Cc, Bcc, their Resent- forms,
//    Return-Path, Disposition-Notification-To, Mail-Followup-To, Mail-Reply-To;
//  - date: Date, Resent-Date;
//  - list of texts: Keywords (split at commas), References and In-Reply-To
//    (the message ids, without angle brackets);
//  - trace: Received;
//  - text, every other field: unfolded, RFC 2047 words decoded, trimmed;
//  - empty (std::monostate): a value that is blank.
using HeaderValue =
    std::variant<std::monostate, std::string, std::vector<std::string>, AddressList, DateTime, ContentType, Trace>;

struct HeaderField {
  std::string name;       // as written
  std::string raw_value;  // after the colon, folding kept, without the final line break
  HeaderValue value;

  // ASCII case-insensitive name comparison.
  [[nodiscard]] bool is(std::string_view field_name) const;
  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&value); }
  [[nodiscard]] const std::vector<std::string>* texts() const { return std::get_if<std::vector<std::string>>(&value); }
  [[nodiscard]] const AddressList* addresses() const { return std::get_if<AddressList>(&value); }
  [[nodiscard]] const DateTime* date() const { return std::get_if<DateTime>(&value); }
  [[nodiscard]] const ContentType* content_type() const { return std::get_if<ContentType>(&value); }
};

// How a part's content is held.
enum class ContentKind : std::uint8_t {
  text,           // text/* other than HTML: UTF-8 text
  html,           // text/html: UTF-8 text
  binary,         // any other leaf shown as an attachment: the decoded bytes
  inline_binary,  // the same with an inline disposition
  message,        // message/rfc822: an attached message, not walked into
  multipart,      // a container: no content of its own
};

class Message;

struct Part {
  // The part's own header block in order. For part 0 that is the message's
  // header block (which holds the top-level content fields too).
  std::vector<HeaderField> headers;
  // The effective content type: what the part's Content-Type field says, or
  // the default where it has none or it cannot be read (text/plain;
  // message/rfc822 inside multipart/digest).
  ContentType content_type;
  ContentKind kind = ContentKind::text;
  // text, html: the text decoded from its transfer encoding and charset;
  // binary: the bytes decoded from the transfer encoding;
  // message: the attached message's text; multipart: empty.
  std::string content;
  // message: the attached message, parsed; null when it could not be read or
  // attached messages nest too deeply.
  std::shared_ptr<const Message> attached;
  // Indices (into the owning message's part list) of a container's children.
  std::vector<std::size_t> children;
};

class Message {
 public:
  // Every part in the order in which it begins in the text: the message
  // itself first (also when it is a container), containers as entries, and an
  // attached message as one entry whose own parts are not in this list.
  [[nodiscard]] const std::vector<Part>& parts() const { return parts_; }
  // The top-level header block (parts()[0].headers).
  [[nodiscard]] const std::vector<HeaderField>& headers() const;

  // The last top-level field of that name whose value has the asked kind; null
  // when there is none.
  [[nodiscard]] const HeaderField* last_field(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> subject() const;
  [[nodiscard]] const AddressList* address_field(std::string_view name) const;
  [[nodiscard]] std::optional<DateTime> date() const;

  // The two body views (RFC 8621 section 4.1.4's textBody and htmlBody, kept
  // to text/plain and text/html parts), as part indices in view order.
  [[nodiscard]] std::span<const std::size_t> text_body_parts() const { return text_body_; }
  [[nodiscard]] std::span<const std::size_t> html_body_parts() const { return html_body_; }
  // The body at that position of the view, converted where its part has the
  // other type (HTML to text by the HTML text extractor; text to HTML escaped,
  // line breaks kept as <br>); nothing past the end of the view.
  [[nodiscard]] std::optional<std::string> text_body(std::size_t position) const;
  [[nodiscard]] std::optional<std::string> html_body(std::size_t position) const;

 private:
  friend struct MessageBuilder;
  std::vector<Part> parts_;
  std::vector<std::size_t> text_body_;
  std::vector<std::size_t> html_body_;
};

// Parses a whole message. Nothing when the bytes hold no message at all (an
// empty text). Damaged messages are read as far as they go: a truncated
// multipart keeps what arrived, a header block without the blank line that
// should end it ends at its first line that is not a field.
std::optional<Message> parse_message(std::string_view bytes);

// Plain text as HTML: &, <, >, " and ' escaped, each line break kept as "<br>"
// followed by the line break.
std::string text_to_html(std::string_view text);
// HTML as plain text, by the HTML text extractor (markup dropped, white space
// collapsed, entities resolved).
std::string html_to_text(std::string_view html);

// Bytes of text in the named charset as UTF-8. UTF-8 stays (invalid sequences
// become U+FFFD); a charset this program knows is converted; no charset,
// US-ASCII and unknown charsets are read as UTF-8 when the bytes are valid
// UTF-8 and as windows-1252 otherwise (ISO-8859-1 is read as windows-1252 too).
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace velto::mime

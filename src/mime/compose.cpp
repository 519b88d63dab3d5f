// The outgoing message on GMime: our strict readers decide what is accepted,
// GMime writes the structure, the header encodings and the transfer encodings.
#include "mime/compose.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/core.h>
#include <gmime/gmime.h>

#include "base/base64.hpp"
#include "mime/address_parse.hpp"
#include "mime/init.hpp"

namespace velto::mime {
namespace {

// Owns one reference of a GObject.
struct Unref {
  // Dropping the pointer gives back our reference alone. A multipart or message that took its own
  // reference when the object was added keeps it alive, which is why the locals below may go out
  // of scope right after being added.
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

constexpr const char* kFallbackContentType = "text/plain; charset=utf-8";

// The printable ASCII check comes first because strchr also matches the terminating NUL of its
// list. Bytes from 0x80 up fail too, which is why the value goes through unsigned char.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// NUL counts as a control character, so a file name holding one is encoded before c_str() could
// cut it short at that byte. Tab counts as well, and an empty text has none.
bool has_control(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// The stream takes its own copy of the bytes, so the caller may pass a view of a temporary, as
// text_part does with the result of crlf_line_ends.
GPtr<GMimeStream> memory_stream(std::string_view bytes) {
  return GPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
}

// A leaf part holding `bytes` as they are.
void set_content(GMimePart* part, std::string_view bytes) {
  auto stream = memory_stream(bytes);
  // The default encoding marks the stream as holding plain, not yet encoded bytes. The transfer
  // encoding set later on the part is then applied when the message is written.
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// text/plain or text/html in UTF-8 with CRLF line ends, in the transfer
// encoding its content needs (7bit for short-lined ASCII text).
GPtr<GMimePart> text_part(const char* subtype, std::string_view text) {
  GPtr<GMimePart> part(g_mime_part_new_with_type("text", subtype));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  set_content(part.get(), crlf_line_ends(text));
  // The choice scans the content for its line lengths and 8-bit bytes, so the content must be set
  // before this call.
  g_mime_part_set_content_encoding(part.get(),
                                   g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

// Turns one request attachment into a part. Data that does not decode fails the whole message,
// while an unreadable content type is merely replaced by the fallback.
Result<GPtr<GMimePart>> attachment_part(const records::AttachmentData& a) {
  auto bytes = base64::decode_any(a.data_base64);
  if (!bytes) return fail("Attachment decode: {}", bytes.error().text());
  // Our strict check runs before GMime sees the text, because GMime's own parser is lenient. A
  // type with a line break in it, for example, is replaced here and not passed on.
  const std::string type_text = is_content_type(a.content_type) ? a.content_type : std::string(kFallbackContentType);
  GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, type_text.c_str()));
  if (!type) type.reset(g_mime_content_type_parse(nullptr, kFallbackContentType));

  GPtr<GMimePart> part(g_mime_part_new());
  g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type.get());
  GPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disposition.get(), GMIME_DISPOSITION_ATTACHMENT);
  // GMime would write a line break in an ASCII value as it is, inside the
  // quotes, and so start a header line of the file name's choosing.
  const std::string filename = has_control(a.filename) ? encoded_word(a.filename) : a.filename;
  g_mime_content_disposition_set_parameter(disposition.get(), "filename", filename.c_str());
  g_mime_object_set_content_disposition(GMIME_OBJECT(part.get()), disposition.get());

  if (a.content_type == "message/rfc822") {
    // Embedded as it is, only its line ends made CRLF, so no bare CR or LF
    // reaches the server.
    set_content(part.get(), crlf_line_ends(*bytes));
    // A message/rfc822 part may not be base64 or quoted-printable under MIME, so the best-encoding
    // choice used for other attachments cannot be applied here.
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_8BIT);
  } else {
    set_content(part.get(), *bytes);
    // A part that calls itself multipart holds opaque bytes here: base64 keeps
    // any boundary lines in them from being read as parts of this message.
    const bool composite = g_mime_content_type_is_type(type.get(), "multipart", "*");
    g_mime_part_set_content_encoding(part.get(), composite ? GMIME_CONTENT_ENCODING_BASE64
                                                           : g_mime_part_get_best_content_encoding(
                                                                 part.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
  }
  return part;
}

// Reads one request address as a mailbox: the bare email when there is no
// name, else "name <email>".
Result<ParsedMailbox> read_address(const records::Address& a, std::string_view kind) {
  // The pieces are joined and then parsed as one text, so a name or email that breaks the mailbox
  // syntax is rejected and not written into a header. The kind, such as "cc", goes into the error
  // text.
  const std::string text = a.name.empty() ? a.email : fmt::format("{} <{}>", a.name, a.email);
  auto parsed = parse_mailbox(text);
  if (!parsed) return fail("Invalid {}: {}", kind, parsed.error().message);
  return parsed;
}

void add_mailbox(InternetAddressList* list, const ParsedMailbox& m) {
  // A null name makes a bare address with no display name. The list takes its own reference, so
  // ours can be dropped on return.
  GPtr<InternetAddress> address(internet_address_mailbox_new(m.name.empty() ? nullptr : m.name.c_str(),
                                                             m.address.c_str()));
  internet_address_list_add(list, address.get());
}

}  // namespace

// A single index moves through the text, and each step either consumes what the grammar wants or
// returns false. For example, "text/plain; charset=utf-8" passes, while "text" stops at the
// missing slash and "text/plain charset=utf-8" at the missing semicolon.
bool is_content_type(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_wsp = [&] {
    while (i < n && is_wsp(text[i])) ++i;
  };
  auto token = [&] {
    const std::size_t start = i;
    while (i < n && is_token_char(text[i])) ++i;
    // Reports whether at least one character was consumed, so an empty type, subtype, parameter
    // name or unquoted value is refused.
    return i > start;
  };
  skip_wsp();
  if (!token()) return false;
  if (i >= n || text[i] != '/') return false;
  ++i;
  if (!token()) return false;
  // Each turn starts after a complete type or parameter, which is why the end of the text is a
  // success at the top of the loop and a failure in the middle of a parameter.
  for (;;) {
    skip_wsp();
    if (i >= n) return true;
    if (text[i] != ';') return false;
    ++i;
    skip_wsp();
    if (i >= n) return true;  // a trailing ";"
    // The second semicolon of ";;" is left for the next turn to consume, so empty parameters are
    // skipped.
    if (text[i] == ';') continue;
    if (!token()) return false;
    skip_wsp();
    if (i >= n || text[i] != '=') return false;
    ++i;
    skip_wsp();
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
          if (i + 1 >= n || (static_cast<unsigned char>(text[i + 1]) < 0x20 && text[i + 1] != '\t')) return false;
          // Backslash and escaped character are passed over together, so an escaped quote does not
          // end the string.
          i += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
        ++i;
      }
      if (!closed) return false;
    } else if (!token()) {
      return false;
    }
  }
}

// Base64 leaves no raw control character in the result: "a", a line feed and "b" become
// "=?UTF-8?B?YQpi?=".
std::string encoded_word(std::string_view text) { return fmt::format("=?UTF-8?B?{}?=", base64::encode(text)); }

std::string crlf_line_ends(std::string_view text) {
  std::string out;
  // Leaves room for one added byte in every 32, so typical text with bare LF line ends needs no
  // second allocation.
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CRLF pair so that it counts as one line end. Text that already uses CRLF
      // comes out unchanged, and "a\nb\r" becomes "a\r\nb\r\n".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_mail_date(std::int64_t unix_seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Division rounds toward zero, so times before 1970 are moved to the day below. For -1 this
  // gives day -1 and 86399 seconds, which prints as Wed, 31 Dec 1969 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Proleptic Gregorian, exact for every year the calendar types hold
  // (-32767..32767); the callers pass the current time.
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(date.year());
  const auto m = static_cast<unsigned>(date.month());
  const auto d = static_cast<unsigned>(date.day());
  // The table starts at Thursday to match day 0, and adding 7 keeps the index in 0 to 6 for
  // negative days. Day 19723, 1 January 2024, leaves 4, which is "Mon".
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday], d, kMonths[m - 1], y, rest / 3600,
                     (rest / 60) % 60, rest % 60);
}

// Addresses are read first, then headers, body and attachments are built, and the bytes are
// written last. The first failure returns its error, and the smart pointers release whatever was
// built so far.
Result<ComposedMessage> compose_message(const records::SendRequest& request, const ComposeOptions& options) {
  ensure_initialized();
  ComposedMessage out;
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));

  // With an empty name this reads " <email>", which parses as the bare address.
  auto from = parse_mailbox(fmt::format("{} <{}>", request.from.name, request.from.email));
  if (!from) return fail("Invalid from: {}", from.error().message);
  // The list belongs to the message, so adding to it fills in the From header directly and the
  // pointer must not be released here.
  add_mailbox(g_mime_message_get_from(message.get()), *from);
  out.sender = from->address;

  struct Kind {
    const std::vector<records::Address>* list;
    const char* name;
    GMimeAddressType header;
    bool in_header;
  };
  // Indexed like the kinds array below: 0 for To, 1 for Cc and 2 for Bcc.
  std::vector<std::vector<ParsedMailbox>> read(3);
  const Kind kinds[] = {{&request.to, "to", GMIME_ADDRESS_TYPE_TO, true},
                        {&request.cc, "cc", GMIME_ADDRESS_TYPE_CC, true},
                        {&request.bcc, "bcc", GMIME_ADDRESS_TYPE_BCC, false}};
  // All three lists are read before any is written, so the reported error is the first bad address
  // in the order to, cc, bcc.
  for (std::size_t k = 0; k < 3; ++k) {
    for (const records::Address& a : *kinds[k].list) {
      auto parsed = read_address(a, kinds[k].name);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      read[k].push_back(std::move(*parsed));
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    // Bcc recipients are only in the envelope, never in a header.
    if (kinds[k].in_header && !read[k].empty()) {
      InternetAddressList* list = g_mime_message_get_addresses(message.get(), kinds[k].header);
      for (const ParsedMailbox& m : read[k]) add_mailbox(list, m);
    }
    // Runs for Bcc too, which is how those recipients reach the envelope. An address named in two
    // lists is added twice.
    for (const ParsedMailbox& m : read[k]) out.recipients.push_back(m.address);
  }

  // GMime writes a subject with line breaks or non-ASCII text as encoded words.
  g_mime_message_set_subject(message.get(), request.subject.c_str(), "utf-8");
  const std::string date = format_mail_date(options.unix_seconds);
  g_mime_object_set_header(GMIME_OBJECT(message.get()), "Date", date.c_str(), nullptr);

  // The alternative is built even when there is no HTML body, in which case it holds just the
  // plain text part.
  GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  if (!options.alternative_boundary.empty()) {
    g_mime_multipart_set_boundary(alternative.get(), options.alternative_boundary.c_str());
  }
  // The plain text goes in first because readers take the last alternative they can show as the
  // preferred one, so HTML has to follow it. An empty text body still yields a part.
  auto plain = text_part("plain", request.text_body);
  g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
  if (!request.html_body.empty()) {
    auto html = text_part("html", request.html_body);
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));
  }

  GPtr<GMimeMultipart> mixed;
  if (!request.attachments.empty()) {
    mixed.reset(g_mime_multipart_new_with_subtype("mixed"));
    if (!options.mixed_boundary.empty()) g_mime_multipart_set_boundary(mixed.get(), options.mixed_boundary.c_str());
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
    for (const records::AttachmentData& a : request.attachments) {
      auto part = attachment_part(a);
      if (!part) return std::unexpected(std::move(part.error()));
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part->get()));
    }
  }
  g_mime_message_set_mime_part(message.get(), mixed ? GMIME_OBJECT(mixed.get()) : GMIME_OBJECT(alternative.get()));

  // Checked after the attachments, so a bad address or an attachment that does not decode is
  // reported ahead of a missing recipient.
  if (out.recipients.empty()) return fail("Build: the message has no recipient");

  // The format options are not a GObject, so GPtr cannot own them. They are freed right after the
  // write, before its result is tested, so that both outcomes release them.
  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  const gint64 written = g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format, stream.get());
  g_mime_format_options_free(format);
  if (written < 0) return fail("Build: the message could not be written");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  // The byte array belongs to the stream, so its contents are copied out while the stream is still
  // alive.
  out.bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return out;
}

}  // namespace velto::mime

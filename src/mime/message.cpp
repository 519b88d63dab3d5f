// The GMime side of the facade: parsing, the walk that flattens the part tree,
// header values, content decoding and the body views. GMime objects never
// leave this file; everything handed out is plain C++ data.
#include "mime/message.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "attachment_text/extractors.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "mime/init.hpp"

namespace velto::mime {
namespace {

// Attached messages inside attached messages are parsed this deep; deeper
// ones stay unparsed entries. Containers nest at most this deep too; the parts
// of deeper containers are not listed.
constexpr int kMaxMessageDepth = 8;
// Bounds the recursion of add_part and of ViewWalk::walk, so the nesting of a received message
// cannot exhaust the stack.
constexpr int kMaxContainerDepth = 64;

// ---------------------------------------------------------------------------
// small text helpers

bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the argument. Callers that trim a temporary copy the view into a
// string within the same expression.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
  return s;
}

// Owned GLib strings and objects.
struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct UnrefDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, UnrefDeleter>;

// GMime getters may return null for a missing name or value, and that becomes an empty string
// here.
std::string lossy(const char* s) { return s ? utf8::to_lossy(s) : std::string(); }

// RFC 5322 section 2.2.3: the line breaks of folding go, the white space after
// them stays. A line break that is not followed by white space cannot occur
// inside a parsed field; it is dropped the same way.
std::string unfold(std::string_view raw) {
  // Dropping just CR and LF keeps the space that began the continuation line: "Hello\r\n world"
  // becomes "Hello world".
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return std::string(trim(out));
}

// ---------------------------------------------------------------------------
// GMime options, made once

GMimeParserOptions* parser_options() {
  // Built once on first use and shared by all later calls, so callers must neither change nor free
  // it. The set-up call comes first because GMime has to be ready before its options are made.
  static GMimeParserOptions* options = [] {
    ensure_initialized();
    GMimeParserOptions* o = g_mime_parser_options_new();
    // Real mail breaks the rules of encoded words, addresses and parameters
    // often enough that the strict readings would lose names and subjects.
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    // Keeps bare local names such as "root", which local mail systems write without a domain.
    g_mime_parser_options_set_allow_addresses_without_domain(o, TRUE);
    // Raw 8-bit header bytes: UTF-8 when valid, else the usual Western charset.
    static const char* fallback[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    return o;
  }();
  return options;
}

// Both option sets are built on the first call and then shared, so the returned pointer must not
// be freed or changed.
GMimeFormatOptions* format_options(bool crlf) {
  static GMimeFormatOptions* dos = [] {
    ensure_initialized();
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    return o;
  }();
  static GMimeFormatOptions* unix_lf = [] {
    ensure_initialized();
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_UNIX);
    return o;
  }();
  return crlf ? dos : unix_lf;
}

// ---------------------------------------------------------------------------
// the header block's end

// field-name = 1*ftext (RFC 5322 section 3.6.8), then the colon; white space
// before the colon is the obsolete form and still a field.
bool is_field_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == ':' || c < 33 || c > 126) break;
    ++i;
  }
  // A line that starts with a colon, a space or an 8-bit byte has no name, so it is not a field.
  // "Subject : hi" passes, but "Hello world" fails because a "w" and not a colon follows the
  // space.
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

// A message whose header block runs straight into its body (no blank line)
// gets the blank line before the first line that is neither a field nor a
// continuation; GMime would otherwise drop that line and the body after it.
std::optional<std::string> with_header_end(std::string_view bytes) {
  // pos is the start of the line under test, and therefore the place where the blank line goes.
  // For "Subject: a\nHello\n" the scan stops at offset 11 and gives "Subject: a\n\nHello\n". An
  // empty result means the caller can use the original bytes.
  std::size_t pos = 0;
  bool first = true;
  while (pos < bytes.size()) {
    const std::size_t nl = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    // The first blank line ends the search, so nothing in the body of a well-formed message is
    // examined.
    if (line.empty()) return std::nullopt;  // the blank line is there
    // The first line cannot continue anything, since no field comes before it, so leading white
    // space there does not excuse it.
    const bool continuation = !first && (line.front() == ' ' || line.front() == '\t');
    if (!continuation && !is_field_line(line)) {
      std::string out;
      out.reserve(bytes.size() + 2);
      out.append(bytes.substr(0, pos));
      out.append(crlf || nl == std::string_view::npos ? "\r\n" : "\n");
      out.append(bytes.substr(pos));
      return out;
    }
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// header values

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" with both tokens, before any parameter (comments allowed
// before the type, as GMime reads them).
bool looks_like_media_type(std::string_view v) {
  // Guards read_content_type, because GMime's parser supplies a default type for text it cannot
  // read. "text / plain; a=b" passes, while "text" and "/plain" do not.
  v = trim(v);
  if (v.starts_with('(')) {
    const auto close = v.find(')');
    if (close == std::string_view::npos) return false;
    v = trim(v.substr(close + 1));
  }
  std::size_t i = 0;
  while (i < v.size() && is_token_char(v[i])) ++i;
  if (i == 0) return false;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i >= v.size() || v[i] != '/') return false;
  ++i;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  return i < v.size() && is_token_char(v[i]);
}

bool looks_like_disposition(std::string_view v) {
  // A check of the first character is enough to turn away values such as "; filename=x" that name
  // no disposition.
  v = trim(v);
  return !v.empty() && is_token_char(v.front());
}

// Names are lowercased and values keep their case, since file names and boundaries depend on it.
// Order and repeated names are kept, and ContentType::parameter then picks the first match.
std::vector<ContentType::Parameter> parameters_of(GMimeParamList* list) {
  std::vector<ContentType::Parameter> out;
  if (!list) return out;
  const int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    if (!p) continue;
    out.push_back({ascii_lower(lossy(g_mime_param_get_name(p))), lossy(g_mime_param_get_value(p))});
  }
  return out;
}

// An empty result tells read_value to treat the field as ordinary text, and tells add_part that
// the part has no usable type.
std::optional<ContentType> read_content_type(const std::string& unfolded) {
  if (!looks_like_media_type(unfolded)) return std::nullopt;
  GRef<GMimeContentType> ct(g_mime_content_type_parse(parser_options(), unfolded.c_str()));
  if (!ct) return std::nullopt;
  ContentType out;
  out.type = ascii_lower(lossy(g_mime_content_type_get_media_type(ct.get())));
  out.subtype = ascii_lower(lossy(g_mime_content_type_get_media_subtype(ct.get())));
  out.parameters = parameters_of(g_mime_content_type_get_parameters(ct.get()));
  if (out.type.empty()) return std::nullopt;
  return out;
}

std::optional<ContentType> read_disposition(const std::string& unfolded) {
  if (!looks_like_disposition(unfolded)) return std::nullopt;
  GRef<GMimeContentDisposition> d(g_mime_content_disposition_parse(parser_options(), unfolded.c_str()));
  if (!d) return std::nullopt;
  // The ContentType struct serves for dispositions too: type holds a word such as "attachment",
  // and subtype stays empty.
  ContentType out;
  out.type = ascii_lower(lossy(g_mime_content_disposition_get_disposition(d.get())));
  out.parameters = parameters_of(g_mime_content_disposition_get_parameters(d.get()));
  if (out.type.empty()) return std::nullopt;
  return out;
}

// A group address has a name but no email, so email is filled in for mailboxes alone.
Mailbox mailbox_of(InternetAddress* a) {
  Mailbox m;
  m.name = lossy(internet_address_get_name(a));
  if (INTERNET_ADDRESS_IS_MAILBOX(a)) m.email = lossy(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  return m;
}

// Groups stay whole as entries, with their mailbox members inside. A group nested in another group
// is left out. A list that yields no entry counts as unreadable, so the field falls back to text.
std::optional<AddressList> read_addresses(const std::string& unfolded) {
  GRef<InternetAddressList> list(internet_address_list_parse(parser_options(), unfolded.c_str()));
  if (!list) return std::nullopt;
  AddressList out;
  const int n = internet_address_list_length(list.get());
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (!a) continue;
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      AddressGroup g;
      g.name = lossy(internet_address_get_name(a));
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      const int m = members ? internet_address_list_length(members) : 0;
      for (int j = 0; j < m; ++j) {
        InternetAddress* member = internet_address_list_get_address(members, j);
        if (member && INTERNET_ADDRESS_IS_MAILBOX(member)) g.members.push_back(mailbox_of(member));
      }
      out.entries.emplace_back(std::move(g));
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      out.entries.emplace_back(mailbox_of(a));
    }
  }
  if (out.entries.empty()) return std::nullopt;
  return out;
}

std::optional<DateTime> read_date(const std::string& unfolded) {
  GDateTime* raw = g_mime_utils_header_decode_date(unfolded.c_str());
  if (!raw) return std::nullopt;
  DateTime d;
  d.year = g_date_time_get_year(raw);
  d.month = g_date_time_get_month(raw);
  d.day = g_date_time_get_day_of_month(raw);
  d.hour = g_date_time_get_hour(raw);
  d.minute = g_date_time_get_minute(raw);
  d.second = g_date_time_get_second(raw);
  // GLib gives the offset in microseconds: +0200 is 7,200,000,000, which divided by 60,000,000
  // makes 120 minutes. The other fields stay in the sender's local time.
  d.offset_minutes = static_cast<int>(g_date_time_get_utc_offset(raw) / G_TIME_SPAN_MINUTE);
  // GLib numbers Monday 1 to Sunday 7, so the remainder makes Sunday 0 and leaves the other days
  // as they are.
  d.weekday = g_date_time_get_day_of_week(raw) % 7;
  g_date_time_unref(raw);
  return d;
}

std::optional<std::vector<std::string>> read_message_ids(const std::string& unfolded) {
  GMimeReferences* refs = g_mime_references_parse(parser_options(), unfolded.c_str());
  if (!refs) return std::nullopt;
  std::vector<std::string> out;
  const int n = g_mime_references_length(refs);
  for (int i = 0; i < n; ++i) out.push_back(lossy(g_mime_references_get_message_id(refs, i)));
  // The references are not a GObject, so they are freed by hand, after the ids have been copied
  // out.
  g_mime_references_free(refs);
  if (out.empty()) return std::nullopt;
  return out;
}

// Decodes encoded words and raw 8-bit bytes under the shared loose options. The result is valid
// UTF-8 with its ends trimmed, and may be empty.
std::string decode_text(const std::string& unfolded) {
  GText decoded(g_mime_utils_header_decode_text(parser_options(), unfolded.c_str()));
  return std::string(trim(lossy(decoded.get())));
}

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (ascii_iequals(name, n)) return true;
  }
  return false;
}

// The field name chooses a typed reader. When that reader finds nothing usable, control falls
// through to plain decoded text, so a malformed field still shows something: a Content-Type of
// just "text" comes back as the text "text". An empty field becomes monostate.
HeaderValue read_value(std::string_view name, std::string_view raw) {
  const std::string unfolded = unfold(raw);
  if (unfolded.empty()) return std::monostate{};
  if (ascii_iequals(name, "Content-Type")) {
    if (auto ct = read_content_type(unfolded)) return *std::move(ct);
  } else if (ascii_iequals(name, "Content-Disposition")) {
    if (auto d = read_disposition(unfolded)) return *std::move(d);
  } else if (name_in(name, {"From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Resent-From", "Resent-Sender",
                            "Resent-Reply-To", "Resent-To", "Resent-Cc", "Resent-Bcc", "Return-Path",
                            "Disposition-Notification-To", "Mail-Followup-To", "Mail-Reply-To"})) {
    if (auto a = read_addresses(unfolded)) return *std::move(a);
  } else if (name_in(name, {"Date", "Resent-Date"})) {
    if (auto d = read_date(unfolded)) return *d;
  } else if (name_in(name, {"References", "In-Reply-To"})) {
    if (auto ids = read_message_ids(unfolded)) return *std::move(ids);
  } else if (ascii_iequals(name, "Keywords")) {
    std::vector<std::string> words;
    // Decoding comes before the split, so commas inside encoded words also separate keywords.
    // Empty entries go: "a, ,b" gives "a" and "b".
    const std::string all = decode_text(unfolded);
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = all.find(',', start);
      const std::string_view word = trim(std::string_view(all).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!word.empty()) words.emplace_back(word);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (words.empty()) return std::monostate{};
    return words;
  } else if (ascii_iequals(name, "Received")) {
    // Received fields keep their unfolded text, without any decoding of encoded words.
    return Trace{utf8::to_lossy(unfolded)};
  }
  std::string text = decode_text(unfolded);
  if (text.empty()) return std::monostate{};
  return text;
}

// The pointers are borrowed from the list, so the GMime object that owns it must outlive the
// result.
std::vector<GMimeHeader*> headers_in(GMimeHeaderList* list) {
  std::vector<GMimeHeader*> out;
  if (!list) return out;
  const int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    if (GMimeHeader* h = g_mime_header_list_get_header_at(list, i)) out.push_back(h);
  }
  return out;
}

std::vector<HeaderField> fields_of(const std::vector<GMimeHeader*>& headers) {
  std::vector<HeaderField> out;
  out.reserve(headers.size());
  for (GMimeHeader* h : headers) {
    HeaderField f;
    f.name = lossy(g_mime_header_get_name(h));
    std::string_view raw = g_mime_header_get_raw_value(h) ? g_mime_header_get_raw_value(h) : "";
    // The line feed has to go before the carriage return, or a CRLF ending would leave its CR
    // behind. Folds inside the value stay, so raw_value can be "Hello\r\n world" while the value
    // reads "Hello world".
    if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    // The value is read from the original bytes and not from the lossy copy, so that 8-bit text
    // that is not UTF-8 can still be decoded with the fallback charset.
    f.value = read_value(f.name, raw);
    f.raw_value = utf8::to_lossy(raw);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<HeaderField> fields_of(GMimeHeaderList* list) { return fields_of(headers_in(list)); }

// GMime splits the top-level block: the content fields go to the body part,
// the rest stay with the message. Both keep their offsets in the text, which
// give back the order in which they were written.
std::vector<HeaderField> top_level_fields(GMimeMessage* message) {
  // Without this merge the top-level Content-Type and its siblings would be missing from the
  // message's headers, and add_part would then treat the body as having no readable type.
  std::vector<GMimeHeader*> all = headers_in(g_mime_object_get_header_list(GMIME_OBJECT(message)));
  if (GMimeObject* body = g_mime_message_get_mime_part(message)) {
    std::vector<GMimeHeader*> content = headers_in(g_mime_object_get_header_list(body));
    all.insert(all.end(), content.begin(), content.end());
  }
  // A stable sort keeps fields with equal offsets in the order in which they were collected.
  std::stable_sort(all.begin(), all.end(), [](GMimeHeader* a, GMimeHeader* b) {
    return g_mime_header_get_offset(a) < g_mime_header_get_offset(b);
  });
  return fields_of(all);
}

// ---------------------------------------------------------------------------
// contents

std::string bytes_of_stream(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  // Returns before the data pointer is used, since an empty array may have none.
  if (!array || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// The content with its transfer encoding undone.
std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GRef<GMimeStream> out(g_mime_stream_mem_new());
  // A failed write gives empty content and not an error, so one broken part does not cost the rest
  // of the message.
  if (g_mime_data_wrapper_write_to_stream(wrapper, out.get()) < 0) return {};
  return bytes_of_stream(out.get());
}

std::string message_text(GMimeMessage* message, bool crlf) {
  GRef<GMimeStream> out(g_mime_stream_mem_new());
  // The message is written out anew, with its line ends set by crlf so that they match the text
  // around it.
  if (g_mime_object_write_to_stream(GMIME_OBJECT(message), format_options(crlf), out.get()) < 0) return {};
  return bytes_of_stream(out.get());
}

ContentType content_type_of(GMimeObject* object) {
  ContentType out;
  GMimeContentType* ct = object ? g_mime_object_get_content_type(object) : nullptr;
  // This covers a message without a body part. Plain text is the type MIME assumes when none is
  // given.
  if (!ct) {
    out.type = "text";
    out.subtype = "plain";
    return out;
  }
  out.type = ascii_lower(lossy(g_mime_content_type_get_media_type(ct)));
  out.subtype = ascii_lower(lossy(g_mime_content_type_get_media_subtype(ct)));
  out.parameters = parameters_of(g_mime_content_type_get_parameters(ct));
  return out;
}

// Unreadable disposition fields are passed over in favour of a later readable one. The pointer
// leads into the part's headers and is valid as long as they are unchanged.
const ContentType* disposition_of(const Part& part) {
  for (const HeaderField& f : part.headers) {
    if (f.is("Content-Disposition")) {
      if (const ContentType* d = f.content_type()) return d;
    }
  }
  return nullptr;
}

bool is_inline_disposition(const Part& part) {
  const ContentType* d = disposition_of(part);
  return d && d->type == "inline";
}

}  // namespace

// ---------------------------------------------------------------------------

struct MessageBuilder {
  // Records which line ends the parsed text uses, so that attached messages are written out in the
  // same style.
  bool crlf = true;
  int depth = 0;  // of attached messages
  Message out;

  // Builds a whole message from its text. depth is 0 for the outermost message and grows by one
  // for each attached message.
  static std::optional<Message> from_bytes(std::string_view bytes, int depth);

  void add_part(GMimeObject* object, std::vector<HeaderField> headers, int container_depth,
                std::optional<std::size_t> parent);
  void compute_body_views();
};

std::optional<Message> MessageBuilder::from_bytes(std::string_view bytes, int depth) {
  ensure_initialized();
  // Declared here so that it lives as long as text, which may be a view into it.
  std::optional<std::string> mended = with_header_end(bytes);
  std::string_view text = mended ? std::string_view(*mended) : bytes;
  if (text.empty()) return std::nullopt;
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), parser_options()));
  if (!message) return std::nullopt;

  MessageBuilder b;
  b.depth = depth;
  // One CRLF anywhere is enough to choose CRLF, and so is text without any LF. Text with bare LF
  // alone chooses LF.
  b.crlf = text.find("\r\n") != std::string_view::npos || text.find('\n') == std::string_view::npos;
  std::vector<HeaderField> top = top_level_fields(message.get());
  b.add_part(g_mime_message_get_mime_part(message.get()), std::move(top), 0, std::nullopt);
  // Must follow add_part, since the views are worked out from the finished part list and its child
  // indexes.
  b.compute_body_views();
  return std::move(b.out);
}

// Appends the object and then its children, depth first, so a parent's index is lower than its
// children's. A mixed part holding an alternative (text, html) and a PDF gives 0 mixed, 1
// alternative, 2 text, 3 html, 4 PDF, with children {1, 4} and {2, 3}.
void MessageBuilder::add_part(GMimeObject* object, std::vector<HeaderField> headers, int container_depth,
                              std::optional<std::size_t> parent) {
  const std::size_t index = out.parts_.size();
  if (parent) out.parts_[*parent].children.push_back(index);
  out.parts_.emplace_back();
  {
    // This reference is confined to its own block because adding children grows the vector and may
    // move the parts. Code that recurses goes back through the index.
    Part& part = out.parts_.back();
    part.headers = std::move(headers);
    part.content_type = content_type_of(object);
  }
  if (!object) {
    // A message without a body: one empty text part.
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    out.parts_[index].kind = ContentKind::multipart;
    // The container itself is already listed at this point, and just its children are left out.
    // The outermost part has depth 0, so containers at depths 0 to 63 are opened.
    if (container_depth >= kMaxContainerDepth) return;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      if (!child) continue;
      // Nested parts hold their own complete header lists, so the merge in top_level_fields is
      // needed for the outermost part alone.
      add_part(child, fields_of(g_mime_object_get_header_list(child)), container_depth + 1, index);
    }
    return;
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    Part& part = out.parts_[index];
    part.kind = ContentKind::message;
    GMimeMessage* nested = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!nested) return;
    // The text is stored before the depth check, so a message nested too deeply can still be read
    // as content although it is not parsed.
    part.content = message_text(nested, crlf);
    // With a limit of 8, messages at depths 0 to 7 are parsed. One attached to a message at depth
    // 7 would have depth 8, and stays as text.
    if (depth + 1 < kMaxMessageDepth) {
      // Parsed again from its own text so that it is built exactly like a
      // top-level message, with the same limits.
      if (auto inner = from_bytes(part.content, depth + 1))
        part.attached = std::make_shared<const Message>(*std::move(inner));
    }
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* leaf = GMIME_PART(object);
  Part& part = out.parts_[index];
  // GMime reads an unreadable Content-Type as application/octet-stream; MIME
  // says to take such a part, like one without the field, as plain text
  // (RFC 2045 section 5.2).
  const bool readable_type = std::any_of(part.headers.begin(), part.headers.end(), [](const HeaderField& f) {
    return f.is("Content-Type") && f.content_type() != nullptr;
  });
  // Must come before the type is tested below, because it decides whether the content is decoded
  // as text or kept as bytes.
  if (!readable_type) part.content_type = ContentType{"text", "plain", {}};
  std::string bytes = decoded_content(leaf);
  const ContentType& ct = part.content_type;
  if (ct.is("message", "rfc822") || ct.is("message", "global")) {
    // An attached message sent with a transfer encoding, which GMime leaves
    // as a leaf: decoded, it is a message all the same.
    part.kind = ContentKind::message;
    part.content = std::move(bytes);
    if (depth + 1 < kMaxMessageDepth) {
      if (auto inner = from_bytes(part.content, depth + 1))
        part.attached = std::make_shared<const Message>(*std::move(inner));
    }
    return;
  }
  if (ct.type == "text") {
    // Text types other than HTML, such as text/calendar, count as plain text here. keep_text_parts
    // later leaves them out of the body views.
    part.kind = ct.subtype == "html" ? ContentKind::html : ContentKind::text;
    const std::string* charset = ct.parameter("charset");
    // The transfer encoding is already undone at this point, so this step deals with the charset
    // alone. A missing charset parameter is passed on as an empty name.
    part.content = decode_charset(bytes, charset ? std::string_view(*charset) : std::string_view());
    return;
  }
  part.kind = is_inline_disposition(part) ? ContentKind::inline_binary : ContentKind::binary;
  part.content = std::move(bytes);
}

namespace {

// What the body-view walk needs of one part.
struct ViewFacts {
  std::string type;  // "type/subtype"
  bool attachment_disposition = false;
  bool has_name = false;
  bool multipart = false;
  std::string multipart_subtype;
};

bool is_inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

struct ViewWalk {
  // Refers to the builder's own list, so no part may be added while a walk exists. facts runs
  // parallel to it, with the same indexes.
  const std::vector<Part>& parts;
  std::vector<ViewFacts> facts;
  std::vector<std::size_t> html;
  std::vector<std::size_t> text;
  std::vector<std::size_t> attachments;

  // RFC 8621 section 4.1.4. A null list is one that no longer collects
  // (inside an alternative that chose the other type).
  void walk(const std::vector<std::size_t>& children, std::string_view multipart_type, bool in_alternative,
            std::vector<std::size_t>* html_body, std::vector<std::size_t>* text_body, int depth) {
    // Remembers how long each list was on entry, so that the end of an alternative can tell what
    // its own children added. The -1 for a null list is not used, because the code below runs only
    // when both lists exist.
    const std::ptrdiff_t text_length = text_body ? static_cast<std::ptrdiff_t>(text_body->size()) : -1;
    const std::ptrdiff_t html_length = html_body ? static_cast<std::ptrdiff_t>(html_body->size()) : -1;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const std::size_t index = children[i];
      // Inline means part of the body: a text or media type without an attachment disposition that
      // is either the first child or, outside multipart/related, media or unnamed. In a mixed
      // part, a second text/plain named notes.txt is therefore an attachment, while an unnamed one
      // continues the body.
      const ViewFacts& f = facts[index];
      const bool is_inline =
          !f.attachment_disposition &&
          (f.type == "text/plain" || f.type == "text/html" || is_inline_media(f.type)) &&
          (i == 0 || (multipart_type != "related" && (is_inline_media(f.type) || !f.has_name)));
      if (f.multipart) {
        if (depth >= kMaxContainerDepth) continue;
        // The list pointers are passed by value, so a nested walk that stops collecting for one
        // view does not stop it for its parent.
        walk(parts[index].children, f.multipart_subtype, in_alternative || f.multipart_subtype == "alternative",
             html_body, text_body, depth + 1);
      } else if (is_inline) {
        if (multipart_type == "alternative") {
          // An alternative nested below a part that already chose a type
          // gets a list that no longer collects: its part of that type is
          // left out of that view, as everywhere else.
          if (f.type == "text/plain") {
            if (text_body) text_body->push_back(index);
          } else if (f.type == "text/html") {
            if (html_body) html_body->push_back(index);
          } else {
            attachments.push_back(index);
          }
          continue;
        }
        if (in_alternative) {
          // Choosing a type closes the other view for the rest of this container. In
          // alternative(text, related(html, image)), the related part's HTML closes the text view,
          // so the HTML goes into the HTML view alone and the text view keeps the plain part.
          if (f.type == "text/plain") html_body = nullptr;
          if (f.type == "text/html") text_body = nullptr;
        }
        if (text_body) text_body->push_back(index);
        if (html_body) html_body->push_back(index);
        if ((!text_body || !html_body) && is_inline_media(f.type)) attachments.push_back(index);
      } else {
        attachments.push_back(index);
      }
    }
    if (multipart_type == "alternative" && text_body && html_body) {
      // Only HTML was found: the text view shows it too; and the other way round.
      if (text_length == static_cast<std::ptrdiff_t>(text_body->size()) &&
          html_length != static_cast<std::ptrdiff_t>(html_body->size())) {
        // Copies just the entries added since entry. For an alternative with nothing but HTML as
        // the first body part, text_length is 0 and the HTML list has grown to 1, so that index
        // goes into the text view too.
        for (std::size_t k = static_cast<std::size_t>(html_length); k < html_body->size(); ++k)
          text_body->push_back((*html_body)[k]);
      }
      if (html_length == static_cast<std::ptrdiff_t>(html_body->size()) &&
          text_length != static_cast<std::ptrdiff_t>(text_body->size())) {
        for (std::size_t k = static_cast<std::size_t>(text_length); k < text_body->size(); ++k)
          html_body->push_back((*text_body)[k]);
      }
    }
  }
};

// The walk also puts inline images, audio and video into the views. They are removed here, so
// positions given to text_body and html_body count plain and HTML text parts alone.
std::vector<std::size_t> keep_text_parts(const std::vector<Part>& parts, const std::vector<std::size_t>& view) {
  std::vector<std::size_t> out;
  for (std::size_t index : view) {
    const ContentKind k = parts[index].kind;
    if (k == ContentKind::text || k == ContentKind::html) {
      const ContentType& ct = parts[index].content_type;
      if (ct.is("text", "plain") || ct.is("text", "html")) out.push_back(index);
    }
  }
  return out;
}

}  // namespace

void MessageBuilder::compute_body_views() {
  ViewWalk w{out.parts_, {}, {}, {}, {}};
  w.facts.resize(out.parts_.size());
  for (std::size_t i = 0; i < out.parts_.size(); ++i) {
    const Part& p = out.parts_[i];
    ViewFacts& f = w.facts[i];
    f.type = p.content_type.mime_type();
    f.multipart = p.kind == ContentKind::multipart;
    // Filled in for parts of other kinds too, but read just where multipart is set.
    f.multipart_subtype = p.content_type.subtype;
    const ContentType* d = disposition_of(p);
    f.attachment_disposition = d && d->type == "attachment";
    const std::string* filename = d ? d->parameter("filename") : nullptr;
    const std::string* name = p.content_type.parameter("name");
    // Either name will do: the filename of the disposition or the older name parameter of the
    // content type. An empty one counts as no name.
    f.has_name = (filename && !filename->empty()) || (name && !name->empty());
  }
  if (out.parts_.empty()) return;
  // The outermost part is treated as the sole child of an imagined mixed container. Being first, a
  // lone text part is the body even when it has a file name, unless its disposition is attachment.
  w.walk({0}, "mixed", false, &w.html, &w.text, 0);
  out.text_body_ = keep_text_parts(out.parts_, w.text);
  out.html_body_ = keep_text_parts(out.parts_, w.html);
}

// ---------------------------------------------------------------------------
// public

const std::string* ContentType::parameter(std::string_view name) const {
  // The first parameter of that name wins. The pointer leads into this object and ends with it,
  // and null means that the parameter is absent.
  for (const Parameter& p : parameters) {
    if (ascii_iequals(p.name, name)) return &p.value;
  }
  return nullptr;
}

// A disposition has no subtype, so it gives its bare word without a slash.
std::string ContentType::mime_type() const { return subtype.empty() ? type : type + "/" + subtype; }

bool ContentType::is(std::string_view lower_type, std::string_view lower_subtype) const {
  // Compares exactly, so the arguments must be in lower case like the stored type. An empty
  // subtype matches whatever subtype is there.
  return type == lower_type && (lower_subtype.empty() || subtype == lower_subtype);
}

// Group members are put in where their group stood, so the order of the header is kept while the
// group names are lost.
std::vector<Mailbox> AddressList::mailboxes() const {
  std::vector<Mailbox> out;
  for (const auto& entry : entries) {
    if (const auto* m = std::get_if<Mailbox>(&entry)) {
      out.push_back(*m);
    } else {
      const auto& g = std::get<AddressGroup>(entry);
      out.insert(out.end(), g.members.begin(), g.members.end());
    }
  }
  return out;
}

std::string DateTime::rfc3339() const {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (offset_minutes == 0) return out + "Z";
  // The sign is written separately, so hours and minutes are taken from the absolute value: -330
  // gives "-05:30", where dividing the negative number would put a sign on both halves.
  const int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::int64_t DateTime::unix_seconds() const {
  // Days from civil (proleptic Gregorian), H. Hinnant's algorithm.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Years run from March, so that a leap day falls at the end. Subtracting 399 rounds negative
  // years down: year -1 gives era -1, which leaves yoe at 399, inside its range of 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  // Day of the March-based year, with 1 March as 0. For 1 January mp is 10, so (1530 + 2) / 5
  // gives 306.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 to 1970-01-01. That date has era 4 and doe 135080, and 584388 + 135080 - 719468 is
  // 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  // The fields are local time, so the offset is subtracted: 02:00 at +0200 on 1 January 1970 gives
  // 7200 - 7200 = 0.
  return days * 86400 + hour * 3600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
}

bool HeaderField::is(std::string_view field_name) const { return ascii_iequals(name, field_name); }

const std::vector<HeaderField>& Message::headers() const {
  // Static, so that the reference returned for a message without parts stays valid after the call.
  static const std::vector<HeaderField> none;
  return parts_.empty() ? none : parts_.front().headers;
}

// The last field of that name with a value wins, and empty repeats are skipped. The pointer
// belongs to this message.
const HeaderField* Message::last_field(std::string_view name) const {
  const auto& all = headers();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->is(name) && !std::holds_alternative<std::monostate>(it->value)) return &*it;
  }
  return nullptr;
}

std::optional<std::string> Message::subject() const {
  const auto& all = headers();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->is("Subject")) {
      // A Subject whose value is empty holds no text, so the search goes on to an earlier one.
      if (const std::string* t = it->text()) return *t;
    }
  }
  return std::nullopt;
}

// Goes from the last field to the first and passes over those that did not read as addresses, so a
// broken repeat does not hide a good earlier field. The pointer is valid as long as the message
// is.
const AddressList* Message::address_field(std::string_view name) const {
  const auto& all = headers();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->is(name)) {
      if (const AddressList* a = it->addresses()) return a;
    }
  }
  return nullptr;
}

std::optional<DateTime> Message::date() const {
  const auto& all = headers();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->is("Date")) {
      // A Date field that could not be read was stored as text or left empty, so it is skipped
      // here in favour of an earlier readable one.
      if (const DateTime* d = it->date()) return *d;
    }
  }
  return std::nullopt;
}

// position counts within the text view and not within the part list. The part may be HTML, when an
// alternative had no plain text or an HTML part stands in the body, and is converted on each call.
std::optional<std::string> Message::text_body(std::size_t position) const {
  if (position >= text_body_.size()) return std::nullopt;
  const Part& p = parts_[text_body_[position]];
  if (p.kind == ContentKind::html) return html_to_text(p.content);
  return p.content;
}

std::optional<std::string> Message::html_body(std::size_t position) const {
  if (position >= html_body_.size()) return std::nullopt;
  const Part& p = parts_[html_body_[position]];
  if (p.kind == ContentKind::html) return p.content;
  // A plain text part in the HTML view is escaped here, so its angle brackets are shown and not
  // read as tags.
  return text_to_html(p.content);
}

std::optional<Message> parse_message(std::string_view bytes) { return MessageBuilder::from_bytes(bytes, 0); }

// Follows the same path as the text fallback of read_value, so a value decoded here matches the
// one in a parsed message. Nothing is returned when the value is empty before or after decoding.
std::optional<std::string> decode_header_text(std::string_view raw_value) {
  const std::string unfolded = unfold(raw_value);
  if (unfolded.empty()) return std::nullopt;
  std::string text = decode_text(unfolded);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string text_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\r':
        out += "<br>\r";
        // A CRLF pair gets one break tag, with its line end kept after it: "a<b\r\nc" becomes
        // "a&lt;b<br>\r\nc". A lone CR gets a tag of its own.
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          out += '\n';
          ++i;
        }
        break;
      case '\n': out += "<br>\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  static const attachment_text::HtmlExtractor extractor;
  auto r = extractor.extract_text(html);
  // A failed extraction gives an empty string, so text_body still reports the part as present,
  // with no text in it.
  if (!r) return {};
  return std::move(r->text);
}

}  // namespace velto::mime

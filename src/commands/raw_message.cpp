// The raw message digest over the MIME facade (see the header).
#include "commands/raw_message.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "dispatch/reply.hpp"
#include "mime/message.hpp"

namespace velto::commands {
namespace {

// Only the first entries of each body view are looked at.
constexpr std::size_t kBodyEntriesExamined = 10;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's bytes, valid only as long as they are; a string of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Trimmed, every leading "<" and trailing ">" removed, trimmed again.
std::string strip_angles(std::string_view s) {
  // Trimming first lets the brackets be found behind blanks, and the second trim removes blanks
  // that stood inside them: " < a@b > " becomes "a@b".
  s = trim(s);
  while (s.starts_with('<')) s.remove_prefix(1);
  while (s.ends_with('>')) s.remove_suffix(1);
  return std::string(trim(s));
}

// The longest of the first entries of a body view (the earlier one on a tie),
// stopping at the first position the view has nothing for.
template <class Get>
std::string longest_body(Get get) {
  std::string best;
  bool found = false;
  for (std::size_t n = 0; n < kBodyEntriesExamined; ++n) {
    std::optional<std::string> body = get(n);
    if (!body) break;
    // The strict comparison is what keeps the earlier entry: sizes 4, 9, 9 return the second one.
    if (!found || body->size() > best.size()) best = std::move(*body);
    found = true;
  }
  return best;
}

// Builds the mail date form, such as "Tue, 5 Mar 2024 09:07:00 -0130". The day of the month is not
// padded, the other numbers are.
std::string render_date(const mime::DateTime& d) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The double modulo keeps the index within 0 to 6 for negative values as well: -1 gives 6,
  // "Sat". The month is clamped for the same reason, so 0 reads as "Jan" and 13 as "Dec".
  const char* day = kDays[(d.weekday % 7 + 7) % 7];
  const char* month = kMonths[std::clamp(d.month, 1, 12) - 1];
  // The sign is taken off before the division, as otherwise both hours and minutes would carry it:
  // -90 minutes becomes 90, then 01 and 30 behind a single "-".
  const int offset = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", day, d.day, month, d.year, d.hour, d.minute,
                     d.second, d.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

// A header value as text, by its kind; empty for trace information and blanks.
std::string render(const mime::HeaderValue& value) {
  // There is one overload per kind of value, and std::visit does not compile if a kind has no
  // match, so a kind added to the variant needs its overload here.
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const std::vector<std::string>& texts) const {
      std::string out;
      for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
      return out;
    }
    std::string operator()(const mime::AddressList& list) const {
      std::string out;
      for (const mime::Mailbox& m : list.mailboxes()) {
        // A mailbox without an address is dropped even if it has a name. The separator depends on
        // the output so far, not on the position, so a dropped first entry leaves no leading
        // comma.
        if (m.email.empty()) continue;
        if (!out.empty()) out += ", ";
        out += m.name.empty() ? m.email : m.name + " <" + m.email + ">";
      }
      return out;
    }
    std::string operator()(const mime::DateTime& d) const { return render_date(d); }
    std::string operator()(const mime::ContentType& ct) const {
      std::string out = ct.type;
      if (!ct.subtype.empty()) out += "/" + ct.subtype;
      for (const auto& p : ct.parameters) out += "; " + p.name + "=" + p.value;
      return out;
    }
    std::string operator()(const mime::Trace&) const { return {}; }
  };
  return std::visit(Visitor{}, value);
}

// What the headers of one part say for the attachment rules.
struct PartFacts {
  // Type and subtype in the header's own spelling; empty when the part has no Content-Type that
  // could be read as one. Callers lower the case before comparing.
  std::optional<std::pair<std::string, std::string>> header_type;  // from its Content-Type field
  std::optional<std::string> name;
  bool inline_disposition = false;
  std::optional<std::string> content_id;
};

PartFacts read_part_headers(const mime::Part& part) {
  PartFacts f;
  bool content_id_seen = false;
  for (const mime::HeaderField& h : part.headers) {
    if (h.is("Content-Type")) {
      if (const mime::ContentType* ct = h.content_type()) {
        f.header_type = std::make_pair(ct->type, ct->subtype);
        // The "name" parameter is only a fallback. It never replaces a name already found, while
        // "filename" below overwrites one, so "filename" wins whichever header comes first.
        if (!f.name) {
          if (const std::string* n = ct->parameter("name")) f.name = *n;
        }
      }
    } else if (h.is("Content-Disposition")) {
      // The disposition is read through the same structure as a content type: its type holds the
      // disposition word, its parameters the file name.
      if (const mime::ContentType* cd = h.content_type()) {
        if (const std::string* n = cd->parameter("filename")) f.name = *n;
        if (ascii_lower(cd->type) == "inline") f.inline_disposition = true;
      }
    } else if (h.is("Content-ID") && !content_id_seen) {
      const std::string* text = h.text();
      // The value may be a single text or a list; of a list the first entry is taken.
      if (const auto* texts = h.texts(); !text && texts && !texts->empty()) text = &texts->front();
      if (text == nullptr) continue;  // only a text value counts, and only the first field
      // Set before the id is checked for being empty, so a first field of "<>" ends the search and
      // leaves the part without an id.
      content_id_seen = true;
      std::string id = strip_angles(*text);
      if (!id.empty()) f.content_id = std::move(id);
    }
  }
  return f;
}

}  // namespace

// Picks the two bodies, then lists the attachments from the parts, then collects the headers of
// the message itself. The result owns copies of all its texts and does not refer to the input
// bytes.
std::optional<RawMessageDetail> parse_rfc822_message(std::string_view bytes) {
  std::optional<mime::Message> parsed = mime::parse_message(bytes);
  // Bytes without any header field are not a message (an HTML error page, say).
  if (!parsed || parsed->parts().empty() || parsed->headers().empty()) return std::nullopt;
  const mime::Message& msg = *parsed;

  RawMessageDetail out;
  out.html_body = longest_body([&](std::size_t n) { return msg.html_body(n); });
  out.text_body = longest_body([&](std::size_t n) { return msg.text_body(n); });

  const auto& parts = msg.parts();
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const mime::Part& part = parts[index];
    PartFacts f = read_part_headers(part);
    // For the body rule a part without Content-Type has the MIME default the
    // facade gives it (text/plain); the listing still names it octet-stream.
    const std::string type = f.header_type ? ascii_lower(f.header_type->first) : part.content_type.type;
    const std::string subtype = f.header_type ? ascii_lower(f.header_type->second) : part.content_type.subtype;
    // Containers and enclosed messages are not listed themselves. For a multipart, either the
    // header's type or the facade's kind is enough.
    if (type == "multipart" || part.kind == mime::ContentKind::message || part.kind == mime::ContentKind::multipart)
      continue;
    const bool body_type = type == "text" && (subtype == "plain" || subtype == "html");
    // A plain or HTML text part counts as body unless it has a name or a Content-ID; a text/plain
    // part named "notes.txt" is therefore listed.
    if (body_type && !f.name && !f.content_id) continue;

    RawMessageAttachment a;
    // The id is the position among all parts, skipped ones included, so ids can have gaps: with a
    // container at 0, a text at 1 and a PDF at 2, the PDF has id "2", and without a name or
    // Content-ID it is called "part-2".
    a.part_id = std::to_string(index);
    a.filename = f.name ? *f.name : f.content_id ? *f.content_id : "part-" + a.part_id;
    if (f.header_type) {
      a.content_type = f.header_type->first;
      if (!f.header_type->second.empty()) a.content_type += "/" + f.header_type->second;
    } else {
      a.content_type = "application/octet-stream";
    }
    a.size = part.content.size();
    a.content_id = f.content_id;
    // A Content-ID alone makes the part inline, whatever its disposition header says.
    a.disposition = (f.content_id || f.inline_disposition) ? "inline" : "attachment";
    out.attachments.push_back(std::move(a));
  }

  std::optional<std::pair<std::string, std::string>> root_type;
  bool references_seen = false;
  for (const mime::HeaderField& h : msg.headers()) {
    const std::string key = ascii_lower(h.name);
    const std::string value = render(h.value);
    if (key == "content-type") {
      if (const mime::ContentType* ct = h.content_type()) root_type = std::make_pair(ct->type, ct->subtype);
    } else if (key == "message-id" && !out.message_id) {
      std::string id = strip_angles(value);
      if (!id.empty()) out.message_id = "<" + id + ">";
    } else if (key == "references" && !references_seen) {
      // Only the first field counts, even when its value is empty.
      references_seen = true;
      out.references = value;
    }
    // Blank values are left out of the map only after the special fields above have been handled,
    // so those see every field.
    if (value.empty()) continue;
    auto [it, inserted] = out.headers.try_emplace(key, value);
    // Repeated fields share one entry under the lower-case name, their values joined by line
    // breaks in message order.
    if (!inserted) it->second += "\n" + value;
  }
  // Only the type of the message itself decides; a signed part deeper inside does not set the
  // flag.
  out.smime_signed = root_type && ascii_lower(root_type->first) == "multipart" && ascii_lower(root_type->second) == "signed";
  return out;
}

// The ordered JSON type writes keys in the order they are assigned, so moving an assignment
// changes the reply's text.
Result<std::string> raw_message_json(const RawMessageDetail& d) {
  using nlohmann::ordered_json;
  ordered_json attachments = ordered_json::array();
  for (const RawMessageAttachment& a : d.attachments) {
    ordered_json item;
    item["partId"] = a.part_id;
    // Id, name and type are each written under two keys with the same value; a change to one of a
    // pair has to be made to both.
    item["id"] = a.part_id;
    item["filename"] = a.filename;
    item["name"] = a.filename;
    item["contentType"] = a.content_type;
    item["type"] = a.content_type;
    item["size"] = a.size;
    // Left out when missing rather than written as null, as are "messageId", "references" and
    // "smime" below.
    if (a.content_id) item["contentID"] = *a.content_id;
    item["disposition"] = a.disposition;
    attachments.push_back(std::move(item));
  }
  ordered_json headers = ordered_json::object();
  for (const auto& [k, v] : d.headers) headers[k] = v;  // the map is in byte order already
  ordered_json out;
  out["htmlBody"] = d.html_body;
  out["textBody"] = d.text_body;
  out["attachments"] = std::move(attachments);
  out["headers"] = std::move(headers);
  if (d.message_id) out["messageId"] = *d.message_id;
  if (d.references) out["references"] = *d.references;
  if (d.smime_signed) out["smime"] = ordered_json{{"signed", true}, {"needsVerification", true}};
  return dispatch::to_reply(out);
}

}  // namespace velto::commands

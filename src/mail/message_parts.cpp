// Bodies, listed parts and part contents of a parsed message.
#include "mail/message_parts.hpp"

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "mail/decimal_text.hpp"

namespace velto::mail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// "  <id@host> " -> "id@host"; every leading "<" and trailing ">" goes.
std::string bare_content_id(std::string_view value) {
  // Trimmed first so that the brackets stand at the ends, and again after they are gone, so "<
  // id@host >" also gives "id@host".
  value = trim(value);
  while (!value.empty() && value.front() == '<') value.remove_prefix(1);
  while (!value.empty() && value.back() == '>') value.remove_suffix(1);
  return std::string(trim(value));
}

template <class Get>
std::string longest_body(Get get) {
  std::string kept;
  // get returns nothing once there is no body at that position, which ends the loop;
  // kMaxBodiesPerView limits how many are looked at. The comparison is strict, so of bodies with
  // 120, 900 and 900 bytes the second is kept. Without any body the result is empty.
  for (std::size_t position = 0; position < kMaxBodiesPerView; ++position) {
    std::optional<std::string> body = get(position);
    if (!body) break;
    if (position == 0 || body->size() > kept.size()) kept = std::move(*body);
  }
  return kept;
}

std::optional<std::string> joined(const mime::Message& m, std::string_view field, bool emails_only) {
  // The list belongs to the message and is only read here. No list gives nothing, which has_field
  // tests by the same call.
  const mime::AddressList* list = m.address_field(field);
  if (!list) return std::nullopt;
  std::string out;
  for (const mime::Mailbox& box : list->mailboxes()) {
    if (!out.empty()) out += ", ";
    out += emails_only ? box.email : format_address_text(box);
  }
  return out;
}

// The field is absent when no field of that name could be read as addresses
// (a field that exists but holds no address counts as absent too).
bool has_field(const mime::Message& m, std::string_view name) { return m.address_field(name) != nullptr; }

}  // namespace

std::string chosen_text_body(const mime::Message& message) {
  return longest_body([&](std::size_t p) { return message.text_body(p); });
}

std::string chosen_html_body(const mime::Message& message) {
  return longest_body([&](std::size_t p) { return message.html_body(p); });
}

std::string format_address_text(const mime::Mailbox& mailbox) {
  if (mailbox.name.empty()) return mailbox.email;
  return fmt::format("{} <{}>", mailbox.name, mailbox.email);
}

records::InnerEmail inner_email_of(const mime::Message& attached) {
  records::InnerEmail inner;
  inner.subject = attached.subject().value_or("(No Subject)");
  // Absent fields stay empty texts: the record has no "absent".
  if (has_field(attached, "From")) inner.from = *joined(attached, "From", false);
  if (has_field(attached, "To")) inner.to = *joined(attached, "To", false);
  // Cc is listed by email alone, unlike From and To, which carry the names as well.
  if (has_field(attached, "Cc")) inner.cc = *joined(attached, "Cc", true);
  if (auto date = attached.date()) inner.date = date->rfc3339();
  // Takes the first body of each kind, not the longest as chosen_text_body and chosen_html_body
  // do.
  inner.text_body = attached.text_body(0).value_or("");
  inner.html_body = attached.html_body(0).value_or("");
  return inner;
}

std::vector<records::AttachmentInfo> listed_parts(const mime::Message& message) {
  std::vector<records::AttachmentInfo> out;
  const auto& parts = message.parts();
  // The index counts all parts, including those left out below, because it becomes the id that
  // attachment_bytes looks up. If parts 0 and 1 are unnamed bodies and part 2 is a named file, the
  // list holds one entry with id "2".
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const mime::Part& part = parts[index];
    std::optional<std::string> filename;
    std::optional<std::string> content_id;
    std::optional<std::string> content_type;
    bool is_inline = false;
    for (const mime::HeaderField& f : part.headers) {
      if (f.is("Content-Type")) {
        if (const mime::ContentType* ct = f.content_type()) {
          // The first readable Content-Type wins; a type without subtype, such as "application",
          // becomes "application/octet-stream".
          if (!content_type) content_type = fmt::format("{}/{}", ct->type, ct->subtype.empty() ? "octet-stream" : ct->subtype);
          if (!filename) {
            if (const std::string* name = ct->parameter("name")) filename = *name;
          }
        }
      } else if (f.is("Content-Disposition")) {
        if (const mime::ContentType* d = f.content_type()) {
          // Overwrites a name taken from Content-Type, while that one only fills a gap, so the
          // disposition's filename wins whichever header comes first.
          if (const std::string* name = d->parameter("filename")) filename = *name;
          if (ascii_iequals(d->type, "inline")) is_inline = true;
        }
      } else if (f.is("Content-ID") && !content_id) {
        std::optional<std::string> value;
        if (const std::string* t = f.text()) {
          value = *t;
        } else if (const auto* list = f.texts(); list && !list->empty()) {
          value = list->front();
        }
        if (value) {
          std::string id = bare_content_id(*value);
          // An id that is empty without its brackets is not stored, so a later Content-ID field
          // can still supply one.
          if (!id.empty()) content_id = std::move(id);
        }
      }
    }
    // A part with neither a filename nor a content id is not listed, which leaves out ordinary
    // bodies. One with only an id is taken as inline content and named after the id.
    if (!filename) {
      if (!content_id) continue;
      // Copied, not moved, because content_id is still needed for the record below.
      filename = *content_id;
      is_inline = true;
    }
    records::AttachmentInfo info;
    info.id = std::to_string(index);
    info.filename = std::move(*filename);
    info.content_type = content_type.value_or("application/octet-stream");
    info.content_id = std::move(content_id);
    info.is_inline = is_inline;
    switch (part.kind) {
      case mime::ContentKind::text:
      case mime::ContentKind::binary:
      case mime::ContentKind::inline_binary:
      case mime::ContentKind::message:
        info.size = part.content.size();
        break;
      case mime::ContentKind::html:
      case mime::ContentKind::multipart:
        info.size = 0;
        break;
    }
    // Goes one level deep: inner_email_of fills in headers and bodies but does not list the parts
    // of the attached message.
    if (info.content_type == "message/rfc822" && part.attached) info.inner_email = inner_email_of(*part.attached);
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::uint64_t> parse_part_number(std::string_view text) {
  return decimal_u64(text);
}

// The view points into the part, so the parsed message has to outlive it.
std::string_view served_content(const mime::Part& part) {
  switch (part.kind) {
    case mime::ContentKind::message:
    case mime::ContentKind::multipart:
      return {};
    default:
      return part.content;
  }
}

Result<std::string> attachment_bytes(std::string_view message_text, std::string_view part_id) {
  // Handled before the number check, which would refuse the word; it also works for a text that
  // cannot be parsed, since no parsing takes place.
  if (part_id == "raw") return std::string(message_text);
  const auto number = parse_part_number(part_id);
  if (!number) return fail("invalid part_id");
  const auto message = mime::parse_message(message_text);
  if (!message) return fail("failed to parse message");
  // Compared as a 64-bit number before it is used as an index: with 5 parts, "4" is the last that
  // is found.
  if (*number >= message->parts().size()) return fail("part {} not found", *number);
  // Copied into a string because the parsed message ends with this function.
  return std::string(served_content(message->parts()[*number]));
}

const imap::FetchData* item_with_envelope_or_body(const std::vector<imap::FetchData>& items) {
  // The list is searched because a server may mix in FETCH data nobody asked for, such as a flag
  // change, which has neither an envelope nor a body. section("") stands for the whole message.
  // The pointer refers into items and is null when nothing fits.
  for (const imap::FetchData& item : items) {
    if (item.envelope || item.section("")) return &item;
  }
  return nullptr;
}

const imap::FetchData* item_with_body(const std::vector<imap::FetchData>& items) {
  for (const imap::FetchData& item : items) {
    if (item.section("")) return &item;
  }
  return nullptr;
}

const imap::FetchData* item_with_rfc822(const std::vector<imap::FetchData>& items) {
  for (const imap::FetchData& item : items) {
    // Accepts the message under either name, as RFC822 or as the whole-body section.
    if (item.rfc822 || item.section("")) return &item;
  }
  return nullptr;
}

}  // namespace velto::mail

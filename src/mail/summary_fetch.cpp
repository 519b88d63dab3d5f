// FETCH response to MessageSummary.
#include "mail/summary_fetch.hpp"

#include <string>

#include "base/utf8.hpp"
#include "mail/message_helpers.hpp"

namespace velto::mail {
namespace {

// Turns one FETCH item into a listed message. summary_from_fetch refuses an item without a UID or
// an envelope, then fills the summary field by field, with lossy_text making the envelope's raw
// bytes valid UTF-8. Attachments are judged by a case-blind substring search over the raw
// Content-Type section, not by parsing the field.
bool contains_ascii_nocase(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    for (; k < lower_needle.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // Only the text is folded, so the needle must be given in lower case; a capital letter in it
      // could never match.
      if (c != lower_needle[k]) break;
    }
    if (k == lower_needle.size()) return true;
  }
  return false;
}

std::string lossy_text(const std::optional<std::string>& bytes) {
  return bytes ? utf8::to_lossy(*bytes) : std::string();
}

}  // namespace

bool content_type_has_attachments(std::string_view header_section) {
  return contains_ascii_nocase(header_section, "multipart/mixed") ||
         contains_ascii_nocase(header_section, "multipart/related");
}

std::optional<records::MessageSummary> summary_from_fetch(const imap::FetchData& item, std::string_view mailbox) {
  if (!item.uid || !item.envelope) return std::nullopt;
  const imap::Envelope& envelope = *item.envelope;
  records::MessageSummary m;
  m.uid = std::to_string(*item.uid);
  m.mailbox = std::string(mailbox);
  // Invalid bytes are replaced first, so the word decoder is handed valid UTF-8.
  m.subject = envelope.subject ? decode_header_words(lossy_text(envelope.subject)) : std::string();
  m.from = envelope_addresses(envelope.from);
  m.to = envelope_addresses(envelope.to);
  m.cc = envelope_addresses(envelope.cc);
  m.date = lossy_text(envelope.date);
  m.flags = fetch_flag_words(item);
  m.size = item.rfc822_size.value_or(0);
  // Names the same section that kSummaryFetchItems requests; an item without it counts as having
  // no attachments.
  const std::string* header = item.section("HEADER.FIELDS (Content-Type)");
  m.has_attachments = header != nullptr && content_type_has_attachments(*header);
  return m;
}

}  // namespace velto::mail

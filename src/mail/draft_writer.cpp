// The draft's MIME text, line by line.
#include "mail/draft_writer.hpp"

#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/base64.hpp"
#include "mail/message_helpers.hpp"
#include "mime/compose.hpp"

namespace velto::mail {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr const char* kFallbackContentType = "text/plain; charset=utf-8";

bool has_control(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool is_atext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Atoms separated by single spaces: a name that can stand before "<address>" as it is.
bool is_plain_phrase(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ') {
      if (name[i + 1] == ' ') return false;
    } else if (!is_atext(name[i])) {
      return false;
    }
  }
  return true;
}

// A header text: as encode_header_word gives it, encoded in any case when it
// holds a control character (a line break would start a header line of its own).
std::string header_word(std::string_view text) {
  return has_control(text) ? mime::encoded_word(text) : encode_header_word(text);
}

std::string name_word(std::string_view name) {
  return is_plain_phrase(name) ? encode_header_word(name) : mime::encoded_word(name);
}

// Inside the double quotes of filename="...": a quote or backslash would end
// or escape them.
std::string filename_word(std::string_view name) {
  const bool breaks_quotes = name.find_first_of("\"\\") != std::string_view::npos;
  return (breaks_quotes || has_control(name)) ? mime::encoded_word(name) : encode_header_word(name);
}

Result<std::string> mailbox_text(const records::Address& a, std::string_view kind) {
  for (char c : a.email) {
    if (c == '\r' || c == '\n' || c == '<' || c == '>' || c == ',') {
      const std::string what = (c == '\r' || c == '\n') ? std::string("a line break") : fmt::format("\"{}\"", c);
      return fail("Invalid {}: the address holds {}", kind, what);
    }
  }
  if (a.name.empty()) return a.email;
  return fmt::format("{} <{}>", name_word(a.name), a.email);
}

Result<std::string> address_line(const std::vector<records::Address>& list, std::string_view kind) {
  std::string out;
  for (const records::Address& a : list) {
    auto text = mailbox_text(a, kind);
    if (!text) return text;
    if (!out.empty()) out += ", ";
    out += *text;
  }
  return out;
}

// The domain for the Message-ID: the text between the first "@" of the
// sender's address and the next one (or its end); "local" without an "@".
std::string message_id_domain(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos) return "local";
  std::string_view rest = email.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

void line(std::string& out, std::string_view text) {
  out += text;
  out += kCrlf;
}

void alternative_part(std::string& out, const std::string& boundary, const records::SendRequest& r) {
  for (auto [type, body] : {std::pair<const char*, const std::string*>{"text/plain", &r.text_body},
                            std::pair<const char*, const std::string*>{"text/html", &r.html_body}}) {
    line(out, "--" + boundary);
    line(out, fmt::format("Content-Type: {}; charset=UTF-8", type));
    line(out, "Content-Transfer-Encoding: base64");
    line(out, "");
    line(out, wrap_lines(base64::encode(*body)));
  }
  line(out, "--" + boundary + "--");
}

}  // namespace

Result<std::string> build_draft(const records::SendRequest& request, std::uint64_t now_ns) {
  const std::uint64_t n = now_ns;
  const std::string alt = fmt::format("alt_{:x}", n);
  const std::string mix = fmt::format("mix_{:x}_{:x}", n, n * 31u);

  std::string out;
  auto from = mailbox_text(request.from, "from");
  if (!from) return std::unexpected(std::move(from.error()));
  line(out, "From: " + *from);
  const std::pair<const std::vector<records::Address>*, const char*> lists[] = {
      {&request.to, "to"}, {&request.cc, "cc"}, {&request.bcc, "bcc"}};
  for (auto [list, kind] : lists) {
    if (list->empty()) continue;
    auto text = address_line(*list, kind);
    if (!text) return std::unexpected(std::move(text.error()));
    // "To", "Cc", "Bcc": the Bcc line stays in a draft.
    std::string field(kind);
    field[0] = static_cast<char>(field[0] - 'a' + 'A');
    line(out, fmt::format("{}: {}", field, *text));
  }
  if (!request.subject.empty()) line(out, "Subject: " + header_word(request.subject));
  line(out, "Date: " + mime::format_mail_date(static_cast<std::int64_t>(n / 1000000000u)));
  line(out, fmt::format("Message-ID: <{:x}.{}@velto-all>", n, message_id_domain(request.from.email)));
  line(out, "MIME-Version: 1.0");
  if (request.attachments.empty()) {
    line(out, fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"", alt));
    line(out, "");
    alternative_part(out, alt, request);
    return out;
  }

  line(out, fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"", mix));
  line(out, "");
  line(out, "--" + mix);
  line(out, fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"", alt));
  line(out, "");
  alternative_part(out, alt, request);
  line(out, "");
  for (const records::AttachmentData& a : request.attachments) {
    // Decoded by the same four rules as for sending and written anew, so the
    // data cannot carry lines of its own into the draft.
    auto bytes = base64::decode_any(a.data_base64);
    if (!bytes) return fail("attachment decode: {}", bytes.error().text());
    const bool embedded = a.content_type == "message/rfc822";
    line(out, "--" + mix);
    line(out, "Content-Type: " + (mime::is_content_type(a.content_type) ? a.content_type
                                                                         : std::string(kFallbackContentType)));
    line(out, embedded ? "Content-Transfer-Encoding: 8bit" : "Content-Transfer-Encoding: base64");
    line(out, fmt::format("Content-Disposition: attachment; filename=\"{}\"", filename_word(a.filename)));
    line(out, "");
    if (embedded) {
      out += mime::crlf_line_ends(*bytes);
    } else {
      out += wrap_lines(base64::encode(*bytes));
    }
    out += kCrlf;
  }
  line(out, "--" + mix + "--");
  return out;
}

}  // namespace velto::mail

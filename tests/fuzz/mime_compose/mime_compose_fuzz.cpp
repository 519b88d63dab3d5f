// Feeds arbitrary request texts to the strict mailbox reader, the message
// builder for sending and the draft writer. Whatever the texts hold, an
// accepted address carries no control character, and every message that is
// built reads back with exactly the header fields and parts it was built
// with, no bare CR or LF anywhere in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "mail/draft_writer.hpp"
#include "mime/address_parse.hpp"
#include "mime/compose.hpp"
#include "mime/message.hpp"

namespace {

// Request texts come from JSON: always valid UTF-8.
std::vector<std::string> fields(std::string_view bytes, std::size_t count) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t cut = bytes.find('\x01', start);
    if (cut == std::string_view::npos) break;
    out.push_back(velto::utf8::to_lossy(bytes.substr(start, cut - start)));
    start = cut + 1;
  }
  out.push_back(velto::utf8::to_lossy(bytes.substr(std::min(start, bytes.size()))));
  while (out.size() < count) out.emplace_back();
  return out;
}

void check_line_ends(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) std::abort();
    if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')) std::abort();
  }
}

void check_shape(const std::string& bytes, const std::vector<std::string>& names, std::size_t parts) {
  auto parsed = velto::mime::parse_message(bytes);
  if (!parsed) std::abort();
  std::vector<std::string> got;
  for (const auto& h : parsed->headers()) got.push_back(h.name);
  if (got != names || parsed->parts().size() != parts) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = velto::mime::parse_mailbox(bytes)) {
    for (char c : m->address) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) std::abort();
    }
  }

  const auto f = fields(bytes, 7);
  velto::records::SendRequest r;
  r.from = {f[0], f[1]};
  r.to = {{f[5], f[6]}};
  r.subject = f[2];
  r.text_body = "body";
  r.html_body = "";
  r.attachments = {{f[3], f[4], velto::base64::encode("attached bytes")}};

  if (auto built = velto::mime::compose_message(r, velto::mime::ComposeOptions{0, "ALT", "MIX"})) {
    check_line_ends(built->bytes);
    check_shape(built->bytes, {"From", "To", "Subject", "Date", "MIME-Version", "Content-Type"}, 4);
  }
  r.html_body = "<p>body</p>";
  if (auto draft = velto::mail::build_draft(r, 1)) {
    check_line_ends(*draft);
    std::vector<std::string> names = {"From", "To"};
    if (!r.subject.empty()) names.push_back("Subject");
    for (const char* n : {"Date", "Message-ID", "MIME-Version", "Content-Type"}) names.push_back(n);
    check_shape(*draft, names, 5);
  }
  return 0;
}

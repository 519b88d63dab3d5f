// Feeds arbitrary bytes to the MIME facade and walks everything it gives: the
// part list, header values, contents and both body views. Checks the
// facade's promises: part 0 exists, child indices stay inside the list and
// point forward, and every text that leaves the facade is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/utf8.hpp"
#include "mime/message.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_text(std::string_view text) { require(velto::utf8::is_valid(text)); }

void check_fields(const std::vector<velto::mime::HeaderField>& fields) {
  using namespace velto::mime;
  for (const HeaderField& f : fields) {
    check_text(f.name);
    check_text(f.raw_value);
    if (const auto* t = f.text()) check_text(*t);
    if (const auto* list = f.texts()) {
      for (const auto& t : *list) check_text(t);
    }
    if (const auto* a = f.addresses()) {
      for (const Mailbox& m : a->mailboxes()) {
        check_text(m.name);
        check_text(m.email);
      }
    }
    if (const auto* ct = f.content_type()) {
      check_text(ct->mime_type());
      for (const auto& p : ct->parameters) {
        check_text(p.name);
        check_text(p.value);
      }
    }
    if (const auto* d = f.date()) check_text(d->rfc3339());
  }
}

void walk(const velto::mime::Message& m, int depth) {
  using namespace velto::mime;
  require(!m.parts().empty());
  check_fields(m.headers());
  for (std::size_t i = 0; i < m.parts().size(); ++i) {
    const Part& p = m.parts()[i];
    check_fields(p.headers);
    for (std::size_t c : p.children) require(c > i && c < m.parts().size());
    if (p.kind == ContentKind::text || p.kind == ContentKind::html) check_text(p.content);
    if (p.kind == ContentKind::multipart) require(p.content.empty());
    if (p.attached && depth < 2) walk(*p.attached, depth + 1);
  }
  for (std::size_t pos = 0; pos < 10; ++pos) {
    auto text = m.text_body(pos);
    auto html = m.html_body(pos);
    if (text) check_text(*text);
    if (html) check_text(*html);
    if (!text && !html) break;
  }
  for (std::size_t index : m.text_body_parts()) require(index < m.parts().size());
  for (std::size_t index : m.html_body_parts()) require(index < m.parts().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = velto::mime::parse_message(input);
  if (message) walk(*message, 0);
  return 0;
}

// Chunk-fed XML character-data scanner for the document container extractors.
#include "attachment_text/xml_text.hpp"

#include <cstdint>

#include "attachment_text/text.hpp"
#include "base/utf8.hpp"

namespace velto::attachment_text {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// True when `rest` is a proper prefix of `literal` (more bytes could still make it match).
bool could_become(std::string_view rest, std::string_view literal) {
  return rest.size() < literal.size() && literal.starts_with(rest);
}

// Position of the ">" that ends a tag starting at 0, skipping quoted attribute
// values; npos when the tag is not complete in `rest`.
std::size_t tag_end(std::string_view rest) {
  char quote = 0;
  for (std::size_t j = 1; j < rest.size(); ++j) {
    const char c = rest[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return j;
    }
  }
  return std::string_view::npos;
}

// End of a "<!...>" declaration, skipping quoted literals and an internal
// subset in brackets; npos when not complete.
std::size_t declaration_end(std::string_view rest) {
  char quote = 0;
  int brackets = 0;
  for (std::size_t j = 2; j < rest.size(); ++j) {
    const char c = rest[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      return j;
    }
  }
  return std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool resolve_xml_references(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return false;
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      // Leading zeros are allowed in any number; the value is checked as it
      // grows so that no count of digits can overflow it.
      std::uint32_t value = 0;
      for (char d : digits) {
        const int v = hex ? hex_digit(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        if (v < 0) return false;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        if (value > 0x10FFFF) return false;
      }
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
      utf8::append_code_point(out, value);
    } else {
      return false;  // no DTD is read, so no other entity is known
    }
    i = semi + 1;
  }
  return true;
}

XmlTextScanner::XmlTextScanner(std::string& out, std::size_t already_collected, std::size_t cap)
    : out_(out), already_(already_collected), cap_(cap) {}

bool XmlTextScanner::cap_passed() const { return already_ + out_.size() > cap_; }

void XmlTextScanner::feed(std::string_view chunk) {
  if (done_) return;
  // Drop consumed input once it is at least half of the buffer, so the buffer
  // holds little more than the piece being scanned.
  if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(chunk);
  run(false);
}

void XmlTextScanner::finish() {
  if (done_) return;
  run(true);
  done_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = 0;
}

void XmlTextScanner::run(bool at_end) {
  while (!done_) {
    if (cap_passed()) {
      done_ = true;
      return;
    }
    switch (step(at_end)) {
      case Step::event: break;
      case Step::need_more: return;
      case Step::stop: done_ = true; return;
    }
  }
}

XmlTextScanner::Step XmlTextScanner::step(bool at_end) {
  std::string_view rest = std::string_view(buffer_).substr(pos_);
  if (!bom_checked_) {
    if (could_become(rest, kBom) && !at_end) return Step::need_more;
    if (rest.starts_with(kBom)) {
      pos_ += kBom.size();
      rest.remove_prefix(kBom.size());
    }
    bom_checked_ = true;
  }
  if (rest.empty()) return at_end ? Step::stop : Step::need_more;  // end of document

  // Waiting for more input, or an error when the input has ended.
  const Step incomplete = at_end ? Step::stop : Step::need_more;

  if (rest[0] != '<') {
    const std::size_t lt = rest.find('<');
    if (lt == std::string_view::npos) {
      if (!at_end) return Step::need_more;
      text_event(rest);
      pos_ = buffer_.size();
      return Step::event;
    }
    text_event(rest.substr(0, lt));
    pos_ += lt;
    return Step::event;
  }

  if (rest.size() < 2) return incomplete;
  const char c1 = rest[1];
  if (c1 == '!') {
    if (could_become(rest, "<!--") || could_become(rest, "<![CDATA[")) return incomplete;
    if (rest.starts_with("<!--")) {
      const std::size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos) return incomplete;
      pos_ += end + 3;
      return Step::event;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = rest.find("]]>", 9);
      if (end == std::string_view::npos) return incomplete;
      cdata_event(rest.substr(9, end - 9));
      pos_ += end + 3;
      return Step::event;
    }
    const std::size_t end = declaration_end(rest);
    if (end == std::string_view::npos) return incomplete;
    pos_ += end + 1;
    return Step::event;
  }
  if (c1 == '?') {
    const std::size_t end = rest.find("?>", 2);
    if (end == std::string_view::npos) return incomplete;
    pos_ += end + 2;
    return Step::event;
  }
  if (c1 == '/') {
    const std::size_t end = rest.find('>', 2);
    if (end == std::string_view::npos) return incomplete;
    const std::string_view name = trim_xml_space(rest.substr(2, end - 2));
    // An end tag must close the innermost open element.
    if (open_elements_.empty() || open_elements_.back() != name) return Step::stop;
    open_elements_.pop_back();
    pos_ += end + 1;
    return Step::event;
  }
  if (is_xml_space(c1) || c1 == '>' || c1 == '<' || c1 == '=' || c1 == '"' || c1 == '\'') return Step::stop;
  const std::size_t end = tag_end(rest);
  if (end == std::string_view::npos) return incomplete;
  std::size_t name_end = 1;
  while (name_end < end && !is_xml_space(rest[name_end]) && rest[name_end] != '/' && rest[name_end] != '>') {
    ++name_end;
  }
  const bool self_closing = rest[end - 1] == '/';
  if (!self_closing) open_elements_.emplace_back(rest.substr(1, name_end - 1));
  pos_ += end + 1;
  return Step::event;
}

void XmlTextScanner::text_event(std::string_view raw) {
  if (!utf8::is_valid(raw)) return;
  if (raw.find('&') == std::string_view::npos) {
    append_piece(raw);  // nothing to resolve: no copy
    return;
  }
  std::string resolved;
  if (!resolve_xml_references(raw, resolved)) return;
  append_piece(resolved);
}

void XmlTextScanner::cdata_event(std::string_view raw) {
  if (!utf8::is_valid(raw)) return;
  append_piece(raw);
}

void XmlTextScanner::append_piece(std::string_view text) {
  if (is_blank(text)) return;  // indentation between elements adds nothing
  out_.append(text);
  out_.push_back(' ');
}

void collect_xml_text(std::string_view xml, std::string& out, std::size_t cap) {
  XmlTextScanner scanner(out, 0, cap);
  scanner.feed(xml);
  scanner.finish();
}

}  // namespace velto::attachment_text

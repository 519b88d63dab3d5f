// Reducing a stored body to the texts of its index row. The HTML scan is a
// deliberately small tag stripper, not a parser: the index needs words, and
// the same input must always give the same words on every path that indexes.
#include "offline/body_index_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"

namespace velto::offline {
namespace {

// Nesting deeper than this counts as text that is not JSON.
constexpr int kMaxJsonDepth = 128;

// Decodes the UTF-8 sequence at `i`; sets `len` to its length. A byte that
// starts no valid sequence decodes as itself with length 1 and is never
// white space, so invalid input is copied through unchanged.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0xFFFFFFFFu;
  }
  if (i + n > s.size()) return 0xFFFFFFFFu;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFFu;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = n;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool has_non_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, i, len))) return true;
    i += len;
  }
  return false;
}

// Whether `s` at `pos` begins with the lower-case ASCII `word`, ignoring ASCII case.
bool starts_with_ci(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(s[pos + k]) != word[k]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view s, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
    if (starts_with_ci(s, i, word)) return i;
  }
  return std::string_view::npos;
}

// Every tag becomes one space; script and style blocks write nothing; an
// unclosed block or a "<" with no later ">" ends the scan.
std::string strip_markup(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    std::string_view end_marker;
    std::size_t open_len = 0;
    if (starts_with_ci(html, lt, "<script")) {
      end_marker = "</script>";
      open_len = 7;
    } else if (starts_with_ci(html, lt, "<style")) {
      end_marker = "</style>";
      open_len = 6;
    }
    if (!end_marker.empty()) {
      const std::size_t end = find_ci(html, lt + open_len, end_marker);
      if (end == std::string_view::npos) break;
      i = end + end_marker.size();
      continue;
    }
    const std::size_t gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.push_back(' ');
    i = gt + 1;
  }
  return out;
}

struct Entity {
  std::string_view name;
  std::string_view value;
};
// "&nbsp;" becomes a plain space so that it separates words like one.
constexpr std::array<Entity, 6> kEntities{{
    {"&nbsp;", " "},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
}};

// One left-to-right pass: a decoded character is never read again, so
// "&amp;lt;" stays the literal text "&lt;" that its author wrote.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    bool matched = false;
    for (const Entity& e : kEntities) {
      if (s.substr(amp).starts_with(e.name)) {
        out.append(e.value);
        i = amp + e.name.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return out;
}

// The deepest nesting of arrays and objects, strings skipped. Only a guard
// against pathological input; the parser judges everything else.
int json_depth(std::string_view s) {
  int depth = 0;
  int max_depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) max_depth = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max_depth;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t cp = decode_at(text, i, len);
    if (is_white_space(cp)) {
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string body_index_text(const std::optional<std::string_view>& html, const std::optional<std::string_view>& text) {
  if (text && has_non_space(*text)) return collapse_whitespace(*text);
  if (!html) return {};
  return collapse_whitespace(decode_entities(strip_markup(*html)));
}

std::string attachment_names_from_headers(const std::optional<std::string_view>& headers_json) {
  if (!headers_json) return {};
  if (json_depth(*headers_json) > kMaxJsonDepth) return {};
  const nlohmann::json value = nlohmann::json::parse(*headers_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return {};
  const auto it = value.find("attachments");
  if (it == value.end() || !it->is_array()) return {};
  std::string out;
  bool first = true;
  for (const nlohmann::json& element : *it) {
    if (!element.is_object()) continue;
    const std::string* name = nullptr;
    if (auto f = element.find("filename"); f != element.end() && f->is_string()) {
      name = f->get_ptr<const std::string*>();
    } else if (auto n = element.find("name"); n != element.end() && n->is_string()) {
      name = n->get_ptr<const std::string*>();
    }
    if (!name) continue;
    if (!first) out.push_back(' ');
    out.append(*name);
    first = false;
  }
  return out;
}

}  // namespace velto::offline

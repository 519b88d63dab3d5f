// The multistatus tag scanner and its helpers.
#include "dav/multistatus.hpp"

#include <cstddef>

#include "dav/content_lines.hpp"

namespace velto::dav {
namespace {

// Finds XML elements by searching for '<' and comparing names in place, then builds the WebDAV
// reading steps on that search. scan does the matching and hands each inner text to a callback:
// find_all_tags collects every one, while find_tag and successful_prop can stop it early.
// walk_multistatus applies these to each response and decodes only the href. Matches are views
// into the caller's text, which must outlive them, whereas decode_xml_text and clean_etag return
// strings of their own. scan needs the wanted name in lower case, so the two find functions pass
// theirs through ascii_lower first.
constexpr std::size_t npos = std::string_view::npos;

// The colon counts as a name character so that a prefixed name such as "D:href" is read as one
// run, which local_name_is then splits.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
         c == '_';
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the local name of the tag whose name starts at `at` (the name
// characters from there, after the first ":") is `want`, which is in lower
// case; letters of the text compare without regard to ASCII case.
bool local_name_is(std::string_view text, std::size_t at, std::string_view want) {
  std::size_t end = at;
  std::size_t local = at;
  bool colon = false;
  while (end < text.size() && is_name_char(text[end])) {
    // Only the first colon moves the local name. For "D:href" followed by '>', local is 2 and end
    // is 6 characters in, which leaves 4 to compare with "href".
    if (!colon && text[end] == ':') {
      colon = true;
      local = end + 1;
    }
    ++end;
  }
  // Equal lengths keep "prop" from matching "propstat" and keep the loop below inside the name.
  if (end - local != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (lower_ascii(text[local + i]) != want[i]) return false;
  return true;
}

bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (lower_ascii(text[i]) != lower_prefix[i]) return false;
  return true;
}

// Walks `text` and hands each match's inner text to `emit`, which returns
// false to stop. `want` is in lower case. Tags are compared in place, so no
// copy of the text is made; every '<' is looked at a bounded number of times.
template <class Emit>
void scan(std::string_view text, std::string_view want, Emit emit) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lt = text.find('<', pos);
    if (lt == npos) return;
    const std::string_view at = text.substr(lt);
    if (starts_with_lower(at, "<![cdata[") || at.starts_with("<!--")) {
      pos = lt + 1;
      continue;
    }
    // A closing tag fails here too: its '/' is no name character, so the name is empty and cannot
    // equal a non-empty `want`.
    if (!local_name_is(text, lt + 1, want)) {
      pos = lt + 1;
      continue;
    }
    const std::size_t gt = text.find('>', lt);
    if (gt == npos) return;
    if (text[gt - 1] == '/') {
      if (!emit(text.substr(gt + 1, 0))) return;
      pos = gt + 1;
      continue;
    }
    // The element's end: same-named tags nest, others are passed over.
    std::size_t depth = 1;
    std::size_t p = gt + 1;
    for (;;) {
      const std::size_t q = text.find('<', p);
      if (q == npos) return;
      // The bounds check covers a '<' that is the very last character of the text.
      const bool closing = q + 1 < text.size() && text[q + 1] == '/';
      if (!local_name_is(text, closing ? q + 2 : q + 1, want)) {
        p = q + 1;
        continue;
      }
      if (!closing) {
        const std::size_t g = text.find('>', q);
        if (g == npos) return;
        // A self-closing tag of the same name opens nothing. With a self-closing prop and then a
        // prop pair inside a prop, depth stays 1, rises to 2 and falls to 1, so the next closing
        // prop ends the element.
        if (text[g - 1] != '/') ++depth;
        p = g + 1;
        continue;
      }
      if (depth > 1) {
        --depth;
        p = q + 1;
        continue;
      }
      const std::size_t g = text.find('>', q);
      if (g == npos) return;
      if (!emit(text.substr(gt + 1, q - (gt + 1)))) return;
      pos = g + 1;
      break;
    }
  }
}

// Builds the result in one pass, so inserted text is not searched again. `from` must not be empty,
// or the search would find the same position forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  std::size_t hit = text.find(from);
  if (hit == npos) return;
  out.reserve(text.size());
  while (hit != npos) {
    out.append(text, start, hit - start);
    out.append(to);
    start = hit + from.size();
    hit = text.find(from, start);
  }
  out.append(text, start, npos);
  text = std::move(out);
}

// "200 OK" in the text, without regard to ASCII case.
bool contains_200_ok(std::string_view text) {
  // In "HTTP/1.1 200 OK" the match is at 9 and "ok" is compared from 13. A "200 " followed by
  // something else is passed over, and the search goes on one character later.
  for (std::size_t at = text.find("200 "); at != npos; at = text.find("200 ", at + 1))
    if (starts_with_lower(text.substr(at + 4), "ok")) return true;
  return false;
}

}  // namespace

std::vector<std::string_view> find_all_tags(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  // An empty name would match every '<' that no name character follows, so it is answered before
  // scanning.
  if (name.empty()) return out;
  const std::string want = ascii_lower(name);
  scan(xml, want, [&](std::string_view inner) {
    out.push_back(inner);
    return true;
  });
  return out;
}

std::optional<std::string_view> find_tag(std::string_view xml, std::string_view name) {
  std::optional<std::string_view> out;
  if (name.empty()) return out;
  const std::string want = ascii_lower(name);
  scan(xml, want, [&](std::string_view inner) {
    out = inner;
    return false;
  });
  return out;
}

std::optional<std::string_view> successful_prop(std::string_view response) {
  std::optional<std::string_view> out;
  scan(response, "propstat", [&out](std::string_view propstat) {
    const std::string_view status = find_tag(propstat, "status").value_or(std::string_view());
    // A propstat without a status has an empty text here, so it fails the test and the next one is
    // tried.
    if (!contains_200_ok(status)) return true;
    out = find_tag(propstat, "prop");
    return false;
  });
  return out;
}

std::string decode_xml_text(std::string_view text) {
  static constexpr std::string_view kOpen = "<![CDATA[";
  static constexpr std::string_view kClose = "]]>";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, pos);
    if (open == npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const std::size_t content = open + kOpen.size();
    const std::size_t close = text.find(kClose, content);
    // A CDATA section that is never closed keeps its text up to the end of the input.
    if (close == npos) {
      out.append(text.substr(content));
      break;
    }
    out.append(text.substr(content, close - content));
    pos = close + kClose.size();
  }
  if (out.find('&') == npos) return out;
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  // Ampersands must come last: "&amp;lt;" becomes "&lt;" and stays that way, while replacing them
  // first would let the "&lt;" step turn it into '<'.
  replace_all(out, "&amp;", "&");
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  // Empty or all-blank text stops here, since substr would throw if given npos as its start.
  if (first == npos) return {};
  const std::size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

bool text_has_uid(std::string_view text, std::string_view uid) {
  for (const std::string& line : unfold_lines(text)) {
    std::string_view l = line;
    while (l.ends_with('\r')) l.remove_suffix(1);
    if (!l.starts_with("UID")) continue;
    const std::size_t colon = l.find(':', 3);
    if (colon == npos) continue;
    if (trim_ascii(l.substr(colon + 1)) == uid) return true;
  }
  return false;
}

std::vector<MultistatusEntry> walk_multistatus(std::string_view reply) {
  std::vector<MultistatusEntry> out;
  for (std::string_view response : find_all_tags(reply, "response")) {
    auto href = find_tag(response, "href");
    if (!href) continue;
    auto prop = successful_prop(response);
    if (!prop) continue;
    // The second trim removes blanks that stood inside a CDATA section, where the first cannot
    // reach them.
    out.push_back({std::string(trim_ascii(decode_xml_text(trim_ascii(*href)))), *prop});
  }
  return out;
}

std::string clean_etag(std::string_view getetag) {
  // Decoding comes before stripping so that quotes written as "&quot;" go too. The string needs a
  // name because `etag` views into it until the return copies it.
  const std::string decoded = decode_xml_text(getetag);
  std::string_view etag = trim_ascii(decoded);
  while (!etag.empty() && (etag.front() == '"' || etag.front() == '\'')) etag.remove_prefix(1);
  while (!etag.empty() && (etag.back() == '"' || etag.back() == '\'')) etag.remove_suffix(1);
  return std::string(etag);
}

}  // namespace velto::dav

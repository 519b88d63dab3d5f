// Token values written "***" in reply bodies quoted by error texts. The scan
// is deliberately forgiving: a body that is cut short, malformed or only
// partly JSON must still lose its tokens, so nothing here parses strictly.
#include "auth/redact.hpp"

#include <cstddef>

namespace velto::auth {
namespace {

constexpr std::string_view kMask = "***";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_a_token(std::string_view name) {
  constexpr std::string_view word = "token";
  if (name.size() < word.size()) return false;
  for (std::size_t i = 0; i + word.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && lower(name[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The index of the quote that closes the string opened at `open`, honouring
// backslash escapes; text.size() when the string runs to the end.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

// The index just past the object or array opened at `open` (strings inside
// skipped); text.size() when it is not closed.
std::size_t container_end(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == text.size()) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// `"name" : value` pairs. Every quote is tried as the start of a name unless
// it closed a name or a masked value, so a stray quote earlier in the text
// cannot shift the pairing and hide a member.
std::string redact_json_members(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const std::size_t close = string_end(text, i);
    if (close == text.size()) {
      out.append(text.substr(i));
      break;
    }
    const std::size_t colon = skip_space(text, close + 1);
    if (colon >= text.size() || text[colon] != ':') {
      // Not a name: keep it and try its closing quote as an opening one.
      out.append(text.substr(i, close - i));
      i = close;
      continue;
    }
    out.append(text.substr(i, colon + 1 - i));
    if (!names_a_token(text.substr(i + 1, close - i - 1))) {
      i = colon + 1;
      continue;
    }
    const std::size_t value = skip_space(text, colon + 1);
    out.append(text.substr(colon + 1, value - colon - 1));
    if (value >= text.size()) break;
    const char first = text[value];
    if (first == '"') {
      const std::size_t value_close = string_end(text, value);
      out += '"';
      out += kMask;
      if (value_close == text.size()) break;
      out += '"';
      i = value_close + 1;
    } else if (first == '{' || first == '[') {
      out += kMask;
      i = container_end(text, value);
    } else {
      std::size_t end = value;
      while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']')
        ++end;
      if (end > value) out += kMask;
      i = end;
    }
  }
  return out;
}

bool ends_form_name(char c) {
  return is_space(c) || c == '&' || c == '?' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '{' || c == '}' || c == '[' || c == ']' || c == '(' || c == ')' || c == ':' || c == '=';
}

bool ends_form_value(char c) { return is_space(c) || c == '&' || c == '"' || c == '\'' || c == '<' || c == '>'; }

// `name=value` pairs of form bodies and query strings.
std::string redact_form_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out += c;
    if (c != '=') continue;
    std::size_t name_start = out.size() - 1;
    while (name_start > 0 && !ends_form_name(out[name_start - 1])) --name_start;
    if (!names_a_token(std::string_view(out).substr(name_start, out.size() - 1 - name_start))) continue;
    std::size_t end = i;
    while (end < text.size() && !ends_form_value(text[end])) ++end;
    if (end > i) out += kMask;
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_token_values(std::string_view body) { return redact_form_fields(redact_json_members(body)); }

}  // namespace velto::auth

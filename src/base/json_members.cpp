// Top-level members of a JSON object text. The text is first checked whole by
// the JSON reader (without building anything), so the walk below only has to
// find where each value ends.
#include "base/json_members.hpp"

#include <nlohmann/json.hpp>

namespace velto {
namespace {

using nlohmann::json;

// Accepts every event; keeps the reader's description of the first error.
struct Checker {
  std::optional<std::string> error;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// `i` at an opening quote; gives the index after the closing one.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return i + 1;
}

// `i` at the first character of a value; gives the index after its last.
std::size_t skip_value(std::string_view t, std::size_t i) {
  const char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

Result<std::optional<std::vector<JsonMember>>> split_json_object(std::string_view text) {
  Checker checker;
  const bool valid = json::sax_parse(text, &checker, json::input_format_t::json, /*strict=*/true);
  if (!valid || checker.error) return fail(checker.error.value_or("the text is not JSON"));

  std::size_t i = skip_ws(text, 0);
  if (text[i] != '{') return std::optional<std::vector<JsonMember>>{};
  std::vector<JsonMember> members;
  i = skip_ws(text, i + 1);
  while (text[i] != '}') {
    const std::size_t key_end = skip_string(text, i);
    // Keys are short; the reader decodes their escapes.
    std::string key = json::parse(text.substr(i, key_end - i)).get<std::string>();
    i = skip_ws(text, key_end) + 1;  // past the colon
    i = skip_ws(text, i);
    const std::size_t value_end = skip_value(text, i);
    members.push_back(JsonMember{std::move(key), text.substr(i, value_end - i)});
    i = skip_ws(text, value_end);
    if (text[i] == ',') i = skip_ws(text, i + 1);
  }
  return std::optional<std::vector<JsonMember>>(std::move(members));
}

const JsonMember* find_json_member(const std::vector<JsonMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

}  // namespace velto

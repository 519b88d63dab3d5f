// Compact JSON text writing shared by every record written straight as text.
#include "records/json_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace velto::records {
namespace {

// Turns values into compact JSON appended to a string that the caller owns. Keys, scalars and
// opening brackets of JsonTextWriter pass through before_value(), which settles the comma from two
// pieces of state: a stack with one flag per open container, and a mark that a key has just been
// written. Keys and texts go through json_write_str, which replaces bad UTF-8 and leaves the
// escaping to the function here. Calls must nest: a begin needs its matching end, and inside an
// object a value must follow its key.
void write_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the 0x20 test below and are copied; where
    // char is signed they would be negative and be escaped as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default: break;
    }
    if (escape == nullptr && c >= 0x20) continue;
    // Flushes the unchanged bytes before this one. For a"b the quote at i = 1 flushes a, appends
    // \" and moves run to 2, so the append after the loop adds b.
    out.append(text.substr(run, i - run));
    if (escape != nullptr) {
      out.append(escape);
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
    run = i + 1;
  }
  out.append(text.substr(run));
}

}  // namespace

void json_write_str(std::string& out, std::string_view text) {
  out.push_back('"');
  if (utf8::is_valid(text)) {
    write_escaped(out, text);
  } else {
    write_escaped(out, utf8::to_lossy(text));
  }
  out.push_back('"');
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json_write_str(out, text);
  return out;
}

void JsonTextWriter::before_value() {
  // A value right after its key takes no comma, since key() has already settled the one before the
  // member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

void JsonTextWriter::begin_object() {
  // The comma belongs to the enclosing container, so it is settled before the new flag is pushed.
  // The other way round the new flag would be set at once and the first member would follow a
  // comma.
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void JsonTextWriter::end_object() {
  has_items_.pop_back();
  out_.push_back('}');
}

void JsonTextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonTextWriter::end_array() {
  has_items_.pop_back();
  out_.push_back(']');
}

void JsonTextWriter::key(std::string_view name) {
  before_value();
  json_write_str(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonTextWriter::null() {
  before_value();
  out_.append("null");
}

void JsonTextWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonTextWriter::string(std::string_view value) {
  before_value();
  json_write_str(out_, value);
}

void JsonTextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonTextWriter::signed_integer(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonTextWriter::optional_string(const std::optional<std::string>& value) {
  if (value) string(*value); else null();
}
void JsonTextWriter::optional_boolean(const std::optional<bool>& value) {
  if (value) boolean(*value); else null();
}
void JsonTextWriter::optional_unsigned(const std::optional<std::uint64_t>& value) {
  if (value) unsigned_integer(*value); else null();
}
void JsonTextWriter::optional_signed(const std::optional<std::int64_t>& value) {
  if (value) signed_integer(*value); else null();
}

void JsonTextWriter::member_string(std::string_view name, std::string_view value) {
  key(name);
  string(value);
}
void JsonTextWriter::member_bool(std::string_view name, bool value) {
  key(name);
  boolean(value);
}
void JsonTextWriter::member_unsigned(std::string_view name, std::uint64_t value) {
  key(name);
  unsigned_integer(value);
}
void JsonTextWriter::member_signed(std::string_view name, std::int64_t value) {
  key(name);
  signed_integer(value);
}
void JsonTextWriter::member_optional_string(std::string_view name, const std::optional<std::string>& value) {
  key(name);
  optional_string(value);
}
void JsonTextWriter::member_optional_bool(std::string_view name, const std::optional<bool>& value) {
  key(name);
  optional_boolean(value);
}
void JsonTextWriter::member_optional_unsigned(std::string_view name, const std::optional<std::uint64_t>& value) {
  key(name);
  optional_unsigned(value);
}
void JsonTextWriter::member_optional_signed(std::string_view name, const std::optional<std::int64_t>& value) {
  key(name);
  optional_signed(value);
}
void JsonTextWriter::member_string_list(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  begin_array();
  // For a and b the first string finds the new array's flag false and the second finds it true,
  // giving ["a","b"]; an empty list gives [].
  for (const auto& v : values) string(v);
  end_array();
}

}  // namespace velto::records

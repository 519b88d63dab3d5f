// Compact JSON text written straight into a buffer, members in the order the
// caller writes them: the stored record forms and the hand-written replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::records {

// Appends `text` as one JSON string: quotation mark and reverse solidus
// escaped with a reverse solidus; \b \t \n \f \r; other characters below
// U+0020 as \u00xx (lower-case hex); everything else as its UTF-8 bytes
// (the solidus is not escaped). Bytes that are not valid UTF-8 are written as
// U+FFFD so that the output always reads back as JSON.
void json_write_str(std::string& out, std::string_view text);

// The same as a new text, quotes included.
std::string json_quote(std::string_view text);

// Writes compact JSON (no white space) into a caller-owned buffer, inserting
// the commas between members and elements itself. Misuse (a value where a key
// is due, unbalanced ends) is a programming error and is not checked.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // a separator when needed, then "name":

  void null();
  void boolean(bool value);
  void string(std::string_view value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void optional_string(const std::optional<std::string>& value);
  void optional_boolean(const std::optional<bool>& value);
  void optional_unsigned(const std::optional<std::uint64_t>& value);
  void optional_signed(const std::optional<std::int64_t>& value);

  // key(name) followed by the value.
  void member_string(std::string_view name, std::string_view value);
  void member_bool(std::string_view name, bool value);
  void member_unsigned(std::string_view name, std::uint64_t value);
  void member_signed(std::string_view name, std::int64_t value);
  void member_optional_string(std::string_view name, const std::optional<std::string>& value);
  void member_optional_bool(std::string_view name, const std::optional<bool>& value);
  void member_optional_unsigned(std::string_view name, const std::optional<std::uint64_t>& value);
  void member_optional_signed(std::string_view name, const std::optional<std::int64_t>& value);
  void member_string_list(std::string_view name, const std::vector<std::string>& values);

  std::string& buffer() { return out_; }

 private:
  void before_value();

  std::string& out_;
  // One entry per open container: whether it already holds a member/element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace velto::records

// The top-level members of a JSON object text, each with the raw text of its
// value, found without building the values. A request envelope
// ({"cmd": …, "args": …}) can carry tens of megabytes of arguments; this lets
// its reader take the few small members it needs and hand the arguments on as
// text, instead of holding them as a tree several times their size.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto {

struct JsonMember {
  std::string key;         // decoded
  std::string_view value;  // the value's text exactly as written, inside the input
};

// Fails with the JSON reader's description when `text` is not one JSON value
// (white space around it allowed). Gives nothing when the value is not an
// object, else its members in document order (a key written twice appears
// twice; readers take the last, as a parsed tree keeps it).
Result<std::optional<std::vector<JsonMember>>> split_json_object(std::string_view text);

// The last member named `key`, if any.
const JsonMember* find_json_member(const std::vector<JsonMember>& members, std::string_view key);

}  // namespace velto

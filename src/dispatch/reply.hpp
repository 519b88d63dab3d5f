// Writing a handler's result as the reply's JSON text. Writing can fail (text
// that is not valid UTF-8); the failure then rejects the call with the
// writer's own error text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velto::dispatch {

// Compact JSON text of `value`; keys in the value's own order (ascending for
// json, insertion order for ordered_json).
Result<std::string> to_reply(const nlohmann::json& value);
Result<std::string> to_reply(const nlohmann::ordered_json& value);

// The reply of a command without a result.
inline std::string reply_null() { return "null"; }
// A text result as a JSON string.
Result<std::string> reply_text(std::string_view text);
inline std::string reply_bool(bool b) { return b ? "true" : "false"; }

// A result without a value as the reply: its error, or null.
inline Result<std::string> null_reply(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return reply_null();
}
// A yes/no result as the reply: its error, or true/false.
inline Result<std::string> bool_reply(const Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return reply_bool(*r);
}

}  // namespace velto::dispatch

// Helpers with which record writers build JSON values. A built object is a
// map sorted by the bytes of its keys, so every reply written from it lists
// its keys in ascending byte order whatever the order of adding; adding a key
// that is already there replaces its value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::records {

using Json = nlohmann::json;  // objects keep their keys in ascending byte order

Json json_text_value(std::string_view text);
Json json_optional_text_value(const std::optional<std::string>& text);
// A JSON array holding a copy of each value, in order.
Json json_array_from_values(const std::vector<Json>& values);

void json_object_put_text(Json& object, std::string_view key, std::string_view text);
void json_object_put_optional_text(Json& object, std::string_view key, const std::optional<std::string>& text);
void json_object_put_bool(Json& object, std::string_view key, bool value);
void json_object_put_optional_bool(Json& object, std::string_view key, const std::optional<bool>& value);
void json_object_put_optional_port(Json& object, std::string_view key, const std::optional<std::uint16_t>& port);
void json_object_put_size(Json& object, std::uint64_t size);  // the member "size"
void json_object_put_text_list(Json& object, std::string_view key, const std::vector<std::string>& texts);

// Compact text of a built value (no white space, keys sorted). Texts that are
// not valid UTF-8 are written with U+FFFD in place of the bad bytes rather
// than failing.
std::string json_value_to_text(const Json& value);

}  // namespace velto::records

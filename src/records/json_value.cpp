// JSON value helpers shared by the record writers that build reply values.
#include "records/json_value.hpp"

namespace velto::records {

// Builds JSON values for replies member by member and turns a finished value into text. The put
// helpers assign through operator[], which turns a null value into an object first and throws on
// any other value that is not an object. An empty optional becomes an explicit null, so its key
// stays in the object.
Json json_text_value(std::string_view text) { return Json(std::string(text)); }

Json json_optional_text_value(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json json_array_from_values(const std::vector<Json>& values) {
  Json array = Json::array();
  for (const auto& v : values) array.push_back(v);
  return array;
}

void json_object_put_text(Json& object, std::string_view key, std::string_view text) {
  object[std::string(key)] = json_text_value(text);
}

void json_object_put_optional_text(Json& object, std::string_view key, const std::optional<std::string>& text) {
  object[std::string(key)] = json_optional_text_value(text);
}

void json_object_put_bool(Json& object, std::string_view key, bool value) { object[std::string(key)] = value; }

void json_object_put_optional_bool(Json& object, std::string_view key, const std::optional<bool>& value) {
  object[std::string(key)] = value ? Json(*value) : Json(nullptr);
}

void json_object_put_optional_port(Json& object, std::string_view key, const std::optional<std::uint16_t>& port) {
  object[std::string(key)] = port ? Json(static_cast<std::uint64_t>(*port)) : Json(nullptr);
}

void json_object_put_size(Json& object, std::uint64_t size) { object["size"] = size; }

void json_object_put_text_list(Json& object, std::string_view key, const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const auto& t : texts) array.push_back(t);
  object[std::string(key)] = std::move(array);
}

std::string json_value_to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velto::records

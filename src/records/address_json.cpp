// JSON forms of mail addresses and outgoing-message records.
#include "records/address_json.hpp"

#include "records/json_text.hpp"
#include "records/record_schemas.hpp"

namespace velto::records {

// Converts addresses, attachments and send requests from JSON, and addresses back to JSON. The
// read functions leave the given value unchanged, while the take functions receive it as an rvalue
// and give it up to the reader. Both kinds hand over to one generic reader, with the record type
// as template argument.
Result<Address> read_address_json(const Json& value) { return read_json_value<Address>(value); }
Result<Address> take_address_json(Json&& value) { return take_json_value<Address>(std::move(value)); }

Result<std::vector<Address>> read_address_list_json(const Json& value) {
  return read_json_value<std::vector<Address>>(value);
}
Result<std::vector<Address>> take_address_list_json(Json&& value) {
  return take_json_value<std::vector<Address>>(std::move(value));
}

Result<std::vector<AttachmentData>> read_attachment_data_list_json(const Json& value) {
  return read_json_value<std::vector<AttachmentData>>(value);
}
Result<std::vector<AttachmentData>> take_attachment_data_list_json(Json&& value) {
  return take_json_value<std::vector<AttachmentData>>(std::move(value));
}

Result<SendRequest> read_send_request_json(const Json& value) { return read_json_value<SendRequest>(value); }
Result<SendRequest> take_send_request_json(Json&& value) { return take_json_value<SendRequest>(std::move(value)); }

// Looks for an exact match in the schema and returns its position as the enum value: a key found
// at index 2 gives the enumerator with value 2. SendRequestField must therefore list its values in
// schema order, starting at 0. An unknown key gives nullopt.
std::optional<SendRequestField> send_request_field_from_name(std::string_view key) {
  const auto fields = json_read::record_schema<SendRequest>().fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<SendRequestField>(i);
  }
  return std::nullopt;
}

Result<std::vector<Address>> parse_address_list_json(std::string_view text) {
  return read_json_text<std::vector<Address>>(text);
}

Json address_to_json(const Address& address) {
  Json o = Json::object();
  json_object_put_text(o, "name", address.name);
  json_object_put_text(o, "email", address.email);
  return o;
}

// An empty list is stored as an empty array, not left out, and a value already under the key is
// replaced.
void json_object_put_address_list(Json& object, std::string_view key, const std::vector<Address>& addresses) {
  Json array = Json::array();
  for (const auto& a : addresses) array.push_back(address_to_json(a));
  object[std::string(key)] = std::move(array);
}

// Writes the text directly, without building Json values first, so name comes before email as in
// the calls below.
std::string address_list_to_json_text(const std::vector<Address>& addresses) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_array();
  for (const auto& a : addresses) {
    w.begin_object();
    w.member_string("name", a.name);
    w.member_string("email", a.email);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace velto::records

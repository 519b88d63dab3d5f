// JSON forms of contact records.
#include "records/contact_json.hpp"

#include "records/record_schemas.hpp"

namespace velto::records {

// Converts contacts and their repeated parts between records and JSON values. Reading is left to
// the schema-driven readers, and writing builds each object by hand. contact_to_json fills one
// object in place and hands the list members to the two list writers, which attach finished arrays
// to it. contact_from_json may empty the value it is given, so a caller that still needs the value
// uses read_contact_json.
Result<Contact> contact_from_json(Json&& value) { return take_json_value<Contact>(std::move(value)); }
Result<Contact> read_contact_json(const Json& value) { return read_json_value<Contact>(value); }

// Unlike contact_from_json, this takes a const value and leaves it as it was, in spite of the
// similar name.
Result<std::vector<TypedValue>> typed_values_from_json(const Json& value) {
  return read_json_value<std::vector<TypedValue>>(value);
}

Result<std::vector<PostalAddress>> postal_addresses_from_json(const Json& value) {
  return read_json_value<std::vector<PostalAddress>>(value);
}

// The key is a parameter because four members share this shape: emails, phones, urls and impps. An
// empty list still adds the key, with [] as its value, and a member already under that key is
// replaced.
void json_object_put_typed_values(Json& object, std::string_view key, const std::vector<TypedValue>& values) {
  Json array = Json::array();
  for (const auto& v : values) {
    Json o = Json::object();
    json_object_put_text(o, "label", v.label);
    json_object_put_text(o, "value", v.value);
    array.push_back(std::move(o));
  }
  object[std::string(key)] = std::move(array);
}

// The key is fixed, since a contact holds a single list of postal addresses.
void json_object_put_postal_addresses(Json& object, const std::vector<PostalAddress>& addresses) {
  Json array = Json::array();
  for (const auto& a : addresses) {
    Json o = Json::object();
    json_object_put_text(o, "label", a.label);
    json_object_put_text(o, "street", a.street);
    json_object_put_text(o, "city", a.city);
    json_object_put_text(o, "region", a.region);
    json_object_put_text(o, "postal_code", a.postal_code);
    json_object_put_text(o, "country", a.country);
    array.push_back(std::move(o));
  }
  object["addresses"] = std::move(array);
}

Json contact_to_json(const Contact& c) {
  Json o = Json::object();
  json_object_put_text(o, "uid", c.uid);
  json_object_put_text(o, "addressbook_id", c.addressbook_id);
  json_object_put_text(o, "full_name", c.full_name);
  json_object_put_text(o, "first_name", c.first_name);
  json_object_put_text(o, "last_name", c.last_name);
  json_object_put_text(o, "middle_name", c.middle_name);
  json_object_put_text(o, "name_prefix", c.name_prefix);
  json_object_put_text(o, "name_suffix", c.name_suffix);
  json_object_put_text(o, "nickname", c.nickname);
  json_object_put_typed_values(o, "emails", c.emails);
  json_object_put_typed_values(o, "phones", c.phones);
  json_object_put_typed_values(o, "urls", c.urls);
  json_object_put_typed_values(o, "impps", c.impps);
  json_object_put_text(o, "organization", c.organization);
  json_object_put_text(o, "department", c.department);
  json_object_put_text(o, "title", c.title);
  json_object_put_postal_addresses(o, c.addresses);
  json_object_put_optional_text(o, "birthday", c.birthday);
  json_object_put_optional_text(o, "anniversary", c.anniversary);
  json_object_put_text(o, "notes", c.notes);
  json_object_put_text_list(o, "categories", c.categories);
  json_object_put_text(o, "x509_base64", c.x509_base64);
  json_object_put_text(o, "photo", c.photo);
  json_object_put_text(o, "vcard_raw", c.vcard_raw);
  return o;
}

}  // namespace velto::records

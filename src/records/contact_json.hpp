// JSON forms of contact records: the reader of the `contact` argument and the
// reply value of a contact listing.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/contact.hpp"
#include "records/json_value.hpp"

namespace velto::records {

// Reads a contact from a parsed value, consuming it.
Result<Contact> contact_from_json(Json&& value);
// The same without consuming the value.
Result<Contact> read_contact_json(const Json& value);
Result<std::vector<TypedValue>> typed_values_from_json(const Json& value);
Result<std::vector<PostalAddress>> postal_addresses_from_json(const Json& value);

// All 24 keys always present; birthday and anniversary null when none.
Json contact_to_json(const Contact& contact);
void json_object_put_typed_values(Json& object, std::string_view key, const std::vector<TypedValue>& values);
// Adds the member "addresses".
void json_object_put_postal_addresses(Json& object, const std::vector<PostalAddress>& addresses);

}  // namespace velto::records

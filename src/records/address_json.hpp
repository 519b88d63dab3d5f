// JSON forms of mail addresses and of the outgoing-message records. Readers
// named read_* look at a value; take_* consume it (texts are moved out).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/address.hpp"
#include "records/json_value.hpp"

namespace velto::records {

Result<Address> read_address_json(const Json& value);
Result<Address> take_address_json(Json&& value);
Result<std::vector<Address>> read_address_list_json(const Json& value);
Result<std::vector<Address>> take_address_list_json(Json&& value);
Result<std::vector<AttachmentData>> read_attachment_data_list_json(const Json& value);
Result<std::vector<AttachmentData>> take_attachment_data_list_json(Json&& value);
Result<SendRequest> read_send_request_json(const Json& value);
Result<SendRequest> take_send_request_json(Json&& value);

// The member of a SendRequest object that a key names (exact text), in
// declaration order; none for a key to skip.
enum class SendRequestField {
  from, to, cc, bcc, subject, text_body, html_body, attachments,
  in_reply_to, references, save_to_sent, sign_message, encrypt_message,
};
std::optional<SendRequestField> send_request_field_from_name(std::string_view key);

// A list of addresses from JSON text (the recipient-list columns of the mail
// cache): one array, then only white space.
Result<std::vector<Address>> parse_address_list_json(std::string_view text);

// {"email":…,"name":…} as a value.
Json address_to_json(const Address& address);
// Adds `key` with an array of address objects in list order.
void json_object_put_address_list(Json& object, std::string_view key, const std::vector<Address>& addresses);
// Compact text with "name" before "email" in each object: [{"name":…,"email":…},…].
std::string address_list_to_json_text(const std::vector<Address>& addresses);

}  // namespace velto::records

// JSON forms of the account record.
#include "records/account_json.hpp"

#include "records/record_schemas.hpp"

namespace velto::records {

// Turns an account record into JSON in two ways and reads it back from text. Reading goes through
// the generic record reader, while both writers name each field by hand: write_account_config_json
// streams text directly, and account_config_to_json_value builds a Json object. A field added to
// the record therefore has to be added to both writers, under the same key the reader expects.
Result<AccountConfig> parse_account_config(std::string_view text) { return read_json_text<AccountConfig>(text); }

void json_text_put_smtp_tls(JsonTextWriter& writer, const std::optional<bool>& smtp_tls) {
  writer.member_optional_bool("smtp_tls", smtp_tls);
}

// The order of the calls is the order of the keys in the text, so moving a line changes the stored
// form.
std::string write_account_config_json(const AccountConfig& c) {
  std::string out;
  // Only a starting capacity that saves reallocations; a longer record simply makes the string
  // grow.
  out.reserve(512);
  JsonTextWriter w(out);
  w.begin_object();
  w.member_string("id", c.id);
  w.member_string("name", c.name);
  // A fixed word, not read from c.account_type. A second enum value would need a real mapping here
  // and in account_config_to_json_value.
  w.member_string("account_type", "standard");
  w.member_string("email", c.email);
  w.member_optional_string("imap_host", c.imap_host);
  w.member_optional_unsigned("imap_port", c.imap_port);
  w.member_optional_bool("imap_tls", c.imap_tls);
  w.member_optional_string("smtp_host", c.smtp_host);
  w.member_optional_unsigned("smtp_port", c.smtp_port);
  json_text_put_smtp_tls(w, c.smtp_tls);
  w.member_optional_string("caldav_url", c.caldav_url);
  w.member_optional_string("carddav_url", c.carddav_url);
  w.member_optional_string("pelum_url", c.pelum_url);
  w.member_string("username", c.username);
  w.member_string("password", c.password);
  w.member_optional_string("oauth2_token", c.oauth2_token);
  w.member_optional_string("oauth2_refresh_token", c.oauth2_refresh_token);
  w.member_optional_unsigned("oauth2_token_expires_at", c.oauth2_token_expires_at);
  w.member_optional_string("oauth2_client_id", c.oauth2_client_id);
  w.member_optional_string("oauth2_client_secret", c.oauth2_client_secret);
  w.member_optional_string("oauth2_token_url", c.oauth2_token_url);
  w.member_optional_string("smime_p12_path", c.smime_p12_path);
  w.member_optional_string("smime_p12_password", c.smime_p12_password);
  w.end_object();
  return out;
}

void json_object_put_token_expiry(Json& object, const std::optional<std::uint64_t>& expires_at) {
  // The key is present in both cases: an expiry of 1700000000 is stored as that number, 0 stays 0,
  // and an absent one becomes null.
  object["oauth2_token_expires_at"] = expires_at ? Json(*expires_at) : Json(nullptr);
}

// Makes one call per field in the same order as the text writer, which lets the two lists be
// compared line by line. The order has no effect on the result, whose keys are sorted.
Json account_config_to_json_value(const AccountConfig& c) {
  Json o = Json::object();
  json_object_put_text(o, "id", c.id);
  json_object_put_text(o, "name", c.name);
  json_object_put_text(o, "account_type", "standard");
  json_object_put_text(o, "email", c.email);
  json_object_put_optional_text(o, "imap_host", c.imap_host);
  json_object_put_optional_port(o, "imap_port", c.imap_port);
  json_object_put_optional_bool(o, "imap_tls", c.imap_tls);
  json_object_put_optional_text(o, "smtp_host", c.smtp_host);
  json_object_put_optional_port(o, "smtp_port", c.smtp_port);
  json_object_put_optional_bool(o, "smtp_tls", c.smtp_tls);
  json_object_put_optional_text(o, "caldav_url", c.caldav_url);
  json_object_put_optional_text(o, "carddav_url", c.carddav_url);
  json_object_put_optional_text(o, "pelum_url", c.pelum_url);
  json_object_put_text(o, "username", c.username);
  json_object_put_text(o, "password", c.password);
  json_object_put_optional_text(o, "oauth2_token", c.oauth2_token);
  json_object_put_optional_text(o, "oauth2_refresh_token", c.oauth2_refresh_token);
  json_object_put_token_expiry(o, c.oauth2_token_expires_at);
  json_object_put_optional_text(o, "oauth2_client_id", c.oauth2_client_id);
  json_object_put_optional_text(o, "oauth2_client_secret", c.oauth2_client_secret);
  json_object_put_optional_text(o, "oauth2_token_url", c.oauth2_token_url);
  json_object_put_optional_text(o, "smime_p12_path", c.smime_p12_path);
  json_object_put_optional_text(o, "smime_p12_password", c.smime_p12_password);
  return o;
}

}  // namespace velto::records

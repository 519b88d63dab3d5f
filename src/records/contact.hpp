// Contact records: a flat contact whose repeated parts are lists of labelled
// values and of postal addresses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto::records {

// A labelled value: a phone number, e-mail address, URL or messaging address.
struct TypedValue {
  std::string label;  // free text, may be empty
  std::string value;

  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

struct PostalAddress {
  std::string label;  // free text, may be empty
  std::string street;
  std::string city;
  std::string region;
  std::string postal_code;
  std::string country;

  friend bool operator==(const PostalAddress&, const PostalAddress&) = default;
};

// A contact of an address book. Field order is the order of the array form.
struct Contact {
  std::string uid;
  std::string addressbook_id;
  std::string full_name;
  std::string first_name;
  std::string last_name;
  std::string middle_name;
  std::string name_prefix;
  std::string name_suffix;
  std::string nickname;
  std::vector<TypedValue> emails;
  std::vector<TypedValue> phones;
  std::vector<TypedValue> urls;
  std::vector<TypedValue> impps;
  std::string organization;
  std::string department;
  std::string title;
  std::vector<PostalAddress> addresses;
  std::optional<std::string> birthday;     // a date text, carried unchanged
  std::optional<std::string> anniversary;  // a date text, carried unchanged
  std::string notes;
  std::vector<std::string> categories;
  std::string x509_base64;  // empty, or base64 of the certificate's bytes
  std::string photo;        // empty, "data:{type};base64,{data}", or an http(s) address
  std::string vcard_raw;    // in listed records the vCard as received

  friend bool operator==(const Contact&, const Contact&) = default;
};

}  // namespace velto::records

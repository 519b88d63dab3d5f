// Contact records: the argument reader and the listing reply.
#include <gtest/gtest.h>

#include "record_test_helpers.hpp"
#include "records/contact_json.hpp"

using namespace velto::records;
using velto::test::error_of;

namespace {

// Checks that a contact is written to JSON in one fixed form, reads back unchanged and fails with
// the expected message on bad input. sample_contact leaves some fields unset, so the expected text
// also shows how defaults are written. required_only gives the smallest object that reads, and the
// failure cases alter fresh copies of it. The later tests cover the array form, where position
// decides the field, and the helpers for the lists inside a contact.
Contact sample_contact() {
  Contact c;
  c.uid = "u1";
  c.addressbook_id = "book";
  c.full_name = "Ada Lovelace";
  c.first_name = "Ada";
  c.last_name = "Lovelace";
  c.nickname = "A";
  c.emails = {{"work", "ada@x"}};
  c.phones = {{"", "+1 555"}};
  c.impps = {{"xmpp", "xmpp:ada@x"}};
  c.organization = "Engines";
  c.title = "Analyst";
  c.addresses = {{"home", "1 Street", "London", "", "N1", "UK"}};
  c.birthday = "1815-12-10";
  c.notes = "line1\nline2";
  c.categories = {"math", "friends"};
  c.photo = "data:image/png;base64,AAAA";
  c.vcard_raw = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  return c;
}

// The twelve required keys, each empty.
Json required_only() {
  // The other twelve fields are left to their defaults, so reading this must give a default
  // Contact. A caller gets its own copy to edit.
  return Json::parse(R"({"uid":"","addressbook_id":"","full_name":"","first_name":"","last_name":"",)"
                     R"("emails":[],"phones":[],"organization":"","title":"","addresses":[],"notes":"","vcard_raw":""})");
}

// All 24 keys are written, sorted, even where the sample sets nothing. The unset `department`,
// `middle_name` and `x509_base64` become empty strings, `urls` becomes `[]`, and `anniversary`
// becomes null. Category order is kept as given; only keys are sorted.
TEST(ContactJson, ReplyGolden) {
  EXPECT_EQ(json_value_to_text(contact_to_json(sample_contact())),
            R"({"addressbook_id":"book","addresses":[{"city":"London","country":"UK","label":"home","postal_code":"N1",)"
            R"("region":"","street":"1 Street"}],"anniversary":null,"birthday":"1815-12-10","categories":["math","friends"],)"
            R"("department":"","emails":[{"label":"work","value":"ada@x"}],"first_name":"Ada","full_name":"Ada Lovelace",)"
            R"("impps":[{"label":"xmpp","value":"xmpp:ada@x"}],"last_name":"Lovelace","middle_name":"","name_prefix":"",)"
            R"("name_suffix":"","nickname":"A","notes":"line1\nline2","organization":"Engines",)"
            R"("phones":[{"label":"","value":"+1 555"}],"photo":"data:image/png;base64,AAAA","title":"Analyst","uid":"u1",)"
            R"("urls":[],"vcard_raw":"BEGIN:VCARD\r\nEND:VCARD\r\n","x509_base64":""})");
}

// Covers both reading functions, one with a filled contact and one with a default contact. The
// second shows that the nulls and empty lists of the writer are accepted again.
TEST(ContactJson, RoundTrips) {
  EXPECT_EQ(contact_from_json(contact_to_json(sample_contact())).value(), sample_contact());
  EXPECT_EQ(read_contact_json(contact_to_json(Contact{})).value(), Contact{});
}

TEST(ContactJson, RequiredKeysAloneRead) {
  auto r = read_contact_json(required_only());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Contact{});
  // Unknown keys are passed over whatever their type, and a null `birthday` counts as not given,
  // so the result is still a default Contact.
  Json with_extras = required_only();
  with_extras["etag"] = "\"1\"";
  with_extras["href"] = Json::array({1, 2});
  with_extras["birthday"] = nullptr;
  EXPECT_EQ(read_contact_json(with_extras).value(), Contact{});
}

TEST(ContactJson, ReadingFailures) {
  // Removes one required key. Some cases then add the same name in another spelling, which must
  // not stand in for it.
  auto without = [](const char* key) {
    Json v = required_only();
    v.erase(key);
    return v;
  };
  // Sets one key and leaves the others valid. Cases needing two changes use a lambda that is
  // called at once, so they still fit in the table.
  auto with = [](const char* key, Json value) {
    Json v = required_only();
    v[key] = std::move(value);
    return v;
  };
  struct Case { const char* name; Json value; std::string error; };
  // Present values are read in sorted key order before missing fields are looked for. With `title`
  // 1 and `notes` 2, `notes` sorts first and its 2 is reported; with `uid` missing and `title`
  // 1.5, the message is about 1.5. `middle_name` has a default when missing, but as a text it may
  // not be null. Failures inside list elements name the element's own record, not Contact.
  const Case cases[] = {
      {"empty object", Json::object(), "missing field `uid`"},
      {"no vcard_raw", without("vcard_raw"), "missing field `vcard_raw`"},
      {"UID in capitals", [&] { Json v = without("uid"); v["UID"] = "x"; return v; }(), "missing field `uid`"},
      {"fullName in camel case", [&] { Json v = without("full_name"); v["fullName"] = "x"; return v; }(),
       "missing field `full_name`"},
      {"middle_name null", with("middle_name", nullptr), "invalid type: null, expected a string"},
      {"emails null", with("emails", nullptr), "invalid type: null, expected a sequence"},
      {"email element a number", with("emails", Json::array({5})), "invalid type: integer `5`, expected struct TypedValue"},
      {"email element of one", with("emails", Json::parse(R"([["x"]])")),
       "invalid length 1, expected struct TypedValue with 2 elements"},
      {"email element of three", with("emails", Json::parse(R"([["x","y","z"]])")),
       "invalid length 3, expected fewer elements in array"},
      {"email without value", with("emails", Json::parse(R"([{"label":"x"}])")), "missing field `value`"},
      {"address without country", with("addresses", Json::parse(R"([{"label":"","street":"","city":"","region":"","postal_code":""}])")),
       "missing field `country`"},
      {"address of five", with("addresses", Json::parse(R"([["","","","",""]])")),
       "invalid length 5, expected struct PostalAddress with 6 elements"},
      {"address as string", with("addresses", Json::parse(R"(["x"])")),
       R"(invalid type: string "x", expected struct PostalAddress)"},
      {"category not a string", with("categories", Json::parse(R"(["a",true])")),
       "invalid type: boolean `true`, expected a string"},
      {"birthday a number", with("birthday", 1815), "invalid type: integer `1815`, expected a string"},
      {"two ill-typed: first by key order", [&] { Json v = with("title", 1); v["notes"] = 2; return v; }(),
       "invalid type: integer `2`, expected a string"},
      {"ill-typed before missing", [&] { Json v = without("uid"); v["title"] = 1.5; return v; }(),
       "invalid type: floating point `1.5`, expected a string"},
      {"a number", Json(3), "invalid type: integer `3`, expected struct Contact"},
      {"empty array", Json::array(), "invalid length 0, expected struct Contact with 24 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_contact_json(c.value)), c.error) << c.name;
}

TEST(ContactJson, ArrayForm) {
  // Positions count from 0: the emails are at 9, `organization` at 13, `birthday` at 17, `notes`
  // at 19 and `vcard_raw` at 23. Adding a field in the middle would shift those after it.
  Json full = Json::parse(R"(["u","b","f","g","l","m","p","s","n",[["w","e"]],[],[],[],"o","d","t",[],null,null,"x",[],"","",""])");
  auto r = read_contact_json(full);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->emails, (std::vector<TypedValue>{{"w", "e"}}));
  EXPECT_EQ(r->notes, "x");
  // One element past the 24 fields is refused, not ignored as an unknown key of an object would
  // be. The message gives the full length, 25.
  Json too_long = full;
  too_long.push_back("extra");
  EXPECT_EQ(error_of(read_contact_json(too_long)), "invalid length 25, expected fewer elements in array");
  // Cut after `birthday`'s element: the next missing element that must be there is `notes` (19).
  Json cut = Json::parse(R"(["u","b","f","g","l","m","p","s","n",[],[],[],[],"o","d","t",[],null])");
  // Eighteen elements are given, yet the message says 19: `anniversary` at 18 has a default and is
  // skipped.
  EXPECT_EQ(error_of(read_contact_json(cut)), "invalid length 19, expected struct Contact with 24 elements");
  // Cut before `urls`: the defaults are passed over and `organization` (13) is named.
  Json cut_early = Json::parse(R"(["u","b","f","g","l","m","p","s","n",[],[]])");
  // Eleven elements fill positions 0 to 10. Positions 11 and 12 have defaults, so the number
  // reported is 13.
  EXPECT_EQ(error_of(read_contact_json(cut_early)), "invalid length 13, expected struct Contact with 24 elements");
}

// The second element lists `value` before `label` and has an extra key, and still reads correctly,
// because objects go by name and arrays by position. A missing label is an error; only an empty
// one is allowed.
TEST(ContactJson, ListHelpers) {
  EXPECT_EQ(typed_values_from_json(Json::parse(R"([["a","b"],{"value":"d","label":"c","x":1}])")).value(),
            (std::vector<TypedValue>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(error_of(typed_values_from_json(Json::parse(R"([{"value":"d"}])"))), "missing field `label`");
  EXPECT_EQ(error_of(postal_addresses_from_json(Json::parse(R"({})"))), "invalid type: map, expected a sequence");
  // The typed value helper is told its key because several lists share that record type, while the
  // postal address helper sets `addresses` itself. The letters a to f show which position fills
  // which key: the fourth is `region` and the fifth is `postal_code`.
  Json o;
  json_object_put_typed_values(o, "emails", {});
  json_object_put_postal_addresses(o, {{"a", "b", "c", "d", "e", "f"}});
  EXPECT_EQ(json_value_to_text(o),
            R"({"addresses":[{"city":"c","country":"f","label":"a","postal_code":"e","region":"d","street":"b"}],"emails":[]})");
}

TEST(ContactJson, EmptyListingIsAnEmptyArray) {
  // The reply has to be made an array explicitly. A default Json value is null and would print as
  // `null` when there are no contacts.
  Json reply = Json::array();
  EXPECT_EQ(json_value_to_text(reply), "[]");
}

}  // namespace

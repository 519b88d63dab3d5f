// The account record: stored text form, list form, strict reader, clone.
#include <gtest/gtest.h>

#include "records/account_json.hpp"

using namespace velto::records;
using velto::Result;

namespace {

// Mixes the awkward values: a quote and a backslash to escape, an empty host that must stay
// distinct from an absent one, the largest u64, and several optionals left unset. account_type
// isn't set here, and the expected texts show that it defaults to `standard`.
AccountConfig full_account() {
  AccountConfig c;
  c.id = "acc-1";
  c.name = "Work \"main\"";
  c.email = "me@example.org";
  c.imap_host = "imap.example.org";
  c.imap_port = 993;
  c.imap_tls = true;
  c.smtp_host = "";
  c.smtp_port = 587;
  c.smtp_tls = false;
  c.caldav_url = "https://dav.example.org/cal/";
  c.username = "me";
  c.password = "p\\w";
  c.oauth2_token_expires_at = 18446744073709551615ULL;
  c.smime_p12_path = "C:/keys/me.p12";
  return c;
}

// The stored form has a fixed key order and writes each absent optional as null. The text is
// compared byte for byte, so moving a field or changing the spacing breaks the test.
constexpr const char* kFullStored =
    R"({"id":"acc-1","name":"Work \"main\"","account_type":"standard","email":"me@example.org",)"
    R"("imap_host":"imap.example.org","imap_port":993,"imap_tls":true,"smtp_host":"","smtp_port":587,)"
    R"("smtp_tls":false,"caldav_url":"https://dav.example.org/cal/","carddav_url":null,"pelum_url":null,)"
    R"("username":"me","password":"p\\w","oauth2_token":null,"oauth2_refresh_token":null,)"
    R"("oauth2_token_expires_at":18446744073709551615,"oauth2_client_id":null,"oauth2_client_secret":null,)"
    R"("oauth2_token_url":null,"smime_p12_path":"C:/keys/me.p12","smime_p12_password":null})";

// Just the six keys the reader insists on; the other seventeen may be missing.
constexpr const char* kMinimal =
    R"({"id":"a","name":"n","account_type":"standard","email":"e","username":"u","password":"p"})";

TEST(AccountJson, StoredFormGolden) { EXPECT_EQ(write_account_config_json(full_account()), kFullStored); }

TEST(AccountJson, StoredFormRoundTrips) {
  auto back = parse_account_config(write_account_config_json(full_account()));
  ASSERT_TRUE(back) << back.error().message;
  // Compares whole records, so a field that is written but not read back, or the other way round,
  // shows up here.
  EXPECT_EQ(*back, full_account());
  // A minimal record: every optional written as null and read back as absent.
  auto minimal = parse_account_config(kMinimal);
  ASSERT_TRUE(minimal) << minimal.error().message;
  const std::string stored = write_account_config_json(*minimal);
  EXPECT_NE(stored.find(R"("imap_port":null)"), std::string::npos);
  EXPECT_EQ(parse_account_config(stored).value(), *minimal);
}

// Holds the same members as the stored form, but sorted by key, because it goes through a JSON
// value instead of the direct writer. The two expected texts therefore can't be swapped.
TEST(AccountJson, ListFormGolden) {
  const std::string text = json_value_to_text(account_config_to_json_value(full_account()));
  EXPECT_EQ(text,
            R"({"account_type":"standard","caldav_url":"https://dav.example.org/cal/","carddav_url":null,)"
            R"("email":"me@example.org","id":"acc-1","imap_host":"imap.example.org","imap_port":993,"imap_tls":true,)"
            R"("name":"Work \"main\"","oauth2_client_id":null,"oauth2_client_secret":null,"oauth2_refresh_token":null,)"
            R"("oauth2_token":null,"oauth2_token_expires_at":18446744073709551615,"oauth2_token_url":null,)"
            R"("password":"p\\w","pelum_url":null,"smime_p12_password":null,"smime_p12_path":"C:/keys/me.p12",)"
            R"("smtp_host":"","smtp_port":587,"smtp_tls":false,"username":"me"})");
}

TEST(AccountJson, ReadsLenientlyWhereAllowed) {
  // An extra key reads fine and is gone after the next write.
  auto extra = parse_account_config(
      R"({"save_to_sent":true,"id":"a","name":"n","account_type":"standard","email":"e","username":"u","password":"p"})");
  // The message is streamed only when the check fails, so error() isn't touched on a successful
  // result.
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(write_account_config_json(*extra).find("save_to_sent"), std::string::npos);
  // A null port and a missing port both read as absent.
  auto null_port = parse_account_config(
      R"({"imap_port":null,"id":"a","name":"n","account_type":"standard","email":"e","username":"u","password":"p"})");
  ASSERT_TRUE(null_port);
  EXPECT_FALSE(null_port->imap_port);
  // An empty host is a present, empty host.
  auto empty_host = parse_account_config(
      R"({"imap_host":"","id":"a","name":"n","account_type":"standard","email":"e","username":"u","password":"p"})");
  ASSERT_TRUE(empty_host);
  // Must come first: the next line dereferences the optional, and an absent host would make that
  // undefined.
  ASSERT_TRUE(empty_host->imap_host);
  EXPECT_EQ(*empty_host->imap_host, "");
  // Expiry bounds, escapes, the object form of the kind, trailing white space.
  for (const std::string member : {R"("oauth2_token_expires_at":0)", R"("oauth2_token_expires_at":18446744073709551615)"}) {
    EXPECT_TRUE(parse_account_config(R"({"id":"a","name":"n","account_type":"standard","email":"e","username":"u","password":"p",)" + member + "}"))
        << member;
  }
  auto variant_object = parse_account_config(R"({"id":"a","name":"n","account_type":{"standard":null},"email":"e","username":"u","password":"p"})");
  EXPECT_TRUE(variant_object) << variant_object.error().message;
  EXPECT_TRUE(parse_account_config(std::string(kMinimal) + " \r\n\t\n"));
  auto escaped = parse_account_config(R"({"id":"a\u00e9\"","name":"n","account_type":"standard","email":"e","username":"u","password":"p"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->id, "a\xC3\xA9\"");
  EXPECT_EQ(parse_account_config(write_account_config_json(*escaped)).value(), *escaped);
}

TEST(AccountJson, ArrayFormReadsLikeTheObjectForm) {
  // Values are matched by position, in the key order of the stored form, with null for an absent
  // optional. Reordering the fields would silently change what such an array means.
  const std::string array =
      R"(["acc-1","Work \"main\"","standard","me@example.org","imap.example.org",993,true,"",587,false,)"
      R"("https://dav.example.org/cal/",null,null,"me","p\\w",null,null,18446744073709551615,null,null,null,"C:/keys/me.p12",null])";
  auto r = parse_account_config(array);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, full_account());
}

TEST(AccountJson, ReadingFailures) {
  // Leaves out account_type and ends in a comma, so each case can add its own kind and one bad
  // member. It is 63 characters long, which the expected columns below build on.
  const std::string head = R"({"id":"a","name":"n","email":"e","username":"u","password":"p",)";
  struct Case { const char* name; std::string text; std::string error; };
  // Columns count from 1 and mostly point at the last character of the offending token. For the
  // port 70000: 63 for the head, 25 for the kind, 1 for the comma, 12 for the key with its colon
  // and 5 digits make 106. A repeated key is reported at its own end, column 14, before its value
  // is read. With several fields missing, only the first in record order is named. In the deepest
  // case the object is level 1, so the 127th bracket opens level 128, and 5 + 127 gives column
  // 132.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"not an object", "5", "invalid type: integer `5`, expected struct AccountConfig at line 1 column 1"},
      {"no account_type", R"({"id":"a","name":"n","email":"e","username":"u","password":"p"})",
       "missing field `account_type` at line 1 column 63"},
      {"missing email and password", R"({"id":"a","name":"n","account_type":"standard","username":"u"})",
       "missing field `email` at line 1 column 62"},
      {"port too big", head + R"("account_type":"standard","imap_port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 106"},
      {"port with point", head + R"("account_type":"standard","imap_port":993.0})",
       "invalid type: floating point `993.0`, expected u16 at line 1 column 106"},
      {"port as string", head + R"("account_type":"standard","imap_port":"993"})",
       R"(invalid type: string "993", expected u16 at line 1 column 106)"},
      {"negative expiry", head + R"("account_type":"standard","oauth2_token_expires_at":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 117"},
      {"fractional expiry", head + R"("account_type":"standard","oauth2_token_expires_at":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 118"},
      {"null text", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"tls as string", head + R"("account_type":"standard","imap_tls":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 105)"},
      {"unknown kind", head + R"("account_type":"imap"})", "unknown variant `imap`, expected `standard` at line 1 column 84"},
      {"kind null", head + R"("account_type":null})", "expected value at line 1 column 82"},
      {"kind number", head + R"("account_type":1})", "expected value at line 1 column 79"},
      {"kind array", head + R"("account_type":[]})", "expected value at line 1 column 79"},
      {"duplicate with equal values", R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {"second object", std::string(kMinimal) + "{}", "trailing characters at line 1 column 90"},
      {"22-value array", R"(["a","n","standard","e",null,null,null,null,null,null,null,null,null,"u","p",null,null,null,null,null,null,null])",
       "invalid length 22, expected struct AccountConfig with 23 elements at line 1 column 112"},
      {"24-value array", R"(["a","n","standard","e",null,null,null,null,null,null,null,null,null,"u","p",null,null,null,null,null,null,null,null,null])",
       "trailing characters at line 1 column 121"},
      {"too deep", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    auto r = parse_account_config(c.text);
    // Stops at the first text that is wrongly accepted, since there would be no error to compare;
    // the case name tells which one it was.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(AccountJson, CloneIsIndependent) {
  AccountConfig original = full_account();
  AccountConfig copy = clone_account_config(original);
  EXPECT_EQ(copy, original);
  // Changes the string in place, which would show in the original if the two records shared
  // storage. The assignment below checks the same for a plain string member.
  copy.imap_host->append("x");
  copy.password = "changed";
  EXPECT_EQ(*original.imap_host, "imap.example.org");
  EXPECT_EQ(original.password, "p\\w");
}

TEST(AccountJson, MemberWriters) {
  std::string out;
  // The writer puts its text straight into `out`, so `out` must outlive it and is complete only
  // after end_object().
  JsonTextWriter w(out);
  w.begin_object();
  // An absent value is written as null rather than skipped. The writer doesn't look for repeated
  // keys, which lets one object show both forms here.
  json_text_put_smtp_tls(w, std::nullopt);
  json_text_put_smtp_tls(w, true);
  w.end_object();
  EXPECT_EQ(out, R"({"smtp_tls":null,"smtp_tls":true})");
  // Starts without any members; putting the expiry makes it an object with that one key. This is
  // the value-building counterpart of the text writers above, and it too keeps an absent value as
  // null.
  Json o;
  json_object_put_token_expiry(o, std::nullopt);
  EXPECT_EQ(json_value_to_text(o), R"({"oauth2_token_expires_at":null})");
}

}  // namespace

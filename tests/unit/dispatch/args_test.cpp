// The argument reader against the command table: every JSON kind against every
// declared type, integer ranges, absence, extra keys and non-object arguments.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/dispatcher.hpp"

namespace velto::dispatch {
namespace {

using nlohmann::json;

// Checks how command arguments are read: which JSON values each declared type takes, what the
// rejection says, and what the accessors then return. Most of it is table driven: a row names a
// command and its arguments as JSON text, and two parameterized tests run it, one through
// read_args with parsed JSON and one through read_args_text with the raw text, both held to the
// same outcome. The rows depend on what each command declares, so changing a declaration can
// change the expected text here. Later tests cover raw byte bodies, text that is not JSON, typed
// access and misuse of the accessors.
struct Case {
  // Also becomes the last part of the test's name, so it must be unique within its table and use
  // only letters, digits and underscores.
  const char* name;
  // Chooses the declared type under test: the same value 4294967296 is refused for the limit of
  // imap_list_messages, a u32, but would fit the i64 limit of offline_outbox_pending.
  const char* command;
  const char* args;      // JSON text of the arguments
  const char* expected;  // the rejection text, or nullptr when the reading succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be printed as the raw bytes of four pointers, which say
// nothing about the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every test defined on this fixture runs for every row of every table instantiated below, so one
// new row adds two tests, one for each road.
class ReadArgs : public ::testing::TestWithParam<Case> {};

TEST_P(ReadArgs, GivesTheExpectedOutcome) {
  const Case& c = GetParam();
  // The parser has already fixed the kind of each number before the reader sees it: 50 arrives as
  // an integer, 50.0 and 1e2 as floating point. It has also settled repeated keys, keeping the
  // last value.
  auto args = read_args(c.command, json::parse(c.args));
  if (c.expected == nullptr) {
    // The message is evaluated only when the check fails, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(args.has_value()) << args.error().message;
  } else {
    // This must be an ASSERT: error() has a meaning only when there is no value, so the test has
    // to stop here if the reading unexpectedly succeeded.
    ASSERT_FALSE(args.has_value());
    // The whole text is compared, including the backquotes and the name of the expected type, so
    // rewording a rejection means changing these tables too.
    EXPECT_EQ(args.error().message, c.expected);
  }
}

// The same arguments given as text (the page bridge's and the driver's road)
// are read to the same outcome.
TEST_P(ReadArgs, TheTextRoadGivesTheSameOutcome) {
  const Case& c = GetParam();
  // The raw text goes in unparsed, so this road has to arrive at the parser's treatment of order
  // and repeated keys by itself. In bytes_before_mime the text has the bad mime first, yet the
  // bytes failure is the one reported, because table order decides. In bytes_twice_bad_first the
  // list [256] is replaced by a later [1] and the reading succeeds, so a bad element cannot be
  // reported as soon as it is met.
  auto args = read_args_text(c.command, c.args);
  if (c.expected == nullptr) {
    EXPECT_TRUE(args.has_value()) << args.error().message;
  } else {
    // Stops the test for the same reason as on the parsed road: a successful result has no error
    // to read.
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().message, c.expected);
  }
}

// imap_list_messages: accountId text, mailbox text, limit optional u32.
const Case kListMessages[] = {
    {"missing_account", "imap_list_messages", R"({"mailbox":"INBOX"})",
     "invalid args `accountId` for command `imap_list_messages`: command imap_list_messages missing required key "
     "accountId"},
    {"limit_absent", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX"})", nullptr},
    {"limit_null", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":null})", nullptr},
    {"limit_zero", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":0})", nullptr},
    {"limit_max", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":4294967295})", nullptr},
    {"limit_over", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":4294967296})",
     "invalid args `limit` for command `imap_list_messages`: invalid value: integer `4294967296`, expected u32"},
    {"limit_negative", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":-1})",
     "invalid args `limit` for command `imap_list_messages`: invalid value: integer `-1`, expected u32"},
    {"limit_fraction", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":2.5})",
     "invalid args `limit` for command `imap_list_messages`: invalid type: floating point `2.5`, expected u32"},
    {"limit_whole_float", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":50.0})",
     "invalid args `limit` for command `imap_list_messages`: invalid type: floating point `50.0`, expected u32"},
    {"limit_exponent", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":1e2})",
     "invalid args `limit` for command `imap_list_messages`: invalid type: floating point `100.0`, expected u32"},
    {"limit_string", "imap_list_messages", R"({"accountId":"a","mailbox":"INBOX","limit":"50"})",
     "invalid args `limit` for command `imap_list_messages`: invalid type: string \"50\", expected u32"},
    {"account_null", "imap_list_messages", R"({"accountId":null,"mailbox":"INBOX"})",
     "invalid args `accountId` for command `imap_list_messages`: invalid type: null, expected a string"},
    // Arguments are read in table order: the first failure is reported.
    {"first_failure_wins", "imap_list_messages", R"({"accountId":1,"limit":-1})",
     "invalid args `accountId` for command `imap_list_messages`: invalid type: integer `1`, expected a string"},
    {"extra_keys_ignored", "imap_list_messages",
     R"({"accountId":"a","mailbox":"INBOX","unknown":[1,{"x":null}],"AccountId":5})", nullptr},
    {"key_case_matters", "imap_list_messages", R"({"AccountID":"a","mailbox":"INBOX"})",
     "invalid args `accountId` for command `imap_list_messages`: command imap_list_messages missing required key "
     "accountId"},
};
// Rows run under names such as ListMessages/ReadArgs.GivesTheExpectedOutcome/limit_zero. The table
// separates two kinds of refusal: an integer outside the range is an "invalid value", as with -1
// and 4294967296, while a wrong JSON kind is an "invalid type". Whole numbers written as floating
// point belong to the second kind, so 50.0 is refused and 1e2 is reported as 100.0. For an
// optional argument null counts as absent. In first_failure_wins accountId, mailbox and limit are
// all wrong, but only accountId is named.
INSTANTIATE_TEST_SUITE_P(ListMessages, ReadArgs, ::testing::ValuesIn(kListMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// One command per declared type, each fed every JSON kind.
const Case kTypeMatrix[] = {
    // text: get_credential.key
    {"text_string", "get_credential", R"({"key":"k"})", nullptr},
    {"text_empty", "get_credential", R"({"key":""})", nullptr},
    {"text_null", "get_credential", R"({"key":null})",
     "invalid args `key` for command `get_credential`: invalid type: null, expected a string"},
    {"text_bool", "get_credential", R"({"key":true})",
     "invalid args `key` for command `get_credential`: invalid type: boolean `true`, expected a string"},
    {"text_int", "get_credential", R"({"key":7})",
     "invalid args `key` for command `get_credential`: invalid type: integer `7`, expected a string"},
    {"text_float", "get_credential", R"({"key":-0.5})",
     "invalid args `key` for command `get_credential`: invalid type: floating point `-0.5`, expected a string"},
    {"text_array", "get_credential", R"({"key":["k"]})",
     "invalid args `key` for command `get_credential`: invalid type: sequence, expected a string"},
    {"text_object", "get_credential", R"({"key":{}})",
     "invalid args `key` for command `get_credential`: invalid type: map, expected a string"},
    // optional text: proxy_fetch_base64.cookie
    {"opt_text_absent", "proxy_fetch_base64", R"({"url":"u"})", nullptr},
    {"opt_text_null", "proxy_fetch_base64", R"({"url":"u","cookie":null})", nullptr},
    {"opt_text_string", "proxy_fetch_base64", R"({"url":"u","cookie":"c=1"})", nullptr},
    {"opt_text_bool", "proxy_fetch_base64", R"({"url":"u","cookie":false})",
     "invalid args `cookie` for command `proxy_fetch_base64`: invalid type: boolean `false`, expected a string"},
    {"opt_text_array", "proxy_fetch_base64", R"({"url":"u","cookie":[]})",
     "invalid args `cookie` for command `proxy_fetch_base64`: invalid type: sequence, expected a string"},
    // bool: set_simulate_offline.enabled
    {"bool_true", "set_simulate_offline", R"({"enabled":true})", nullptr},
    {"bool_false", "set_simulate_offline", R"({"enabled":false})", nullptr},
    {"bool_missing", "set_simulate_offline", R"({})",
     "invalid args `enabled` for command `set_simulate_offline`: command set_simulate_offline missing required key "
     "enabled"},
    {"bool_null", "set_simulate_offline", R"({"enabled":null})",
     "invalid args `enabled` for command `set_simulate_offline`: invalid type: null, expected a boolean"},
    {"bool_int", "set_simulate_offline", R"({"enabled":1})",
     "invalid args `enabled` for command `set_simulate_offline`: invalid type: integer `1`, expected a boolean"},
    {"bool_string", "set_simulate_offline", R"({"enabled":"true"})",
     "invalid args `enabled` for command `set_simulate_offline`: invalid type: string \"true\", expected a boolean"},
    // optional bool: list_installed_programs.refresh
    {"opt_bool_absent", "list_installed_programs", R"({})", nullptr},
    {"opt_bool_null", "list_installed_programs", R"({"refresh":null})", nullptr},
    {"opt_bool_true", "list_installed_programs", R"({"refresh":true})", nullptr},
    {"opt_bool_int", "list_installed_programs", R"({"refresh":0})",
     "invalid args `refresh` for command `list_installed_programs`: invalid type: integer `0`, expected a boolean"},
    // integer: offline_outbox_pending.limit
    {"int_zero", "offline_outbox_pending", R"({"limit":0})", nullptr},
    {"int_negative", "offline_outbox_pending", R"({"limit":-5})", nullptr},
    {"int_min", "offline_outbox_pending", R"({"limit":-9223372036854775808})", nullptr},
    {"int_max", "offline_outbox_pending", R"({"limit":9223372036854775807})", nullptr},
    {"int_over", "offline_outbox_pending", R"({"limit":9223372036854775808})",
     "invalid args `limit` for command `offline_outbox_pending`: invalid value: integer `9223372036854775808`, "
     "expected i64"},
    {"int_float", "offline_outbox_pending", R"({"limit":2.5})",
     "invalid args `limit` for command `offline_outbox_pending`: invalid type: floating point `2.5`, expected i64"},
    {"int_huge", "offline_outbox_pending", R"({"limit":100000000000000000000})",
     "invalid args `limit` for command `offline_outbox_pending`: invalid type: floating point "
     "`100000000000000000000.0`, expected i64"},
    {"int_null", "offline_outbox_pending", R"({"limit":null})",
     "invalid args `limit` for command `offline_outbox_pending`: invalid type: null, expected i64"},
    {"int_string", "offline_outbox_pending", R"({"limit":"10"})",
     "invalid args `limit` for command `offline_outbox_pending`: invalid type: string \"10\", expected i64"},
    // optional integer: offline_find_bodies_needing_attachment_backfill.limit
    {"opt_int_absent", "offline_find_bodies_needing_attachment_backfill", R"({})", nullptr},
    {"opt_int_null", "offline_find_bodies_needing_attachment_backfill", R"({"limit":null})", nullptr},
    {"opt_int_value", "offline_find_bodies_needing_attachment_backfill", R"({"limit":-3})", nullptr},
    {"opt_int_object", "offline_find_bodies_needing_attachment_backfill", R"({"limit":{}})",
     "invalid args `limit` for command `offline_find_bodies_needing_attachment_backfill`: invalid type: map, "
     "expected i64"},
    // 32-bit unsigned: tray_set_unread_count.count
    {"u32_max", "tray_set_unread_count", R"({"count":4294967295})", nullptr},
    {"u32_over", "tray_set_unread_count", R"({"count":4294967296})",
     "invalid args `count` for command `tray_set_unread_count`: invalid value: integer `4294967296`, expected u32"},
    {"u32_negative", "tray_set_unread_count", R"({"count":-1})",
     "invalid args `count` for command `tray_set_unread_count`: invalid value: integer `-1`, expected u32"},
    {"u32_null", "tray_set_unread_count", R"({"count":null})",
     "invalid args `count` for command `tray_set_unread_count`: invalid type: null, expected u32"},
    // 16-bit unsigned: imap_probe_imaps.port
    {"u16_993", "imap_probe_imaps", R"({"host":"h","port":993,"username":"u","password":"p"})", nullptr},
    {"u16_max", "imap_probe_imaps", R"({"host":"h","port":65535,"username":"u","password":"p"})", nullptr},
    {"u16_over", "imap_probe_imaps", R"({"host":"h","port":65536,"username":"u","password":"p"})",
     "invalid args `port` for command `imap_probe_imaps`: invalid value: integer `65536`, expected u16"},
    {"u16_70000", "imap_probe_imaps", R"({"host":"h","port":70000,"username":"u","password":"p"})",
     "invalid args `port` for command `imap_probe_imaps`: invalid value: integer `70000`, expected u16"},
    {"u16_float", "imap_probe_imaps", R"({"host":"h","port":993.0,"username":"u","password":"p"})",
     "invalid args `port` for command `imap_probe_imaps`: invalid type: floating point `993.0`, expected u16"},
    // number: notify_center_resize.height
    {"number_int", "notify_center_resize", R"({"height":120})", nullptr},
    {"number_float", "notify_center_resize", R"({"height":120.5})", nullptr},
    {"number_negative", "notify_center_resize", R"({"height":-1})", nullptr},
    {"number_huge", "notify_center_resize", R"({"height":18446744073709551615})", nullptr},
    {"number_string", "notify_center_resize", R"({"height":"120"})",
     "invalid args `height` for command `notify_center_resize`: invalid type: string \"120\", expected f64"},
    {"number_null", "notify_center_resize", R"({"height":null})",
     "invalid args `height` for command `notify_center_resize`: invalid type: null, expected f64"},
    // list of texts: imap_delete_messages_batch.uids
    {"list_empty", "imap_delete_messages_batch", R"({"accountId":"a","mailbox":"m","uids":[]})", nullptr},
    {"list_texts", "imap_delete_messages_batch", R"({"accountId":"a","mailbox":"m","uids":["1","2"]})", nullptr},
    {"list_number_element", "imap_delete_messages_batch", R"({"accountId":"a","mailbox":"m","uids":["1",2]})",
     "invalid args `uids` for command `imap_delete_messages_batch`: invalid type: integer `2`, expected a string"},
    {"list_null_element", "imap_delete_messages_batch", R"({"accountId":"a","mailbox":"m","uids":[null]})",
     "invalid args `uids` for command `imap_delete_messages_batch`: invalid type: null, expected a string"},
    {"list_string", "imap_delete_messages_batch", R"({"accountId":"a","mailbox":"m","uids":"1,2"})",
     "invalid args `uids` for command `imap_delete_messages_batch`: invalid type: string \"1,2\", expected a "
     "sequence"},
    {"list_null", "imap_delete_messages_batch", R"({"accountId":"a","mailbox":"m","uids":null})",
     "invalid args `uids` for command `imap_delete_messages_batch`: invalid type: null, expected a sequence"},
    {"list_object", "imap_delete_messages_batch", R"({"accountId":"a","mailbox":"m","uids":{"0":"1"}})",
     "invalid args `uids` for command `imap_delete_messages_batch`: invalid type: map, expected a sequence"},
    // optional list of texts: imap_append_message.flags
    {"opt_list_absent", "imap_append_message", R"({"accountId":"a","mailbox":"m","rawRfc822Base64":"QQ=="})",
     nullptr},
    {"opt_list_null", "imap_append_message",
     R"({"accountId":"a","mailbox":"m","rawRfc822Base64":"QQ==","flags":null})", nullptr},
    {"opt_list_value", "imap_append_message",
     R"({"accountId":"a","mailbox":"m","rawRfc822Base64":"QQ==","flags":["\\Seen"]})", nullptr},
    {"opt_list_bad_element", "imap_append_message",
     R"({"accountId":"a","mailbox":"m","rawRfc822Base64":"QQ==","flags":[true]})",
     "invalid args `flags` for command `imap_append_message`: invalid type: boolean `true`, expected a string"},
    // list of bytes: extract_attachment_text.bytes
    {"bytes_ok", "extract_attachment_text", R"({"bytes":[0,127,255],"mime":"text/plain","filename":"a.txt"})",
     nullptr},
    {"bytes_empty", "extract_attachment_text", R"({"bytes":[],"mime":"text/plain","filename":"a.txt"})", nullptr},
    {"bytes_over", "extract_attachment_text", R"({"bytes":[1,256],"mime":"text/plain","filename":"a.txt"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `256`, expected u8"},
    {"bytes_negative", "extract_attachment_text", R"({"bytes":[-1],"mime":"text/plain","filename":"a.txt"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `-1`, expected u8"},
    {"bytes_float", "extract_attachment_text", R"({"bytes":[1.5],"mime":"text/plain","filename":"a.txt"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: floating point `1.5`, expected u8"},
    {"bytes_string", "extract_attachment_text", R"({"bytes":"AAE=","mime":"text/plain","filename":"a.txt"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: string \"AAE=\", expected a "
     "sequence"},
    {"bytes_null", "extract_attachment_text", R"({"bytes":null,"mime":"text/plain","filename":"a.txt"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: null, expected a sequence"},
    {"bytes_element_string", "extract_attachment_text", R"({"bytes":[1,"2"],"mime":"m","filename":"f"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: string \"2\", expected u8"},
    {"bytes_element_array", "extract_attachment_text", R"({"bytes":[1,[2],300],"mime":"m","filename":"f"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: sequence, expected u8"},
    {"bytes_element_object", "extract_attachment_text", R"({"bytes":[{"a":[1]}],"mime":"m","filename":"f"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: map, expected u8"},
    {"bytes_element_null", "extract_attachment_text", R"({"bytes":[null],"mime":"m","filename":"f"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: null, expected u8"},
    {"bytes_first_failure", "extract_attachment_text", R"({"bytes":[1,-2,300],"mime":"m","filename":"f"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `-2`, expected u8"},
    {"bytes_before_mime", "extract_attachment_text", R"({"mime":5,"bytes":[999],"filename":"f"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid value: integer `999`, expected u8"},
    {"bytes_fine_mime_not", "extract_attachment_text", R"({"mime":5,"bytes":[9],"filename":"f"})",
     "invalid args `mime` for command `extract_attachment_text`: invalid type: integer `5`, expected a string"},
    // A key written twice counts with its last value, whatever the kinds.
    {"bytes_twice_list_last", "extract_attachment_text", R"({"bytes":"x","bytes":[1],"mime":"m","filename":"f"})",
     nullptr},
    {"bytes_twice_text_last", "extract_attachment_text", R"({"bytes":[1],"bytes":"x","mime":"m","filename":"f"})",
     "invalid args `bytes` for command `extract_attachment_text`: invalid type: string \"x\", expected a "
     "sequence"},
    {"bytes_twice_bad_first", "extract_attachment_text", R"({"bytes":[256],"bytes":[1],"mime":"m","filename":"f"})",
     nullptr},
    // optional unsigned 64-bit: the limits of the attachment text searches
    {"u64_absent", "offline_attachment_text_search", R"({"query":"q"})", nullptr},
    {"u64_null", "offline_attachment_text_search", R"({"query":"q","limit":null})", nullptr},
    {"u64_zero", "offline_attachment_text_search", R"({"query":"q","limit":0})", nullptr},
    {"u64_max", "offline_attachment_text_search", R"({"query":"q","limit":18446744073709551615})", nullptr},
    {"u64_negative", "offline_attachment_text_search", R"({"query":"q","limit":-1})",
     "invalid args `limit` for command `offline_attachment_text_search`: invalid value: integer `-1`, expected u64"},
    {"u64_min", "offline_attachment_text_search_full", R"({"query":"q","limit":-9223372036854775808})",
     "invalid args `limit` for command `offline_attachment_text_search_full`: invalid value: integer "
     "`-9223372036854775808`, expected u64"},
    {"u64_over", "offline_attachment_text_search", R"({"query":"q","limit":18446744073709551616})",
     "invalid args `limit` for command `offline_attachment_text_search`: invalid type: floating point "
     "`18446744073709551616.0`, expected u64"},
    {"u64_fraction", "offline_attachment_text_search", R"({"query":"q","limit":2.5})",
     "invalid args `limit` for command `offline_attachment_text_search`: invalid type: floating point `2.5`, "
     "expected u64"},
    {"u64_string", "offline_attachment_text_search", R"({"query":"q","limit":"5"})",
     "invalid args `limit` for command `offline_attachment_text_search`: invalid type: string \"5\", expected u64"},
    // JSON object argument: an object, whose members the command reads; any
    // other JSON kind, null included, is refused before the command runs.
    {"object_empty", "imap_add_account", R"({"config":{}})", nullptr},
    {"object_null", "imap_add_account", R"({"config":null})",
     "invalid args `config` for command `imap_add_account`: invalid type: null, expected a map"},
    {"object_array", "imap_update_account", R"({"accountId":"a","config":[1,2]})",
     "invalid args `config` for command `imap_update_account`: invalid type: sequence, expected a map"},
    {"object_string", "imap_add_account", R"({"config":"x"})",
     "invalid args `config` for command `imap_add_account`: invalid type: string \"x\", expected a map"},
    {"object_number", "imap_update_account", R"({"accountId":"a","config":5})",
     "invalid args `config` for command `imap_update_account`: invalid type: integer `5`, expected a map"},
    {"object_missing", "imap_add_account", R"({})",
     "invalid args `config` for command `imap_add_account`: command imap_add_account missing required key config"},
    // Any-value argument: every JSON kind passes, null included; only a
    // missing key is refused.
    {"any_object", "oauth_start", R"({"payload":{"provider":"google"}})", nullptr},
    {"any_null", "oauth_start", R"({"payload":null})", nullptr},
    {"any_array", "oauth_refresh", R"({"payload":[1,2]})", nullptr},
    {"any_text", "oauth_refresh", R"({"payload":"x"})", nullptr},
    {"any_number", "oauth_start", R"({"payload":2.5})", nullptr},
    {"any_missing", "oauth_start", R"({})",
     "invalid args `payload` for command `oauth_start`: command oauth_start missing required key payload"},
    // record: object or array form pass; the record reader checks the fields.
    {"record_object", "imap_save_draft", R"({"accountId":"a","msg":{}})", nullptr},
    {"record_array", "imap_save_draft", R"({"accountId":"a","msg":[]})", nullptr},
    {"record_string", "imap_save_draft", R"({"accountId":"a","msg":"hello"})",
     "invalid args `msg` for command `imap_save_draft`: invalid type: string \"hello\", expected struct "
     "SendRequest"},
    // json: any value passes, null included; only a missing key is refused.
    {"json_string", "imap_send_message", R"({"accountId":"a","msg":"hello"})", nullptr},
    {"json_null", "imap_send_message", R"({"accountId":"a","msg":null})", nullptr},
    {"json_missing", "imap_send_message", R"({"accountId":"a"})",
     "invalid args `msg` for command `imap_send_message`: command imap_send_message missing required key msg"},
    {"record_null", "caldav_create_event", R"({"accountId":"a","calendarId":"c","event":null})",
     "invalid args `event` for command `caldav_create_event`: invalid type: null, expected struct CalendarEvent"},
    {"record_number", "carddav_create_contact", R"({"accountId":"a","addressbookId":"b","contact":1})",
     "invalid args `contact` for command `carddav_create_contact`: invalid type: integer `1`, expected struct "
     "Contact"},
    {"record_bool", "notify_center_push", R"({"item":false})",
     "invalid args `item` for command `notify_center_push`: invalid type: boolean `false`, expected struct "
     "NotifyItem"},
};
// Integers too large for 64 bits change kind in the parser, which explains two different refusals:
// 9223372036854775808 still fits an unsigned integer and is an "invalid value" for i64, but
// 100000000000000000000 becomes floating point and is an "invalid type". A bad list element is
// reported under the argument's name with no index, and the first bad one wins: [1,-2,300] names
// -2. Null is refused for required arguments, except those taking any JSON value, which is how the
// msg of imap_send_message differs from the msg of imap_save_draft.
INSTANTIATE_TEST_SUITE_P(TypeMatrix, ReadArgs, ::testing::ValuesIn(kTypeMatrix),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments that are not an object hold no keys; commands without arguments
// accept anything.
const Case kNonObject[] = {
    {"array_args", "get_credential", R"(["key"])",
     "invalid args `key` for command `get_credential`: command get_credential missing required key key"},
    {"string_args", "get_credential", R"("key")",
     "invalid args `key` for command `get_credential`: command get_credential missing required key key"},
    {"null_args", "get_credential", R"(null)",
     "invalid args `key` for command `get_credential`: command get_credential missing required key key"},
    {"null_args_only_optional", "list_installed_programs", R"(null)", nullptr},
    {"no_arg_command_array", "offline_root_path", R"([1,2,3])", nullptr},
    {"no_arg_command_object", "get_simulate_offline", R"({"anything":1})", nullptr},
};
// A null, a string or an array is read like an object without keys, not refused for its own kind.
// So get_credential reports its missing key even for ["key"], while list_installed_programs
// accepts null because its only argument is optional.
INSTANTIATE_TEST_SUITE_P(NonObject, ReadArgs, ::testing::ValuesIn(kNonObject),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptions of found strings are escaped and kept on one line.
TEST(ReadArgsDetail, FoundStringIsQuotedAndEscaped) {
  // The count is given a string on purpose, because the rejection quotes the string it found. The
  // value holds a quote, a backslash, a line break and the control character 1.
  auto args = read_args("tray_set_unread_count", json{{"count", "a\"b\\c\nd\x01"}});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message,
            "invalid args `count` for command `tray_set_unread_count`: invalid type: string "
            "\"a\\\"b\\\\c\\nd\\u0001\", expected u32");
}

// Command names are case sensitive. The refusal names the command as it was given and has no
// "invalid args" prefix, since no argument was looked at.
TEST(ReadArgsDetail, UnknownCommandIsNotFound) {
  auto args = read_args("IMAP_LIST_MESSAGES", json::object());
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message, "Command IMAP_LIST_MESSAGES not found");
}

// A raw body has no keys to look up, so the refusal falls on the first declared argument, here
// accountId. Its wording differs from that of a missing key, which tells a caller that the form of
// the call was wrong and not its contents.
TEST(ReadArgsBytes, CommandsWithArgumentsRefuseARawBody) {
  auto args = read_args_bytes("imap_list_messages");
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message,
            "invalid args `accountId` for command `imap_list_messages`: command imap_list_messages expected a value "
            "for key accountId but the IPC call used a bytes payload");
  // An optional argument is read too, so it refuses as well.
  auto opt = read_args_bytes("list_installed_programs");
  ASSERT_FALSE(opt);
  // The same command accepts {} and even null as JSON arguments, because refresh may be absent
  // there. A bytes payload does not count as absence, so a command has to declare no arguments at
  // all to take one.
  EXPECT_EQ(opt.error().message,
            "invalid args `refresh` for command `list_installed_programs`: command list_installed_programs expected "
            "a value for key refresh but the IPC call used a bytes payload");
}

// With nothing declared there is no key to look for, so the body's form does not matter; the same
// command also takes the array [1,2,3] in the table of non-object arguments.
TEST(ReadArgsBytes, CommandsWithoutArgumentsAcceptARawBody) {
  EXPECT_TRUE(read_args_bytes("offline_root_path").has_value());
}

// The accessors give the converted values.
TEST(ArgsAccess, TypedValues) {
  // A braced list of pairs that each start with a string becomes a JSON object. The u suffix keeps
  // the limit an unsigned number at the top of the u32 range, so the value must come back
  // unchanged and not as -1.
  auto args = read_args("imap_list_messages", json{{"accountId", "acc"}, {"mailbox", "INBOX"}, {"limit", 4294967295u}});
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ(args->command(), "imap_list_messages");
  EXPECT_EQ(args->text("accountId").value(), "acc");
  // There are two layers here: the outer result says whether the accessor fits the declaration,
  // and the optional inside says whether the caller gave a value. A handler has to look at both.
  EXPECT_EQ(args->opt_u32("limit").value(), std::optional<std::uint32_t>(4294967295u));

  auto none = read_args("imap_list_messages", json{{"accountId", "acc"}, {"mailbox", "INBOX"}, {"limit", nullptr}});
  ASSERT_TRUE(none);
  // An explicit null gives an empty optional, neither an error nor zero. A handler can therefore
  // still tell "no limit given" from a limit of 0, which the table above accepts as a value.
  EXPECT_EQ(none->opt_u32("limit").value(), std::nullopt);

  auto probe = read_args("imap_probe_imaps", json{{"host", "h"}, {"port", 993}, {"username", "u"}, {"password", "p"}});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->u16("port").value(), 993);

  // The smallest i64 is taken from numeric_limits because C++ has no negative literals:
  // 9223372036854775808 would first have to fit a signed type, and only then be negated.
  auto outbox = read_args("offline_outbox_pending", json{{"limit", std::numeric_limits<std::int64_t>::min()}});
  ASSERT_TRUE(outbox);
  EXPECT_EQ(outbox->integer("limit").value(), std::numeric_limits<std::int64_t>::min());

  // The inner braces become a JSON array, since their content does not look like pairs of key and
  // value. 0 and 255 are the two ends of the range of a byte.
  auto bytes = read_args("extract_attachment_text", json{{"bytes", {0, 255}}, {"mime", "m"}, {"filename", "f"}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->byte_list("bytes").value(), (std::vector<std::uint8_t>{0, 255}));

  // A single string in braces becomes an array with one element here, not a plain string. The
  // doubled backslash in the source is one character in the value.
  auto flags = read_args("imap_set_flags", json{{"accountId", "a"}, {"mailbox", "m"}, {"uid", "1"}, {"flags", {"\\Seen"}}});
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->text_list("flags").value(), (std::vector<std::string>{"\\Seen"}));

  // The argument is sent as the integer 7 and read back as 7.0: a number argument takes integers
  // and floating point alike, unlike the integer types, which refuse 993.0.
  auto height = read_args("notify_center_resize", json{{"height", 7}});
  ASSERT_TRUE(height);
  EXPECT_EQ(height->number("height").value(), 7.0);

  auto offline = read_args("set_simulate_offline", json{{"enabled", true}});
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline->boolean("enabled").value());

  auto search = read_args("offline_body_search", json{{"query", "q"}, {"limit", 5}});
  ASSERT_TRUE(search);
  // accountId was left out of the call, so asking for it gives an empty optional. That differs
  // from asking for a name the command does not declare, which is an error.
  EXPECT_EQ(search->opt_text("accountId").value(), std::nullopt);
  // The accessor follows the declared type and not the size of the value: this limit is read with
  // opt_integer, while the limit of imap_list_messages needs opt_u32, although 5 would fit either.
  EXPECT_EQ(search->opt_integer("limit").value(), std::optional<std::int64_t>(5));

  auto payload = read_args("oauth_start", json{{"payload", {{"provider", "google"}}}});
  ASSERT_TRUE(payload);
  // json() hands out a pointer and not a value, and payload stays in scope while p is read. The
  // members inside are not checked by the reader, since this argument accepts any JSON value;
  // looking into them is left to the command.
  const nlohmann::json* p = payload->json("payload").value();
  EXPECT_EQ(p->at("provider"), "google");
}

// The text has uneven spacing, bytes after another key, and a second "bytes" nested inside an
// undeclared key. Only the key at the top level counts: if the nested [999] were taken for the
// argument, the reading would be refused, because 999 does not fit a byte.
TEST(ReadArgsText, BytesAreReadIntoTheirVector) {
  auto args = read_args_text("extract_attachment_text",
                             R"( { "filename" : "f", "bytes" : [ 0 , 127,255 ], "mime":"m", "extra":{"bytes":[999]} } )");
  ASSERT_TRUE(args) << args.error().message;
  // Taking moves the vector out of the arguments, which spares a copy of what may be a long list.
  EXPECT_EQ(args->take_byte_list("bytes").value(), (std::vector<std::uint8_t>{0, 127, 255}));
  // A later read still succeeds but finds an empty list, which looks the same as a caller who sent
  // []. A handler should therefore take the list once and keep it.
  EXPECT_TRUE(args->byte_list("bytes").value().empty());  // moved out
  // Taking one argument leaves the others readable.
  EXPECT_EQ(args->text("mime").value(), "m");

  auto limit = read_args_text("offline_attachment_text_search_full", R"({"query":"q","limit":18446744073709551615})");
  ASSERT_TRUE(limit);
  // This is the largest unsigned 64-bit value. It has to stay an integer all the way, because a
  // double cannot hold it exactly and a signed 64-bit integer cannot hold it at all.
  EXPECT_EQ(limit->opt_u64("limit").value(), std::optional<std::uint64_t>(18446744073709551615ull));
}

TEST(ReadArgsText, TextThatIsNotJsonIsRefusedInTheReadersWords) {
  // The description is the one the whole-text parser gives for the same text.
  const auto parser_says = [](const char* text) -> std::string {
    // The expected description is produced by the JSON library at run time and not written down
    // here, so the test does not depend on the exact wording of the library in use.
    try {
      (void)json::parse(text);
    } catch (const json::exception& e) {
      return e.what();
    }
    // Reached only if the text is valid JSON after all. The marker is not a parser message, so a
    // mistaken row fails the comparison and does not pass by accident.
    return "<parsed>";
  };
  struct Case {
    const char* command;
    const char* text;
  };
  // The rows break the text in different places: cut off inside the list, a comma before a closing
  // bracket, a byte that is not valid UTF-8, something after the object, and a comma before a
  // closing brace. The UTF-8 row uses an ordinary literal because a raw one would keep \xff as
  // four plain characters. Both a command with a byte list and one with plain text are covered.
  const Case cases[] = {
      {"extract_attachment_text", R"({"bytes":[1,2)"},
      {"extract_attachment_text", R"({"bytes":[1,2,],"mime":"m","filename":"f"})"},
      {"extract_attachment_text", "{\"bytes\":[1],\"mime\":\"\xff\",\"filename\":\"f\"}"},
      {"get_credential", R"({"key":"k"} x)"},
      {"get_credential", R"({"key":"k",})"},
  };
  for (const Case& c : cases) {
    auto args = read_args_text(c.command, c.text);
    // Text that does not parse is refused even where the part before the fault would have been
    // enough: {"key":"k"} x holds a complete key for get_credential, yet nothing is accepted.
    ASSERT_FALSE(args) << c.text;
    // The library's parse messages include the position of the fault, so the reader has to agree
    // with the whole-text parser on where the text goes wrong and not only that it does.
    EXPECT_EQ(args.error().message,
              std::string("command ") + c.command + " received arguments that are not JSON: " + parser_says(c.text));
  }
  // The command is looked up before the text is judged: "{" is not JSON either, but the unknown
  // name is what gets reported.
  EXPECT_EQ(read_args_text("NOPE", "{").error().message, "Command NOPE not found");
  // An empty text stands for no arguments.
  EXPECT_TRUE(read_args_text("get_simulate_offline", ""));
}

TEST(ArgsAccess, TakeTextMovesTheValueOut) {
  auto args = read_args("offline_blob_put_base64", json{{"dataB64", std::string(1000, 'A')}});
  ASSERT_TRUE(args);
  // The text comes back as it was sent, without decoding: 1000 base64 characters would decode to
  // 750 bytes, so a size of 1000 shows that the conversion is left to the handler.
  EXPECT_EQ(args->take_text("dataB64").value().size(), 1000u);
}

// A handler that asks for what its command does not declare gets an error,
// never a crash or a made-up value.
TEST(ArgsAccess, MisuseIsAnError) {
  // limit is left out, which is allowed, so the reading succeeds and the errors below come from
  // the accessors alone.
  auto args = read_args("imap_list_messages", json{{"accountId", "acc"}, {"mailbox", "INBOX"}});
  ASSERT_TRUE(args);
  // An undeclared name gets its own message, without the "invalid args" form used for what a
  // caller sent, because here the mistake lies in the handler.
  EXPECT_EQ(args->text("nope").error().message, "command imap_list_messages declares no argument nope");
  EXPECT_FALSE(args->u32("limit").has_value());      // declared optional: opt_u32 reads it
  // accountId is present and was read without error, but as text. An accessor of another type
  // gives an error and does not try to convert "acc" into a number.
  EXPECT_FALSE(args->integer("accountId").has_value());
}

// The msg of this command may be any JSON value, so an empty object passes the reader and a
// missing field can only be noticed later. invalid() lets the code that notices it reject in the
// reader's own form: it puts the argument and command names in front of the given detail, so a
// caller sees one style of message whichever step refused.
TEST(ArgsAccess, InvalidFormsTheSameRejection) {
  auto args = read_args("imap_send_message", json{{"accountId", "a"}, {"msg", json::object()}});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->invalid("msg", "missing field `to`").message,
            "invalid args `msg` for command `imap_send_message`: missing field `to`");
}

}  // namespace
}  // namespace velto::dispatch

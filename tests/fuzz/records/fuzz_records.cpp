// Feeds arbitrary bytes to every record reader: the text readers of stored
// records, and the value readers of command arguments. Whatever reads must
// write back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/account_json.hpp"
#include "records/address_json.hpp"
#include "records/calendar_event_json.hpp"
#include "records/contact_json.hpp"
#include "records/message_json.hpp"
#include "records/notify_item_json.hpp"

using namespace velto::records;

namespace {

// Aborts directly instead of through assert, so a failed round trip still stops the run when
// NDEBUG is set.
void check(bool ok) {
  if (!ok) std::abort();
}

// Compares records, not texts: the input may differ from the writer's output in spacing or key
// order and still hold the same record.
void read_texts(std::string_view text) {
  if (auto account = parse_account_config(text)) {
    auto again = parse_account_config(write_account_config_json(*account));
    // A writer whose output its own reader refuses fails here, and testing again first keeps an
    // empty result from being dereferenced.
    check(again && *again == *account);
  }
  if (auto addresses = parse_address_list_json(text)) {
    auto again = parse_address_list_json(address_list_to_json_text(*addresses));
    check(again && *again == *addresses);
  }
  if (auto parts = parse_attachment_list_json(text)) {
    auto again = parse_attachment_list_json(write_attachment_list_json(*parts));
    check(again && *again == *parts);
    Json reply = Json::object();
    json_object_put_message_parts(reply, *parts);
    (void)json_value_to_text(reply);
  }
}

// The reader that takes the value by move stays last, since the others need it intact.
void read_values(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value; a throw would end the run on
  // ordinary bad input.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  (void)read_address_json(value);
  (void)read_address_list_json(value);
  (void)read_attachment_data_list_json(value);
  (void)read_send_request_json(value);
  (void)typed_values_from_json(value);
  (void)postal_addresses_from_json(value);
  (void)read_event_attachment_list_json(value);
  if (auto contact = read_contact_json(value)) {
    // If the second read fails, value() throws and nothing catches it, so that counts as a failure
    // too.
    check(read_contact_json(contact_to_json(*contact)).value() == *contact);
  }
  if (auto event = read_calendar_event_json(value)) {
    check(read_calendar_event_json(calendar_event_to_json(*event)).value() == *event);
  }
  if (auto item = read_notify_item_json(value)) {
    // This writer returns text, hence the parse, which may throw here: malformed output from the
    // writer is a failure.
    check(read_notify_item_json(Json::parse(write_notify_item_json(*item))).value() == *item);
  }
  (void)take_send_request_json(std::move(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_texts(text);
  read_values(text);
  return 0;
}

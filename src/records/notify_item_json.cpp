// JSON forms of the notification item.
#include "records/notify_item_json.hpp"

#include "records/record_schemas.hpp"

namespace velto::records {

// Turns a JSON value into a notification item through the field table registered for NotifyItem,
// and writes an item back out as compact text. The writer spells its keys out by hand, so a new
// field needs an entry in both places.
Result<NotifyItem> read_notify_item_json(const Json& value) { return read_json_value<NotifyItem>(value); }
Result<NotifyItem> take_notify_item_json(Json&& value) { return take_json_value<NotifyItem>(std::move(value)); }

// Writes key and array together, so the caller must have an object open; write_notify_item_json
// calls it between auto_dismiss_ms and route to keep the declaration order.
void json_text_put_actions(JsonTextWriter& writer, const std::vector<std::string>& actions) {
  writer.member_string_list("actions", actions);
}

std::string write_notify_item_json(const NotifyItem& item) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.member_string("id", item.id);
  w.member_string("kind", item.kind);
  w.member_string("title", item.title);
  w.member_optional_string("body", item.body);
  w.member_optional_string("meta", item.meta);
  w.member_optional_string("avatar_id", item.avatar_id);
  w.member_bool("persistent", item.persistent);
  w.member_optional_unsigned("auto_dismiss_ms", item.auto_dismiss_ms);
  json_text_put_actions(w, item.actions);
  w.member_optional_string("route", item.route);
  w.member_optional_string("join_url", item.join_url);
  w.member_optional_signed("starts_at", item.starts_at);
  w.member_optional_string("accent", item.accent);
  w.end_object();
  return out;
}

}  // namespace velto::records

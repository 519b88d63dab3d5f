// JSON forms of the notification item: the reader of the `item` argument and
// the compact payload of the event "notify_center_push".
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "records/json_text.hpp"
#include "records/json_value.hpp"
#include "records/notify_item.hpp"

namespace velto::records {

Result<NotifyItem> read_notify_item_json(const Json& value);
Result<NotifyItem> take_notify_item_json(Json&& value);

// All thirteen keys in declaration order; absent optionals null.
std::string write_notify_item_json(const NotifyItem& item);
// Adds the member "actions" (an array of strings) to the object being written.
void json_text_put_actions(JsonTextWriter& writer, const std::vector<std::string>& actions);

}  // namespace velto::records

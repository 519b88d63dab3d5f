// The calendar commands: caldav_get_calendars, caldav_get_events,
// caldav_create_event, caldav_update_event and caldav_delete_event. Each reads
// its arguments, finds the account under the account map's read lock (held
// until the adapter's operation has ended) and writes the operation's result.
// The simulated-offline switch is not consulted.
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/families.hpp"
#include "commands/record_args.hpp"
#include "dav/calendar_adapter.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "records/calendar_event.hpp"
#include "records/calendar_event_json.hpp"
#include "records/json_value.hpp"

namespace velto::commands {
namespace {

// Builds the JSON form of one calendar; get_calendars_op collects these into its reply array.
records::Json calendar_info_to_json(const dav::CalendarInfo& info) {
  records::Json object = records::Json::object();
  records::json_object_put_optional_text(object, "color", info.color);
  records::json_object_put_text(object, "id", info.id);
  records::json_object_put_text(object, "name", info.name);
  records::json_object_put_bool(object, "writable", info.writable);
  return object;
}

// The operations run as coroutines of their own with their arguments by
// value; the lambdas handed to with_account only forward to them.
asio::awaitable<dispatch::Reply> get_calendars_op(const app::AccountEntry& entry) {
  // entry is a reference into the account map. It stays valid across the suspension below because
  // with_account keeps the read lock in its own frame until this coroutine has finished.
  auto op = entry.calendar->get_calendars();
  // The awaitable is a named local moved into co_await, which leaves no temporary in that
  // expression for GCC 12 to destroy twice. The other operations here follow the same pattern.
  auto calendars = co_await std::move(op);
  // The adapter's error is passed on as it is, with no context put before it.
  if (!calendars) co_return std::unexpected(std::move(calendars.error()));
  std::vector<records::Json> items;
  items.reserve(calendars->size());
  for (const dav::CalendarInfo& info : *calendars) items.push_back(calendar_info_to_json(info));
  co_return records::json_value_to_text(records::json_array_from_values(items));
}

asio::awaitable<dispatch::Reply> get_events_op(const app::AccountEntry& entry, std::string calendar_id,
                                               std::string from, std::string to) {
  // The three texts are this coroutine's own parameters, so they live in its frame until the
  // adapter's operation has ended, even if that operation refers to them. The range limits go on
  // exactly as the front-end sent them; nothing is parsed here.
  auto op = entry.calendar->get_events(calendar_id, from, to);
  auto events = co_await std::move(op);
  if (!events) co_return std::unexpected(std::move(events.error()));
  std::vector<records::Json> items;
  items.reserve(events->size());
  for (const records::CalendarEvent& event : *events) items.push_back(records::calendar_event_to_json(event));
  co_return records::json_value_to_text(records::json_array_from_values(items));
}

asio::awaitable<dispatch::Reply> create_event_op(const app::AccountEntry& entry, std::string calendar_id,
                                                 records::CalendarEvent event) {
  // The event can be moved because this coroutine owns its copy, while calendar_id stays behind in
  // the frame.
  auto op = entry.calendar->create_event(calendar_id, std::move(event));
  auto uid = co_await std::move(op);
  if (!uid) co_return std::unexpected(std::move(uid.error()));
  // The reply is the uid the adapter returned, not one taken from the record that was sent.
  co_return records::json_value_to_text(records::json_text_value(*uid));
}

asio::awaitable<dispatch::Reply> update_event_op(const app::AccountEntry& entry, std::string calendar_id,
                                                 std::string uid, records::CalendarEvent event) {
  // The uid travels separately from the record, and both reach the adapter as they were given.
  auto op = entry.calendar->update_event(calendar_id, uid, std::move(event));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Success carries no data, so the front-end receives null.
  co_return dispatch::reply_null();
}

asio::awaitable<dispatch::Reply> delete_event_op(const app::AccountEntry& entry, std::string calendar_id,
                                                 std::string uid) {
  auto op = entry.calendar->delete_event(calendar_id, uid);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return dispatch::reply_null();
}

// A plain function builds the closure because GCC 12 mishandles init-captures written inside a
// coroutine body, which is where the handlers below would otherwise need them. The following three
// builders exist for the same reason.
auto get_events_with(std::string calendar_id, std::string from, std::string to) {
  return [calendar_id = std::move(calendar_id), from = std::move(from), to = std::move(to)](const app::AccountEntry& e) {
    // The captures are copied into the coroutine's by-value parameters, so the running operation
    // does not depend on the closure.
    return get_events_op(e, calendar_id, from, to);
  };
}

auto create_event_with(std::string calendar_id, records::CalendarEvent event) {
  return [calendar_id = std::move(calendar_id), event = std::move(event)](const app::AccountEntry& e) {
    // The lambda is not mutable, so its captured event is const and is copied here;
    // create_event_op then moves its own copy onward.
    return create_event_op(e, calendar_id, event);
  };
}

auto update_event_with(std::string calendar_id, std::string uid, records::CalendarEvent event) {
  return [calendar_id = std::move(calendar_id), uid = std::move(uid), event = std::move(event)](const app::AccountEntry& e) {
    return update_event_op(e, calendar_id, uid, event);
  };
}

auto delete_event_with(std::string calendar_id, std::string uid) {
  return [calendar_id = std::move(calendar_id), uid = std::move(uid)](const app::AccountEntry& e) {
    return delete_event_op(e, calendar_id, uid);
  };
}

}  // namespace

// Registers the five handlers in turn and stops at the first registration that fails, returning
// its error. It must run before register_pending_account_commands, which gives a placeholder to
// account-bound commands that still have no handler.
Result<void> register_calendar_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  // state is captured by value, so the caller's object may go away after registration. The
  // coroutine reads it through the closure, which therefore has to stay alive until with_account
  // has taken its copy.
  auto get_calendars = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    // This operation needs nothing but the entry, so the coroutine function itself is handed over
    // without a builder.
    auto call = with_account(state, std::move(*account_id), &get_calendars_op);
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("caldav_get_calendars", std::move(get_calendars)); !ok) return ok;

  auto get_events = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    // Arguments are read one after another, and the first that fails decides the error text. All
    // of this happens before the map's lock is requested, so a bad call never waits for it.
    auto calendar_id = args.text("calendarId");
    if (!calendar_id) co_return std::unexpected(std::move(calendar_id.error()));
    auto from = args.text("from");
    if (!from) co_return std::unexpected(std::move(from.error()));
    auto to = args.text("to");
    if (!to) co_return std::unexpected(std::move(to.error()));
    auto op = get_events_with(std::move(*calendar_id), std::move(*from), std::move(*to));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("caldav_get_events", std::move(get_events)); !ok) return ok;

  auto create_event = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto calendar_id = args.text("calendarId");
    if (!calendar_id) co_return std::unexpected(std::move(calendar_id.error()));
    // The record is read before the account is looked up, so an unreadable event is refused with
    // its own error even when the account does not exist.
    auto event = read_record<records::CalendarEvent>(args, "event");
    if (!event) co_return std::unexpected(std::move(event.error()));
    auto op = create_event_with(std::move(*calendar_id), std::move(*event));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("caldav_create_event", std::move(create_event)); !ok) return ok;

  auto update_event = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto calendar_id = args.text("calendarId");
    if (!calendar_id) co_return std::unexpected(std::move(calendar_id.error()));
    auto uid = args.text("uid");
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    auto event = read_record<records::CalendarEvent>(args, "event");
    if (!event) co_return std::unexpected(std::move(event.error()));
    // The account id is kept out of the operation, since with_account alone uses it to find the
    // entry.
    auto op = update_event_with(std::move(*calendar_id), std::move(*uid), std::move(*event));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("caldav_update_event", std::move(update_event)); !ok) return ok;

  auto delete_event = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto calendar_id = args.text("calendarId");
    if (!calendar_id) co_return std::unexpected(std::move(calendar_id.error()));
    auto uid = args.text("uid");
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    auto op = delete_event_with(std::move(*calendar_id), std::move(*uid));
    // From here the read lock is held until the deletion has ended, so changes to the account map
    // wait for the adapter.
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  // The last registration's result is also the result of the whole function.
  return dispatcher.register_async("caldav_delete_event", std::move(delete_event));
}

}  // namespace velto::commands

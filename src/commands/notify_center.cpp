// The notification centre's commands. Push, ready and open run as tasks and
// hand their window work to the main thread; the others run there already.
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "app/desktop_services.hpp"
#include "app/notify_center.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/families.hpp"
#include "commands/record_args.hpp"
#include "dispatch/reply.hpp"
#include "records/notify_item.hpp"

namespace velto::commands {
namespace {

// The main-thread work of the task commands, built outside the coroutines
// (GCC 12 mishandles init-captures inside them).
auto push_work(app::NotifyCenter* center, records::NotifyItem item) {
  // The lambda is mutable because it gives its item away, so it may be run only once; a second run
  // would push an item that has been moved from. It holds the centre as a bare pointer, which must
  // stay valid until the main thread has run the work.
  return [center, item = std::move(item)]() mutable { return center->push(std::move(item)); };
}
auto open_work(app::NotifyCenter* center) {
  return [center] { return center->open(); };
}
// The return type is written out because an empty pair of braces gives the compiler nothing to
// deduce from. A fixed success is returned since run_on_main expects a Result from the work it is
// given.
auto ready_work(app::NotifyCenter* center) {
  return [center]() -> Result<void> {
    center->ready();
    return {};
  };
}

// Hands the work to the main thread and suspends this task until the outcome comes back, so the
// reply is sent after the work has run and carries its error, if any. The work is taken by value
// and moved on, which lets it own a move-only or large item.
template <class Work>
asio::awaitable<dispatch::Reply> run_on_main(app::DesktopServices* services, Work work) {
  auto awaiting = app::on_main_thread(services->desktop, std::move(work));
  Result<void> done = co_await std::move(awaiting);
  co_return dispatch::null_reply(done);
}

asio::awaitable<dispatch::Reply> notify_push(DesktopLookup lookup, dispatch::Args args) {
  // A refused item ends here with the argument error: no window is made.
  auto item = read_record<records::NotifyItem>(args, "item");
  if (!item) co_return std::unexpected(std::move(item.error()));
  // The desktop is looked up only after the item has been read. A bad item on a system without a
  // desktop therefore gives the argument error and not the missing desktop error.
  app::DesktopServices* services = lookup();
  if (!services) co_return fail(std::string(kNoDesktop));
  auto work = push_work(&services->notify_center, std::move(*item));
  auto reply = run_on_main(services, std::move(work));
  co_return co_await std::move(reply);
}

// The arguments are left unnamed because none are read; anything the caller sends along is
// ignored.
asio::awaitable<dispatch::Reply> notify_open(DesktopLookup lookup, dispatch::Args) {
  app::DesktopServices* services = lookup();
  if (!services) co_return fail(std::string(kNoDesktop));
  auto work = open_work(&services->notify_center);
  auto reply = run_on_main(services, std::move(work));
  co_return co_await std::move(reply);
}

asio::awaitable<dispatch::Reply> notify_ready(DesktopLookup lookup, dispatch::Args) {
  app::DesktopServices* services = lookup();
  // Unlike push and open, a missing desktop counts as success here, and the caller gets null.
  if (!services) co_return dispatch::reply_null();
  auto work = ready_work(&services->notify_center);
  auto reply = run_on_main(services, std::move(work));
  co_return co_await std::move(reply);
}

}  // namespace

// The lookup is captured and called anew for each command, not once at registration, so commands
// may be registered before the desktop services exist. A refused registration ends the function
// with its error, leaving the later commands unregistered.
Result<void> register_notify_center_commands(dispatch::Dispatcher& dispatcher, DesktopLookup lookup) {
  auto ok = dispatcher.register_async("notify_center_push",
                                      [lookup](dispatch::Args args) { return notify_push(lookup, std::move(args)); });
  if (!ok) return ok;
  ok = dispatcher.register_async("notify_center_ready",
                                 [lookup](dispatch::Args args) { return notify_ready(lookup, std::move(args)); });
  if (!ok) return ok;
  ok = dispatcher.register_async("notify_center_open",
                                 [lookup](dispatch::Args args) { return notify_open(lookup, std::move(args)); });
  if (!ok) return ok;
  // Without a desktop there is no window to hide, close or resize.
  ok = dispatcher.register_sync("notify_center_hide", [lookup](const dispatch::Args&) -> dispatch::Reply {
    if (app::DesktopServices* services = lookup()) services->notify_center.hide();
    return dispatch::reply_null();
  });
  if (!ok) return ok;
  ok = dispatcher.register_sync("notify_center_user_close", [lookup](const dispatch::Args&) -> dispatch::Reply {
    if (app::DesktopServices* services = lookup()) services->notify_center.user_close();
    return dispatch::reply_null();
  });
  if (!ok) return ok;
  ok = dispatcher.register_sync("notify_center_resize", [lookup](const dispatch::Args& args) -> dispatch::Reply {
    // The height is checked before the desktop, so an unreadable height is an error even where
    // there is no window. With a good height and no desktop the reply is null.
    auto height = args.number("height");
    if (!height) return std::unexpected(height.error());
    app::DesktopServices* services = lookup();
    if (!services) return dispatch::reply_null();
    return dispatch::null_reply(services->notify_center.resize(*height));
  });
  if (!ok) return ok;
  // From here to the end a missing desktop is an error, unlike for hide, close and resize: the
  // caller asked for an action that cannot have taken place.
  ok = dispatcher.register_sync("notify_center_activate", [lookup](const dispatch::Args& args) -> dispatch::Reply {
    auto route = args.text("route");
    if (!route) return std::unexpected(route.error());
    app::DesktopServices* services = lookup();
    if (!services) return fail(std::string(kNoDesktop));
    return dispatch::null_reply(services->notify_center.activate(*route));
  });
  if (!ok) return ok;
  // The order is again argument first, then desktop, so a missing id is reported the same way with
  // or without a desktop.
  ok = dispatcher.register_sync("notify_center_dismiss", [lookup](const dispatch::Args& args) -> dispatch::Reply {
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    app::DesktopServices* services = lookup();
    if (!services) return fail(std::string(kNoDesktop));
    return dispatch::null_reply(services->notify_center.dismiss(*id));
  });
  if (!ok) return ok;
  return dispatcher.register_sync("notify_center_clear", [lookup](const dispatch::Args&) -> dispatch::Reply {
    app::DesktopServices* services = lookup();
    if (!services) return fail(std::string(kNoDesktop));
    return dispatch::null_reply(services->notify_center.clear());
  });
}

// Supplies the program's real lookup. The function above takes the lookup as a parameter, so the
// same commands can be registered with a different one.
Result<void> register_notify_center(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  return register_notify_center_commands(dispatcher, &app::desktop_services);
}

}  // namespace velto::commands

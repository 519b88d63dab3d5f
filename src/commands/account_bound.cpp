// Placeholder handlers for account-bound commands whose family is not built:
// they do everything the finished command does before its operation (reading
// the arguments, finding the account) and then say that the operation is not
// available.
#include "commands/account_bound.hpp"

#include <algorithm>

#include "commands/record_args.hpp"
#include "records/address.hpp"
#include "records/calendar_event.hpp"
#include "records/contact.hpp"

namespace velto::commands {
namespace {

// The operation of a placeholder: the account exists, the command does not.
// Built outside the handler's coroutine body, where GCC 12 mishandles
// init-captures.
auto not_available_op(std::string command) {
  return [command = std::move(command)](const app::AccountEntry&) -> asio::awaitable<dispatch::Reply> {
    co_return fail(dispatch::not_available_text(command));
  };
}

// Reads the command's record arguments (a message, an event, a contact) with
// their record readers, as the finished command does before its body runs:
// a record that cannot be read is refused in the invalid-args form before the
// account is looked up.
Result<void> read_record_args(dispatch::Args& args) {
  const auto index = dispatch::find_command(args.command());
  if (!index) return {};
  for (const dispatch::ArgInfo& a : dispatch::args_of(dispatch::kCommands[*index])) {
    Result<void> ok;
    switch (a.record) {
      case dispatch::RecordKind::send_request:
        if (auto r = read_record<records::SendRequest>(args, a.key); !r) ok = std::unexpected(std::move(r.error()));
        break;
      case dispatch::RecordKind::calendar_event:
        if (auto r = read_record<records::CalendarEvent>(args, a.key); !r) ok = std::unexpected(std::move(r.error()));
        break;
      case dispatch::RecordKind::contact:
        if (auto r = read_record<records::Contact>(args, a.key); !r) ok = std::unexpected(std::move(r.error()));
        break;
      case dispatch::RecordKind::notify_item:
      case dispatch::RecordKind::none:
        break;
    }
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

Result<void> register_pending_account_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  for (const dispatch::CommandInfo& info : dispatch::kCommands) {
    if (!info.shared_state || info.mode != dispatch::RunMode::task) continue;
    const auto args = dispatch::args_of(info);
    const bool reads_account =
        std::any_of(args.begin(), args.end(), [](const dispatch::ArgInfo& a) { return a.key == "accountId"; });
    if (!reads_account || dispatcher.is_registered(info.name)) continue;
    auto handler = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
      auto account_id = args.text("accountId");
      if (!account_id) co_return std::unexpected(std::move(account_id.error()));
      if (auto records_read = read_record_args(args); !records_read)
        co_return std::unexpected(std::move(records_read.error()));
      // The awaitable is built in its own statement: GCC 12 may destroy
      // temporaries of a full-expression that contains co_await twice.
      auto lookup = with_account(state, std::move(*account_id), not_available_op(std::string(args.command())));
      co_return co_await std::move(lookup);
    };
    if (auto ok = dispatcher.register_async(info.name, std::move(handler)); !ok) return ok;
  }
  return {};
}

}  // namespace velto::commands

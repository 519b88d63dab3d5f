// The mailbox commands: imap_list_mailboxes, imap_get_hierarchy_delimiter,
// imap_create_mailbox, imap_delete_mailbox, imap_rename_mailbox, which run
// their operation under the account map's read lock, and imap_resolve_trash,
// which copies the account's record, lets the lock go and asks the server on
// an adapter of its own, so that it never holds up a change of accounts.
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_runner.hpp"
#include "mail/mailbox_names.hpp"
#include "records/account.hpp"
#include "records/json_value.hpp"
#include "records/message_json.hpp"

namespace velto::commands {
namespace {

// Replies are JSON text, so this is the bare JSON word null and not a quoted string. Create,
// delete and rename answer with it on success, and resolve_trash uses it for an account that has
// no trash folder.
constexpr const char* kNull = "null";

// The entry is held by reference across the await, so whoever starts this coroutine must keep the
// account map's entry in place until it has finished. with_account does that by holding the read
// lock for the whole operation.
asio::awaitable<dispatch::Reply> list_mailboxes_op(const app::AccountEntry& entry) {
  auto op = entry.mail->list_mailboxes();
  // Awaiting uses the operation up, hence the move; op must not be awaited a second time.
  auto nodes = co_await std::move(op);
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  co_return records::json_value_to_text(records::mailbox_tree_to_json(*nodes));
}

// The delimiter is sent as a JSON string, so a delimiter of / arrives as three characters, the
// slash between double quotes. Writing it unencoded would make the reply invalid JSON.
asio::awaitable<dispatch::Reply> delimiter_op(const app::AccountEntry& entry) {
  auto op = entry.mail->get_hierarchy_delimiter();
  auto delimiter = co_await std::move(op);
  if (!delimiter) co_return std::unexpected(std::move(delimiter.error()));
  co_return records::json_value_to_text(records::json_text_value(*delimiter));
}

// The path is taken by value so that it lives in the coroutine's own frame. It therefore stays
// valid through the suspension below, even if the adapter only refers to it while it works.
asio::awaitable<dispatch::Reply> create_op(const app::AccountEntry& entry, std::string path) {
  auto op = entry.mail->create_mailbox(path);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::string(kNull);
}

// The recursive flag is handed on as it is; this layer neither looks for child mailboxes nor
// refuses a mailbox that has some. Whatever error the adapter gives becomes the reply's error
// unchanged.
asio::awaitable<dispatch::Reply> delete_op(const app::AccountEntry& entry, std::string path, bool recursive) {
  auto op = entry.mail->delete_mailbox(path, recursive);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::string(kNull);
}

// Both names are plain strings, so swapping them would still compile. The order is old name first,
// then new name, here and in rename_with and the command's handler.
asio::awaitable<dispatch::Reply> rename_op(const app::AccountEntry& entry, std::string from, std::string to) {
  auto op = entry.mail->rename_mailbox(from, to);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::string(kNull);
}

// The returned lambda is an ordinary function that only calls create_op, not a coroutine itself.
// The call copies the path into create_op's frame, so the running operation does not depend on how
// long the lambda lives.
auto create_with(std::string path) {
  return [path = std::move(path)](const app::AccountEntry& e) { return create_op(e, path); };
}

// Binds the path and the flag so that with_account, which supplies only the account's entry, can
// start delete_op.
auto delete_with(std::string path, bool recursive) {
  return [path = std::move(path), recursive](const app::AccountEntry& e) { return delete_op(e, path, recursive); };
}

auto rename_with(std::string from, std::string to) {
  return [from = std::move(from), to = std::move(to)](const app::AccountEntry& e) { return rename_op(e, from, to); };
}

// A copy of the account's record; the read guard is gone when this returns.
asio::awaitable<Result<records::AccountConfig>> copy_account(app::BridgeState state, std::string account_id) {
  // The guard is a local of this coroutine, so the read lock lasts until the coroutine ends.
  // Waiting for the lock can itself fail, which is reported as a cancelled lock and not as an
  // unknown account.
  auto map = co_await state.account_map->read();
  if (!map) co_return fail(kAccountLockCancelled);
  // The entry found here belongs to the guarded map and must not be used once the guard has gone.
  // That is why the record itself is returned by value, and not the entry.
  auto entry = app::require_account(*map, account_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return (*entry)->config;
}

// The answer is the decoded name (the one reply of the mail commands that is
// not in the server's spelling), or null when the account has no trash.
asio::awaitable<dispatch::Reply> resolve_trash(app::BridgeState state, std::string account_id) {
  // The lock is held only inside copy_account, so it has been let go before the server is asked. A
  // change made to the account after this point does not affect the lookup, which goes on with the
  // copied record.
  auto copy = copy_account(std::move(state), std::move(account_id));
  auto config = co_await std::move(copy);
  if (!config) co_return std::unexpected(std::move(config.error()));
  // Shares the account's session pool (pools are keyed by the account id).
  const mail::ImapAdapter adapter = mail::new_imap_adapter(*config);
  // The adapter is a local of this coroutine and so outlives the await below. It has to stay
  // declared here, outside the call, because the lookup may use it until it ends.
  auto op = mail::resolve_trash_folder(adapter);
  auto trash = co_await std::move(op);
  if (!trash) co_return std::unexpected(std::move(trash.error()));
  // There are two layers to open. The outer result tells failure from success, and the inner
  // optional tells whether a folder was found; only after both tests may the name be read with the
  // double dereference.
  if (!*trash) co_return std::string(kNull);
  co_return records::json_value_to_text(records::json_text_value(mail::decode_mailbox_name(**trash)));
}

}  // namespace

// The handlers run after this function has returned, so each captures its own copy of the state
// instead of the reference. Registration stops at the first command that is refused and returns
// that error; commands registered before it are not taken back here.
Result<void> register_imap_mailbox_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  auto list = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    // This operation needs nothing but the entry, so the plain function is passed without a
    // wrapper lambda.
    auto call = with_account(state, std::move(*account_id), &list_mailboxes_op);
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_list_mailboxes", std::move(list)); !ok) return ok;

  auto delimiter = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto call = with_account(state, std::move(*account_id), &delimiter_op);
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_get_hierarchy_delimiter", std::move(delimiter)); !ok) return ok;

  auto create = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    // Arguments are read one after another and the first bad one ends the command. A request with
    // neither accountId nor path is therefore answered with the accountId error.
    auto path = args.text("path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto op = create_with(std::move(*path));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_create_mailbox", std::move(create)); !ok) return ok;

  auto remove = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto path = args.text("path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The outer result carries a read error, which ends the command, and the inner optional says
    // whether the flag was given. A request without the flag deletes with recursive set to false,
    // so removing a whole subtree has to be asked for.
    auto recursive = args.opt_boolean("recursive");
    if (!recursive) co_return std::unexpected(std::move(recursive.error()));
    auto op = delete_with(std::move(*path), recursive->value_or(false));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_delete_mailbox", std::move(remove)); !ok) return ok;

  auto rename = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto from = args.text("from");
    if (!from) co_return std::unexpected(std::move(from.error()));
    auto to = args.text("to");
    if (!to) co_return std::unexpected(std::move(to.error()));
    auto op = rename_with(std::move(*from), std::move(*to));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_rename_mailbox", std::move(rename)); !ok) return ok;

  auto trash = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    // This goes straight to resolve_trash and not through with_account, which would keep the read
    // lock during the whole exchange with the server.
    auto call = resolve_trash(state, std::move(*account_id));
    co_return co_await std::move(call);
  };
  return dispatcher.register_async("imap_resolve_trash", std::move(trash));
}

}  // namespace velto::commands

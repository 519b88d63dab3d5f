// The commands that change messages of one account: flags, copy, move,
// delete and append. Each reads its arguments, finds the account under the
// account map's read lock (held until the adapter's operation has ended),
// runs one operation and replies null.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/co_try.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"

namespace velto::commands {
namespace {

// The operations, as objects that with_account keeps alive while they run
// (no lambda captures inside coroutine bodies).

struct SetFlags {
  std::string mailbox, uid;
  std::vector<std::string> flags;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto op = e.mail->set_flags(mailbox, uid, flags);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

struct SetFlagsBatch {
  std::string mailbox;
  std::vector<std::string> uids, flags;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto op = e.mail->set_flags_batch(mailbox, uids, flags);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

struct DeleteOne {
  std::string mailbox, uid;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto op = e.mail->delete_message(mailbox, uid);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

struct DeleteBatch {
  std::string mailbox;
  std::vector<std::string> uids;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto op = e.mail->delete_messages_batch(mailbox, uids);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

struct MoveOne {
  std::string mailbox, uid, target;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto op = e.mail->move_message(mailbox, uid, target);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

struct MoveBatch {
  std::string mailbox;
  std::vector<std::string> uids;
  std::string target;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto op = e.mail->move_messages_batch(mailbox, uids, target);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

struct CopyBatch {
  std::string mailbox;
  std::vector<std::string> uids;
  std::string target;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto op = e.mail->copy_messages_batch(mailbox, uids, target);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

// The message is decoded only once the account was found: an unknown account
// is "account not found" whatever the message holds.
struct Append {
  std::string mailbox, raw_base64;
  std::vector<std::string> flags;
  asio::awaitable<dispatch::Reply> operator()(const app::AccountEntry& e) const {
    auto decoded = base64::decode_any(raw_base64);
    if (!decoded) co_return fail("invalid base64: {}", decoded.error().text());
    auto op = e.mail->append_message(mailbox, *decoded, flags);
    auto r = co_await std::move(op);
    co_return dispatch::null_reply(r);
  }
};

asio::awaitable<dispatch::Reply> imap_set_flags(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(uid, args.text("uid"));
  VELTO_CO_TRY(flags, args.text_list("flags"));
  SetFlags op{std::move(mailbox), std::move(uid), std::move(flags)};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> imap_set_flags_batch(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(uids, args.text_list("uids"));
  VELTO_CO_TRY(flags, args.text_list("flags"));
  SetFlagsBatch op{std::move(mailbox), std::move(uids), std::move(flags)};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> imap_delete_message(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(uid, args.text("uid"));
  DeleteOne op{std::move(mailbox), std::move(uid)};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> imap_delete_messages_batch(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(uids, args.text_list("uids"));
  DeleteBatch op{std::move(mailbox), std::move(uids)};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> imap_move_message(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(uid, args.text("uid"));
  VELTO_CO_TRY(target, args.text("target"));
  MoveOne op{std::move(mailbox), std::move(uid), std::move(target)};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> imap_move_messages_batch(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(uids, args.text_list("uids"));
  VELTO_CO_TRY(target, args.text("target"));
  MoveBatch op{std::move(mailbox), std::move(uids), std::move(target)};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> imap_copy_messages_batch(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(uids, args.text_list("uids"));
  VELTO_CO_TRY(target, args.text("target"));
  CopyBatch op{std::move(mailbox), std::move(uids), std::move(target)};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> imap_append_message(app::BridgeState state, dispatch::Args args) {
  VELTO_CO_TRY(account_id, args.text("accountId"));
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(raw, args.take_text("rawRfc822Base64"));
  VELTO_CO_TRY(flags, args.opt_text_list("flags"));
  Append op{std::move(mailbox), std::move(raw), flags.value_or(std::vector<std::string>{})};
  auto run = with_account(state, std::move(account_id), std::move(op));
  co_return co_await std::move(run);
}

using Handler = asio::awaitable<dispatch::Reply> (*)(app::BridgeState, dispatch::Args);

struct Entry {
  const char* name;
  Handler handler;
};

constexpr Entry kCommands[] = {
    {"imap_set_flags", &imap_set_flags},
    {"imap_set_flags_batch", &imap_set_flags_batch},
    {"imap_delete_message", &imap_delete_message},
    {"imap_delete_messages_batch", &imap_delete_messages_batch},
    {"imap_move_message", &imap_move_message},
    {"imap_move_messages_batch", &imap_move_messages_batch},
    {"imap_copy_messages_batch", &imap_copy_messages_batch},
    {"imap_append_message", &imap_append_message},
};

}  // namespace

Result<void> register_message_change_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  for (const Entry& e : kCommands) {
    Handler h = e.handler;
    auto ok = dispatcher.register_async(e.name, [state, h](dispatch::Args args) { return h(state, std::move(args)); });
    if (!ok) return ok;
  }
  return {};
}

}  // namespace velto::commands

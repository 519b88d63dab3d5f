// The commands that write whole messages: imap_send_message and
// imap_save_draft. Each finds the account under the account map's read lock,
// held until the operation has ended, and hands the message to the account's
// mail adapter.
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/families.hpp"
#include "commands/record_args.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "records/json_reader.hpp"
#include "records/record_schemas.hpp"

namespace velto::commands {
namespace {

// The operations run as coroutines of their own with their arguments by
// value; the lambdas handed to with_account only forward to them (GCC 12 and
// coroutine lambdas with captures).
asio::awaitable<dispatch::Reply> send_message_op(const app::AccountEntry& entry, nlohmann::json msg) {
  // Read only once the account is known: for an unknown account the message
  // is not examined at all.
  auto request = records::take_json_value<records::SendRequest>(std::move(msg));
  if (!request) co_return fail("invalid send params: {}", request.error().message);
  auto op = entry.mail->send_message(std::move(*request));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return dispatch::reply_null();
}

asio::awaitable<dispatch::Reply> save_draft_op(const app::AccountEntry& entry, records::SendRequest request,
                                               std::optional<std::string> replace_uid) {
  auto op = entry.mail->save_draft(std::move(request), std::move(replace_uid));
  auto saved = co_await std::move(op);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Two strings in this order; the uid as decimal text, never a number.
  nlohmann::ordered_json reply = {{"mailbox", saved->folder}, {"uid", std::to_string(saved->uid)}};
  co_return dispatch::to_reply(reply);
}

// Each is called once, so it hands its message over instead of copying it
// (attachments make messages large).
auto send_message_with(nlohmann::json msg) {
  return [msg = std::move(msg)](const app::AccountEntry& e) mutable { return send_message_op(e, std::move(msg)); };
}

auto save_draft_with(records::SendRequest request, std::optional<std::string> replace_uid) {
  return [request = std::move(request), replace_uid = std::move(replace_uid)](const app::AccountEntry& e) mutable {
    return save_draft_op(e, std::move(request), std::move(replace_uid));
  };
}

}  // namespace

Result<void> register_imap_send_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  auto send = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto msg = args.take_json("msg");
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    auto op = send_message_with(std::move(*msg));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_send_message", std::move(send)); !ok) return ok;

  auto save = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    // A message that cannot be read is an argument error, before any lock.
    auto request = read_record<records::SendRequest>(args, "msg");
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto replace_uid = args.opt_text("replaceUid");
    if (!replace_uid) co_return std::unexpected(std::move(replace_uid.error()));
    auto op = save_draft_with(std::move(*request), std::move(*replace_uid));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  return dispatcher.register_async("imap_save_draft", std::move(save));
}

}  // namespace velto::commands

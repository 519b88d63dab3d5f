// The message listing and search commands: imap_list_messages and
// imap_search_messages. Each reads its arguments, finds the account under the
// account map's read lock (held until the operation has ended) and writes the
// summaries as the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "mail/mail_adapter.hpp"
#include "records/json_value.hpp"
#include "records/message_json.hpp"

namespace velto::commands {
namespace {

// The listing's length when the page names none.
constexpr std::uint32_t kDefaultListLimit = 50;

// The operations run as coroutines of their own with their arguments by
// value; the lambdas handed to with_account only forward to them (GCC 12 and
// coroutine lambdas with captures).
asio::awaitable<dispatch::Reply> list_messages_op(const app::AccountEntry& entry, std::string mailbox,
                                                  std::uint32_t limit) {
  auto op = entry.mail->list_messages(mailbox, std::nullopt, limit);
  auto listed = co_await std::move(op);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return records::json_value_to_text(records::message_summaries_to_json(*listed));
}

asio::awaitable<dispatch::Reply> search_op(const app::AccountEntry& entry, mail::SearchRequest request) {
  auto op = entry.mail->search_messages(std::move(request));
  auto found = co_await std::move(op);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return records::json_value_to_text(records::message_summaries_to_json(*found));
}

auto list_messages_with(std::string mailbox, std::uint32_t limit) {
  return [mailbox = std::move(mailbox), limit](const app::AccountEntry& e) { return list_messages_op(e, mailbox, limit); };
}

auto search_with(mail::SearchRequest request) {
  return [request = std::move(request)](const app::AccountEntry& e) { return search_op(e, request); };
}

}  // namespace

Result<void> register_imap_list_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  auto list_messages = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto mailbox = args.text("mailbox");
    if (!mailbox) co_return std::unexpected(std::move(mailbox.error()));
    auto limit = args.opt_u32("limit");
    if (!limit) co_return std::unexpected(std::move(limit.error()));
    auto op = list_messages_with(std::move(*mailbox), limit->value_or(kDefaultListLimit));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_list_messages", std::move(list_messages)); !ok) return ok;

  auto search = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto q = args.text("q");
    if (!q) co_return std::unexpected(std::move(q.error()));
    auto field = args.opt_text("field");
    if (!field) co_return std::unexpected(std::move(field.error()));
    auto mailbox = args.opt_text("mailbox");
    if (!mailbox) co_return std::unexpected(std::move(mailbox.error()));
    // Passed on untouched: the operation trims, lower-cases and picks the mailbox.
    mail::SearchRequest request;
    request.q = std::move(*q);
    request.field = std::move(*field);
    if (*mailbox) request.mailboxes.push_back(std::move(**mailbox));
    auto op = search_with(std::move(request));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  return dispatcher.register_async("imap_search_messages", std::move(search));
}

}  // namespace velto::commands

// The message reading commands: imap_get_message, imap_get_attachment and
// imap_get_attachments_batch. Each reads its arguments, finds the account
// under the account map's read lock (held until the operation has ended) and
// writes the operation's result as the reply.
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "mail/attachments_batch.hpp"
#include "mail/imap_adapter.hpp"
#include "records/json_value.hpp"
#include "records/message_json.hpp"

namespace velto::commands {
namespace {

// The operations run as coroutines of their own with their arguments by
// value; the lambdas handed to with_account only forward to them (GCC 12 and
// coroutine lambdas with captures).
asio::awaitable<dispatch::Reply> get_message_op(const app::AccountEntry& entry, std::string mailbox, std::string uid) {
  // The mailbox name and the uid are passed on as the text the caller sent; this layer does not
  // convert or check them.
  auto op = entry.mail->get_message(mailbox, uid);
  auto detail = co_await std::move(op);
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  co_return records::json_value_to_text(records::message_detail_to_json(*detail));
}

asio::awaitable<dispatch::Reply> get_attachment_op(const app::AccountEntry& entry, std::string mailbox,
                                                   std::string uid, std::string part_id) {
  auto op = entry.mail->get_attachment(mailbox, uid, part_id);
  auto bytes = co_await std::move(op);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The size is the number of decoded bytes, not the length of the base64 text. An attachment of 3
  // bytes is sent as 4 base64 characters, and its size is given as 3.
  records::Json reply = records::Json::object();
  reply["data_base64"] = base64::encode(*bytes);
  records::json_object_put_size(reply, bytes->size());
  co_return records::json_value_to_text(reply);
}

// Builds one item for each part, in the order of the vector, with the part's id beside its content
// so that the caller can match them up. No parts give an object with an empty attachments list,
// which the batch handler uses as its answer to an empty request.
records::Json batch_reply(const std::vector<mail::BatchPart>& parts) {
  std::vector<records::Json> items;
  items.reserve(parts.size());
  for (const mail::BatchPart& p : parts) {
    records::Json item = records::Json::object();
    item["data_base64"] = base64::encode(p.content);
    records::json_object_put_text(item, "part_id", p.part_id);
    records::json_object_put_size(item, p.content.size());
    // The item is moved because it holds the whole encoded attachment, which would otherwise be
    // copied once more.
    items.push_back(std::move(item));
  }
  records::Json reply = records::Json::object();
  reply["attachments"] = records::json_array_from_values(items);
  return reply;
}

// The batch's own connection uses the record's server and credentials; TLS
// from the first byte always, on 993 when the record names no port.
asio::awaitable<dispatch::Reply> attachments_batch_op(const app::AccountEntry& entry, std::string mailbox,
                                                      std::string uid, std::vector<std::string> part_ids) {
  // Unlike the two operations above, this one does not go through the entry's mail adapter. It
  // fills in a separate server description from the account's record, so a new connection setting
  // in the record has no effect on batches until it is copied here as well.
  mail::BatchServer server;
  server.host = entry.config.imap_host.value_or(std::string());
  server.port = entry.config.imap_port.value_or(mail::kDefaultImapPort);
  server.username = entry.config.username;
  server.password = entry.config.password;
  // The server, mailbox, uid and part ids are given away here and must not be read afterwards. The
  // entry is not passed on, so the fetch works from these values alone.
  auto op = mail::fetch_attachments_batch(std::move(server), std::move(mailbox), std::move(uid), std::move(part_ids));
  auto parts = co_await std::move(op);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  co_return records::json_value_to_text(batch_reply(*parts));
}

// The lambda is not mutable, so calling it copies the two strings into get_message_op and leaves
// its own in place. Those copies belong to the operation's frame and outlast the lambda.
auto get_message_with(std::string mailbox, std::string uid) {
  return [mailbox = std::move(mailbox), uid = std::move(uid)](const app::AccountEntry& e) {
    return get_message_op(e, mailbox, uid);
  };
}

// All three values are strings, so the compiler cannot catch a wrong order. It must stay mailbox,
// uid, part id from the handler through to the adapter.
auto get_attachment_with(std::string mailbox, std::string uid, std::string part_id) {
  return [mailbox = std::move(mailbox), uid = std::move(uid), part_id = std::move(part_id)](const app::AccountEntry& e) {
    return get_attachment_op(e, mailbox, uid, part_id);
  };
}

// The list of part ids is copied when the operation starts, for the same reason as the strings:
// the coroutine has to own what it reads after it suspends.
auto attachments_batch_with(std::string mailbox, std::string uid, std::vector<std::string> part_ids) {
  return [mailbox = std::move(mailbox), uid = std::move(uid),
          part_ids = std::move(part_ids)](const app::AccountEntry& e) {
    return attachments_batch_op(e, mailbox, uid, part_ids);
  };
}

}  // namespace

// Stops at the first registration that fails and returns its error. The handlers keep copies of
// the state because they are called after this function has ended.
Result<void> register_imap_read_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  auto get_message = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto mailbox = args.text("mailbox");
    if (!mailbox) co_return std::unexpected(std::move(mailbox.error()));
    auto uid = args.text("uid");
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    // By now the arguments have been read, so a malformed request is refused before with_account
    // waits for the lock or looks for the account.
    auto op = get_message_with(std::move(*mailbox), std::move(*uid));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_get_message", std::move(get_message)); !ok) return ok;

  auto get_attachment = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto mailbox = args.text("mailbox");
    if (!mailbox) co_return std::unexpected(std::move(mailbox.error()));
    auto uid = args.text("uid");
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    // Requests name this argument partId, while the batch reply uses part_id. Both spellings are
    // part of what the caller sees, so neither can be changed on this side alone.
    auto part_id = args.text("partId");
    if (!part_id) co_return std::unexpected(std::move(part_id.error()));
    auto op = get_attachment_with(std::move(*mailbox), std::move(*uid), std::move(*part_id));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  if (auto ok = dispatcher.register_async("imap_get_attachment", std::move(get_attachment)); !ok) return ok;

  auto batch = [state](dispatch::Args args) -> asio::awaitable<dispatch::Reply> {
    auto account_id = args.text("accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id.error()));
    auto mailbox = args.text("mailbox");
    if (!mailbox) co_return std::unexpected(std::move(mailbox.error()));
    auto uid = args.text("uid");
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    // The list is read last, so the shortcut for an empty list applies only to a request whose
    // other arguments were readable. An empty list without a uid is still an error, but an empty
    // list for an unknown account succeeds, because the account is not looked up.
    auto part_ids = args.text_list("partIds");
    if (!part_ids) co_return std::unexpected(std::move(part_ids.error()));
    // Nothing asked: no lookup, no connection.
    if (part_ids->empty()) co_return records::json_value_to_text(batch_reply({}));
    // From here the list holds at least one part id, so attachments_batch_op does not open a
    // connection for nothing.
    auto op = attachments_batch_with(std::move(*mailbox), std::move(*uid), std::move(*part_ids));
    auto call = with_account(state, std::move(*account_id), std::move(op));
    co_return co_await std::move(call);
  };
  return dispatcher.register_async("imap_get_attachments_batch", std::move(batch));
}

}  // namespace velto::commands

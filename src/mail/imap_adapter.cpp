// Construction of the IMAP mail adapter. The operations themselves are not in
// this build yet: each answers with a clear error naming the operation.
#include "mail/imap_adapter.hpp"

#include <fmt/core.h>

namespace velto::mail {
namespace {

// Builds an IMAP mail adapter from an account record and defines its operations as coroutines. The
// constructor function copies the settings, fills in defaults and allocates the three shared
// caches empty, without touching the network. The operations here read neither those settings nor
// their arguments: each passes its own name to one helper and hands the resulting error back as a
// value, not as an exception.
std::unexpected<Error> not_available(std::string_view operation) {
  return fail("{}: not implemented yet", operation);
}

}  // namespace

ImapAdapter new_imap_adapter(const records::AccountConfig& config) {
  ImapAdapter a;
  a.account_id = config.id;
  // An unset host becomes an empty string, so from here on it looks the same as a host stored as
  // empty.
  a.imap_host = config.imap_host.value_or(std::string());
  a.username = config.username;
  a.password = config.password;
  a.smtp_host = config.smtp_host.value_or(std::string());
  a.smtp_username = config.username;
  a.smtp_password = config.password;
  // The default applies only when the port is unset: no value gives 993, while a stored 0 stays 0.
  a.imap_port = config.imap_port.value_or(kDefaultImapPort);
  a.smtp_port = config.smtp_port.value_or(kDefaultSmtpPort);
  // Starts at 0 (unknown), so the first move tries UID MOVE. Allocated here because copies of the
  // adapter share the pointer: a refusal learnt through one copy spares the others the attempt.
  a.move_support = std::make_shared<std::atomic<std::int8_t>>(static_cast<std::int8_t>(MoveSupport::unknown));
  a.trash_folder = std::make_shared<TrashFolderCell>();
  // The slot must exist before any copy is made. A transport put into it later is then seen by
  // every copy, and its mutex is shared too.
  a.smtp_transport = std::make_shared<SmtpTransportSlot>();
  return a;
}

asio::awaitable<Result<std::vector<records::MailboxNode>>> ImapAdapter::list_mailboxes() const {
  // Runs only once the awaitable is awaited; the unexpected value then converts to the Result.
  co_return not_available("list_mailboxes");
}

asio::awaitable<Result<std::vector<records::MessageSummary>>> ImapAdapter::list_messages(
    std::string_view, std::optional<std::string_view>, std::uint32_t) const {
  co_return not_available("list_messages");
}

asio::awaitable<Result<void>> ImapAdapter::set_flags(std::string_view, std::string_view,
                                                     const std::vector<std::string>&) const {
  co_return not_available("set_flags");
}

asio::awaitable<Result<void>> ImapAdapter::delete_message(std::string_view, std::string_view) const {
  co_return not_available("delete_message");
}

asio::awaitable<Result<void>> ImapAdapter::delete_messages_batch(std::string_view,
                                                                 const std::vector<std::string>&) const {
  // An empty UID list gets this error too, not a success.
  co_return not_available("delete_messages_batch");
}

asio::awaitable<Result<void>> ImapAdapter::move_message(std::string_view, std::string_view, std::string_view) const {
  co_return not_available("move_message");
}

asio::awaitable<Result<void>> ImapAdapter::move_messages_batch(std::string_view, const std::vector<std::string>&,
                                                               std::string_view) const {
  co_return not_available("move_messages_batch");
}

asio::awaitable<Result<void>> ImapAdapter::copy_messages_batch(std::string_view, const std::vector<std::string>&,
                                                               std::string_view) const {
  co_return not_available("copy_messages_batch");
}

asio::awaitable<Result<void>> ImapAdapter::set_flags_batch(std::string_view, const std::vector<std::string>&,
                                                           const std::vector<std::string>&) const {
  co_return not_available("set_flags_batch");
}

asio::awaitable<Result<void>> ImapAdapter::append_message(std::string_view, std::string_view,
                                                          const std::vector<std::string>&) const {
  co_return not_available("append_message");
}

asio::awaitable<Result<std::vector<records::MessageSummary>>> ImapAdapter::search_messages(SearchRequest) const {
  co_return not_available("search_messages");
}

asio::awaitable<Result<void>> ImapAdapter::create_mailbox(std::string_view) const {
  co_return not_available("create_mailbox");
}

asio::awaitable<Result<void>> ImapAdapter::delete_mailbox(std::string_view, bool) const {
  co_return not_available("delete_mailbox");
}

asio::awaitable<Result<void>> ImapAdapter::rename_mailbox(std::string_view, std::string_view) const {
  co_return not_available("rename_mailbox");
}

asio::awaitable<Result<std::string>> ImapAdapter::get_hierarchy_delimiter() const {
  // An error instead of an empty string, so a caller can't mistake it for a server without a
  // delimiter.
  co_return not_available("get_hierarchy_delimiter");
}

}  // namespace velto::mail

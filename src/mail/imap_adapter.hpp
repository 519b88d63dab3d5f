// ImapAdapter: the one MailAdapter, holding an account's IMAP and SMTP settings
// and the caches shared by every call through one adapter object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail/mail_adapter.hpp"
#include "records/account.hpp"
#include "runtime/once_cell.hpp"

namespace velto::mail {

inline constexpr std::uint16_t kDefaultImapPort = 993;
inline constexpr std::uint16_t kDefaultSmtpPort = 587;

// What the server told us about UID MOVE; learnt once per adapter, never reset.
enum class MoveSupport : std::int8_t { unknown = 0, supported = 1, refused = -1 };

// The mailbox that deleted messages go to (none when the account has none),
// found once per adapter by the first delete; concurrent first deletes wait for
// the one that fills it.
using TrashFolderCell = runtime::AsyncOnceCell<std::optional<std::string>>;

class SmtpTransport;  // the SMTP client's pooled sender

// Filled at most once, by the first send; later sends reuse the transport.
struct SmtpTransportSlot {
  std::mutex lock;
  std::shared_ptr<SmtpTransport> transport;
};

// Immutable after construction except for the three shared caches. A copy
// duplicates the texts and shares the caches; every adapter of one account
// (same account_id) shares that account's session pool.
class ImapAdapter final : public MailAdapter {
 public:
  std::string account_id;  // also the key of the account's session pool
  std::string imap_host;   // empty when the record has none
  std::string username;
  std::string password;  // kept in memory only
  std::string smtp_host;  // empty when the record has none
  std::string smtp_username;  // SMTP logs in with the IMAP credentials
  std::string smtp_password;
  std::uint16_t imap_port = kDefaultImapPort;
  std::uint16_t smtp_port = kDefaultSmtpPort;
  std::shared_ptr<std::atomic<std::int8_t>> move_support;  // a MoveSupport value
  std::shared_ptr<TrashFolderCell> trash_folder;
  std::shared_ptr<SmtpTransportSlot> smtp_transport;

  asio::awaitable<Result<std::vector<records::MailboxNode>>> list_mailboxes() const override;
  asio::awaitable<Result<std::vector<records::MessageSummary>>> list_messages(
      std::string_view mailbox, std::optional<std::string_view> start_after_uid, std::uint32_t limit) const override;
  asio::awaitable<Result<records::MessageDetail>> get_message(std::string_view mailbox,
                                                              std::string_view uid) const override;
  asio::awaitable<Result<void>> set_flags(std::string_view mailbox, std::string_view uid,
                                          const std::vector<std::string>& flags) const override;
  asio::awaitable<Result<void>> delete_message(std::string_view mailbox, std::string_view uid) const override;
  asio::awaitable<Result<void>> delete_messages_batch(std::string_view mailbox,
                                                      const std::vector<std::string>& uids) const override;
  asio::awaitable<Result<void>> move_message(std::string_view mailbox, std::string_view uid,
                                             std::string_view target) const override;
  asio::awaitable<Result<void>> move_messages_batch(std::string_view mailbox, const std::vector<std::string>& uids,
                                                    std::string_view target) const override;
  asio::awaitable<Result<void>> copy_messages_batch(std::string_view mailbox, const std::vector<std::string>& uids,
                                                    std::string_view target) const override;
  asio::awaitable<Result<void>> set_flags_batch(std::string_view mailbox, const std::vector<std::string>& uids,
                                                const std::vector<std::string>& flags) const override;
  asio::awaitable<Result<void>> send_message(records::SendRequest request) const override;
  asio::awaitable<Result<void>> append_message(std::string_view mailbox, std::string_view raw,
                                               const std::vector<std::string>& flags) const override;
  asio::awaitable<Result<SavedDraft>> save_draft(records::SendRequest request,
                                                 std::optional<std::string> replace_uid) const override;
  asio::awaitable<Result<std::vector<records::MessageSummary>>> search_messages(SearchRequest request) const override;
  asio::awaitable<Result<std::string>> get_attachment(std::string_view mailbox, std::string_view uid,
                                                      std::string_view part_id) const override;
  asio::awaitable<Result<void>> create_mailbox(std::string_view path) const override;
  asio::awaitable<Result<void>> delete_mailbox(std::string_view path, bool recursive) const override;
  asio::awaitable<Result<void>> rename_mailbox(std::string_view from, std::string_view to) const override;
  asio::awaitable<Result<std::string>> get_hierarchy_delimiter() const override;
};

// A new adapter for the record: pure construction, no network, no failure.
// Reads id, username, password, imap_host/imap_port (993 when unset) and
// smtp_host/smtp_port (587 when unset); nothing else. Fresh caches.
ImapAdapter new_imap_adapter(const records::AccountConfig& config);

}  // namespace velto::mail

// The per-account mail interface: nineteen asynchronous operations that the
// mail commands call on the adapter held in the account's entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "records/address.hpp"
#include "records/message.hpp"

namespace velto::mail {

// What a search is asked for: the query text, the mailboxes to search (the
// command puts its one optional mailbox here) and an optional field to limit
// the query to.
struct SearchRequest {
  std::string q;
  std::vector<std::string> mailboxes;
  std::optional<std::string> field;

  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

// Where a saved draft landed.
struct SavedDraft {
  std::uint32_t uid = 0;
  std::string folder;

  friend bool operator==(const SavedDraft&, const SavedDraft&) = default;
};

// Operations in their fixed order. Each returns a pending result that the
// caller owns and awaits; dropping it abandons the operation. Text and list
// arguments are borrowed until the await ends (the caller keeps them alive);
// the records marked "by value" are handed over. UIDs are decimal texts exactly
// as the front-end sent them; flags are IMAP flag texts such as "\Seen".
// Message bytes travel in std::string. An adapter is shared read-only between
// any number of concurrent operations.
class MailAdapter {
 public:
  virtual ~MailAdapter() = default;

  // 1. One node per mailbox, as a flat list.
  virtual asio::awaitable<Result<std::vector<records::MailboxNode>>> list_mailboxes() const = 0;
  // 2. start_after_uid: where to start when the cache holds nothing (commands pass none).
  virtual asio::awaitable<Result<std::vector<records::MessageSummary>>> list_messages(
      std::string_view mailbox, std::optional<std::string_view> start_after_uid, std::uint32_t limit) const = 0;
  // 3.
  virtual asio::awaitable<Result<records::MessageDetail>> get_message(std::string_view mailbox,
                                                                      std::string_view uid) const = 0;
  // 4.
  virtual asio::awaitable<Result<void>> set_flags(std::string_view mailbox, std::string_view uid,
                                                  const std::vector<std::string>& flags) const = 0;
  // 5.
  virtual asio::awaitable<Result<void>> delete_message(std::string_view mailbox, std::string_view uid) const = 0;
  // 6.
  virtual asio::awaitable<Result<void>> delete_messages_batch(std::string_view mailbox,
                                                              const std::vector<std::string>& uids) const = 0;
  // 7.
  virtual asio::awaitable<Result<void>> move_message(std::string_view mailbox, std::string_view uid,
                                                     std::string_view target) const = 0;
  // 8.
  virtual asio::awaitable<Result<void>> move_messages_batch(std::string_view mailbox,
                                                            const std::vector<std::string>& uids,
                                                            std::string_view target) const = 0;
  // 9.
  virtual asio::awaitable<Result<void>> copy_messages_batch(std::string_view mailbox,
                                                            const std::vector<std::string>& uids,
                                                            std::string_view target) const = 0;
  // 10.
  virtual asio::awaitable<Result<void>> set_flags_batch(std::string_view mailbox, const std::vector<std::string>& uids,
                                                        const std::vector<std::string>& flags) const = 0;
  // 11. The request by value.
  virtual asio::awaitable<Result<void>> send_message(records::SendRequest request) const = 0;
  // 12. raw: the whole message's bytes.
  virtual asio::awaitable<Result<void>> append_message(std::string_view mailbox, std::string_view raw,
                                                       const std::vector<std::string>& flags) const = 0;
  // 13. The request by value; replace_uid names a draft to replace.
  virtual asio::awaitable<Result<SavedDraft>> save_draft(records::SendRequest request,
                                                         std::optional<std::string> replace_uid) const = 0;
  // 14. The request by value.
  virtual asio::awaitable<Result<std::vector<records::MessageSummary>>> search_messages(
      SearchRequest request) const = 0;
  // 15. The part's content as bytes.
  virtual asio::awaitable<Result<std::string>> get_attachment(std::string_view mailbox, std::string_view uid,
                                                              std::string_view part_id) const = 0;
  // 16.
  virtual asio::awaitable<Result<void>> create_mailbox(std::string_view path) const = 0;
  // 17.
  virtual asio::awaitable<Result<void>> delete_mailbox(std::string_view path, bool recursive) const = 0;
  // 18.
  virtual asio::awaitable<Result<void>> rename_mailbox(std::string_view from, std::string_view to) const = 0;
  // 19. "/" when the server names none.
  virtual asio::awaitable<Result<std::string>> get_hierarchy_delimiter() const = 0;
};

}  // namespace velto::mail

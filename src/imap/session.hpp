// One IMAP client session over a TLS stream (RFC 3501 / RFC 9051): tags,
// command exchange, typed results, IDLE (RFC 2177). Callers bound each call
// with their own deadline; a call abandoned mid-way (cancelled or dropped)
// leaves the session broken so that it is never reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/command.hpp"
#include "imap/error.hpp"
#include "imap/parser.hpp"
#include "imap/response.hpp"

namespace velto::net {
class TlsStream;
}

namespace velto::imap {

enum class Direction { client, server };
// Sees every command line (the password masked, literal contents left out)
// and the first line of every response. Called on the session's strand.
using ProtocolObserver = std::function<void(Direction, std::string_view line)>;

// What SELECT or EXAMINE reports (RFC 3501 section 6.3.1).
struct MailboxStatus {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> unseen;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  bool read_only = false;
};

// Everything a command drew from the server up to its tagged OK.
struct CommandOutcome {
  std::vector<Response> untagged;
  StatusResponse completion;
};

struct QuotaRootOutcome {
  std::vector<QuotaRootData> roots;
  std::vector<QuotaData> quotas;  // in the order received
};

// The FETCH responses among a command's untagged data, in order.
std::vector<FetchData> fetches_of(CommandOutcome&& outcome);

class Session {
 public:
  // Reads the greeting on a freshly connected stream (RFC 3501 section 7.1):
  // OK or PREAUTH starts the session, BYE or a closed stream is "connection
  // lost". Capabilities named in the greeting's code are kept.
  static asio::awaitable<ImapResult<std::unique_ptr<Session>>> start(std::unique_ptr<net::TlsStream> stream,
                                                                     ProtocolObserver observer = {},
                                                                     FramerLimits limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- commands; each waits for its tagged completion ---
  asio::awaitable<ImapResult<void>> login(std::string_view user, std::string_view password);  // 6.2.3
  asio::awaitable<ImapResult<void>> noop();                                                   // 6.1.2
  asio::awaitable<ImapResult<void>> logout();  // 6.1.3; the session is closed afterwards
  asio::awaitable<ImapResult<MailboxStatus>> select(std::string_view mailbox);   // 6.3.1
  asio::awaitable<ImapResult<MailboxStatus>> examine(std::string_view mailbox);  // 6.3.2
  asio::awaitable<ImapResult<std::vector<ListData>>> list(std::string_view reference, std::string_view pattern);
  asio::awaitable<ImapResult<std::vector<FetchData>>> uid_fetch(std::string_view uid_set, std::string_view items);
  // The same FETCH, each response handed to `on_item` as soon as it has been
  // read, in order, instead of being kept until the completion: a listing of
  // a large mailbox then never holds every response at once. Other untagged
  // data is passed over.
  asio::awaitable<ImapResult<void>> uid_fetch_each(std::string_view uid_set, std::string_view items,
                                                   std::function<void(FetchData&&)> on_item);
  // The same, with `next` written right behind the FETCH, before its answer
  // is read (RFC 3501 section 5.5), for a caller that sends `next` whatever
  // the FETCH gives: the server has it as soon as it is done with the FETCH.
  // `*next_tag` is set once `next` is sent; its answer is then read with
  // collect(*next_tag), also after the FETCH failed with NO or BAD. A server
  // may run both at once, so untagged data other than FETCH that arrives
  // before the FETCH's completion (`next`'s, such as SEARCH) goes, in order,
  // to `early`: it belongs in front of what collect() then gives. The
  // FETCH's outcome and errors are uid_fetch_each's.
  asio::awaitable<ImapResult<void>> uid_fetch_each_then(std::string_view uid_set, std::string_view items,
                                                        std::function<void(FetchData&&)> on_item, const Command& next,
                                                        std::optional<std::string>* next_tag,
                                                        std::vector<Response>* early);
  asio::awaitable<ImapResult<std::vector<std::uint32_t>>> uid_search(std::string_view criteria);
  asio::awaitable<ImapResult<std::vector<FetchData>>> uid_store(std::string_view uid_set, StoreMode mode,
                                                                std::span<const std::string> flags);
  asio::awaitable<ImapResult<std::optional<CopyUid>>> uid_copy(std::string_view uid_set, std::string_view mailbox);
  asio::awaitable<ImapResult<void>> uid_move(std::string_view uid_set, std::string_view mailbox);
  // Both give the sequence numbers of the EXPUNGE responses, in order.
  asio::awaitable<ImapResult<std::vector<std::uint32_t>>> uid_expunge(std::string_view uid_set);
  asio::awaitable<ImapResult<std::vector<std::uint32_t>>> expunge();
  // APPEND with a synchronising literal (6.3.11). Anything but a continuation
  // request after the command line (a tagged NO, BYE, the end of the
  // connection) is "could not append mail to mailbox"; untagged data that
  // arrives first is passed over. The result carries APPENDUID when sent.
  asio::awaitable<ImapResult<std::optional<AppendUid>>> append(std::string_view mailbox,
                                                               std::span<const std::string> flags,
                                                               std::optional<std::string_view> internal_date,
                                                               std::string_view message);
  // The same APPEND in two steps, for callers that must know whether the
  // message went out (a second attempt after that point could store it
  // twice): gives the tag once the literal's last byte is written, or the
  // errors append() gives up to that point; collect(tag) then waits for the
  // completion.
  asio::awaitable<ImapResult<std::string>> issue_append(std::string_view mailbox, std::span<const std::string> flags,
                                                        std::optional<std::string_view> internal_date,
                                                        std::string_view message);
  asio::awaitable<ImapResult<void>> create(std::string_view mailbox);
  asio::awaitable<ImapResult<void>> delete_mailbox(std::string_view mailbox);
  asio::awaitable<ImapResult<void>> rename(std::string_view from, std::string_view to);
  asio::awaitable<ImapResult<void>> subscribe(std::string_view mailbox);
  asio::awaitable<ImapResult<void>> unsubscribe(std::string_view mailbox);
  asio::awaitable<ImapResult<QuotaRootOutcome>> getquotaroot(std::string_view mailbox);  // RFC 2087 4.3

  // --- IDLE (RFC 2177) ---
  // Sends IDLE and waits for the server's continuation request.
  asio::awaitable<ImapResult<void>> idle_start();
  // Waits for any untagged response while idling, at most `limit`; gives the
  // response, or nothing when the time passed quietly. Running out of this
  // limit does not break the session (the read stays posted for idle_done()),
  // whereas an outside deadline that cancels the call does: bound the quiet
  // wait with `limit`.
  asio::awaitable<ImapResult<std::optional<Response>>> idle_wait(std::chrono::steady_clock::duration limit);
  // Sends DONE and waits for the IDLE command's tagged completion.
  asio::awaitable<ImapResult<void>> idle_done();

  // --- any command, in two steps, for callers that report sending and
  // reading apart; one command may be outstanding at a time ---
  asio::awaitable<ImapResult<std::string>> issue(const Command& command);  // gives the tag
  asio::awaitable<ImapResult<CommandOutcome>> collect(const std::string& tag);
  asio::awaitable<ImapResult<CommandOutcome>> run(const Command& command);

  // Capabilities the server named on its own (greeting or LOGIN response
  // code, or untagged CAPABILITY data); this client never asks.
  [[nodiscard]] const std::vector<std::string>& capabilities() const { return capabilities_; }
  [[nodiscard]] bool has_capability(std::string_view name) const;  // ASCII case-insensitive

  // True once the connection failed, a call was abandoned mid-way, the
  // server's answer could not be read, or the session was logged out or
  // closed. A broken session fails every call; drop it.
  [[nodiscard]] bool is_broken() const { return broken_; }
  // When bytes from the server last arrived (the session's start until then).
  // Lets a caller bound how long the server stays silent rather than how long
  // a large answer takes. Read it on the strand that drives the session.
  [[nodiscard]] std::chrono::steady_clock::time_point last_read_at() const { return last_read_at_; }
  // Drops the connection at once (no LOGOUT).
  void close();

  struct Reader;  // the posted read; defined in the implementation

 private:
  class Busy;
  explicit Session(std::unique_ptr<net::TlsStream> stream, ProtocolObserver observer, FramerLimits limits);

  ImapResult<void> usable() const;
  std::string next_tag();
  void note(const Response& response);
  void observe(Direction direction, std::string_view line) const;

  // The next complete response, reading as needed; `limit` bounds the wait
  // (nothing back when it passed), no limit waits until the caller's own
  // deadline cancels the call.
  asio::awaitable<ImapResult<std::optional<Response>>> read_response(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  asio::awaitable<ImapResult<void>> write(std::string_view bytes);
  asio::awaitable<ImapResult<std::string>> send(const Command& command, bool append);
  asio::awaitable<ImapResult<CommandOutcome>> collect_unguarded(const std::string& tag);
  // Reads to the tagged completion of `tag`, handing every untagged response
  // to `on_untagged` as it arrives; gives the completion.
  asio::awaitable<ImapResult<StatusResponse>> collect_each(const std::string& tag,
                                                           std::function<void(Response&&)> on_untagged);
  asio::awaitable<ImapResult<MailboxStatus>> open_mailbox(const Command& command);
  asio::awaitable<ImapResult<void>> simple(Command command);

  std::shared_ptr<net::TlsStream> stream_;
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<std::vector<char>> read_buffer_;
  ProtocolObserver observer_;
  ResponseFramer framer_;
  std::vector<std::string> capabilities_;
  std::optional<std::string> outstanding_;  // tag of the command awaiting its completion
  std::optional<std::string> idle_tag_;
  std::vector<Response> idle_early_;        // untagged data that came before IDLE's continuation
  std::uint32_t tag_counter_ = 0;
  bool busy_ = false;
  bool broken_ = false;
  std::chrono::steady_clock::time_point last_read_at_ = std::chrono::steady_clock::now();
};

}  // namespace velto::imap

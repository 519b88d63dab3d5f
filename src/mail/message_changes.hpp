// Pieces shared by the operations that change messages on the server (flags,
// copy, move, delete, append) and by the one-off append: flag names as the
// front-end writes them, UID sets, the checks done before any session is
// taken, the UIDs a cache clean-up can name, and what counts as a server
// refusing UID MOVE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/error.hpp"

namespace velto::imap {
class Session;
}

namespace velto::mail {

class NoRetryPoint;

// "Seen", "Answered", "Flagged", "Deleted" and "Draft" (exactly so written)
// become the system flags "\Seen" ...; every other text passes unchanged, so
// "seen" stays a keyword and "\Seen" or "$Label1" are kept as given.
std::string imap_flag_name(std::string_view flag);
std::vector<std::string> imap_flag_names(const std::vector<std::string>& flags);

// The texts joined with "," in the order given: no sorting, no ranges, no
// removal of duplicates.
std::string join_uid_set(const std::vector<std::string>& uids);

// Checks done before a session is taken, so that bad input is refused with
// the engine's "validate: " text before anything is sent: a mailbox name must
// fit a quoted string (no CR, LF or NUL), a UID set must follow the
// sequence-set grammar, each flag the flag grammar.
imap::ImapResult<void> check_mailbox_name(std::string_view name);
imap::ImapResult<void> check_uid_set(std::string_view uid_set);
imap::ImapResult<void> check_flags(const std::vector<std::string>& flags);

// Each text read as an unsigned 32-bit decimal (an optional leading "+",
// digits only); texts that do not read so (a range, "*") are left out, the
// rest keep their order.
std::vector<std::uint32_t> cache_uids_of(const std::vector<std::string>& uids);

// The server's own NO or BAD answer to UID MOVE whose display text, in lower
// case, holds "bad", "unknown", "unrecognized", "unrecognised" or "not
// supported" (so every BAD counts). I/O, parse and validation errors and a
// lost connection never do: they say nothing about the server's MOVE.
bool is_move_refusal(const imap::ImapError& error);

// The APPEND date-time without its double quotes, from the message's Date
// field (see internal_date_from_message); nothing when it has none.
std::optional<std::string> append_date_of(std::string_view message);

// One APPEND of `message` (RFC 3501 section 6.3.11; no SELECT: APPEND works on
// any mailbox). `sent` is passed once the literal's last byte is written. The
// texts are the caller's and must stay alive until the awaitable has ended.
asio::awaitable<imap::ImapResult<void>> append_message(imap::Session& session, const std::string& mailbox,
                                                       const std::vector<std::string>& flags,
                                                       const std::optional<std::string>& date,
                                                       std::string_view message, std::shared_ptr<NoRetryPoint> sent);

}  // namespace velto::mail

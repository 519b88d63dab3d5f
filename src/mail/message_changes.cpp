// Flag names, UID sets, input checks and the UID MOVE refusal rule of the
// message-changing operations.
#include "mail/message_changes.hpp"

#include <array>

#include "base/ascii.hpp"
#include "imap/command.hpp"
#include "imap/session.hpp"
#include "mail/decimal_text.hpp"
#include "mail/imap_runner.hpp"
#include "mail/message_helpers.hpp"

namespace velto::mail {

std::string imap_flag_name(std::string_view flag) {
  static constexpr std::array<std::string_view, 5> kBare = {"Seen", "Answered", "Flagged", "Deleted", "Draft"};
  for (std::string_view bare : kBare) {
    if (flag == bare) return "\\" + std::string(bare);
  }
  return std::string(flag);
}

std::vector<std::string> imap_flag_names(const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  out.reserve(flags.size());
  for (const std::string& f : flags) out.push_back(imap_flag_name(f));
  return out;
}

std::string join_uid_set(const std::vector<std::string>& uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i > 0) out += ',';
    out += uids[i];
  }
  return out;
}

imap::ImapResult<void> check_mailbox_name(std::string_view name) {
  // The call is made for its error alone; the quoted text is dropped.
  auto quoted = imap::quote_string(name, "mailbox name");
  if (!quoted) return std::unexpected(quoted.error());
  return {};
}

imap::ImapResult<void> check_uid_set(std::string_view uid_set) { return imap::check_sequence_set(uid_set); }

imap::ImapResult<void> check_flags(const std::vector<std::string>& flags) {
  // The first refused flag ends the check and its error is returned; an empty list passes.
  for (const std::string& f : flags) {
    if (auto ok = imap::check_flag(f); !ok) return ok;
  }
  return {};
}

std::vector<std::uint32_t> cache_uids_of(const std::vector<std::string>& uids) {
  std::vector<std::uint32_t> out;
  for (const std::string& text : uids) {
    // The result can be shorter than the input, so positions in the two lists need not agree: "7",
    // "9:12", "8" gives 7 and 8.
    if (auto uid = decimal_u32(text)) out.push_back(*uid);
  }
  return out;
}

bool is_move_refusal(const imap::ImapError& error) {
  // The kind is tested before the text, since a local or connection error could hold a word such
  // as "unknown" too.
  if (error.kind != imap::ErrorKind::no && error.kind != imap::ErrorKind::bad) return false;
  const std::string text = ascii_lower(error.display());
  for (std::string_view word : {"bad", "unknown", "unrecognized", "unrecognised", "not supported"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> append_date_of(std::string_view message) {
  auto quoted = internal_date_from_message(message);
  // At least two characters are required so that a lone quote is not taken for both the opening
  // and the closing one, and so that size() - 2 below cannot wrap.
  if (!quoted || quoted->size() < 2 || quoted->front() != '"' || quoted->back() != '"') return std::nullopt;
  return quoted->substr(1, quoted->size() - 2);
}

asio::awaitable<imap::ImapResult<void>> append_message(imap::Session& session, const std::string& mailbox,
                                                       const std::vector<std::string>& flags,
                                                       const std::optional<std::string>& date,
                                                       std::string_view message, std::shared_ptr<NoRetryPoint> sent) {
  std::optional<std::string_view> when;
  // A view into the caller's string, not a copy, so date has to outlive the waits below.
  if (date) when = *date;
  auto issue = session.issue_append(mailbox, flags, when, message);
  auto tag = co_await std::move(issue);
  // An error here returns before sent is passed, so the caller can tell that the command did not
  // get through in full.
  if (!tag) co_return std::unexpected(tag.error());
  // Passed before the answer is awaited: from here on the server may have stored the message even
  // if collect fails, and sending it again could store it twice.
  sent->pass();
  auto collect = session.collect(*tag);
  if (auto r = co_await std::move(collect); !r) co_return std::unexpected(r.error());
  co_return imap::ImapResult<void>{};
}

}  // namespace velto::mail

// The two operations that write whole messages: sending (SMTP, then a copy in
// the Sent folder) and saving a draft into the Drafts folder.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/offline_switch.hpp"
#include "imap/command.hpp"
#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/cache_debug_log.hpp"
#include "mail/decimal_text.hpp"
#include "mail/draft_writer.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_runner.hpp"
#include "mail/mailbox_names.hpp"
#include "mime/compose.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"
#include "smtp/transport.hpp"

namespace velto::mail {

// The adapter's SMTP transport: one per adapter, kept in its set-once slot.
class SmtpTransport {
 public:
  explicit SmtpTransport(std::shared_ptr<smtp::Transport> t) : transport(std::move(t)) {}
  std::shared_ptr<smtp::Transport> transport;
};

namespace {

using std::chrono::milliseconds;

// Tried in this order; the first that takes the copy ends the search. No LIST:
// a failed APPEND is cheaper than a mailbox listing.
constexpr std::array<std::string_view, 5> kSentCandidates = {"Gesendet", "Sent", "INBOX.Sent", "Sent Items",
                                                             "Sent Messages"};
// After the server's \Drafts mailbox, in this order (names as a person reads them).
constexpr std::array<std::string_view, 6> kDraftCandidates = {"Drafts",       "Entw\xc3\xbcrfe", "INBOX.Drafts",
                                                              "INBOX/Drafts", "Brouillons",      "Bozze"};

constexpr std::string_view kSentCopyTimedOut = "IMAP sent copy timed out";
constexpr std::string_view kSaveDraftTimedOut = "IMAP save draft timed out";

std::shared_ptr<SmtpTransport> transport_of(const ImapAdapter& a) {
  std::lock_guard lock(a.smtp_transport->lock);
  if (!a.smtp_transport->transport) {
    smtp::ServerSettings settings{a.smtp_host, a.smtp_port, a.smtp_username, a.smtp_password};
    a.smtp_transport->transport = std::make_shared<SmtpTransport>(
        smtp::Transport::create(runtime::global_runtime().executor(), std::move(settings)));
  }
  return a.smtp_transport->transport;
}

std::chrono::nanoseconds since_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? std::chrono::nanoseconds(0) : ns;
}

// One IMAP step under `limit`: nothing when the time ran out (the session is
// then broken and must not go back to the pool).
template <class T>
asio::awaitable<std::optional<imap::ImapResult<T>>> within(asio::awaitable<imap::ImapResult<T>> op,
                                                           milliseconds limit) {
  auto bounded = runtime::with_deadline(std::move(op), limit);
  auto r = co_await std::move(bounded);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// The best-effort copy of a sent message: every outcome goes to the cache
// debug log only.
asio::awaitable<void> copy_to_sent(const ImapAdapter& adapter, const std::string& message) {
  const auto log = cache_debug_log_path();
  auto acquiring = acquire_session(adapter);
  auto guard = co_await std::move(acquiring);
  if (!guard) {
    append_cache_debug_log(log, "[save-to-sent] acquire failed: " + guard.error().message);
    co_return;
  }
  const milliseconds limit = runtime::durations().sent_copy;
  for (std::string_view name : kSentCandidates) {
    const std::string candidate(name);
    auto appending = guard->session().append(candidate, {}, std::nullopt, message);
    auto appended = co_await within(std::move(appending), limit);
    if (!appended) {
      // A server that stopped answering would fail every later candidate too.
      guard->reusable = false;
      append_cache_debug_log(log, fmt::format("[save-to-sent] FAIL {}: {}", candidate, kSentCopyTimedOut));
      co_return;
    }
    if (*appended) {
      append_cache_debug_log(log, "[save-to-sent] OK: " + candidate);
      co_return;
    }
    append_cache_debug_log(log, fmt::format("[save-to-sent] FAIL {}: {}", candidate, appended->error().display()));
  }
  append_cache_debug_log(log, "[save-to-sent] ALL FAILED");
}

struct DraftFolder {
  std::string shown;  // as the debug log names it
  std::string wire;   // as the server names it
};

// The server's \Drafts mailbox (or "Drafts") first, then the other names, each once.
std::vector<DraftFolder> draft_candidates(const std::optional<std::vector<imap::ListData>>& listed) {
  std::string first = "Drafts";
  if (listed) {
    for (const imap::ListData& d : *listed) {
      bool drafts = false;
      for (const std::string& attr : d.attributes) drafts = drafts || ascii_iequals(attr, "\\Drafts");
      if (drafts) {
        first = d.mailbox;
        break;
      }
    }
  }
  std::vector<DraftFolder> out{{first, first}};
  for (std::string_view name : kDraftCandidates) {
    std::string wire = encode_mailbox_name(name);
    bool known = false;
    for (const DraftFolder& c : out) known = known || ascii_iequals(c.wire, wire);
    if (!known) out.push_back({std::string(name), std::move(wire)});
  }
  return out;
}

std::optional<std::string> full_quota_message(const imap::QuotaRootOutcome& outcome) {
  for (const imap::QuotaData& quota : outcome.quotas) {
    for (const imap::QuotaResource& r : quota.resources) {
      if (r.limit == 0 || r.usage < r.limit) continue;
      if (ascii_iequals(r.name, "STORAGE")) {
        return fmt::format(
            "Mailbox is full \xe2\x80\x94 {} KB used of {} KB ({} KB over quota). Free up space (empty Trash/Spam or "
            "delete large messages) to save drafts.",
            r.usage, r.limit, r.usage - r.limit);
      }
      if (ascii_iequals(r.name, "MESSAGE")) {
        return fmt::format("Mailbox is full \xe2\x80\x94 {} of {} messages used. Delete some messages to save drafts.",
                           r.usage, r.limit);
      }
      return fmt::format("Mailbox quota '{}' exceeded ({} of {}). Free up space to save drafts.", r.name, r.usage,
                         r.limit);
    }
  }
  return std::nullopt;
}

// The uid of the draft to remove: a decimal number above 0 (a leading "+"
// allowed). Anything else removes nothing; UID 0 names no message.
std::optional<std::uint32_t> replaced_uid(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits(*text);
  if (digits.front() == '+') digits.remove_prefix(1);
  // At most ten digits, leading zeros included.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  auto value = decimal_u32(digits);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// Built outside the coroutine body: GCC 12 mishandles lambda captures there.
auto forget_job(std::string account_id, std::string mailbox, std::uint32_t uid) {
  return [account_id, mailbox, uid] { cache_forget_messages(account_id, mailbox, {uid}); };
}

// Issues `command` and collects its responses, each within the limit; the two
// failure forms are "{what} old draft: {}" and "{what} collect: {}".
asio::awaitable<Result<void>> command_step(imap::Session& session, PoolGuard& guard, imap::Command command,
                                           std::string_view what, milliseconds limit) {
  auto issuing = session.issue(command);
  auto issued = co_await within(std::move(issuing), limit);
  if (!issued) {
    guard.reusable = false;
    co_return fail(std::string(kSaveDraftTimedOut));
  }
  if (!*issued) co_return fail("{} old draft: {}", what, issued->error().display());
  auto collecting = session.collect(**issued);
  auto collected = co_await within(std::move(collecting), limit);
  if (!collected) {
    guard.reusable = false;
    co_return fail(std::string(kSaveDraftTimedOut));
  }
  if (!*collected) co_return fail("{} collect: {}", what, collected->error().display());
  co_return Result<void>{};
}

asio::awaitable<Result<SavedDraft>> store_draft(const ImapAdapter& adapter, PoolGuard& guard, const std::string& draft,
                                                std::optional<std::string> replace_uid) {
  imap::Session& session = guard.session();
  const milliseconds limit = runtime::durations().save_draft;

  auto listing = session.list("", "*");
  auto listed = co_await within(std::move(listing), limit);
  if (!listed) {
    guard.reusable = false;
    co_return fail(std::string(kSaveDraftTimedOut));
  }
  // A failed LIST is no error: the named candidates remain.
  std::optional<std::vector<imap::ListData>> mailboxes;
  if (*listed) mailboxes = std::move(**listed);
  const std::vector<DraftFolder> candidates = draft_candidates(mailboxes);

  const auto log = cache_debug_log_path();
  const std::vector<std::string> flags{"\\Draft"};
  std::optional<std::size_t> chosen;
  std::optional<std::uint32_t> appended_uid;
  std::string last_error;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto appending = session.append(candidates[i].wire, flags, std::nullopt, draft);
    auto appended = co_await within(std::move(appending), limit);
    if (!appended) {
      guard.reusable = false;
      append_cache_debug_log(log, fmt::format("[save-draft] APPEND FAIL {}: {}", candidates[i].shown,
                                              kSaveDraftTimedOut));
      co_return fail(std::string(kSaveDraftTimedOut));
    }
    if (*appended) {
      chosen = i;
      if (**appended && (**appended)->uid) appended_uid = *(**appended)->uid;
      break;
    }
    last_error = appended->error().display();
    append_cache_debug_log(log, fmt::format("[save-draft] APPEND FAIL {}: {}", candidates[i].shown, last_error));
  }

  if (!chosen) {
    std::optional<std::string> message;
    const std::array<std::string, 2> quota_mailboxes = {candidates.front().wire, "INBOX"};
    for (const std::string& root_of : quota_mailboxes) {
      auto asking = session.getquotaroot(root_of);
      auto answered = co_await within(std::move(asking), limit);
      if (!answered) {
        guard.reusable = false;
        co_return fail(std::string(kSaveDraftTimedOut));
      }
      if (!*answered) continue;
      message = full_quota_message(**answered);
      if (message) break;
    }
    if (!message) {
      message = fmt::format(
          "Could not save draft: the server refused to store the message in '{}' ({}). The Drafts folder exists, so "
          "this is usually a full mailbox or a permissions issue.",
          candidates.front().wire, last_error.empty() ? std::string("no server detail") : last_error);
    }
    append_cache_debug_log(log, "[save-draft] GIVING UP: " + *message);
    co_return fail(std::move(*message));
  }

  const DraftFolder& folder = candidates[*chosen];
  auto selecting = session.select(folder.wire);
  auto selected = co_await within(std::move(selecting), limit);
  if (!selected) {
    guard.reusable = false;
    co_return fail(std::string(kSaveDraftTimedOut));
  }
  if (!*selected) co_return fail("SELECT after APPEND: {}", selected->error().display());
  // The server's own answer when it gives one (UIDPLUS): UIDNEXT - 1 would name
  // another draft saved at the same moment.
  std::uint32_t uid = 0;
  if (appended_uid) {
    uid = *appended_uid;
  } else if ((*selected)->uid_next && *(*selected)->uid_next > 0) {
    uid = *(*selected)->uid_next - 1;
  }

  if (auto old = replaced_uid(replace_uid)) {
    const std::string old_text = std::to_string(*old);
    const std::vector<std::string> deleted{"\\Deleted"};
    auto storing = command_step(session, guard, imap::cmd::uid_store(old_text, imap::StoreMode::add, deleted),
                                "STORE", limit);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // UID EXPUNGE (RFC 4315) removes the old draft alone; a plain EXPUNGE would
    // also remove anything else marked \Deleted in the folder.
    imap::Command expunge =
        session.has_capability("UIDPLUS") ? imap::cmd::uid_expunge(old_text) : imap::cmd::expunge();
    auto expunging = command_step(session, guard, std::move(expunge), "EXPUNGE", limit);
    auto expunged = co_await std::move(expunging);
    if (!expunged) co_return std::unexpected(std::move(expunged.error()));
    auto job = forget_job(adapter.account_id, folder.wire, *old);
    auto forgetting = runtime::run_blocking(std::move(job));
    co_await std::move(forgetting);
  }
  co_return SavedDraft{uid, folder.wire};
}

}  // namespace

asio::awaitable<Result<void>> ImapAdapter::send_message(records::SendRequest request) const {
  // No mail command touches the network while the switch is on.
  if (simulated_offline()) co_return fail(simulated_offline_error());
  mime::ComposeOptions options;
  options.unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count();
  auto built = mime::compose_message(request, options);
  if (!built) co_return std::unexpected(std::move(built.error()));

  auto transport = transport_of(*this);
  smtp::Envelope envelope{built->sender, built->recipients};
  auto sending = transport->transport->send(std::move(envelope), built->bytes);
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail("SMTP send: {}", sent.error().message);
  if (!request.save_to_sent) co_return Result<void>{};

  auto copying = copy_to_sent(*this, built->bytes);
  co_await std::move(copying);
  co_return Result<void>{};
}

asio::awaitable<Result<SavedDraft>> ImapAdapter::save_draft(records::SendRequest request,
                                                            std::optional<std::string> replace_uid) const {
  const auto now = static_cast<std::uint64_t>(since_epoch().count());
  auto draft = build_draft(request, now);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  auto acquiring = acquire_session(*this);
  auto guard = co_await std::move(acquiring);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto storing = store_draft(*this, *guard, *draft, std::move(replace_uid));
  co_return co_await std::move(storing);
}

}  // namespace velto::mail

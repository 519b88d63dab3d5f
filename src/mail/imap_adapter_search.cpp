// Message search: a substring search over the account cache whenever the
// cache opens, or the server's UID SEARCH (RFC 3501 section 6.4.4) for raw
// criteria and when there is no cache. The two ways never mix their results.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "imap/command.hpp"
#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_runner.hpp"
#include "mail/message_changes.hpp"
#include "mail/summary_fetch.hpp"
#include "mail/uid_set.hpp"
#include "runtime/runtime.hpp"

namespace velto::mail {
namespace {

// The server's search key for a field; every field without a key of its own
// (all, cc, attachment, none, anything else) searches the whole text.
std::string_view search_key_of(std::string_view lower_field) {
  if (lower_field == "to") return "TO";
  if (lower_field == "from") return "FROM";
  if (lower_field == "subject") return "SUBJECT";
  if (lower_field == "body") return "BODY";
  return "TEXT";
}

// The local way: nothing when the cache cannot be opened, else the matches
// (possibly none).
auto local_search_job(std::string account_id, std::string q, std::optional<std::string> field, std::string mailbox) {
  return [account_id = std::move(account_id), q = std::move(q), field = std::move(field),
          mailbox = std::move(mailbox)]() -> std::optional<std::vector<records::MessageSummary>> {
    auto cache = open_mail_cache(account_id);
    if (!cache) return std::nullopt;
    return cache_search(*cache, q, field, mailbox);
  };
}

struct ServerSearch {
  std::string mailbox;
  std::string criteria;
};

asio::awaitable<imap::ImapResult<std::vector<records::MessageSummary>>> server_steps(
    std::shared_ptr<const ServerSearch> call, imap::Session& session) {
  auto select = session.select(call->mailbox);
  auto selected = co_await std::move(select);
  if (!selected) co_return std::unexpected(selected.error());
  auto search = session.uid_search(call->criteria);
  auto found = co_await std::move(search);
  if (!found) co_return std::unexpected(found.error());
  std::vector<records::MessageSummary> out;
  if (found->empty()) co_return out;
  // One FETCH for every match; the set is written with ranges so that a
  // large match still fits the server's command-line limit.
  // The set must outlive the awaited command: a named local, not a temporary.
  const std::string set = compact_uid_set(*found);
  auto fetch = session.uid_fetch(set, kSummaryFetchItems);
  auto items = co_await std::move(fetch);
  if (!items) co_return std::unexpected(items.error());
  out.reserve(items->size());
  for (const imap::FetchData& item : *items) {
    if (auto m = summary_from_fetch(item, call->mailbox)) out.push_back(std::move(*m));
  }
  co_return out;
}

// Built outside any coroutine body (GCC 12 and captures in coroutines).
ImapSteps<std::vector<records::MessageSummary>> search_steps(std::shared_ptr<const ServerSearch> call) {
  return [call](imap::Session& session) { return server_steps(call, session); };
}

}  // namespace

asio::awaitable<Result<std::vector<records::MessageSummary>>> ImapAdapter::search_messages(
    SearchRequest request) const {
  auto call = std::make_shared<ServerSearch>();
  call->mailbox = request.mailboxes.empty() ? std::string("INBOX") : request.mailboxes.front();
  const bool raw = request.field && ascii_lower(*request.field) == "raw";

  if (!raw) {
    auto local = runtime::run_blocking(local_search_job(account_id, request.q, request.field, call->mailbox));
    auto found = co_await std::move(local);
    // The local way never fails: a job that could not run finds nothing.
    if (!found) co_return std::vector<records::MessageSummary>{};
    if (*found) co_return std::move(**found);
  }

  // The server way. Criteria and mailbox are checked before a session is
  // taken, so a refused text never reaches the network.
  if (raw) {
    // Exactly the engine's own check of UID SEARCH criteria, made early.
    if (auto ok = imap::cmd::uid_search(request.q).check(); !ok) co_return fail(ok.error().display());
    call->criteria = request.q;
  } else {
    const std::string field = request.field ? ascii_lower(*request.field) : std::string();
    auto criteria = imap::search_key(search_key_of(field), request.q);
    if (!criteria) co_return fail(criteria.error().display());
    call->criteria = std::move(*criteria);
  }
  if (auto ok = check_mailbox_name(call->mailbox); !ok) co_return fail(ok.error().display());
  auto run = run_imap_operation<std::vector<records::MessageSummary>>(*this, search_steps(call));
  co_return co_await std::move(run);
}

}  // namespace velto::mail

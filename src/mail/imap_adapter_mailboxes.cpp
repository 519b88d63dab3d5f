// Mailbox operations of the IMAP adapter: the listing (with the cache as the
// offline stand-in), the hierarchy delimiter, and create, delete (recursive
// too) and rename with their subscriptions and the cache purge. Names travel
// as the server spells them, always as quoted strings (RFC 3501 section 4.3).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imap/command.hpp"
#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_runner.hpp"
#include "mail/mailbox_listing.hpp"
#include "mail/message_changes.hpp"
#include "runtime/runtime.hpp"

namespace velto::mail {
namespace {

// The delimiter of the first response to LIST "" "" (RFC 3501 section
// 6.3.8), "/" when there is none or it is NIL.
std::string delimiter_of(const std::vector<imap::ListData>& listed) {
  if (!listed.empty() && listed.front().delimiter) return *listed.front().delimiter;
  return "/";
}

// A name no quoted string can carry is refused before a session is taken, so
// nothing of such a request reaches the network.
Result<void> check_name(std::string_view name) {
  if (auto ok = check_mailbox_name(name); !ok) return fail(ok.error().display());
  return {};
}

asio::awaitable<imap::ImapResult<std::string>> delimiter_steps(imap::Session& session) {
  auto op = session.list("", "");
  auto listed = co_await std::move(op);
  if (!listed) co_return std::unexpected(listed.error());
  co_return delimiter_of(*listed);
}

struct NameCall {
  std::string path;
  std::string to;  // rename only
  bool recursive = false;
};

asio::awaitable<imap::ImapResult<void>> create_steps(std::shared_ptr<const NameCall> call, imap::Session& session) {
  auto create = session.create(call->path);
  auto created = co_await std::move(create);
  if (!created) co_return std::unexpected(created.error());
  // Subscription upkeep never fails the operation.
  auto subscribe = session.subscribe(call->path);
  (void)co_await std::move(subscribe);
  co_return imap::ImapResult<void>{};
}

// UNSUBSCRIBE then DELETE, both outcomes ignored.
asio::awaitable<void> drop_quietly(imap::Session& session, const std::string& name) {
  auto unsubscribe = session.unsubscribe(name);
  (void)co_await std::move(unsubscribe);
  auto remove = session.delete_mailbox(name);
  (void)co_await std::move(remove);
}

asio::awaitable<imap::ImapResult<void>> delete_steps(std::shared_ptr<const NameCall> call, imap::Session& session) {
  if (call->recursive) {
    auto ask = session.list("", "");
    auto root = co_await std::move(ask);
    if (!root) co_return std::unexpected(root.error());
    const std::string prefix = call->path + delimiter_of(*root);
    // The pattern's wildcard keeps its meaning inside the quoted string, and
    // so would a "*" or "%" in the path itself: only names that really lie
    // below the path, byte for byte, are deleted.
    const std::string pattern = prefix + "*";
    auto below = session.list("", pattern);
    auto listed = co_await std::move(below);
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<std::string> names;
    for (imap::ListData& l : *listed) {
      if (l.mailbox.size() > prefix.size() && l.mailbox.starts_with(prefix)) names.push_back(std::move(l.mailbox));
    }
    // A child's name is longer than its parent's: deepest first.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    for (const std::string& name : names) {
      auto drop = drop_quietly(session, name);
      co_await std::move(drop);
    }
  }
  auto unsubscribe = session.unsubscribe(call->path);
  (void)co_await std::move(unsubscribe);
  auto remove = session.delete_mailbox(call->path);
  co_return co_await std::move(remove);
}

asio::awaitable<imap::ImapResult<void>> rename_steps(std::shared_ptr<const NameCall> call, imap::Session& session) {
  auto rename = session.rename(call->path, call->to);
  auto renamed = co_await std::move(rename);
  if (!renamed) co_return std::unexpected(renamed.error());
  auto unsubscribe = session.unsubscribe(call->path);
  (void)co_await std::move(unsubscribe);
  auto subscribe = session.subscribe(call->to);
  (void)co_await std::move(subscribe);
  co_return imap::ImapResult<void>{};
}

// Built outside any coroutine body (GCC 12 and captures in coroutines).
template <class Steps>
ImapSteps<void> bind_call(Steps steps, std::shared_ptr<const NameCall> call) {
  return [steps, call](imap::Session& session) { return steps(call, session); };
}

auto cached_names_job(std::string account_id) {
  return [account_id = std::move(account_id)] { return cache_list_mailboxes(account_id); };
}

auto forget_tree_job(std::string account_id, std::string mailbox) {
  return [account_id = std::move(account_id), mailbox = std::move(mailbox)] {
    cache_forget_mailbox_tree(account_id, mailbox);
  };
}

}  // namespace

asio::awaitable<Result<std::vector<records::MailboxNode>>> ImapAdapter::list_mailboxes() const {
  ImapSteps<std::vector<imap::ListData>> steps = &list_all_mailboxes;
  auto run = run_imap_operation<std::vector<imap::ListData>>(*this, std::move(steps));
  auto listed = co_await std::move(run);
  std::vector<records::MailboxNode> nodes;
  if (listed) {
    nodes.reserve(listed->size());
    for (const imap::ListData& l : *listed) nodes.push_back(mailbox_node_from_list(l));
    co_return nodes;
  }
  // The names the cache knows stand in while the server cannot be reached;
  // without any, the server's failure is the answer.
  auto read = runtime::run_blocking(cached_names_job(account_id));
  auto cached = co_await std::move(read);
  if (!cached || cached->empty()) co_return std::unexpected(std::move(listed.error()));
  nodes.reserve(cached->size());
  for (const std::string& name : *cached) nodes.push_back(mailbox_node_from_cached_name(name));
  co_return nodes;
}

asio::awaitable<Result<std::string>> ImapAdapter::get_hierarchy_delimiter() const {
  ImapSteps<std::string> steps = &delimiter_steps;
  auto run = run_imap_operation<std::string>(*this, std::move(steps));
  co_return co_await std::move(run);
}

asio::awaitable<Result<void>> ImapAdapter::create_mailbox(std::string_view path) const {
  if (auto ok = check_name(path); !ok) co_return ok;
  auto call = std::make_shared<NameCall>();
  call->path = std::string(path);
  auto run = run_imap_operation(*this, bind_call(&create_steps, call));
  co_return co_await std::move(run);
}

asio::awaitable<Result<void>> ImapAdapter::delete_mailbox(std::string_view path, bool recursive) const {
  if (auto ok = check_name(path); !ok) co_return ok;
  auto call = std::make_shared<NameCall>();
  call->path = std::string(path);
  call->recursive = recursive;
  auto run = run_imap_operation(*this, bind_call(&delete_steps, call));
  auto deleted = co_await std::move(run);
  if (!deleted) co_return deleted;
  // Only a confirmed delete purges the cache; the purge is awaited so that the
  // next listing never sees the deleted rows.
  auto purge = runtime::run_blocking(forget_tree_job(account_id, call->path));
  (void)co_await std::move(purge);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ImapAdapter::rename_mailbox(std::string_view from, std::string_view to) const {
  if (auto ok = check_name(from); !ok) co_return ok;
  if (auto ok = check_name(to); !ok) co_return ok;
  auto call = std::make_shared<NameCall>();
  call->path = std::string(from);
  call->to = std::string(to);
  auto run = run_imap_operation(*this, bind_call(&rename_steps, call));
  auto renamed = co_await std::move(run);
  if (!renamed) co_return renamed;
  // Rows are not carried over: the mailbox starts afresh under its new name.
  auto purge = runtime::run_blocking(forget_tree_job(account_id, call->path));
  (void)co_await std::move(purge);
  co_return Result<void>{};
}

}  // namespace velto::mail

// The reading operations of the IMAP adapter: get_message (cache first, then
// SELECT and UID FETCH of the whole message, parsed and stored for the next
// call) and get_attachment (always from the server, one part or the raw
// text). Neither marks the message as read: both fetch with BODY.PEEK[]
// (RFC 3501 section 6.4.5).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "imap/command.hpp"
#include "imap/session.hpp"
#include "mail/account_cache.hpp"
#include "mail/imap_adapter.hpp"
#include "mail/imap_protocol_log.hpp"
#include "mail/imap_runner.hpp"
#include "mail/message_changes.hpp"
#include "mail/message_helpers.hpp"
#include "mail/message_parts.hpp"
#include "runtime/runtime.hpp"

namespace velto::mail {
namespace {

// One reading call's texts, shared by its attempts.
struct ReadCall {
  std::string operation;  // "get_message", "get_attachment": the protocol log's tag
  std::string mailbox;
  std::string uid;
  std::string items;  // the FETCH item list
};

void log_step(const ReadCall& call, std::string_view step) {
  imap_log_line(fmt::format("[{}] {}/{}: {}", call.operation, call.mailbox, call.uid, step));
}

std::string uidvalidity_text(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// SELECT, then UID FETCH in two steps so that a failure to send and a failure
// while reading are told apart in the log; every FETCH response up to the
// tagged completion is kept.
asio::awaitable<imap::ImapResult<std::vector<imap::FetchData>>> select_and_fetch(std::shared_ptr<const ReadCall> call,
                                                                                imap::Session& session) {
  log_step(*call, "SELECT");
  auto select = session.select(call->mailbox);
  auto selected = co_await std::move(select);
  if (!selected) {
    log_step(*call, fmt::format("SELECT FAIL: {}", selected.error().display()));
    co_return std::unexpected(selected.error());
  }
  log_step(*call, fmt::format("SELECT OK exists={} uidv={}", selected->exists, uidvalidity_text(selected->uid_validity)));
  log_step(*call, fmt::format("UID FETCH {} {}", call->uid, call->items));
  const imap::Command command = imap::cmd::uid_fetch(call->uid, call->items);
  auto issue = session.issue(command);
  auto tag = co_await std::move(issue);
  if (!tag) {
    log_step(*call, fmt::format("FETCH-issue FAIL: {}", tag.error().display()));
    co_return std::unexpected(tag.error());
  }
  auto collect = session.collect(*tag);
  auto outcome = co_await std::move(collect);
  if (!outcome) {
    log_step(*call, fmt::format("FETCH-stream FAIL: {}", outcome.error().display()));
    co_return std::unexpected(outcome.error());
  }
  std::vector<imap::FetchData> items = imap::fetches_of(std::move(*outcome));
  log_step(*call, fmt::format("FETCH OK got {} item(s)", items.size()));
  co_return items;
}

// Built outside any coroutine body (GCC 12 and captures in coroutines).
ImapSteps<std::vector<imap::FetchData>> read_steps(std::shared_ptr<const ReadCall> call) {
  return [call](imap::Session& session) { return select_and_fetch(call, session); };
}

// A mailbox name that no quoted string can carry is refused before a session
// is taken: nothing of such a request reaches the network.
std::optional<std::string> refused_mailbox(const ReadCall& call) {
  auto ok = check_mailbox_name(call.mailbox);
  if (ok) return std::nullopt;
  log_step(call, fmt::format("SELECT FAIL: {}", ok.error().display()));
  return ok.error().display();
}

std::string lossy_text(const std::optional<std::string>& bytes) { return bytes ? utf8::to_lossy(*bytes) : std::string(); }

records::MessageDetail detail_from_item(const ReadCall& call, const imap::FetchData& item) {
  records::MessageDetail d;
  d.uid = call.uid;
  d.mailbox = call.mailbox;
  const imap::Envelope& envelope = *item.envelope;
  d.subject = envelope.subject ? decode_header_words(lossy_text(envelope.subject)) : std::string();
  d.from = envelope_addresses(envelope.from);
  d.to = envelope_addresses(envelope.to);
  d.cc = envelope_addresses(envelope.cc);
  d.bcc = envelope_addresses(envelope.bcc);
  d.date = lossy_text(envelope.date);
  d.flags = fetch_flag_words(item);
  const std::string* text = item.section("");
  if (auto message = mime::parse_message(text ? std::string_view(*text) : std::string_view())) {
    d.text_body = chosen_text_body(*message);
    d.html_body = chosen_html_body(*message);
    d.attachments = listed_parts(*message);
  }
  return d;
}

// The cache jobs, made outside the coroutine bodies (GCC 12 and init-captures).
auto cache_lookup_job(std::string account_id, std::string mailbox, std::uint32_t uid) {
  return [account_id = std::move(account_id), mailbox = std::move(mailbox), uid] {
    return cache_read_message(account_id, mailbox, uid);
  };
}

auto cache_store_job(std::string account_id, std::string mailbox, std::uint32_t uid, records::MessageDetail detail) {
  return [account_id = std::move(account_id), mailbox = std::move(mailbox), uid, detail = std::move(detail)] {
    cache_store_body(account_id, mailbox, uid, detail.text_body, detail.html_body, detail.attachments);
  };
}

}  // namespace

asio::awaitable<Result<records::MessageDetail>> ImapAdapter::get_message(std::string_view mailbox,
                                                                         std::string_view uid) const {
  auto call = std::make_shared<ReadCall>();
  call->operation = "get_message";
  call->mailbox = std::string(mailbox);
  call->uid = std::string(uid);
  call->items = "(UID ENVELOPE FLAGS BODY.PEEK[])";
  // The cache keys messages by number; the server always gets the text.
  const std::uint32_t stored_uid = stored_uid_from_text(uid);

  auto lookup = runtime::run_blocking(cache_lookup_job(account_id, call->mailbox, stored_uid));
  auto cached = co_await std::move(lookup);
  if (cached && *cached) co_return std::move(**cached);

  imap_log_line(fmt::format("[get_message] {}/{} START", call->mailbox, call->uid));
  if (auto refused = refused_mailbox(*call)) co_return fail(std::move(*refused));
  auto run = run_imap_operation<std::vector<imap::FetchData>>(*this, read_steps(call));
  auto items = co_await std::move(run);
  if (!items) co_return std::unexpected(std::move(items.error()));

  // The session is back in the pool: parsing holds no connection.
  const imap::FetchData* item = item_with_envelope_or_body(*items);
  if (!item) co_return fail("UID {} not found", call->uid);
  if (!item->envelope) co_return fail("No envelope");
  records::MessageDetail detail = detail_from_item(*call, *item);

  auto store = runtime::run_blocking(cache_store_job(account_id, call->mailbox, stored_uid, detail));
  (void)co_await std::move(store);  // how the store ended does not matter
  co_return detail;
}

asio::awaitable<Result<std::string>> ImapAdapter::get_attachment(std::string_view mailbox, std::string_view uid,
                                                                 std::string_view part_id) const {
  auto call = std::make_shared<ReadCall>();
  call->operation = "get_attachment";
  call->mailbox = std::string(mailbox);
  call->uid = std::string(uid);
  call->items = "BODY.PEEK[]";
  const std::string part(part_id);

  imap_log_line(fmt::format("[get_attachment] {}/{}/{} START", call->mailbox, call->uid, part));
  if (auto refused = refused_mailbox(*call)) co_return fail(std::move(*refused));
  auto run = run_imap_operation<std::vector<imap::FetchData>>(*this, read_steps(call));
  auto items = co_await std::move(run);
  if (!items) co_return std::unexpected(std::move(items.error()));

  // No item with the message (an unknown UID) is an empty text, not an error:
  // "raw" then gives no bytes and a part number no part.
  const imap::FetchData* item = item_with_body(*items);
  const std::string* text = item ? item->section("") : nullptr;
  co_return attachment_bytes(text ? std::string_view(*text) : std::string_view(), part);
}

}  // namespace velto::mail

// The attachments batch: its own short-lived IMAP connection and the parts
// taken from one parsed message.
#include "mail/attachments_batch.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "imap/session.hpp"
#include "mail/message_parts.hpp"
#include "mail/session_open.hpp"
#include "mime/message.hpp"
#include "net/tls_stream.hpp"
#include "runtime/deadline.hpp"
#include "runtime/durations.hpp"

namespace velto::mail {
namespace {

// The batch reports the transport's or the server's text alone, without
// naming the layer that failed.
asio::awaitable<Result<std::unique_ptr<imap::Session>>> open_session(BatchServer server) {
  auto open = open_logged_in_session(std::move(server.host), server.port, std::move(server.username),
                                     std::move(server.password));
  auto opened = co_await std::move(open);
  if (!opened) co_return fail(std::move(opened.error().text));
  co_return std::move(*opened);
}

// SELECT, UID FETCH RFC822 and LOGOUT. The message text is put into `text`
// as soon as it is there, so that a LOGOUT cut off by the deadline loses
// nothing.
asio::awaitable<Result<void>> fetch_message(imap::Session* session, std::string mailbox, std::string uid,
                                            std::shared_ptr<std::optional<std::string>> text) {
  auto select = session->select(mailbox);
  auto selected = co_await std::move(select);
  if (!selected) co_return fail(selected.error().display());
  auto fetch = session->uid_fetch(uid, "RFC822");
  auto items = co_await std::move(fetch);
  if (!items) co_return fail(items.error().display());
  // The first item that carries the message, past any unasked flag update.
  const imap::FetchData* item = item_with_rfc822(*items);
  std::string message;
  if (item) {
    if (item->rfc822) {
      message = *item->rfc822;
    } else if (const std::string* body = item->section("")) {
      message = *body;
    }
  }
  *text = std::move(message);
  auto logout = session->logout();
  (void)co_await std::move(logout);  // its outcome does not matter
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::vector<BatchPart>>> fetch_attachments_batch(BatchServer server, std::string mailbox,
                                                                        std::string uid,
                                                                        std::vector<std::string> part_ids) {
  // Without a server name the resolver would pick this machine and hand the
  // credentials to whatever listens there.
  if (server.host.empty()) co_return fail("no host name");
  const runtime::Durations& limits = runtime::durations();

  auto open = open_session(std::move(server));
  auto opened = runtime::with_deadline(std::move(open), limits.attachments_batch_connect);
  auto session = co_await std::move(opened);
  if (!session) co_return fail(std::string(kBatchConnectTimedOut));
  if (!*session) co_return std::unexpected(std::move(session->error()));
  std::unique_ptr<imap::Session> connection = std::move(**session);

  auto text = std::make_shared<std::optional<std::string>>();
  auto exchange = fetch_message(connection.get(), std::move(mailbox), std::move(uid), text);
  auto bounded = runtime::with_deadline(std::move(exchange), limits.attachments_batch_op);
  auto done = co_await std::move(bounded);
  connection->close();
  if (!done) {
    if (!*text) co_return fail(std::string(kBatchOpTimedOut));
  } else if (!*done) {
    co_return std::unexpected(std::move(done->error()));
  }

  auto message = mime::parse_message(**text);
  if (!message) co_return fail("failed to parse message");
  std::vector<BatchPart> out;
  out.reserve(part_ids.size());
  for (std::string& id : part_ids) {
    BatchPart part;
    if (auto number = parse_part_number(id); number && *number < message->parts().size())
      part.content = std::string(served_content(message->parts()[*number]));
    part.part_id = std::move(id);
    out.push_back(std::move(part));
  }
  co_return out;
}

}  // namespace velto::mail

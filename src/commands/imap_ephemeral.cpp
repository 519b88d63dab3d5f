// The IMAP commands for a server that is no configured account:
// imap_append_ephemeral (one message into a mailbox, on pooled sessions kept
// for the server and login) and imap_probe_imaps (does a TLS login work).
// Neither takes the account map's lock; the simulated-offline switch does not
// apply to them.
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "commands/co_try.hpp"
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "mail/imap_ephemeral.hpp"

namespace velto::commands {
namespace {

asio::awaitable<dispatch::Reply> imap_append_ephemeral(dispatch::Args args) {
  mail::EphemeralServer server;
  {
    VELTO_CO_TRY(host, args.text("host"));
    VELTO_CO_TRY(port, args.u16("port"));
    VELTO_CO_TRY(username, args.text("username"));
    VELTO_CO_TRY(password, args.text("password"));
    server.host = std::move(host);
    server.port = port;
    server.username = std::move(username);
    server.password = std::move(password);
  }
  VELTO_CO_TRY(mailbox, args.text("mailbox"));
  VELTO_CO_TRY(raw, args.take_text("rawRfc822Base64"));
  VELTO_CO_TRY(flags, args.opt_text_list("flags"));
  auto decoded = base64::decode_any(raw);
  if (!decoded) co_return fail("invalid base64: {}", decoded.error().text());
  raw.clear();
  auto op = mail::append_ephemeral(std::move(server), std::move(mailbox), std::move(*decoded),
                                   flags.value_or(std::vector<std::string>{}));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return dispatch::reply_null();
}

asio::awaitable<dispatch::Reply> imap_probe_imaps(dispatch::Args args) {
  VELTO_CO_TRY(host, args.text("host"));
  VELTO_CO_TRY(port, args.u16("port"));
  VELTO_CO_TRY(username, args.text("username"));
  VELTO_CO_TRY(password, args.text("password"));
  mail::EphemeralServer server{std::move(host), port, std::move(username), std::move(password)};
  auto op = mail::probe_imaps(std::move(server));
  const bool ok = co_await std::move(op);
  co_return dispatch::reply_bool(ok);
}

}  // namespace

Result<void> register_ephemeral_imap_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& /*state*/) {
  if (auto ok = dispatcher.register_async("imap_append_ephemeral", &imap_append_ephemeral); !ok) return ok;
  return dispatcher.register_async("imap_probe_imaps", &imap_probe_imaps);
}

}  // namespace velto::commands

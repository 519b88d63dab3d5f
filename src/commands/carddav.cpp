// The contacts commands (carddav_get_addressbooks, carddav_get_contacts,
// carddav_create_contact, carddav_update_contact, carddav_delete_contact),
// thin calls of the account's contacts adapter, and caldav_debug_propfind,
// one PROPFIND with the account's credentials for diagnosing a DAV server.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/bridge_state.hpp"
#include "base/error.hpp"
#include "commands/account_bound.hpp"
#include "commands/families.hpp"
#include "commands/record_args.hpp"
#include "dav/caldav_adapter.hpp"
#include "dav/dav_request.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/reply.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "records/contact_json.hpp"
#include "records/json_value.hpp"
#include "runtime/durations.hpp"

namespace velto::commands {
namespace {

// Turns contact commands into calls on one account's adapter and reports what came back. A handler
// reads its arguments in order and stops at the first error, then packs the values into an
// operation that takes an AccountEntry. It gives that operation and the account id to
// with_account, whose reply becomes the command's reply. Adapter errors pass through unchanged,
// while results become JSON, plain text or null. The debug command takes the same route, but its
// operation sends its own HTTP request after checking the address against the account. The table
// at the end ties command names to handlers and gives each the bridge state.
records::Json addressbook_json(const dav::AddressBookInfo& book) {
  records::Json object = records::Json::object();
  records::json_object_put_text(object, "id", book.id);
  records::json_object_put_text(object, "name", book.name);
  records::json_object_put_bool(object, "writable", book.writable);
  return object;
}

// For replies built as a Json value, such as the listings and the PROPFIND report; single texts
// and null go through the dispatch::reply_ helpers instead.
dispatch::Reply reply_value(const records::Json& value) { return records::json_value_to_text(value); }

// The per-account steps, built outside the coroutines: a lambda with
// init-captures must not be created inside a coroutine body (GCC 12).
auto get_contacts_op(std::string book) {
  // The lambda body is a coroutine that reads `book` through the lambda object, not from its own
  // frame, so the lambda must stay alive until the awaitable has finished. The same holds for
  // `entry`, which is a reference.
  return [book = std::move(book)](const app::AccountEntry& entry) -> asio::awaitable<dispatch::Reply> {
    // An asio awaitable starts only when awaited and can only be moved, hence the named local
    // followed by co_await on std::move.
    auto listing = entry.contacts->get_contacts(book);
    auto contacts = co_await std::move(listing);
    if (!contacts) co_return std::unexpected(std::move(contacts.error()));
    // An address book without contacts still answers with an empty array, because the loop then
    // adds nothing to it.
    records::Json out = records::Json::array();
    for (const auto& contact : *contacts) out.push_back(records::contact_to_json(contact));
    co_return reply_value(out);
  };
}

// Both values are owned by the lambda, so the adapter call can refer to them across its
// suspensions.
auto create_contact_op(std::string book, records::Contact contact) {
  return [book = std::move(book),
          contact = std::move(contact)](const app::AccountEntry& entry) -> asio::awaitable<dispatch::Reply> {
    auto creating = entry.contacts->create_contact(book, contact);
    auto uid = co_await std::move(creating);
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    // The reply is the uid the adapter returned, the kind of value the update and delete commands
    // take as their `uid` argument.
    co_return dispatch::reply_text(*uid);
  };
}

// Works like create_contact_op, but the target contact is named by `uid` beside the record, and
// success has no value to report, so the reply is null.
auto update_contact_op(std::string book, std::string uid, records::Contact contact) {
  return [book = std::move(book), uid = std::move(uid),
          contact = std::move(contact)](const app::AccountEntry& entry) -> asio::awaitable<dispatch::Reply> {
    auto updating = entry.contacts->update_contact(book, uid, contact);
    auto done = co_await std::move(updating);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return dispatch::reply_null();
  };
}

// Needs no record: address book and uid name the contact. A failed delete returns the adapter's
// error, never null.
auto delete_contact_op(std::string book, std::string uid) {
  return [book = std::move(book),
          uid = std::move(uid)](const app::AccountEntry& entry) -> asio::awaitable<dispatch::Reply> {
    auto deleting = entry.contacts->delete_contact(book, uid);
    auto done = co_await std::move(deleting);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return dispatch::reply_null();
  };
}

asio::awaitable<dispatch::Reply> get_addressbooks(app::BridgeState state, dispatch::Args args) {
  auto account_id = args.text("accountId");
  if (!account_id) co_return std::unexpected(account_id.error());
  // This lambda captures nothing, so it can be written inside the coroutine; the compiler limit
  // noted above concerns init-captures. With nothing to move, it is also passed as it is.
  auto op = [](const app::AccountEntry& entry) -> asio::awaitable<dispatch::Reply> {
    auto listing = entry.contacts->get_addressbooks();
    auto books = co_await std::move(listing);
    if (!books) co_return std::unexpected(std::move(books.error()));
    records::Json out = records::Json::array();
    for (const auto& book : *books) out.push_back(addressbook_json(book));
    co_return reply_value(out);
  };
  // The state and the id are given away here, so neither may be used after this line.
  auto run = with_account(std::move(state), std::move(*account_id), op);
  co_return co_await std::move(run);
}

// A call lacking both arguments gets the accountId error, since addressbookId is not read until
// the first check has passed.
asio::awaitable<dispatch::Reply> get_contacts(app::BridgeState state, dispatch::Args args) {
  auto account_id = args.text("accountId");
  if (!account_id) co_return std::unexpected(account_id.error());
  auto book = args.text("addressbookId");
  if (!book) co_return std::unexpected(book.error());
  auto op = get_contacts_op(std::move(*book));
  auto run = with_account(std::move(state), std::move(*account_id), std::move(op));
  co_return co_await std::move(run);
}

asio::awaitable<dispatch::Reply> create_contact(app::BridgeState state, dispatch::Args args) {
  auto account_id = args.text("accountId");
  if (!account_id) co_return std::unexpected(account_id.error());
  auto book = args.text("addressbookId");
  if (!book) co_return std::unexpected(book.error());
  // A contact that cannot be read as a record ends the command here, before with_account is
  // called, so the adapter never sees it.
  auto contact = read_record<records::Contact>(args, "contact");
  if (!contact) co_return std::unexpected(contact.error());
  auto op = create_contact_op(std::move(*book), std::move(*contact));
  auto run = with_account(std::move(state), std::move(*account_id), std::move(op));
  co_return co_await std::move(run);
}

// All four arguments are checked before the operation is built. Keep it so: an error found later
// would come after work on the account had begun.
asio::awaitable<dispatch::Reply> update_contact(app::BridgeState state, dispatch::Args args) {
  auto account_id = args.text("accountId");
  if (!account_id) co_return std::unexpected(account_id.error());
  auto book = args.text("addressbookId");
  if (!book) co_return std::unexpected(book.error());
  auto uid = args.text("uid");
  if (!uid) co_return std::unexpected(uid.error());
  auto contact = read_record<records::Contact>(args, "contact");
  if (!contact) co_return std::unexpected(contact.error());
  auto op = update_contact_op(std::move(*book), std::move(*uid), std::move(*contact));
  auto run = with_account(std::move(state), std::move(*account_id), std::move(op));
  co_return co_await std::move(run);
}

// The uid is passed on as given; whether such a contact exists is left to the adapter to answer.
asio::awaitable<dispatch::Reply> delete_contact(app::BridgeState state, dispatch::Args args) {
  auto account_id = args.text("accountId");
  if (!account_id) co_return std::unexpected(account_id.error());
  auto book = args.text("addressbookId");
  if (!book) co_return std::unexpected(book.error());
  auto uid = args.text("uid");
  if (!uid) co_return std::unexpected(uid.error());
  auto op = delete_contact_op(std::move(*book), std::move(*uid));
  auto run = with_account(std::move(state), std::move(*account_id), std::move(op));
  co_return co_await std::move(run);
}

// --- caldav_debug_propfind ---

constexpr std::string_view kDefaultPropfindBody =
    "<?xml version=\"1.0\"?>\n"
    "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:I=\"http://apple.com/ns/ical/\">\n"
    "  <prop><resourcetype/><displayname/><I:calendar-color/><C:supported-calendar-component-set/></prop>\n"
    "</propfind>";

// The account's DAV connection: its adapter's (whose token is kept fresh and
// whose discovered homes count as its own origins), or for an entry without
// one, a connection made from the record alone with its stored token.
Result<dav::DavAccount> dav_account_of(const app::AccountEntry& entry) {
  // dynamic_cast gives null both for an empty pointer and for an adapter of another class, so
  // either case falls through to the next test.
  if (const auto* adapter = dynamic_cast<const dav::CaldavAdapter*>(entry.calendar.get())) return adapter->account();
  // Reached when the calendar side has no CaldavAdapter; the contacts pointer may still hold one.
  if (const auto* adapter = dynamic_cast<const dav::CaldavAdapter*>(entry.contacts.get())) return adapter->account();
  const records::AccountConfig& config = entry.config;
  dav::DavAccountSettings settings;
  settings.account_id = config.id;
  settings.username = config.username;
  settings.password = config.password;
  settings.caldav_url = config.caldav_url;
  settings.carddav_url = config.carddav_url;
  // Only the access token is copied from the record; the other token fields keep their defaults.
  settings.tokens.access_token = config.oauth2_token;
  return dav::make_dav_account(std::move(settings));
}

// Holds the request with its defaults already filled in, so debug_propfind_with has no absent
// values to handle. One struct also lets a single capture carry all three.
struct PropfindInput {
  std::string url;
  std::string depth;
  std::string body;
};

// The order matters: the address and its origin are checked before a token is refreshed or a
// client made, so a refused address costs no request. Both parameters are references held across
// suspensions; the caller must keep them alive until this coroutine ends.
asio::awaitable<dispatch::Reply> debug_propfind_with(const app::AccountEntry& entry, const PropfindInput& input) {
  auto target = http::parse_url(input.url);
  if (!target || !target->is_http()) {
    // An address the client could not fetch either: refused before sending.
    co_return fail(http::HttpError{http::ErrorKind::builder, {}, {}, false}.text());
  }
  // Needed before the origin check, because the allowed origins come from the account.
  auto account = dav_account_of(entry);
  if (!account) co_return std::unexpected(std::move(account.error()));
  // The account's credentials go only to the origins of its own DAV servers.
  if (!dav::origin_allowed(*account, *target, dav::Audience::dav)) {
    // The message shows the redacted form of the address rather than the text that was passed in.
    co_return fail("caldav_debug_propfind: {} is not on the origin of the account's calendar or address-book "
                   "address; nothing was sent",
                   target->redacted);
  }
  // Must come before authorization_value, so that the header is built from a token already brought
  // up to date. A failed refresh ends the command with nothing sent to the target.
  auto freshness = dav::ensure_access_token(*account);
  auto fresh = co_await std::move(freshness);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto authorizing = dav::authorization_value(*account, dav::Audience::dav);
  // An empty optional is not an error: the request then goes out without an Authorization header.
  std::optional<std::string> authorization = co_await std::move(authorizing);

  http::ClientOptions options;
  // The client serves this one request and is gone when the coroutine ends, so there is no later
  // request to keep a connection for.
  options.keep_connections = false;
  auto client = http::Client::create(options);
  if (!client) co_return std::unexpected(std::move(client.error()));

  http::Request request;
  request.method = "PROPFIND";
  request.url = input.url;
  request.headers = {{"Content-Type", "application/xml; charset=utf-8"}, {"Depth", input.depth}};
  if (authorization) request.headers.push_back({"Authorization", std::move(*authorization)});
  request.body = input.body;
  // The client drops Authorization on a redirect to another origin.
  request.redirects = http::RedirectPolicy::up_to(10);
  request.connect_limit = runtime::durations().http_connect;
  request.limit = runtime::durations().dav_request;
  auto sending = (*client)->send(std::move(request));
  auto response = co_await std::move(sending);
  // Only a missing response is an error. The status is not tested here, so a 404 that arrives as a
  // response is reported with its body like a 207.
  if (!response) co_return fail(response.error().text());

  records::Json reply = records::Json::object();
  // Echoes the body that was sent, which shows the caller the default text when none was given.
  records::json_object_put_text(reply, "request_body", input.body);
  records::json_object_put_text(reply, "response_body", response->text());
  reply["status"] = response->status;
  co_return reply_value(reply);
}

auto debug_propfind_op(PropfindInput input) {
  // The lambda owns `input`, and debug_propfind_with refers to it; awaiting inside the lambda
  // keeps that reference valid for the whole request.
  return [input = std::move(input)](const app::AccountEntry& entry) -> asio::awaitable<dispatch::Reply> {
    auto sending = debug_propfind_with(entry, input);
    co_return co_await std::move(sending);
  };
}

asio::awaitable<dispatch::Reply> debug_propfind(app::BridgeState state, dispatch::Args args) {
  auto account_id = args.text("accountId");
  if (!account_id) co_return std::unexpected(account_id.error());
  auto url = args.text("url");
  if (!url) co_return std::unexpected(url.error());
  // Two layers: the outer result fails when the argument cannot be read, and the inner optional is
  // empty when it was not given.
  auto depth = args.opt_text("depth");
  if (!depth) co_return std::unexpected(depth.error());
  auto body = args.opt_text("body");
  if (!body) co_return std::unexpected(body.error());
  // Defaults replace only absent values: no depth gives "1", while a given "0" stays "0". In
  // `**body` the first star opens the result and the second the optional.
  PropfindInput input{std::move(*url), depth->value_or("1"),
                      *body ? std::move(**body) : std::string(kDefaultPropfindBody)};
  auto op = debug_propfind_op(std::move(input));
  auto run = with_account(std::move(state), std::move(*account_id), std::move(op));
  co_return co_await std::move(run);
}

using StateHandler = asio::awaitable<dispatch::Reply> (*)(app::BridgeState, dispatch::Args);

}  // namespace

// Registers in table order and stops at the first failure. Commands registered before it are not
// taken back here, so the caller should treat an error as a failed start.
Result<void> register_carddav_commands(dispatch::Dispatcher& dispatcher, const app::BridgeState& state) {
  // A new command needs one entry here and a handler with the StateHandler signature.
  static constexpr std::pair<std::string_view, StateHandler> kCommands[] = {
      {"carddav_get_addressbooks", &get_addressbooks}, {"carddav_get_contacts", &get_contacts},
      {"carddav_create_contact", &create_contact},     {"carddav_update_contact", &update_contact},
      {"carddav_delete_contact", &delete_contact},     {"caldav_debug_propfind", &debug_propfind},
  };
  for (const auto& [name, handler] : kCommands) {
    // The closure holds its own copy of the state and copies it again into the handler's parameter
    // on each call. The handler's coroutine frame therefore owns its state and arguments and does
    // not depend on this closure.
    auto ok = dispatcher.register_async(name, [state, handler](dispatch::Args args) {
      return handler(state, std::move(args));
    });
    if (!ok) return ok;
  }
  return {};
}

}  // namespace velto::commands

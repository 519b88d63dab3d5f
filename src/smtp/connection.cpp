// The SMTP client session: greeting, EHLO, STARTTLS, AUTH and mail
// transactions, each network step under its own time limit.
#include "smtp/connection.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/core.h>

#include "base/base64.hpp"
#include "net/tls_stream.hpp"
#include "runtime/deadline.hpp"
#include "smtp/wire.hpp"

namespace velto::smtp {
namespace {

// Reply classes and codes this client waits for.
constexpr int kPositive = 2;  // any 2yz
// Awaited twice in a session: as the greeting and as the go-ahead for STARTTLS.
constexpr int kReady = 220;
constexpr int kOk = 250;
constexpr int kAuthOk = 235;
constexpr int kAuthMore = 334;
constexpr int kStartData = 354;

// Message bytes written per step: a chunk that a slow but working link moves
// well within one step's limit.
constexpr std::size_t kDataChunk = 64 * 1024;

// An expected value below 10 names a reply class, a larger one an exact code: 251 / 100 is 2 and
// so matches kPositive, but 251 does not match kOk.
bool matches(const Reply& reply, int expected) {
  return expected < 10 ? reply.code / 100 == expected : reply.code == expected;
}

}  // namespace

// Tag for the constructor, which std::make_unique must be able to call. The type is complete only
// in this file, so code elsewhere cannot construct a Connection directly and goes through open().
struct Connection::Private {};

Connection::Connection(Private, std::unique_ptr<net::TlsStream> stream, std::chrono::milliseconds step)
    : stream_(std::move(stream)), step_(step) {}

Connection::~Connection() {
  if (stream_) stream_->close();
}

void Connection::close() {
  // Nothing here clears the flag again: from now on send, noop and the command and reply steps
  // fail at once, without touching the stream.
  broken_ = true;
  if (stream_) stream_->close();
}

// Ends the session and builds the error in one step. Used wherever the dialogue with the server
// can no longer be relied on to be in step.
std::unexpected<Error> Connection::broke(std::string text) {
  close();
  return fail(std::move(text));
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(asio::any_io_executor ex,
                                                                      ServerSettings settings,
                                                                      std::chrono::milliseconds step) {
  // An empty name would resolve to this machine and offer it the login.
  if (settings.host.empty()) co_return fail("connect: no host name");
  auto connecting = net::TlsStream::connect_plain(ex, settings.host, settings.port);
  auto bounded = runtime::with_deadline(std::move(connecting), step);
  auto connected = co_await std::move(bounded);
  // Two layers of result: the outer one is empty when the time limit ran out, the inner one
  // carries the connection's own error. The other bounded steps below are read in the same way.
  if (!connected) co_return fail("connect: timed out");
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  auto conn = std::make_unique<Connection>(Private{}, std::move(**connected), step);
  auto handshake = conn->handshake(settings);
  auto ready = co_await std::move(handshake);
  if (!ready) {
    conn->close();
    co_return std::unexpected(std::move(ready.error()));
  }
  co_return conn;
}

// The order is fixed: greeting, EHLO, STARTTLS, TLS handshake, EHLO again, login. A failure at any
// point leaves the connection closed, because each step reports through broke().
asio::awaitable<Result<void>> Connection::handshake(const ServerSettings& settings) {
  auto greeting_read = read_reply_within("greeting");
  auto greeting = co_await std::move(greeting_read);
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  if (greeting->code != kReady) co_return broke(fmt::format("greeting: {}", greeting->display()));

  const std::string name = ehlo_argument(local_host_name(), stream_->local_address());
  auto first_ehlo = expect("EHLO " + name, "EHLO", kOk);
  auto ehlo = co_await std::move(first_ehlo);
  if (!ehlo) co_return std::unexpected(std::move(ehlo.error()));
  extensions_ = Extensions::from_ehlo(*ehlo);

  // RFC 3207: without STARTTLS the credentials and the message would travel
  // in the clear; there is no fall-back.
  if (!extensions_.has("STARTTLS")) co_return broke("the server does not offer STARTTLS");
  auto starttls = expect("STARTTLS", "STARTTLS", kReady);
  auto go = co_await std::move(starttls);
  if (!go) co_return std::unexpected(std::move(go.error()));
  // Bytes that came with or after the 220 were sent before the handshake and
  // are unprotected (RFC 3207 section 4.2): refuse rather than read them later.
  if (parser_.buffered() > 0) co_return broke("STARTTLS: the server sent data before the TLS handshake");
  auto upgrading = stream_->start_tls();
  auto bounded = runtime::with_deadline(std::move(upgrading), step_);
  auto upgraded = co_await std::move(bounded);
  if (!upgraded) co_return broke("STARTTLS: timed out");
  if (!*upgraded) co_return broke(fmt::format("STARTTLS: {}", upgraded->error().message));

  // Everything learnt before the handshake is forgotten (RFC 3207 section 4.2).
  extensions_ = Extensions();
  auto second_ehlo = expect("EHLO " + name, "EHLO", kOk);
  auto ehlo_tls = co_await std::move(second_ehlo);
  if (!ehlo_tls) co_return std::unexpected(std::move(ehlo_tls.error()));
  // This second list is the one that counts: authenticate picks the mechanism from it, and send
  // checks 8BITMIME and SMTPUTF8 against it.
  extensions_ = Extensions::from_ehlo(*ehlo_tls);

  auto auth = authenticate(settings);
  co_return co_await std::move(auth);
}

// RFC 4954 with the PLAIN (RFC 4616) or LOGIN mechanism.
asio::awaitable<Result<void>> Connection::authenticate(const ServerSettings& settings) {
  if (extensions_.has_auth("PLAIN")) {
    std::string token;
    // The token is an empty authorisation identity, the user name and the password, separated by
    // NUL bytes. User "ab" with password "cd" gives 1 + 2 + 1 + 2 = 6 bytes, or 8 characters in
    // base64. The NUL is appended as a char, since the string literal "\0" would append nothing.
    token += '\0';
    token += settings.username;
    token += '\0';
    token += settings.password;
    auto plain = expect("AUTH PLAIN " + base64::encode(token), "AUTH PLAIN", kAuthOk);
    auto done = co_await std::move(plain);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Result<void>{};
  }
  if (extensions_.has_auth("LOGIN")) {
    // The server asks twice with 334, first for the name and then for the password; the text of
    // its prompts is not looked at. The step's name stays "AUTH LOGIN" throughout, so the encoded
    // credentials are not used as the label in an error.
    auto start = expect("AUTH LOGIN", "AUTH LOGIN", kAuthMore);
    auto asked_user = co_await std::move(start);
    if (!asked_user) co_return std::unexpected(std::move(asked_user.error()));
    auto user = expect(base64::encode(settings.username), "AUTH LOGIN", kAuthMore);
    auto asked_password = co_await std::move(user);
    if (!asked_password) co_return std::unexpected(std::move(asked_password.error()));
    auto password = expect(base64::encode(settings.password), "AUTH LOGIN", kAuthOk);
    auto done = co_await std::move(password);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Result<void>{};
  }
  co_return broke("the server offers neither AUTH PLAIN nor AUTH LOGIN");
}

// The bytes behind `message` must stay valid until the awaitable completes, as they are read again
// after several suspensions. Errors found before MAIL FROM leave the connection usable; from MAIL
// FROM on, any failure closes it.
asio::awaitable<Result<void>> Connection::send(Envelope envelope, std::string_view message) {
  if (broken_) co_return fail("the connection is closed");
  if (envelope.recipients.empty()) co_return fail("no recipients");
  auto from = envelope_path(envelope.sender);
  if (!from) co_return std::unexpected(std::move(from.error()));
  // All recipients are converted before anything is sent, so a bad address at the end of the list
  // costs no half-open transaction.
  std::vector<std::string> to;
  bool non_ascii_address = !is_seven_bit(envelope.sender);
  for (const std::string& r : envelope.recipients) {
    auto path = envelope_path(r);
    if (!path) co_return std::unexpected(std::move(path.error()));
    to.push_back(std::move(*path));
    non_ascii_address = non_ascii_address || !is_seven_bit(r);
  }
  // Both gates before MAIL FROM: a server without the extension would damage
  // the message or refuse it half-way (RFC 6152, RFC 6531).
  const bool eight_bit = !is_seven_bit(message);
  if (eight_bit && !extensions_.has("8BITMIME")) {
    co_return fail("the message is not 7-bit and the server does not announce 8BITMIME");
  }
  if (non_ascii_address && !extensions_.has("SMTPUTF8")) {
    co_return fail("an envelope address is not ASCII and the server does not announce SMTPUTF8");
  }

  // The two parameters are independent: an 8-bit message between ASCII addresses adds only
  // BODY=8BITMIME, and a 7-bit message to one non-ASCII recipient adds only SMTPUTF8.
  std::string mail = "MAIL FROM:" + *from;
  if (eight_bit) mail += " BODY=8BITMIME";
  if (non_ascii_address) mail += " SMTPUTF8";
  // A refused step leaves a transaction half-way: the session is not used again.
  auto mail_from = expect(std::move(mail), "MAIL FROM", kPositive);
  auto accepted = co_await std::move(mail_from);
  if (!accepted) co_return broke(std::move(accepted.error().message));
  // One refused recipient fails the whole message: the connection is closed before DATA, so the
  // recipients accepted earlier get nothing either.
  for (const std::string& path : to) {
    // Named: the step's name is read while the exchange runs.
    const std::string what = "RCPT TO " + path;
    auto rcpt = expect("RCPT TO:" + path, what, kPositive);
    auto ok = co_await std::move(rcpt);
    if (!ok) co_return broke(std::move(ok.error().message));
  }
  auto data = expect("DATA", "DATA", kStartData);
  auto go = co_await std::move(data);
  if (!go) co_return broke(std::move(go.error().message));

  // Nothing is written between the loop and the wait for the final reply, so this text has to
  // contain the end-of-data line already. It also has to outlive the loop, whose chunks are views
  // into it.
  const std::string stuffed = dot_stuff(message);
  // Each chunk gets a full step's time limit, so a long message is not bound by a single one.
  // 150,000 bytes go out as 65,536, 65,536 and 18,928; substr shortens the last.
  for (std::size_t at = 0; at < stuffed.size(); at += kDataChunk) {
    std::string_view chunk = std::string_view(stuffed).substr(at, kDataChunk);
    auto write = write_within(chunk, "message data");
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  auto final_read = read_reply_within("end of data");
  auto final_reply = co_await std::move(final_read);
  // An error here does not prove that the message was refused: the server may have accepted it and
  // the reply been lost, so sending it again can deliver it twice.
  if (!final_reply) co_return std::unexpected(std::move(final_reply.error()));
  if (!final_reply->positive()) co_return broke(fmt::format("end of data: {}", final_reply->display()));
  co_return Result<void>{};
}

// Any answer outside 2yz, a temporary refusal included, closes the connection, just as a timeout
// does.
asio::awaitable<Result<void>> Connection::noop() {
  if (broken_) co_return fail("the connection is closed");
  auto op = expect("NOOP", "NOOP", kPositive);
  auto r = co_await std::move(op);
  if (!r) co_return broke(std::move(r.error().message));
  co_return Result<void>{};
}

// The answer to QUIT is awaited for at most one step and its outcome ignored; close() runs in
// every case, so the connection cannot be used afterwards.
asio::awaitable<void> Connection::quit() {
  if (!broken_) {
    auto op = command("QUIT", "QUIT");
    (void)co_await std::move(op);
  }
  close();
}

// `what` is a view that is read again after the suspension, so the caller must keep its text alive
// until the result is there. `line` is owned and may be a temporary.
asio::awaitable<Result<Reply>> Connection::expect(std::string line, std::string_view what, int expected) {
  auto op = command(std::move(line), what);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Even a well-formed reply ends the session when it is not the expected one.
  if (!matches(*reply, expected)) co_return broke(fmt::format("{}: {}", what, reply->display()));
  co_return std::move(*reply);
}

asio::awaitable<Result<Reply>> Connection::command(std::string line, std::string_view what) {
  if (broken_) co_return fail(fmt::format("{}: the connection is closed", what));
  auto op = exchange(std::move(line));
  // One limit covers both writing the line and reading the whole reply. After a timeout the
  // session cannot go on: a late reply would be taken for the answer to the next command.
  auto bounded = runtime::with_deadline(std::move(op), step_);
  auto reply = co_await std::move(bounded);
  if (!reply) co_return broke(fmt::format("{}: timed out", what));
  if (!*reply) co_return broke(fmt::format("{}: {}", what, reply->error().message));
  co_return std::move(**reply);
}

// For replies that no command line of ours directly precedes: the greeting and the answer to the
// message data.
asio::awaitable<Result<Reply>> Connection::read_reply_within(std::string_view what) {
  if (broken_) co_return fail(fmt::format("{}: the connection is closed", what));
  auto op = read_reply();
  auto bounded = runtime::with_deadline(std::move(op), step_);
  auto reply = co_await std::move(bounded);
  if (!reply) co_return broke(fmt::format("{}: timed out", what));
  if (!*reply) co_return broke(fmt::format("{}: {}", what, reply->error().message));
  co_return std::move(**reply);
}

asio::awaitable<Result<void>> Connection::write_within(std::string_view bytes, std::string_view what) {
  auto op = stream_->write_all(bytes);
  auto bounded = runtime::with_deadline(std::move(op), step_);
  auto written = co_await std::move(bounded);
  // How much of the chunk went out is unknown after a timeout, so the write cannot be resumed and
  // the connection is given up.
  if (!written) co_return broke(fmt::format("{}: timed out", what));
  if (!*written) co_return broke(fmt::format("{}: {}", what, written->error().message));
  co_return Result<void>{};
}

asio::awaitable<Result<Reply>> Connection::exchange(std::string line) {
  // Callers pass the line without its ending. The parameter lives in this coroutine's frame, which
  // keeps the bytes in place while write_all is suspended.
  line += "\r\n";
  auto write = stream_->write_all(line);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto read = read_reply();
  co_return co_await std::move(read);
}

asio::awaitable<Result<Reply>> Connection::read_reply() {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    // The parser is asked before the network: a reply that is already buffered would otherwise
    // wait behind a read for bytes that may never come. An empty result means the reply is still
    // incomplete, so one split over two reads takes two turns of feeding before it is returned.
    auto next = parser_.next();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (*next) co_return std::move(**next);
    auto read = stream_->read_some(std::span<char>(buf));
    auto got = co_await std::move(read);
    if (!got) co_return std::unexpected(std::move(got.error()));
    parser_.feed(std::string_view(buf.data(), *got));
  }
}

}  // namespace velto::smtp

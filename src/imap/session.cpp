// The IMAP client session: one command at a time over a TLS stream, every
// response framed and typed by the codec (RFC 3501 sections 2.2 and 5.5).
//
// A read with a quiet-time limit (IDLE) is posted as a task of its own that
// keeps the stream's single outstanding read; the caller waits on a signal
// timer beside it. That lets IDLE wait with a time limit without cancelling
// the read (a cancelled read would break the stream), while a caller's own
// deadline still cancels the wait at once and leaves the session marked
// broken. Every other read is awaited in place, unless a posted one is still
// outstanding: it has no limit to outlive, and a caller's deadline that
// cancels it breaks the session either way.
#include "imap/session.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "net/tls_stream.hpp"

namespace velto::imap {

// State shared between one posted read and the call that waits for it. The task writes the result,
// sets `done` and cancels the timer; read_response() looks at `done` to tell finished data from a
// timeout or a cancellation. Both sides hold the reader by shared_ptr, so either may go first.
struct Session::Reader {
  Reader(asio::any_io_executor executor, std::shared_ptr<std::vector<char>> into)
      : signal(std::move(executor)), buffer(std::move(into)) {}
  asio::steady_timer signal;  // cancelled by the read task when its read ended
  // Set from the posting of the read until read_response() takes its result, so it is still true
  // when the read has ended but nobody has collected it. While it is true no other read may start
  // on the stream.
  bool in_flight = false;
  bool done = false;
  // The session's read buffer, shared so that a read still posted when the
  // session goes never writes into freed memory.
  std::shared_ptr<std::vector<char>> buffer;
  // Meaningful once `done` is true; on success the bytes are the first `result` bytes of the
  // buffer.
  velto::Result<std::size_t> result;  // bytes read into `buffer`
};

namespace {

// Upper bound for one read, 65536 bytes. A longer response simply takes several rounds, since the
// framer collects the pieces.
constexpr std::size_t kReadChunk = 64 * 1024;

// Both pointers are taken by value so that the coroutine frame owns a share of the stream and the
// reader. The task touches no Session member and can therefore finish after the session is
// destroyed.
asio::awaitable<void> read_task(std::shared_ptr<net::TlsStream> stream, std::shared_ptr<Session::Reader> reader) {
  std::vector<char>& buffer = *reader->buffer;
  auto n = co_await stream->read_some(std::span<char>(buffer.data(), buffer.size()));
  if (n) {
    reader->result = *n;
  } else {
    reader->result = std::unexpected(n.error());
  }
  // The result is stored first, then `done`, then the waiter is woken. If no one is waiting at
  // this moment the cancel has no effect, and the flag alone tells the next read_response() that
  // data is ready.
  reader->done = true;
  reader->signal.cancel();
}

// The transport's text for a stream the peer closed.
bool is_closed(const velto::Error& e) { return e.message == "connection closed"; }

// Separates a peer that closed the stream from other transport failures. send() relies on
// connection_lost to recognise an APPEND that was turned away by hanging up.
ImapError transport_error(const velto::Error& e) {
  if (is_closed(e)) return ImapError{ErrorKind::connection_lost, e.message};
  return ImapError{ErrorKind::io, e.message};
}

// The server's words for a NO or BAD: its response code (as the mail
// operations look for words in it) and its text.
std::string server_text(const StatusResponse& s) {
  // A code named TRYCREATE with the text "No such mailbox" becomes "[TRYCREATE] No such mailbox";
  // arguments follow the name after one space, and an empty text leaves just the brackets.
  if (!s.code) return s.text;
  std::string code = s.code->args.empty() ? s.code->name : fmt::format("{} {}", s.code->name, s.code->args);
  return s.text.empty() ? fmt::format("[{}]", code) : fmt::format("[{}] {}", code, s.text);
}

// Every status other than NO maps to `bad`, so callers must rule out OK before they come here.
ImapError completion_error(const StatusResponse& s) {
  return ImapError{s.status == Status::no ? ErrorKind::no : ErrorKind::bad, server_text(s)};
}

// Folds A to Z by hand, so the result does not depend on the locale and bytes outside ASCII must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Marks the session busy for one call; a call that does not reach finish()
// (an error path that broke the connection, or a frame destroyed while
// suspended because its caller gave up) leaves the session broken.
class Session::Busy {
 public:
  // The session is held by reference and must outlive this guard. Callers test usable() or busy_
  // before creating one, because the guard itself does not notice a session that is already busy.
  explicit Busy(Session& session) : session_(session) { session_.busy_ = true; }
  ~Busy() {
    session_.busy_ = false;
    // Failing closed is the default: a command abandoned halfway leaves answers on the stream that
    // the next command would take for its own. An exception thrown by a caller's callback ends
    // here too.
    if (!finished_) session_.broken_ = true;
  }
  // A copy would clear busy_ when it died, while the original call was still running.
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  void finish() { finished_ = true; }

 private:
  Session& session_;
  bool finished_ = false;
};

// Keeps the FETCH items in arrival order and drops the rest. A server may send FETCH data nobody
// asked for, such as a flag change, and that is returned as well, so callers should match items by
// UID.
std::vector<FetchData> fetches_of(CommandOutcome&& outcome) {
  std::vector<FetchData> out;
  for (Response& r : outcome.untagged) {
    if (auto* f = std::get_if<FetchData>(&r)) out.push_back(std::move(*f));
  }
  return out;
}

// The stream arrives with a single owner but is kept as a shared pointer, because a posted read
// needs a share of its own.
Session::Session(std::unique_ptr<net::TlsStream> stream, ProtocolObserver observer, FramerLimits limits)
    : stream_(std::move(stream)), observer_(std::move(observer)), framer_(limits) {}

// A read task may still hold a share of the stream, so dropping the session's pointer would not be
// enough to end the connection; it is closed explicitly.
Session::~Session() { close(); }

// Can be called repeatedly, as logout() followed by the destructor does. From here on usable()
// refuses every command.
void Session::close() {
  broken_ = true;
  if (stream_) stream_->close();
}

// Answers from the list last noted from the server; before any capability data has arrived the
// result is false for every name.
bool Session::has_capability(std::string_view name) const {
  return std::any_of(capabilities_.begin(), capabilities_.end(),
                     [&](const std::string& c) { return iequals(c, name); });
}

// The gate for starting a new command. collect(), idle_wait() and idle_done() make their own
// checks instead, since they need an outstanding command or a running IDLE, which this one
// refuses.
ImapResult<void> Session::usable() const {
  if (broken_) return imap_fail(ErrorKind::io, "session is closed");
  if (busy_) return imap_fail(ErrorKind::io, "session is busy with another command");
  if (outstanding_) return imap_fail(ErrorKind::io, "a command is still awaiting its completion");
  if (idle_tag_) return imap_fail(ErrorKind::io, "session is idling");
  return {};
}

// Four digits is a minimum width, so the tags run A0001, A0002 and so on, and A9999 is followed by
// A10000 without repeating. A tag is used up even if its command later fails.
std::string Session::next_tag() { return fmt::format("A{:04}", ++tag_counter_); }

// The line may be a view of a temporary string, so an observer that wants to keep it must copy it.
void Session::observe(Direction direction, std::string_view line) const {
  if (observer_) observer_(direction, line);
}

// Runs for every parsed response, whichever command is being read, so the capability list follows
// the server even when the caller discards the response. A new list replaces the old one and is
// not merged into it.
void Session::note(const Response& response) {
  if (const auto* cap = std::get_if<CapabilityData>(&response)) {
    capabilities_ = cap->capabilities;
  } else if (const auto* s = std::get_if<StatusResponse>(&response)) {
    // A code whose arguments could not be read has an empty list; ignoring it keeps the
    // capabilities already known.
    if (s->code && s->code->name == "CAPABILITY" && !s->code->capabilities.empty()) {
      capabilities_ = s->code->capabilities;
    }
  }
}

// Returns the next response, or an empty optional when `limit` passes first, which cannot happen
// without a limit. Every error returned from here has already set broken_, so callers need not do
// it.
asio::awaitable<ImapResult<std::optional<Response>>> Session::read_response(
    std::optional<std::chrono::steady_clock::duration> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fixed once for the whole call, so partial data does not extend it: with a limit of 30 seconds,
  // half a response after 20 seconds leaves 10 for the rest.
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    // One read can bring many responses, so the framer is emptied before the network is touched.
    // The view points into the framer's buffer and must be used up before the next feed().
    auto framed = framer_.next_view();
    if (!framed) {
      // After a framing or parse error there is no reliable start for the next response, so the
      // session cannot go on.
      broken_ = true;
      co_return std::unexpected(framed.error());
    }
    if (*framed) {
      // The log form is only built for an observer: a large FETCH has tens
      // of thousands of responses.
      if (observer_) observe(Direction::server, response_log_text(**framed));
      auto parsed = parse_response(**framed);
      if (!parsed) {
        broken_ = true;
        co_return std::unexpected(parsed.error());
      }
      note(*parsed);
      co_return std::optional<Response>(std::move(*parsed));
    }

    if (!limit && (!reader_ || !reader_->in_flight)) {
      // Without a quiet-time limit nothing has to outlive this call: the
      // read is awaited in place, which spares a posted task and a signal
      // per read (a large FETCH takes thousands). A caller's deadline
      // cancels the read itself; the stream and the session are broken then,
      // as an abandoned call leaves them anyway.
      if (!read_buffer_) read_buffer_ = std::make_shared<std::vector<char>>(kReadChunk);
      // Local shares kept in the frame, so the buffer and the stream last as long as the suspended
      // read that uses them.
      std::shared_ptr<std::vector<char>> buffer = read_buffer_;
      std::shared_ptr<net::TlsStream> stream = stream_;
      auto read = stream->read_some(std::span<char>(buffer->data(), buffer->size()));
      auto n = co_await std::move(read);
      if (!n) {
        broken_ = true;
        co_return std::unexpected(transport_error(n.error()));
      }
      // Counts any bytes as a sign of life, even when they do not complete a response.
      last_read_at_ = std::chrono::steady_clock::now();
      framer_.feed(std::string_view(buffer->data(), *n));
      continue;
    }
    // If an earlier call timed out, its read is still posted and this block is skipped; the loop
    // below then waits for that same read, with or without a new limit.
    if (!reader_ || !reader_->in_flight) {
      // A fresh reader per read, bound to the executor of the call that posts
      // it: a pooled session is used by one task after another.
      auto executor = co_await asio::this_coro::executor;
      // One buffer serves every read of the session: a large FETCH takes
      // hundreds of reads.
      if (!read_buffer_) read_buffer_ = std::make_shared<std::vector<char>>(kReadChunk);
      reader_ = std::make_shared<Reader>(executor, read_buffer_);
      reader_->in_flight = true;
      asio::co_spawn(executor, read_task(stream_, reader_), [](std::exception_ptr) {});
    }
    // Tested before the first wait because a read left over from an earlier call may have finished
    // in the meantime, when its cancel found no waiter to wake.
    while (!reader_->done) {
      // Without a limit the timer is set to the far end of the clock, so that in practice just the
      // read task or a cancellation ends the wait.
      if (deadline) reader_->signal.expires_at(*deadline);
      else reader_->signal.expires_at(std::chrono::steady_clock::time_point::max());
      std::error_code ec;
      co_await reader_->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Looked at before `ec`, so data that arrives together with the deadline is delivered and
      // not reported as a timeout.
      if (reader_->done) break;
      if (!ec) co_return std::optional<Response>{};  // the limit passed; the read stays posted
      // Woken without data: this call itself was cancelled.
      broken_ = true;
      co_return imap_fail(ErrorKind::io, "cancelled");
    }
    // The result has been claimed, which allows the next round to post a new read.
    reader_->in_flight = false;
    reader_->done = false;
    if (!reader_->result) {
      broken_ = true;
      co_return std::unexpected(transport_error(reader_->result.error()));
    }
    last_read_at_ = std::chrono::steady_clock::now();
    // feed() appends the bytes to the framer's own buffer, which frees the shared read buffer for
    // the next read.
    framer_.feed(std::string_view(reader_->buffer->data(), *reader_->result));
  }
}

// A failed write may have left part of a command on the wire, so the session is given up and the
// command is not repeated.
asio::awaitable<ImapResult<void>> Session::write(std::string_view bytes) {
  auto written = co_await stream_->write_all(bytes);
  if (!written) {
    broken_ = true;
    co_return std::unexpected(transport_error(written.error()));
  }
  co_return ImapResult<void>{};
}

// Writes the command, piece by piece: before each synchronising literal the
// server's continuation request is awaited (RFC 3501 section 7.5).
asio::awaitable<ImapResult<std::string>> Session::send(const Command& command, bool append) {
  // Checked before a tag is taken or a byte is written, so a rejected command costs nothing and
  // the session stays usable.
  if (auto ok = command.check(); !ok) co_return std::unexpected(ok.error());
  std::string tag = next_tag();
  observe(Direction::client, command.log_text(tag));
  auto pieces = command.wire(tag);
  // A command with one literal has two pieces: the first is written and the server's go-ahead
  // awaited, then the second is written and the loop ends. A command without literals is one piece
  // and waits for nothing here.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (auto w = co_await write(pieces[i]); !w) co_return std::unexpected(w.error());
    if (i + 1 == pieces.size()) break;
    for (;;) {
      auto r = co_await read_response();
      if (!r) {
        // For an APPEND, a connection lost at this point means that the server hung up without
        // asking for the message. The caller gets append_refused, though the session is broken all
        // the same.
        if (append && r.error().kind == ErrorKind::connection_lost) co_return imap_fail(ErrorKind::append_refused);
        co_return std::unexpected(r.error());
      }
      Response& resp = **r;
      if (std::holds_alternative<ContinuationRequest>(resp)) break;
      if (auto* s = std::get_if<StatusResponse>(&resp)) {
        if (s->tagged()) {
          // An answer to some other command means commands and answers are out of step, and
          // nothing read later could be matched.
          if (s->tag != tag) {
            broken_ = true;
            co_return imap_fail(ErrorKind::parse, fmt::format("unexpected tag {}", s->tag));
          }
          // The command ended before its literal was sent.
          if (append) co_return imap_fail(ErrorKind::append_refused);
          if (s->status == Status::ok) {
            broken_ = true;
            co_return imap_fail(ErrorKind::parse, "command completed before its literal was sent");
          }
          // A NO or BAD in place of the go-ahead ends the command in good order; the unsent pieces
          // are dropped and the next command may follow.
          co_return std::unexpected(completion_error(*s));
        }
        if (s->status == Status::bye) {
          broken_ = true;
          if (append) co_return imap_fail(ErrorKind::append_refused);
          co_return imap_fail(ErrorKind::connection_lost, server_text(*s));
        }
      }
      // Other untagged data may arrive at any time (RFC 3501 section 7); it is not the answer.
    }
  }
  // Recorded once the whole command is written; a command that ended early never becomes
  // outstanding. When two commands are sent in a row, this holds the tag of the second.
  outstanding_ = tag;
  co_return tag;
}

// Reads until the completion of `tag` and hands everything else to the callback as it arrives, so
// a large FETCH need not be held in memory. The callback runs between reads and delays them while
// it works.
asio::awaitable<ImapResult<StatusResponse>> Session::collect_each(const std::string& tag,
                                                                  std::function<void(Response&&)> on_untagged) {
  for (;;) {
    auto r = co_await read_response();
    if (!r) co_return std::unexpected(r.error());
    Response& resp = **r;
    if (auto* s = std::get_if<StatusResponse>(&resp); s && s->tagged()) {
      if (s->tag != tag) {
        broken_ = true;
        co_return imap_fail(ErrorKind::parse, fmt::format("unexpected tag {}", s->tag));
      }
      // Cleared before the status is judged: a NO or BAD completes the command just as OK does,
      // and the session is ready for the next one.
      outstanding_.reset();
      if (s->status != Status::ok) co_return std::unexpected(completion_error(*s));
      co_return std::move(*s);
    }
    // All literals have been sent by now, so the server has nothing to ask for.
    if (std::holds_alternative<ContinuationRequest>(resp)) {
      broken_ = true;
      co_return imap_fail(ErrorKind::parse, "unexpected continuation request");
    }
    // Untagged status responses go this way as well, BYE included. LOGOUT depends on that, as its
    // BYE comes before the tagged OK.
    on_untagged(std::move(resp));
  }
}

namespace {

// Built outside the coroutine bodies that use them (GCC 12 and lambdas there).
std::function<void(Response&&)> keep_into(std::vector<Response>* untagged) {
  return [untagged](Response&& r) { untagged->push_back(std::move(r)); };
}

std::function<void(Response&&)> fetches_to(std::function<void(FetchData&&)>* on_item) {
  return [on_item](Response&& r) {
    // Anything that is not FETCH data is dropped here; capability changes have already been
    // recorded by note().
    if (auto* f = std::get_if<FetchData>(&r)) (*on_item)(std::move(*f));
  };
}

std::function<void(Response&&)> fetches_then_others(std::function<void(FetchData&&)>* on_item,
                                                    std::vector<Response>* others) {
  return [on_item, others](Response&& r) {
    if (auto* f = std::get_if<FetchData>(&r)) {
      (*on_item)(std::move(*f));
    } else {
      // While two commands are in flight an untagged response may belong to the second, so it is
      // kept for the caller.
      others->push_back(std::move(r));
    }
  };
}

}  // namespace

// Does not check or set busy_; the caller must already hold a Busy guard. On a NO or BAD the
// untagged responses collected so far are discarded with `out`.
asio::awaitable<ImapResult<CommandOutcome>> Session::collect_unguarded(const std::string& tag) {
  CommandOutcome out;
  auto collect = collect_each(tag, keep_into(&out.untagged));
  auto completion = co_await std::move(collect);
  if (!completion) co_return std::unexpected(completion.error());
  out.completion = std::move(*completion);
  co_return out;
}

asio::awaitable<ImapResult<std::unique_ptr<Session>>> Session::start(std::unique_ptr<net::TlsStream> stream,
                                                                     ProtocolObserver observer,
                                                                     FramerLimits limits) {
  // Owned from the start, so every failed return below destroys the session and thereby closes the
  // stream.
  std::unique_ptr<Session> session(new Session(std::move(stream), std::move(observer), limits));
  auto greeting = co_await session->read_response();
  if (!greeting) co_return std::unexpected(greeting.error());
  const auto* s = std::get_if<StatusResponse>(&**greeting);
  // The greeting answers no command and must therefore be an untagged status. Capabilities it
  // carries in its code have been noted by read_response() already.
  if (s == nullptr || s->tagged()) {
    co_return imap_fail(ErrorKind::parse, "expected the server's greeting");
  }
  if (s->status == Status::bye) co_return imap_fail(ErrorKind::connection_lost, server_text(*s));
  if (s->status != Status::ok && s->status != Status::preauth) {
    co_return imap_fail(ErrorKind::parse, "expected an OK or PREAUTH greeting");
  }
  co_return session;
}

// First half of a split command: the caller gets the tag and must pass it to collect(). Until then
// usable() turns other commands away.
asio::awaitable<ImapResult<std::string>> Session::issue(const Command& command) {
  if (auto u = usable(); !u) co_return std::unexpected(u.error());
  Busy busy(*this);
  auto r = co_await send(command, false);
  // Called even when send() failed, because send() marks the session broken itself where that is
  // needed; a rejected command or a NO leaves it usable.
  busy.finish();
  co_return r;
}

asio::awaitable<ImapResult<CommandOutcome>> Session::collect(const std::string& tag) {
  if (broken_) co_return imap_fail(ErrorKind::io, "session is closed");
  if (busy_) co_return imap_fail(ErrorKind::io, "session is busy with another command");
  // An empty outstanding_ differs from every tag, so this also refuses a second collect() for the
  // same command.
  if (outstanding_ != tag) co_return imap_fail(ErrorKind::io, fmt::format("no command {} awaits its completion", tag));
  Busy busy(*this);
  auto r = co_await collect_unguarded(tag);
  busy.finish();
  co_return r;
}

// The usual path of a command: gate, guard, send, then collect up to the completion, with the
// guard held throughout so nothing can slip in between.
asio::awaitable<ImapResult<CommandOutcome>> Session::run(const Command& command) {
  if (auto u = usable(); !u) co_return std::unexpected(u.error());
  Busy busy(*this);
  auto tag = co_await send(command, false);
  if (!tag) {
    busy.finish();
    co_return std::unexpected(tag.error());
  }
  auto r = co_await collect_unguarded(*tag);
  busy.finish();
  co_return r;
}

// Taken by value, so the command lives in this frame while run() refers to it. Success means a
// tagged OK; the untagged data is dropped.
asio::awaitable<ImapResult<void>> Session::simple(Command command) {
  auto r = co_await run(command);
  if (!r) co_return std::unexpected(r.error());
  co_return ImapResult<void>{};
}

asio::awaitable<ImapResult<void>> Session::login(std::string_view user, std::string_view password) {
  co_return co_await simple(cmd::login(user, password));
}

asio::awaitable<ImapResult<void>> Session::noop() { co_return co_await simple(cmd::noop()); }

asio::awaitable<ImapResult<void>> Session::logout() {
  auto r = co_await simple(cmd::logout());
  // Closes whatever the answer was, so the session is finished even if LOGOUT failed.
  close();
  co_return r;
}

asio::awaitable<ImapResult<MailboxStatus>> Session::open_mailbox(const Command& command) {
  auto r = co_await run(command);
  if (!r) co_return std::unexpected(r.error());
  MailboxStatus st;
  // When an item is sent more than once the last one wins. Counts and flags come as data of their
  // own, while UIDVALIDITY, UIDNEXT, UNSEEN and PERMANENTFLAGS come as codes in untagged status
  // responses.
  for (const Response& resp : r->untagged) {
    if (const auto* e = std::get_if<ExistsData>(&resp)) {
      st.exists = e->count;
    } else if (const auto* rc = std::get_if<RecentData>(&resp)) {
      st.recent = rc->count;
    } else if (const auto* f = std::get_if<FlagsData>(&resp)) {
      st.flags = f->flags;
    } else if (const auto* s = std::get_if<StatusResponse>(&resp); s && s->code) {
      const ResponseCode& code = *s->code;
      if (code.name == "UIDVALIDITY") st.uid_validity = code.number;
      else if (code.name == "UIDNEXT") st.uid_next = code.number;
      else if (code.name == "UNSEEN") st.unseen = code.number;
      else if (code.name == "PERMANENTFLAGS") st.permanent_flags = code.flags;
    }
  }
  // Read from the tagged completion, unlike the codes above.
  if (r->completion.code && r->completion.code->name == "READ-ONLY") st.read_only = true;
  co_return st;
}

asio::awaitable<ImapResult<MailboxStatus>> Session::select(std::string_view mailbox) {
  co_return co_await open_mailbox(cmd::select(mailbox));
}

asio::awaitable<ImapResult<MailboxStatus>> Session::examine(std::string_view mailbox) {
  co_return co_await open_mailbox(cmd::examine(mailbox));
}

asio::awaitable<ImapResult<std::vector<ListData>>> Session::list(std::string_view reference, std::string_view pattern) {
  auto r = co_await run(cmd::list(reference, pattern));
  if (!r) co_return std::unexpected(r.error());
  std::vector<ListData> out;
  for (Response& resp : r->untagged) {
    // LSUB answers share the type with LIST answers and are left out.
    if (auto* l = std::get_if<ListData>(&resp); l && !l->lsub) out.push_back(std::move(*l));
  }
  co_return out;
}

asio::awaitable<ImapResult<std::vector<FetchData>>> Session::uid_fetch(std::string_view uid_set,
                                                                       std::string_view items) {
  auto r = co_await run(cmd::uid_fetch(uid_set, items));
  if (!r) co_return std::unexpected(r.error());
  co_return fetches_of(std::move(*r));
}

// Streams the items to the callback, where uid_fetch() would hold them all. Items already
// delivered stay delivered if the command fails later, so the callback must cope with an
// incomplete set.
asio::awaitable<ImapResult<void>> Session::uid_fetch_each(std::string_view uid_set, std::string_view items,
                                                          std::function<void(FetchData&&)> on_item) {
  if (auto u = usable(); !u) co_return std::unexpected(u.error());
  const Command command = cmd::uid_fetch(uid_set, items);
  Busy busy(*this);
  auto tag = co_await send(command, false);
  if (!tag) {
    busy.finish();
    co_return std::unexpected(tag.error());
  }
  // The callback receives the address of `on_item`, which stays valid because this frame waits for
  // the collection to end.
  auto collect = collect_each(*tag, fetches_to(&on_item));
  auto completion = co_await std::move(collect);
  busy.finish();
  if (!completion) co_return std::unexpected(completion.error());
  co_return ImapResult<void>{};
}

asio::awaitable<ImapResult<void>> Session::uid_fetch_each_then(std::string_view uid_set, std::string_view items,
                                                               std::function<void(FetchData&&)> on_item,
                                                               const Command& next,
                                                               std::optional<std::string>* next_tag,
                                                               std::vector<Response>* early) {
  if (auto u = usable(); !u) co_return std::unexpected(u.error());
  // Tested before the FETCH goes out; a failure later would leave the FETCH running with no one to
  // read its answer.
  if (auto ok = next.check(); !ok) co_return std::unexpected(ok.error());
  // A command with a literal would wait for a continuation request that
  // comes only after the FETCH's answer: only single-line commands go behind.
  if (next.wire("").size() != 1) {
    co_return imap_fail(ErrorKind::validate, "a command sent behind another takes no literal");
  }
  const Command command = cmd::uid_fetch(uid_set, items);
  Busy busy(*this);
  auto tag = co_await send(command, false);
  if (!tag) {
    busy.finish();
    co_return std::unexpected(tag.error());
  }
  // Sent before any answer to the FETCH is read, which saves a round trip. If FETCH is A0005 and
  // `next` is A0006, outstanding_ now holds A0006 while A0005 is collected first.
  auto sent = co_await send(next, false);
  // Returns without finish() on purpose: the FETCH is already on the wire, so the guard must mark
  // the session broken.
  if (!sent) co_return std::unexpected(sent.error());
  *next_tag = *sent;
  auto collect = collect_each(*tag, fetches_then_others(&on_item, early));
  auto completion = co_await std::move(collect);
  // A NO or BAD for the FETCH still leaves the answer to `next` to be read, so that case continues
  // and is reported at the end. The caller then has to collect *next_tag even though this call
  // failed.
  if (!completion && is_broken()) co_return std::unexpected(completion.error());
  // The FETCH's completion is read; `next`'s answer is what remains.
  outstanding_ = *sent;
  busy.finish();
  if (!completion) co_return std::unexpected(completion.error());
  co_return ImapResult<void>{};
}

asio::awaitable<ImapResult<std::vector<std::uint32_t>>> Session::uid_search(std::string_view criteria) {
  auto r = co_await run(cmd::uid_search(criteria));
  if (!r) co_return std::unexpected(r.error());
  std::vector<std::uint32_t> ids;
  for (const Response& resp : r->untagged) {
    // The server may split its result over several SEARCH responses; they are joined in the order
    // sent, and no match gives an empty list.
    if (const auto* s = std::get_if<SearchData>(&resp)) ids.insert(ids.end(), s->ids.begin(), s->ids.end());
  }
  co_return ids;
}

asio::awaitable<ImapResult<std::vector<FetchData>>> Session::uid_store(std::string_view uid_set, StoreMode mode,
                                                                       std::span<const std::string> flags) {
  auto r = co_await run(cmd::uid_store(uid_set, mode, flags));
  if (!r) co_return std::unexpected(r.error());
  co_return fetches_of(std::move(*r));
}

asio::awaitable<ImapResult<std::optional<CopyUid>>> Session::uid_copy(std::string_view uid_set,
                                                                      std::string_view mailbox) {
  auto r = co_await run(cmd::uid_copy(uid_set, mailbox));
  if (!r) co_return std::unexpected(r.error());
  std::optional<CopyUid> out;
  // Taken from the tagged completion. A server that sends no COPYUID yields an empty optional,
  // which is still a successful copy.
  if (r->completion.code) out = r->completion.code->copy_uid;
  co_return out;
}

asio::awaitable<ImapResult<void>> Session::uid_move(std::string_view uid_set, std::string_view mailbox) {
  co_return co_await simple(cmd::uid_move(uid_set, mailbox));
}

namespace {

// These are sequence numbers, each valid after the removals before it: expunging messages 2, 3 and
// 5 in ascending order is reported as 2, 2, 3. Callers must apply them in this order, one by one.
std::vector<std::uint32_t> expunged(const CommandOutcome& outcome) {
  std::vector<std::uint32_t> out;
  for (const Response& resp : outcome.untagged) {
    if (const auto* e = std::get_if<ExpungeData>(&resp)) out.push_back(e->sequence);
  }
  return out;
}

}  // namespace

asio::awaitable<ImapResult<std::vector<std::uint32_t>>> Session::uid_expunge(std::string_view uid_set) {
  auto r = co_await run(cmd::uid_expunge(uid_set));
  if (!r) co_return std::unexpected(r.error());
  co_return expunged(*r);
}

asio::awaitable<ImapResult<std::vector<std::uint32_t>>> Session::expunge() {
  auto r = co_await run(cmd::expunge());
  if (!r) co_return std::unexpected(r.error());
  co_return expunged(*r);
}

asio::awaitable<ImapResult<std::optional<AppendUid>>> Session::append(std::string_view mailbox,
                                                                      std::span<const std::string> flags,
                                                                      std::optional<std::string_view> internal_date,
                                                                      std::string_view message) {
  if (auto u = usable(); !u) co_return std::unexpected(u.error());
  Command command = cmd::append(mailbox, flags, internal_date, message);
  Busy busy(*this);
  // `true` makes send() report a refusal before the message was transferred as append_refused, so
  // the caller can tell it from a NO given after the upload.
  auto tag = co_await send(command, true);
  if (!tag) {
    busy.finish();
    co_return std::unexpected(tag.error());
  }
  auto r = co_await collect_unguarded(*tag);
  busy.finish();
  if (!r) co_return std::unexpected(r.error());
  std::optional<AppendUid> out;
  if (r->completion.code) out = r->completion.code->append_uid;
  co_return out;
}

// Returns once the message is written, without waiting for the server to store it. Success here is
// not yet a stored message; collect() with this tag gives the outcome.
asio::awaitable<ImapResult<std::string>> Session::issue_append(std::string_view mailbox,
                                                               std::span<const std::string> flags,
                                                               std::optional<std::string_view> internal_date,
                                                               std::string_view message) {
  if (auto u = usable(); !u) co_return std::unexpected(u.error());
  Command command = cmd::append(mailbox, flags, internal_date, message);
  Busy busy(*this);
  auto tag = co_await send(command, true);
  busy.finish();
  co_return tag;
}

asio::awaitable<ImapResult<void>> Session::create(std::string_view mailbox) {
  co_return co_await simple(cmd::create(mailbox));
}
asio::awaitable<ImapResult<void>> Session::delete_mailbox(std::string_view mailbox) {
  co_return co_await simple(cmd::delete_mailbox(mailbox));
}
asio::awaitable<ImapResult<void>> Session::rename(std::string_view from, std::string_view to) {
  co_return co_await simple(cmd::rename(from, to));
}
asio::awaitable<ImapResult<void>> Session::subscribe(std::string_view mailbox) {
  co_return co_await simple(cmd::subscribe(mailbox));
}
asio::awaitable<ImapResult<void>> Session::unsubscribe(std::string_view mailbox) {
  co_return co_await simple(cmd::unsubscribe(mailbox));
}

asio::awaitable<ImapResult<QuotaRootOutcome>> Session::getquotaroot(std::string_view mailbox) {
  auto r = co_await run(cmd::getquotaroot(mailbox));
  if (!r) co_return std::unexpected(r.error());
  QuotaRootOutcome out;
  // The two kinds of answer are sorted into separate lists, and either may remain empty without
  // being an error.
  for (Response& resp : r->untagged) {
    if (auto* q = std::get_if<QuotaData>(&resp)) out.quotas.push_back(std::move(*q));
    else if (auto* qr = std::get_if<QuotaRootData>(&resp)) out.roots.push_back(std::move(*qr));
  }
  co_return out;
}

// RFC 2177 section 3: the server answers IDLE with a continuation request and
// then sends untagged data as it happens, until the client sends DONE.
asio::awaitable<ImapResult<void>> Session::idle_start() {
  if (auto u = usable(); !u) co_return std::unexpected(u.error());
  Busy busy(*this);
  // Does not go through send(): the continuation request here is the answer to the whole command
  // and not a call for a literal, and outstanding_ must stay empty until DONE.
  std::string tag = next_tag();
  Command command = cmd::idle();
  observe(Direction::client, command.log_text(tag));
  if (auto w = co_await write(command.wire(tag).front()); !w) co_return std::unexpected(w.error());
  idle_early_.clear();
  for (;;) {
    auto r = co_await read_response();
    if (!r) co_return std::unexpected(r.error());
    Response& resp = **r;
    if (std::holds_alternative<ContinuationRequest>(resp)) break;
    if (auto* s = std::get_if<StatusResponse>(&resp); s && s->tagged()) {
      // OK before IDLE has begun makes no sense, nor does a foreign tag. Returning without
      // finish() lets the guard break the session.
      if (s->tag != tag || s->status == Status::ok) {
        co_return imap_fail(ErrorKind::parse, fmt::format("unexpected completion {} before IDLE began", s->tag));
      }
      busy.finish();
      co_return std::unexpected(completion_error(*s));
    }
    // Data that overtakes the continuation request is news for the caller, so it is kept for
    // idle_wait().
    idle_early_.push_back(std::move(resp));
  }
  // From now on usable() refuses ordinary commands until idle_done() runs or the server ends IDLE.
  idle_tag_ = tag;
  busy.finish();
  co_return ImapResult<void>{};
}

// Yields one response per call, or an empty optional after `limit` of quiet; in both cases IDLE
// goes on and the call can be repeated.
asio::awaitable<ImapResult<std::optional<Response>>> Session::idle_wait(std::chrono::steady_clock::duration limit) {
  if (broken_) co_return imap_fail(ErrorKind::io, "session is closed");
  if (busy_) co_return imap_fail(ErrorKind::io, "session is busy with another command");
  if (!idle_tag_) co_return imap_fail(ErrorKind::io, "session is not idling");
  // Early data goes first, which keeps the order of arrival; it needs neither the network nor the
  // guard.
  if (!idle_early_.empty()) {
    Response first = std::move(idle_early_.front());
    idle_early_.erase(idle_early_.begin());
    co_return std::optional<Response>(std::move(first));
  }
  Busy busy(*this);
  auto r = co_await read_response(limit);
  if (!r) co_return std::unexpected(r.error());
  if (!*r) {
    // A timeout is a normal result, so the session must not be marked broken. The posted read
    // remains and serves the next idle_wait() or idle_done().
    busy.finish();
    co_return std::optional<Response>{};
  }
  Response& resp = **r;
  if (auto* s = std::get_if<StatusResponse>(&resp); s && s->tagged()) {
    // The server ended IDLE on its own.
    if (s->tag != *idle_tag_ || s->status == Status::ok) {
      co_return imap_fail(ErrorKind::parse, fmt::format("unexpected completion {} while idling", s->tag));
    }
    idle_tag_.reset();
    busy.finish();
    co_return std::unexpected(completion_error(*s));
  }
  if (std::holds_alternative<ContinuationRequest>(resp)) {
    co_return imap_fail(ErrorKind::parse, "unexpected continuation request while idling");
  }
  busy.finish();
  co_return std::optional<Response>(std::move(resp));
}

asio::awaitable<ImapResult<void>> Session::idle_done() {
  if (broken_) co_return imap_fail(ErrorKind::io, "session is closed");
  if (busy_) co_return imap_fail(ErrorKind::io, "session is busy with another command");
  if (!idle_tag_) co_return imap_fail(ErrorKind::io, "session is not idling");
  Busy busy(*this);
  observe(Direction::client, "DONE");
  if (auto w = co_await write("DONE\r\n"); !w) co_return std::unexpected(w.error());
  std::string tag = *idle_tag_;
  // Makes the IDLE command an ordinary outstanding one, to be completed by its original tag; DONE
  // has no tag of its own.
  outstanding_ = tag;
  // The first read here picks up the one idle_wait() may have left posted. Untagged data that
  // arrives before the completion is read but not passed to the caller.
  auto r = co_await collect_unguarded(tag);
  idle_tag_.reset();
  idle_early_.clear();
  if (!r) {
    // NO and BAD are proper completions and keep the session usable; after any other error the
    // guard leaves it broken.
    if (r.error().kind == ErrorKind::no || r.error().kind == ErrorKind::bad) busy.finish();
    co_return std::unexpected(r.error());
  }
  busy.finish();
  co_return ImapResult<void>{};
}

}  // namespace velto::imap

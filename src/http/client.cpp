// The libcurl multi interface driven by Asio. Every curl call of a client
// happens on the client's strand: curl's socket callback says which file
// descriptors to wait on (Asio waits with async_wait and hands readiness back
// through curl_multi_socket_action), its timer callback arms one steady
// timer, and finished transfers are collected with curl_multi_info_read.
// Redirects are followed here rather than inside curl so that each hop's
// scheme, method change and credential headers are decided by our rules.
#include "http/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "http/text.hpp"
#include "http/url.hpp"
#include "runtime/runtime.hpp"

namespace velto::http {
namespace {

using Clock = std::chrono::steady_clock;

// Sends HTTP requests over a shared set of curl connections and completes each as one coroutine
// await. Client::send lets prepare check the request, then Launch posts start() to the strand;
// start_hop builds one curl handle per hop, and on_header and on_body fill the Transfer as data
// arrives. When curl reports a hop as ended, collect and done turn it into a response, an error
// or, through follow, another hop. Result, time limit, cancellation and shutdown all end in
// finish, which acts once per request. The tables in Client::Impl have no lock and rely on the
// strand.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, whatever the locale; all other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// RFC 9110 section 5.6.2.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    bool ok = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A control character other than tab, or DEL, would end or split the header
// line on the wire.
bool is_safe_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative, count as below 0x20 and be refused.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Other 3xx statuses, such as 304, go to the caller as ordinary responses.
bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Gives the first match. The pointer leads into `headers` and is no longer valid once that vector
// changes.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.name, n); });
  });
}

// The trust store of the TLS transport: OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR. Built once per value of those variables
// (tests point them at a throwaway CA) and shared by every connection.
X509_STORE* shared_trust_store() {
  static std::mutex mutex;
  static X509_STORE* cached = nullptr;
  static std::string cached_key;
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::string(v) : std::string();
  };
  // The line break keeps the two values apart: "a" with "b" must not give the same key as "ab"
  // with nothing.
  std::string key = env("SSL_CERT_FILE") + '\n' + env("SSL_CERT_DIR");
  std::lock_guard lock(mutex);
  if (cached != nullptr && key == cached_key) return cached;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // On failure the cached store and its key stay as they were, and only this call returns null.
  if (X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  if (cached != nullptr) X509_STORE_free(cached);  // contexts made earlier hold their own reference
  cached = store;
  cached_key = std::move(key);
  return cached;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = shared_trust_store();
  // An error code here makes curl give up the connection instead of going on without our trust
  // store.
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// Rounds up, since curl takes these settings in whole seconds: 1 ms gives 1, 1500 ms gives 2, and
// 0 is raised to 1.
long whole_seconds_up(std::chrono::milliseconds d) {
  auto s = (d.count() + 999) / 1000;
  return static_cast<long>(std::max<std::int64_t>(s, 1));
}

// curl reads a connect limit of 0 as its own default, which is far longer than the caller asked
// for.
long millis_at_least_one(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

}  // namespace

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::builder: return "builder error";
    case ErrorKind::request: return "error sending request";
    case ErrorKind::redirect: return "error following redirect";
    case ErrorKind::body: return "request or response body error";
    case ErrorKind::decode: return "error decoding response body";
    case ErrorKind::cancelled: return "request cancelled";
  }
  return "error sending request";
}

std::string HttpError::text() const {
  if (url.empty()) return std::string(kind_text(kind));
  return fmt::format("{} for url ({})", kind_text(kind), url);
}

std::string_view Response::reason() const { return reason_phrase(status); }

const std::string* Response::header(std::string_view name) const { return find_header(headers, name); }

std::string Response::text() const {
  const std::string* ct = header("Content-Type");
  return decode_body_text(body, ct ? std::optional<std::string_view>(*ct) : std::nullopt);
}

// Moves the body out instead of copying it, so neither `body` nor text() can be relied on
// afterwards.
std::string Response::take_text() {
  const std::string* ct = header("Content-Type");
  return take_body_text(std::move(body), ct ? std::optional<std::string_view>(*ct) : std::nullopt);
}

// ---------------------------------------------------------------------------
// One request, over all its hops. Owned by the client's strand while it runs.

struct Transfer {
  Request req;  // as it stands for the current hop (method and headers change on redirects)
  Url url;      // the current hop's address
  std::uint32_t redirects_followed = 0;
  bool credentials_dropped = false;

  CURL* easy = nullptr;
  // curl keeps a pointer to this list, not a copy, so the list must outlive the easy handle that
  // uses it.
  curl_slist* header_list = nullptr;

  // The current hop's response.
  int status = 0;
  std::vector<Header> headers;
  bool head_done = false;     // the head of a non-informational response arrived
  bool following = false;     // that response is a redirect this request follows
  bool stopped_at_head = false;  // the hop was ended on purpose at its head
  bool over_cap = false;
  std::size_t discarded = 0;  // body bytes of a followed redirect
  std::string body;

  // Covers the request over all its hops: start() arms it once and a redirect does not extend it.
  std::optional<asio::steady_timer> limit_timer;
  // Set by finish(); later curl results, expiry and cancellation then do nothing.
  bool finished = false;
  std::move_only_function<void(HttpResult<Response>)> deliver;

  // The easy handle is not freed here; release_easy must have run before, which finish() sees to.
  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // Names the current hop, so an error after a redirect shows the address that failed and not the
  // one first asked for.
  HttpError error(ErrorKind kind, std::string detail, bool timed_out = false) const {
    return HttpError{kind, url.redacted, std::move(detail), timed_out};
  }
};

// ---------------------------------------------------------------------------

struct Client::Impl : std::enable_shared_from_this<Impl> {
  // One descriptor that curl wants watched. `desc` only borrows it: curl decides when it is
  // closed, so it is released here and never closed through Asio.
  struct Watch {
    asio::posix::stream_descriptor desc;
    // The system reuses descriptor numbers, so the id tells a late handler whether the watch it
    // finds is still its own.
    std::uint64_t id;
    // The directions curl asked for last. `reading` and `writing` mark waits that are pending, so
    // that arm() never starts a second one of the same kind.
    int want = 0;
    bool reading = false;
    bool writing = false;
    Watch(const asio::strand<asio::any_io_executor>& s, std::uint64_t i) : desc(s), id(i) {}
  };

  ClientOptions opts;
  asio::strand<asio::any_io_executor> strand;
  CURLM* multi = nullptr;
  asio::steady_timer curl_timer;
  asio::steady_timer idle_timer;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches;
  std::uint64_t next_watch_id = 1;
  std::unordered_set<curl_socket_t> own_sockets;                // opened through on_open_socket, not yet closed
  std::unordered_map<curl_socket_t, Clock::time_point> idle_since;  // kept connections no transfer uses
  // Keeps each transfer alive between callbacks, since the timers hold only weak pointers.
  // start_hop adds the entry and release_easy removes it.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  // Handlers that run after shutdown() must test this before they use `multi`, which is null by
  // then.
  bool shut = false;

  Impl(ClientOptions o, asio::any_io_executor ex)
      : opts(std::move(o)), strand(asio::make_strand(ex)), curl_timer(strand), idle_timer(strand) {}

  ~Impl() {
    // Normally shutdown() has run on the strand; this covers a client whose
    // creation failed half way.
    for (auto& [s, w] : watches) w->desc.release();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  Result<void> init() {
    multi = curl_multi_init();
    if (multi == nullptr) return fail("cannot create the transfer set");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    // curl holds a bare pointer to this object, so the transfer set has to be cleaned up before
    // the object is gone.
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // curl does not take 0 as "keep none", so the smallest limit passed on is 1.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<std::size_t>(opts.max_kept, 1)));
    return {};
  }

  // --- curl callbacks (called inside curl calls, on the strand) -----------

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->unwatch(s);
      // A connection curl keeps but no transfer polls is idle from now on.
      if (!self->shut && self->own_sockets.contains(s)) {
        // Only sockets from on_open_socket get here, so the sweep never shuts down a descriptor
        // that curl uses for something else. If curl closes the socket rather than keeping it,
        // on_close_socket removes the entry again.
        self->idle_since[s] = Clock::now();
        self->arm_idle_sweep();
      }
    } else {
      // A connection taken up again must leave the idle table, or the sweep would shut it down in
      // the middle of a transfer.
      self->idle_since.erase(s);
      self->watch(s, what);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // A negative time means that curl needs no timer at the moment.
    if (timeout_ms < 0) {
      self->curl_timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, so one wait at most is pending. Even a time
    // of 0 goes through the timer, because curl is calling from inside its own code and must not
    // be entered again from here.
    self->curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->curl_timer.async_wait([weak = self->weak_from_this()](std::error_code ec) {
      auto impl = weak.lock();
      if (ec || !impl || impl->shut) return;
      int running_count = 0;
      curl_multi_socket_action(impl->multi, CURL_SOCKET_TIMEOUT, 0, &running_count);
      impl->collect();
    });
    return 0;
  }

  static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(clientp);
    // SOCK_CLOEXEC keeps the connection from staying open in programs this process starts.
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->own_sockets.insert(fd);
    return fd;
  }

  static int on_close_socket(void* clientp, curl_socket_t s) {
    auto* self = static_cast<Impl*>(clientp);
    // The system may give the same number to the next socket, which would otherwise inherit this
    // one's idle time.
    self->own_sockets.erase(s);
    self->idle_since.erase(s);
    return ::close(s);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    // curl passes one complete header line per call, and any return value other than len ends the
    // transfer.
    const std::size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 1xx, or the first one): its head starts here.
      std::size_t sp = line.find(' ');
      // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. Text
      // that is not a number gives 0, which the test at the blank line treats like an
      // informational status.
      t.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      // Drops the headers of a preceding informational response, so that they do not mix with
      // those of the real one.
      t.headers.clear();
      t.head_done = false;
      return len;
    }
    if (t.head_done) return len;  // trailers
    if (line.empty()) {
      if (t.status < 200) return len;  // informational; the real response follows
      t.head_done = true;
      // With a maximum of 0, or without a Location, a redirect status is an ordinary response for
      // the caller.
      t.following = t.req.redirects.max > 0 && is_followed_status(t.status) &&
                    find_header(t.headers, "Location") != nullptr;
      if (t.following) {
        if (t.redirects_followed >= t.req.redirects.max) {
          t.stopped_at_head = true;  // refused at collect(); its body is of no use
          return 0;
        }
        // The redirect's body is read to its end and thrown away by on_body, which lets curl keep
        // the connection for another hop.
        return len;
      }
      // A scope other than whole_response never reads the body. Within it, 2xx bodies are read
      // under either policy, others only with BodyPolicy::always.
      bool read_body = t.req.scope == LimitScope::whole_response &&
                       (t.req.body_policy == BodyPolicy::always || (t.status >= 200 && t.status <= 299));
      if (!read_body) {
        // Returning short ends the transfer here; collect() sees the flag.
        t.stopped_at_head = true;
        return 0;
      }
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
      // The continuation joins the previous value with one space: "a" followed by "  b" gives "a
      // b". Before the first header there is nothing to extend and the line is dropped.
      if (!t.headers.empty()) {
        t.headers.back().value += ' ';
        t.headers.back().value += trim_ows(line);
      }
      return len;
    }
    std::size_t colon = line.find(':');
    // A line without a colon or without a name is skipped and does not fail the response. Only the
    // first colon splits, so "X: a:b" keeps "a:b" as its value.
    if (colon == std::string_view::npos || colon == 0) return len;
    t.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::size_t len = size * count;
    if (t.following) {
      // Counted but not stored. The cap applies here too, so an endless redirect body cannot run
      // on until the time limit.
      t.discarded += len;
      if (t.discarded > t.req.body_cap) {
        t.over_cap = true;
        return 0;
      }
      return len;
    }
    // The stored body never exceeds the cap, so the subtraction cannot wrap, while adding the two
    // sizes could overflow. With a cap of 100 and 90 bytes stored, 10 more are taken and 11 are
    // refused.
    if (len > t.req.body_cap - t.body.size()) {
      t.over_cap = true;
      return 0;
    }
    t.body.append(data, len);
    return len;
  }

  // --- socket watching ----------------------------------------------------

  void watch(curl_socket_t s, int what) {
    auto& slot = watches[s];
    if (!slot) {
      slot = std::make_unique<Watch>(strand, next_watch_id++);
      std::error_code ec;
      slot->desc.assign(s, ec);
      if (ec) {
        watches.erase(s);
        return;  // curl's own time-outs end the transfer
      }
    }
    // For a descriptor already watched, only the directions change. A pending wait that curl no
    // longer wants is not cancelled; it reports once and arm() does not renew it.
    slot->want = what;
    arm(s, *slot);
  }

  void unwatch(curl_socket_t s) {
    auto it = watches.find(s);
    // Nothing is found when watch() could not hand the descriptor to Asio and dropped the entry.
    if (it == watches.end()) return;
    it->second->desc.release();  // cancels its waits; the descriptor stays curl's
    watches.erase(it);
  }

  // Each wait fires once, so on_ready calls this again after an event. The handlers carry the
  // number and id instead of a reference, because unwatch may destroy the Watch before they run;
  // shared_from_this keeps the Impl alive for them.
  void arm(curl_socket_t s, Watch& w) {
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.desc.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this(), s, id = w.id](std::error_code ec) {
                          self->on_ready(s, id, CURL_CSELECT_IN, ec);
                        });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.desc.async_wait(asio::posix::stream_descriptor::wait_write,
                        [self = shared_from_this(), s, id = w.id](std::error_code ec) {
                          self->on_ready(s, id, CURL_CSELECT_OUT, ec);
                        });
    }
  }

  void on_ready(curl_socket_t s, std::uint64_t id, int event, std::error_code ec) {
    auto it = watches.find(s);
    if (it == watches.end() || it->second->id != id) return;  // released meanwhile
    (event == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
    if (ec || shut) return;
    int running_count = 0;
    curl_multi_socket_action(multi, s, event, &running_count);
    collect();
    // The curl call and collect() may have removed or replaced this watch, so it is looked up
    // again and its id compared before new waits start.
    it = watches.find(s);
    if (it != watches.end() && it->second->id == id) arm(s, *it->second);
  }

  // --- idle connections ---------------------------------------------------

  // curl keeps no clock for idle connections; one kept past idle_close is
  // shut down here, and curl's liveness check drops it before any reuse.
  void arm_idle_sweep() {
    if (idle_since.empty() || shut) return;
    // The connection idle for longest sets the timer. With idle_close at 90 s and connections idle
    // since second 10 and second 14, the sweep runs at second 100.
    auto earliest = std::min_element(idle_since.begin(), idle_since.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    idle_timer.expires_at(earliest->second + opts.idle_close);
    idle_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
      auto impl = weak.lock();
      if (ec || !impl || impl->shut) return;
      impl->sweep_idle();
    });
  }

  void sweep_idle() {
    const auto now = Clock::now();
    for (auto it = idle_since.begin(); it != idle_since.end();) {
      if (now - it->second >= opts.idle_close) {
        ::shutdown(it->first, SHUT_RDWR);
        // The entry goes but the descriptor stays open, since curl still owns it and closes it
        // through on_close_socket.
        it = idle_since.erase(it);
      } else {
        ++it;
      }
    }
    // Connections not yet due need a new timer, as the one that led here has been used up.
    arm_idle_sweep();
  }

  // --- transfers ----------------------------------------------------------

  void start(const std::shared_ptr<Transfer>& t) {
    if (shut) {
      finish(t, std::unexpected(t->error(ErrorKind::cancelled, "client shut down")));
      return;
    }
    // Armed before the first hop, so name lookup and connecting count against the limit as well.
    t->limit_timer.emplace(strand);
    t->limit_timer->expires_after(t->req.limit);
    // Weak pointers keep the wait from holding a finished transfer or a closed client alive.
    t->limit_timer->async_wait([weak = weak_from_this(), wt = std::weak_ptr<Transfer>(t)](std::error_code ec) {
      auto impl = weak.lock();
      auto tr = wt.lock();
      if (ec || !impl || !tr) return;
      impl->expire(tr);
    });
    if (auto started = start_hop(t); !started) finish(t, std::unexpected(started.error()));
  }

  HttpResult<void> start_hop(const std::shared_ptr<Transfer>& t) {
    // Clears what belonged to the previous hop. The request, the address, the redirect count and
    // the limit timer carry over.
    t->status = 0;
    t->headers.clear();
    t->head_done = t->following = t->stopped_at_head = t->over_cap = false;
    t->discarded = 0;
    t->body.clear();

    CURL* e = curl_easy_init();
    if (e == nullptr) return std::unexpected(t->error(ErrorKind::request, "cannot create a transfer"));
    t->easy = e;
    running[e] = t;

    // The previous hop's handle has been released by now; freeing the list earlier would leave
    // curl with a dangling pointer.
    if (t->header_list != nullptr) {
      curl_slist_free_all(t->header_list);
      t->header_list = nullptr;
    }
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(t->header_list, line.c_str());
      // On failure curl_slist_append returns null and leaves the list intact, so storing that null
      // would lose the lines already added.
      if (next != nullptr) t->header_list = next;
    };
    for (const Header& d : opts.default_headers) {
      // A header of the request takes the place of a default with the same name. For curl "Name;"
      // sends the header with an empty value, whereas "Name:" suppresses it, as the Expect and
      // Content-Type lines below do on purpose.
      if (find_header(t->req.headers, d.name) == nullptr) add(d.name + (d.value.empty() ? ";" : ": " + d.value));
    }
    for (const Header& h : t->req.headers) add(h.name + (h.value.empty() ? ";" : ": " + h.value));
    add("Expect:");  // no 100-continue round trip
    const std::string& m = t->req.method;
    const bool sends_body = t->req.body || m == "POST" || m == "PUT";
    if (sends_body && find_header(t->req.headers, "Content-Type") == nullptr)
      add("Content-Type:");  // curl would otherwise label a body as a form

    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, t->url.text.c_str());
    // Repeats inside curl the scheme check that prepare() and follow() make.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals, which would affect the whole process and its other threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis_at_least_one(t->req.connect_limit));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    // Otherwise a proxy's answer to CONNECT would reach on_header and be taken for the head of the
    // response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    // Trust as the TLS transport has it; verification always on.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // No CA file or folder is set above, so the trusted roots come from the store this callback
    // installs.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host; the peer check alone would accept a
    // valid certificate issued for a different one.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets the lowest version accepted; newer ones remain possible.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // curl then decodes the body before on_body sees it, so body_cap limits the decoded size and
    // not the bytes on the wire.
    if (opts.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (opts.tcp_keepalive) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, whole_seconds_up(*opts.tcp_keepalive));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, whole_seconds_up(*opts.tcp_keepalive));
    }
    if (opts.keep_connections) {
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, whole_seconds_up(opts.idle_close));  // backstop to our sweep
    } else {
      // Two settings are needed: this one closes the connection after the transfer, the next keeps
      // the transfer from taking an existing connection.
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }

    if (t->req.body) {
      // With an explicit size the body may contain zero bytes; without it curl would measure the
      // data as a C string.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req.body->size()));
      // curl does not copy the data, so req.body must stay unchanged until the handle is released.
      // This option also turns the request into a POST, and a custom method then replaces only the
      // word sent.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->req.body->data());
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      // Tells curl that no body follows. With HEAD as a mere custom method it would wait for the
      // length the headers announce.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "POST" || m == "PUT") {
      // An empty body with its length, which servers expect for these.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      // The handle never joined the set, so the steps are undone by hand here instead of through
      // release_easy, which would first remove it from there.
      running.erase(e);
      curl_easy_cleanup(e);
      t->easy = nullptr;
      return std::unexpected(t->error(ErrorKind::request, "cannot start the transfer"));
    }
    return {};
  }

  void release_easy(Transfer& t) {
    if (t.easy == nullptr) return;
    CURL* e = t.easy;
    // Cleared first, so that a second call for the same hop does nothing.
    t.easy = nullptr;
    // The handle has to leave the set before it is freed. This call may run on_socket and so
    // change the watch and idle tables.
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
    running.erase(e);  // may drop the last owner of t: callers hold their own reference
  }

  void finish(const std::shared_ptr<Transfer>& t, HttpResult<Response> result) {
    if (t->finished) return;
    t->finished = true;
    // Released before the result goes out, so curl no longer holds pointers into the transfer when
    // its owners let go of it.
    release_easy(*t);
    if (t->limit_timer) t->limit_timer->cancel();
    if (t->deliver) {
      // Moved out before the call, so the closure and what it captured do not linger in the
      // transfer.
      auto deliver = std::move(t->deliver);
      deliver(std::move(result));
    }
  }

  void expire(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    // After the final head, time ran out in the body. A redirect being followed still counts as
    // waiting for the answer.
    const bool in_body = t->head_done && !t->following;
    finish(t, std::unexpected(t->error(in_body ? ErrorKind::body : ErrorKind::request, "timed out", true)));
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    finish(t, std::unexpected(t->error(ErrorKind::cancelled, "cancelled")));
  }

  // Drains curl's finished transfers.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      // Copied now, because the message is no longer valid once done() has removed the handle.
      CURLcode code = msg->data.result;
      auto it = running.find(e);
      if (it == running.end()) continue;
      // Finishing erases the map entry behind `it`, possibly the last owner, so a reference is
      // held across the call.
      std::shared_ptr<Transfer> t = it->second;
      done(t, code);
    }
  }

  void done(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->finished) return;
    // A hop cut off in on_header ends with a curl write error although nothing went wrong, hence
    // the flag counts as success.
    const bool complete = t->head_done && (code == CURLE_OK || t->stopped_at_head);
    if (complete && t->following) {
      follow(t);
      return;
    }
    if (complete && !t->over_cap) {
      Response r;
      r.status = t->status;
      r.headers = std::move(t->headers);
      r.body = std::move(t->body);
      // The last hop's address in full, unlike the redacted one that errors carry.
      r.url = t->url.text;
      finish(t, std::move(r));
      return;
    }
    HttpError err;
    // Comes before the tests of curl's code, which knows the refusal in on_body only as a write
    // error.
    if (t->over_cap) {
      err = t->error(ErrorKind::body, fmt::format("response body larger than {} bytes", t->req.body_cap));
    } else if (code == CURLE_BAD_CONTENT_ENCODING) {
      // Needs its own branch ahead of the next one, which would report a failed content decoding
      // as a plain body error.
      err = t->error(ErrorKind::decode, curl_easy_strerror(code));
    } else if (t->head_done && !t->following) {
      err = t->error(ErrorKind::body, curl_easy_strerror(code), code == CURLE_OPERATION_TIMEDOUT);
    } else if (code == CURLE_OK) {
      err = t->error(ErrorKind::request, "no response head");
    } else {
      err = t->error(ErrorKind::request, curl_easy_strerror(code), code == CURLE_OPERATION_TIMEDOUT);
    }
    finish(t, std::unexpected(std::move(err)));
  }

  // The current hop answered with a redirect this request follows.
  void follow(const std::shared_ptr<Transfer>& t) {
    // on_header sets `following` only when a Location is present, so the pointer is not null here.
    const std::string location = *find_header(t->headers, "Location");
    // Resolved against the current hop, which allows a relative Location, and before the limit
    // test, so that the error can name the refused target.
    auto target = resolve_url(t->url, location);
    // With a maximum of 3, the first three redirects are followed and the fourth is refused, since
    // the count is still 0, 1 and 2 at the earlier ones.
    if (t->redirects_followed >= t->req.redirects.max) {
      HttpError err = t->error(ErrorKind::redirect, "too many redirects");
      if (target) err.url = target->redacted;
      finish(t, std::unexpected(std::move(err)));
      return;
    }
    if (!target) {
      finish(t, std::unexpected(t->error(ErrorKind::redirect, "malformed Location")));
      return;
    }
    if (!target->is_http()) {
      HttpError err = t->error(ErrorKind::redirect, "redirect to a scheme that is not fetched");
      err.url = target->redacted;
      finish(t, std::unexpected(std::move(err)));
      return;
    }
    // Must precede the changes below, because the handle still points into the request's body.
    release_easy(*t);
    // The request method after a redirect (Fetch standard, "HTTP-redirect fetch").
    const int s = t->status;
    std::string& m = t->req.method;
    // A POST answered with 302 goes on as a GET without a body, while 307 and 308 repeat method
    // and body. A 303 turns a PUT into a GET but leaves HEAD alone.
    if (((s == 301 || s == 302) && m == "POST") || (s == 303 && m != "GET" && m != "HEAD")) {
      m = "GET";
      t->req.body.reset();
      remove_headers(t->req.headers, {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"});
    }
    // Credentials belong to the origin they were given for.
    if (!same_origin(t->url, *target)) remove_headers(t->req.headers, {"Cookie", "Authorization"});
    // Replaced only after the origin comparison, which needs the old address. Headers removed
    // there stay away even if a later hop returns to the first origin.
    t->url = std::move(*target);
    ++t->redirects_followed;
    if (auto started = start_hop(t); !started) finish(t, std::unexpected(started.error()));
  }

  void shutdown() {
    // Set first, so that the callbacks curl makes during the teardown start no new idle timer.
    shut = true;
    // cancel() erases from `running`, which would break a loop over the map itself, so the
    // transfers are copied out first.
    std::vector<std::shared_ptr<Transfer>> left;
    for (auto& [e, t] : running) left.push_back(t);
    for (auto& t : left) cancel(t);
    curl_timer.cancel();
    idle_timer.cancel();
    // Released before curl closes the sockets; otherwise Asio would close the same descriptors as
    // well.
    for (auto& [s, w] : watches) w->desc.release();
    watches.clear();
    if (multi != nullptr) {
      curl_multi_cleanup(multi);  // closes the kept connections through on_close_socket
      multi = nullptr;
    }
    idle_since.clear();
  }
};

// ---------------------------------------------------------------------------

namespace {

// Checks what can be checked before anything is sent: the method, the
// address and its scheme, the header names and values.
HttpResult<std::shared_ptr<Transfer>> prepare(Request request) {
  auto url = parse_url(request.url);
  // No redacted form exists for an address that does not parse, so the error leaves it empty.
  if (!url) return std::unexpected(HttpError{ErrorKind::builder, std::string(), url.error().message});
  auto refuse = [&](std::string detail) {
    return std::unexpected(HttpError{ErrorKind::builder, url->redacted, std::move(detail)});
  };
  if (!url->is_http()) return refuse("only http and https addresses are fetched");
  if (!is_token(request.method)) return refuse("malformed method");
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) return refuse("malformed header name");
    if (!is_safe_header_value(h.value)) return refuse("control character in a header value");
  }
  auto t = std::make_shared<Transfer>();
  t->req = std::move(request);
  t->url = std::move(*url);
  return t;
}

// Completes the await exactly once, on the awaiting coroutine's executor.
template <class Handler>
struct Delivery {
  std::mutex lock;
  // Emptied under the lock by the first delivery, so a second one finds nothing to call.
  std::optional<Handler> handler;
  // Tracked work that keeps the awaiting executor from running dry while the result is still
  // pending.
  asio::any_io_executor work;
  asio::cancellation_slot slot;
};

// The initiation that send() hands to Asio. It runs on the caller's side, so it prepares the
// delivery and leaves all curl work to the strand.
struct Launch {
  std::shared_ptr<Client::Impl> impl;
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) {
    auto d = std::make_shared<Delivery<Handler>>();
    // The slot and the executor are read from the handler before it is moved away.
    d->slot = asio::get_associated_cancellation_slot(handler);
    d->work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                           asio::execution::outstanding_work.tracked);
    d->handler.emplace(std::move(handler));

    transfer->deliver = [d](HttpResult<Response> result) {
      std::optional<Handler> taken;
      asio::any_io_executor work;
      {
        std::lock_guard guard(d->lock);
        if (!d->handler) return;
        taken.emplace(std::move(*d->handler));
        d->handler.reset();
        work = std::move(d->work);
      }
      // Posted and not called directly, so the coroutine resumes on its own executor and not
      // inside finish() on the strand.
      asio::post(work, [d, h = std::move(*taken), r = std::move(result)]() mutable {
        // Taken out before the coroutine continues, which may use the same slot for its next
        // operation.
        if (d->slot.is_connected()) d->slot.clear();
        std::move(h)(std::move(r));
      });
    };

    if (d->slot.is_connected()) {
      // Cancellation may be signalled from outside the strand, so the handler only posts there.
      // With weak pointers, a signal after the transfer is gone does nothing.
      d->slot.assign([weak = std::weak_ptr<Client::Impl>(impl),
                      wt = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto i = weak.lock();
        if (!i) return;
        asio::post(i->strand, [i, wt] {
          if (auto t = wt.lock()) i->cancel(t);
        });
      });
    }
    // Posted last, once the delivery is in place. The captured pointers keep client and transfer
    // alive until start() runs.
    asio::post(impl->strand, [i = impl, t = transfer] { i->start(t); });
  }
};

}  // namespace

void global_init() {
  static std::once_flag once;
  // curl's global set-up has to come before other curl calls; threads arriving at the same time
  // wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // on_ssl_context casts curl's context to OpenSSL's SSL_CTX, so a build with a different TLS
  // library is refused.
  if (info == nullptr || info->ssl_version == nullptr || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    return fail("libcurl is not built with OpenSSL");
  // Chosen before `options` is moved into the Impl on the next line.
  asio::any_io_executor ex = options.executor ? options.executor : asio::any_io_executor(runtime::global_runtime().executor());
  auto impl = std::make_shared<Impl>(std::move(options), ex);
  if (auto ok = impl->init(); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // The last owner may let go on any thread, so the teardown is posted to the strand, and the
  // captured pointer keeps the Impl alive until then. Requests still running end as cancelled.
  asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) {
  auto prepared = prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Launch holds the Impl itself, so the Client may be destroyed while the await is pending. A
  // request that prepare() refuses never reaches the strand.
  Launch launch{impl_, std::move(*prepared)};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult<Response>)>(std::move(launch),
                                                                                             asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace velto::http

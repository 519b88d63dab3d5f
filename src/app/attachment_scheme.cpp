// The "attachment" scheme's responder: address parsing, the part fetched
// through the account's mail adapter, and the 200/404 answers.
#include "app/attachment_scheme.hpp"

#include <array>

#include <fmt/core.h>

#include "app/app_log.hpp"
#include "auth/callback.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "runtime/runtime.hpp"

namespace velto::app {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The URL standard's single-dot and double-dot path segments ("%2e" counts as
// a dot, in either case).
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Code points an opaque host may not hold (URL standard, "forbidden host code point").
bool forbidden_host_char(char c) {
  // The length 17 has to be given because the text starts with a NUL: built from the pointer
  // alone, the view would end there and hold nothing. It must change together with the list.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

// Checks only: neither host nor port gets into the parsed address, which is built from the path
// alone.
Result<void> check_authority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad url: invalid IPv6 address");
    // The brackets stay part of host, which is how the character loop below knows to skip it; the
    // colons of an IPv6 address would be refused there.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("bad url: invalid IPv6 address");
      port = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!host.starts_with('[')) {
    for (char c : host) {
      if (forbidden_host_char(c)) return fail("bad url: invalid domain character");
    }
  }
  // The limit is tested after every digit, so value is at most 65535 * 10 + 9 = 655359 before the
  // return and cannot overflow, however long the port is. An empty port, as in "localhost:",
  // passes.
  unsigned long value = 0;
  for (char c : port) {
    if (!is_digit(c)) return fail("bad url: invalid port number");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return fail("bad url: invalid port number");
  }
  return {};
}

// The path of a URL as a list of raw segments, dot segments resolved (empty
// segments kept, as the URL standard keeps them). "no path" for a URL whose
// path is opaque ("scheme:text" without a slash).
Result<std::vector<std::string>> url_path_segments(std::string_view uri) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // anywhere are removed.
  while (!uri.empty() && static_cast<unsigned char>(uri.front()) <= 0x20) uri.remove_prefix(1);
  while (!uri.empty() && static_cast<unsigned char>(uri.back()) <= 0x20) uri.remove_suffix(1);
  std::string input;
  input.reserve(uri.size());
  for (char c : uri) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return fail("bad url: relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return fail("bad url: relative URL without a base");
  std::string_view rest = std::string_view(input).substr(i + 1);
  // Query and fragment go before the path is split; a "/" behind "?" or "#" would otherwise start
  // another segment.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view path;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    const std::string_view authority = rest.substr(0, end);
    if (auto ok = check_authority(authority); !ok) return std::unexpected(ok.error());
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (rest.starts_with('/')) {
    path = rest;
  } else {
    return fail("no path");
  }
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  // The path begins with "/" in both cases. Without this step the split would put an empty segment
  // in front of the first name.
  path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (is_double_dot(seg)) {
      // At the root ".." is ignored rather than refused: "/../imap/a/../b" ends as "imap", "b".
      if (!segments.empty()) segments.pop_back();
    } else if (!is_single_dot(seg)) {
      segments.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// "%" and two hex digits become that byte; anything else stays. A result
// that is not UTF-8 is not used: the piece stays as written.
std::string percent_decoded(const std::string& piece) {
  std::string out = auth::percent_decode(piece);
  return utf8::is_valid(out) ? out : piece;
}

std::string join(const std::vector<std::string>& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += pieces[i];
  }
  return out;
}

// The empty text is refused first, since the loop alone would accept it. There is no upper limit:
// the UID stays text and is not converted here.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// In the order of the answer's table, then the two that keep a part from
// being read as anything but what it says, or from running scripts (parts
// are HTML and SVG too).
platform::SchemeResponse answer(int status, std::string content_type, std::string body) {
  platform::SchemeResponse r;
  r.status = status;
  // Copied here, before the header table takes the string by move; with the two swapped this field
  // would be left without its type.
  r.content_type = content_type;
  r.headers = Headers{{"Content-Type", std::move(content_type)},
                      {"Cache-Control", "private, max-age=3600"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", "sandbox"}};
  r.body = std::move(body);
  return r;
}

// The part through the account's adapter; the read lock is held until the
// adapter has answered and let go when this returns.
asio::awaitable<Result<std::string>> fetch_part(SharedAccountMap account_map, AttachmentAddress address) {
  auto read = account_map->read();
  // The result is the guard, and the entry found below points into the map behind it. Both live in
  // this coroutine's frame, so the pointer stays good while the adapter works.
  auto map = co_await std::move(read);
  if (!map) co_return fail("account map lock request cancelled");
  const AccountEntry* entry = find_account(*map, address.account_id);
  if (!entry || !entry->mail) co_return fail("account {} not found", address.account_id);
  auto op = entry->mail->get_attachment(address.mailbox, address.uid, address.part_id);
  // Awaited here instead of being handed back unfinished: the guard would otherwise go while the
  // adapter is still using the entry.
  co_return co_await std::move(op);
}

// The arguments are taken by value, so the coroutine's frame owns them after the handler that
// spawned it has returned.
asio::awaitable<void> answer_request(SharedAccountMap account_map, std::string uri, platform::SchemeRespond respond) {
  auto op = attachment_scheme_responder(std::move(account_map), std::move(uri));
  platform::SchemeResponse response = co_await std::move(op);
  respond(std::move(response));
}

}  // namespace

Result<AttachmentAddress> parse_attachment_address(std::string_view uri) {
  auto raw = url_path_segments(uri);
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::string> pieces;
  for (const std::string& seg : *raw) {
    // Decoding comes after the split, so "%2F" does not divide a piece: "A%2FB" counts as one
    // piece, and the mailbox still reads "A/B", just as when the slash is written out.
    if (!seg.empty()) pieces.push_back(percent_decoded(seg));
  }
  if (pieces.empty()) return fail("empty path");
  if (pieces[0] != "imap") return fail("unknown scheme prefix: {}", pieces[0]);
  const std::size_t n = pieces.size();
  // Five is the least: "imap", account, one mailbox piece, UID and part. The test also keeps the
  // indexes counted back from n in range.
  if (n < 5) return fail("imap url too short: {} segs", n);
  AttachmentAddress a;
  a.account_id = pieces[1];
  // The tail is read from the end because the mailbox can span several pieces.
  // "/imap/x/A/B/42/2/p.png" has n = 7: file name "p.png", part "2", UID "42", and pieces 2 and 3
  // join to the mailbox "A/B".
  if (n > 5 && pieces[n - 1].find('.') != std::string::npos) {
    a.file_name = pieces[n - 1];
    a.part_id = pieces[n - 2];
    a.uid = pieces[n - 3];
    a.mailbox = join(pieces, 2, n - 3);
  } else {
    a.part_id = pieces[n - 1];
    a.uid = pieces[n - 2];
    a.mailbox = join(pieces, 2, n - 2);
  }
  if (!all_digits(a.uid)) return fail("invalid uid: {}", a.uid);
  return a;
}

std::string_view attachment_content_type(const std::optional<std::string>& file_name) {
  if (!file_name) return "application/octet-stream";
  const auto dot = file_name->rfind('.');
  // The last dot counts: "a.tar.PDF" gives "pdf". A name without a dot gives an empty extension,
  // which the table's last row matches.
  const std::string ext = dot == std::string::npos ? std::string() : ascii_lower(file_name->substr(dot + 1));
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  // The size must follow the rows: more than 13 rows do not compile, fewer leave empty entries at
  // the end. The returned views point at literals, so they outlive the call.
  static constexpr std::array<Type, 13> kTypes = {{{"jpg", "image/jpeg"},
                                                   {"jpeg", "image/jpeg"},
                                                   {"png", "image/png"},
                                                   {"gif", "image/gif"},
                                                   {"webp", "image/webp"},
                                                   {"bmp", "image/bmp"},
                                                   {"svg", "image/svg+xml"},
                                                   {"ico", "image/x-icon"},
                                                   {"pdf", "application/pdf"},
                                                   {"txt", "text/plain"},
                                                   {"htm", "text/html"},
                                                   {"html", "text/html"},
                                                   {"", "application/octet-stream"}}};
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

asio::awaitable<platform::SchemeResponse> attachment_scheme_responder(SharedAccountMap account_map, std::string uri) {
  // Takes either the parse error or the outcome of the fetch, so both kinds of failure share the
  // one log line and the 404 below.
  Result<std::string> bytes;
  std::optional<std::string> file_name;
  auto address = parse_attachment_address(uri);
  if (!address) {
    bytes = std::unexpected(address.error());
  } else {
    // Copied out before the address is moved into fetch_part, as the content type is chosen after
    // the fetch.
    file_name = address->file_name;
    auto op = fetch_part(std::move(account_map), *std::move(address));
    bytes = co_await std::move(op);
  }
  if (bytes) co_return answer(200, std::string(attachment_content_type(file_name)), std::move(*bytes));
  write_app_log("ATTACH", fmt::format("[attachment-scheme] failed uri={} err={}", uri, bytes.error().message));
  co_return answer(404, "text/plain", bytes.error().message);
}

Result<void> register_attachment_scheme(platform::Shell& shell, const BridgeState& state) {
  // The handler keeps its own handle to the map and does not depend on the state object staying
  // alive. The handle is copied again for each request, while uri and respond are moved into the
  // task.
  SharedAccountMap account_map = state.account_map;
  auto handler = [account_map](std::string uri, platform::SchemeRespond respond) {
    runtime::global_runtime().spawn(answer_request(account_map, std::move(uri), std::move(respond)));
  };
  return shell.register_scheme(kAttachmentScheme, std::move(handler), /*cors_enabled=*/true);
}

}  // namespace velto::app

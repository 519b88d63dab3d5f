// Response framing and parsing (RFC 3501 sections 2.2, 7 and 9; RFC 9051
// section 7). The parser is a recursive-descent reader over one complete
// response whose literals are already in the buffer; it never waits for I/O.
#include "imap/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/core.h>

namespace velto::imap {

std::string ImapError::display() const {
  switch (kind) {
    case ErrorKind::io: return fmt::format("io: {}", detail);
    case ErrorKind::bad: return fmt::format("bad response: {}", detail);
    case ErrorKind::no: return fmt::format("no response: {}", detail);
    case ErrorKind::connection_lost: return "connection lost";
    case ErrorKind::parse: return fmt::format("parse: {}", detail);
    case ErrorKind::validate: return fmt::format("validate: {}", detail);
    case ErrorKind::append_refused: return "could not append mail to mailbox";
  }
  return detail;
}

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// The "{n}" or "{n+}" (or literal8 "~{n}") at the end of a line, if any.
// Returns the announced length, or nothing when the line ends otherwise.
std::optional<std::uint64_t> trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

ImapResult<std::optional<std::string>> ResponseFramer::next() {
  auto view = next_view();
  if (!view) return std::unexpected(view.error());
  if (!*view) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(**view));
}

ImapResult<std::optional<std::string_view>> ResponseFramer::next_view() {
  if (failed_) return imap_fail(ErrorKind::parse, "response stream already failed");
  // Consumed bytes are dropped in batches, not after every response, so a
  // read holding many small responses is not shifted once per response.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= (64u << 10))) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    line_start_ -= start_;
    start_ = 0;
  }
  auto refuse = [&](std::string text) {
    failed_ = true;
    return imap_fail(ErrorKind::parse, std::move(text));
  };
  for (;;) {
    std::size_t lf = buffer_.find('\n', scan_);
    if (lf == std::string::npos) {
      scan_ = buffer_.size();
      if (buffer_.size() - line_start_ > limits_.max_line) {
        return refuse(fmt::format("line longer than {} bytes", limits_.max_line));
      }
      if (buffer_.size() - start_ > limits_.max_response) {
        return refuse(fmt::format("response longer than {} bytes", limits_.max_response));
      }
      return std::optional<std::string_view>{};
    }
    // A bare LF ends a line too: some servers send it, and nothing is lost by accepting it.
    std::size_t line_end = (lf > line_start_ && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
    std::string_view line(buffer_.data() + line_start_, line_end - line_start_);
    if (line.size() > limits_.max_line) return refuse(fmt::format("line longer than {} bytes", limits_.max_line));
    if (auto n = trailing_literal(line)) {
      if (*n > limits_.max_literal) {
        return refuse(fmt::format("literal of {} bytes is larger than {} bytes", *n, limits_.max_literal));
      }
      std::size_t literal_end = lf + 1 + static_cast<std::size_t>(*n);
      if (literal_end - start_ > limits_.max_response) {
        return refuse(fmt::format("response longer than {} bytes", limits_.max_response));
      }
      if (buffer_.size() < literal_end) {
        scan_ = lf;  // look at this line again once the literal is complete
        return std::optional<std::string_view>{};
      }
      line_start_ = literal_end;
      scan_ = literal_end;
      continue;
    }
    std::string_view response(buffer_.data() + start_, lf + 1 - start_);
    start_ = lf + 1;
    scan_ = start_;
    line_start_ = start_;
    return std::optional<std::string_view>(response);
  }
}

namespace {

constexpr int kMaxDepth = 64;  // nested lists deeper than this are refused, not recursed into

class Cursor {
 public:
  explicit Cursor(std::string_view wire) : s_(wire) {}

  [[nodiscard]] bool at_end() const { return pos_ >= s_.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : s_[pos_]; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }
  [[nodiscard]] bool at_line_end() const { return peek() == '\r' || peek() == '\n' || at_end(); }

  std::unexpected<ImapError> error(std::string_view what) const {
    return imap_fail(ErrorKind::parse, fmt::format("expected {} at offset {}", what, pos_));
  }

  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  ImapResult<void> expect(char c, std::string_view what) {
    if (!accept(c)) return error(what);
    return {};
  }
  ImapResult<void> sp() { return expect(' ', "a space"); }
  void skip_spaces() {
    while (peek() == ' ') ++pos_;
  }

  ImapResult<void> line_end() {
    accept('\r');
    if (!accept('\n')) return error("the end of the line");
    if (!at_end()) return error("nothing after the end of the response");
    return {};
  }

  // atom = 1*ATOM-CHAR; `extra` lists further characters taken as part of it
  // ("]" for astrings, wildcards for list patterns, "\" for flags).
  std::string_view atom(std::string_view extra = {}, std::string_view stop = {}) {
    std::size_t start = pos_;
    while (!at_end()) {
      char c = s_[pos_];
      if (stop.find(c) != std::string_view::npos) break;
      bool excluded = c == '(' || c == ')' || c == '{' || c == ' ' || c == '%' || c == '*' || c == '"' ||
                     c == '\\' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      if (excluded && extra.find(c) == std::string_view::npos) break;
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }
  ImapResult<std::string_view> require_atom(std::string_view what, std::string_view extra = {}) {
    auto a = atom(extra);
    if (a.empty()) return error(what);
    return a;
  }

  ImapResult<std::uint64_t> number64() {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    while (peek() >= '0' && peek() <= '9') {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (value > (UINT64_MAX - digit) / 10) return error("a number that fits 64 bits");
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return error("a number");
    return value;
  }
  ImapResult<std::uint32_t> number32() {
    std::size_t start = pos_;
    auto n = number64();
    if (!n) return std::unexpected(n.error());
    if (*n > UINT32_MAX) {
      pos_ = start;
      return error("a number that fits 32 bits");
    }
    return static_cast<std::uint32_t>(*n);
  }

  // quoted = DQUOTE *QUOTED-CHAR DQUOTE; an escape is backslash plus any
  // character (only \\ and \" are legal, others are taken literally).
  ImapResult<std::string> quoted() {
    if (!accept('"')) return error("a quoted string");
    // Most strings hold no escape: taken in one piece up to the closing quote.
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '"') {
        std::string whole(s_.substr(pos_, i - pos_));
        pos_ = i + 1;
        return whole;
      }
      if (c == '\\' || c == '\r' || c == '\n') break;
    }
    std::string out;
    for (;;) {
      if (at_end() || peek() == '\r' || peek() == '\n') return error("the end of a quoted string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_end() || peek() == '\r' || peek() == '\n') return error("an escaped character");
        c = s_[pos_++];
      }
      out.push_back(c);
    }
  }

  // literal = "{" number ["+"] "}" CRLF *OCTET; literal8 adds a leading "~".
  ImapResult<std::string> literal() {
    accept('~');
    if (!accept('{')) return error("a literal");
    auto n = number64();
    if (!n) return std::unexpected(n.error());
    accept('+');
    if (!accept('}')) return error("the end of a literal announcement");
    accept('\r');
    if (!accept('\n')) return error("a line end after a literal announcement");
    if (*n > s_.size() - pos_) return error("the literal's announced bytes");
    std::string out(s_.substr(pos_, static_cast<std::size_t>(*n)));
    pos_ += static_cast<std::size_t>(*n);
    return out;
  }

  // string = quoted / literal
  ImapResult<std::string> string() {
    if (peek() == '"') return quoted();
    if (peek() == '{' || peek() == '~') return literal();
    return error("a string");
  }

  bool accept_nil() {
    if (s_.size() - pos_ >= 3 && ascii_upper(s_[pos_]) == 'N' && ascii_upper(s_[pos_ + 1]) == 'I' &&
        ascii_upper(s_[pos_ + 2]) == 'L') {
      char after = s_.size() - pos_ > 3 ? s_[pos_ + 3] : ' ';
      if (after == ' ' || after == ')' || after == '\r' || after == '\n' || after == ']') {
        pos_ += 3;
        return true;
      }
    }
    return false;
  }

  // nstring = string / NIL
  ImapResult<std::optional<std::string>> nstring() {
    if (accept_nil()) return std::optional<std::string>{};
    auto s = string();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }

  // astring = 1*ASTRING-CHAR / string (ASTRING-CHAR adds "]" to ATOM-CHAR).
  ImapResult<std::string> astring() {
    if (peek() == '"' || peek() == '{' || peek() == '~') return string();
    auto a = require_atom("an atom or string", "]");
    if (!a) return std::unexpected(a.error());
    return std::string(*a);
  }

  // Skips one value of any shape: NIL, number, atom, string, literal or a
  // parenthesised list of them (BODYSTRUCTURE, MODSEQ, unknown FETCH items).
  ImapResult<void> skip_value(int depth = 0) {
    if (depth > kMaxDepth) return error("lists nested less deeply");
    char c = peek();
    if (c == '(') {
      ++pos_;
      for (;;) {
        skip_spaces();
        if (accept(')')) return {};
        if (at_line_end()) return error("the end of a list");
        auto v = skip_value(depth + 1);
        if (!v) return v;
      }
    }
    if (c == '"' || c == '{' || c == '~') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    // atom-like: anything up to a space, a parenthesis or the line end; a
    // bracketed part (a section) is taken whole.
    std::size_t start = pos_;
    while (!at_line_end()) {
      char d = peek();
      if (d == ' ' || d == '(' || d == ')') break;
      if (d == '[') {
        auto b = bracketed();
        if (!b) return std::unexpected(b.error());
        continue;
      }
      ++pos_;
    }
    if (pos_ == start) return error("a value");
    return {};
  }

  // "[" ... "]" with quoted strings inside taken whole; returns the inside.
  ImapResult<std::string_view> bracketed() {
    if (!accept('[')) return error("'['");
    std::size_t start = pos_;
    int depth = 0;
    while (!at_line_end()) {
      char c = peek();
      if (c == '"') {
        auto q = quoted();
        if (!q) return std::unexpected(q.error());
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']') {
        if (depth == 0) {
          std::string_view inside = s_.substr(start, pos_ - start);
          ++pos_;
          return inside;
        }
        --depth;
      }
      ++pos_;
    }
    return error("']'");
  }

  // The bytes read since `start`, a position this cursor passed.
  [[nodiscard]] std::string_view taken_since(std::size_t start) const { return s_.substr(start, pos_ - start); }

  std::string_view rest_of_line() {
    std::size_t start = pos_;
    while (!at_line_end()) ++pos_;
    return s_.substr(start, pos_ - start);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

template <class T>
std::unexpected<ImapError> forward(const ImapResult<T>& r) {
  return std::unexpected<ImapError>(r.error());
}

#define IMAP_TRY(expr)                              \
  do {                                              \
    auto imap_try_result_ = (expr);                 \
    if (!imap_try_result_) return forward(imap_try_result_); \
  } while (0)

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Typed readings of the codes the mail operations use; anything unreadable
// leaves the typed fields empty (RFC 3501 section 7.1: unknown or odd codes
// are not an error).
void type_code(ResponseCode& code) {
  const std::string& n = code.name;
  if (n == "UIDVALIDITY" || n == "UIDNEXT" || n == "UNSEEN") {
    code.number = parse_u32(code.args);
  } else if (n == "CAPABILITY") {
    code.capabilities = split_words(code.args);
  } else if (n == "PERMANENTFLAGS") {
    std::string_view a = code.args;
    if (a.size() >= 2 && a.front() == '(' && a.back() == ')') code.flags = split_words(a.substr(1, a.size() - 2));
  } else if (n == "APPENDUID") {
    auto words = split_words(code.args);
    if (words.size() == 2) {
      if (auto v = parse_u32(words[0])) {
        code.append_uid = AppendUid{*v, words[1], parse_u32(words[1])};
      }
    }
  } else if (n == "COPYUID") {
    auto words = split_words(code.args);
    if (words.size() == 3) {
      if (auto v = parse_u32(words[0])) code.copy_uid = CopyUid{*v, words[1], words[2]};
    }
  }
}

// resp-text = ["[" resp-text-code "]" SP] text
ImapResult<void> read_resp_text(Cursor& c, StatusResponse& out) {
  if (c.peek() == '[') {
    std::size_t start = c.pos();
    auto inside = c.bracketed();
    if (!inside) {
      // No closing bracket: the text merely begins with "[". Status text is
      // for people, so it is kept rather than failing the session.
      c.rewind(start);
      out.text = std::string(c.rest_of_line());
      return {};
    }
    ResponseCode code;
    std::string_view in = *inside;
    std::size_t space = in.find(' ');
    code.name = upper(in.substr(0, space));
    if (space != std::string_view::npos) code.args = std::string(in.substr(space + 1));
    type_code(code);
    out.code = std::move(code);
    c.accept(' ');
  }
  out.text = std::string(c.rest_of_line());
  return {};
}

std::optional<Status> status_word(std::string_view word) {
  if (word == "OK") return Status::ok;
  if (word == "NO") return Status::no;
  if (word == "BAD") return Status::bad;
  if (word == "PREAUTH") return Status::preauth;
  if (word == "BYE") return Status::bye;
  return std::nullopt;
}

ImapResult<AddressList> read_address_list(Cursor& c) {
  if (c.accept_nil()) return AddressList{};
  if (!c.accept('(')) return c.error("an address list");
  std::vector<EnvelopeAddress> list;
  for (;;) {
    c.skip_spaces();
    if (c.accept(')')) break;
    if (!c.accept('(')) return c.error("an address");
    EnvelopeAddress a;
    std::optional<std::string>* fields[] = {&a.name, &a.adl, &a.mailbox, &a.host};
    for (int i = 0; i < 4; ++i) {
      if (i > 0) IMAP_TRY(c.sp());
      auto v = c.nstring();
      if (!v) return forward(v);
      *fields[i] = std::move(*v);
    }
    if (!c.accept(')')) return c.error("the end of an address");
    list.push_back(std::move(a));
  }
  return AddressList(std::move(list));
}

ImapResult<Envelope> read_envelope(Cursor& c) {
  if (!c.accept('(')) return c.error("an envelope");
  Envelope e;
  auto date = c.nstring();
  if (!date) return forward(date);
  e.date = std::move(*date);
  IMAP_TRY(c.sp());
  auto subject = c.nstring();
  if (!subject) return forward(subject);
  e.subject = std::move(*subject);
  AddressList* lists[] = {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc};
  for (AddressList* l : lists) {
    IMAP_TRY(c.sp());
    auto v = read_address_list(c);
    if (!v) return forward(v);
    *l = std::move(*v);
  }
  IMAP_TRY(c.sp());
  auto irt = c.nstring();
  if (!irt) return forward(irt);
  e.in_reply_to = std::move(*irt);
  IMAP_TRY(c.sp());
  auto mid = c.nstring();
  if (!mid) return forward(mid);
  e.message_id = std::move(*mid);
  if (!c.accept(')')) return c.error("the end of an envelope");
  return e;
}

// flag-list = "(" [flag *(SP flag)] ")"; flags are kept as sent. Servers send
// keywords with characters outside the atom grammar, so anything up to a
// space or ")" is one flag.
ImapResult<std::vector<std::string>> read_flag_list(Cursor& c) {
  if (!c.accept('(')) return c.error("a flag list");
  std::vector<std::string> flags;
  for (;;) {
    c.skip_spaces();
    if (c.accept(')')) return flags;
    if (c.at_line_end()) return c.error("the end of a flag list");
    std::size_t start = c.pos();
    while (!c.at_line_end() && c.peek() != ' ' && c.peek() != ')') c.accept(c.peek());
    if (c.pos() == start) return c.error("a flag");
    flags.emplace_back(c.taken_since(start));
  }
}

// Reads into `f`, which the caller built in place inside its Response: a
// large FETCH has tens of thousands of responses, each moved otherwise.
ImapResult<void> read_fetch(Cursor& c, std::uint32_t seq, FetchData& f) {
  f.sequence = seq;
  if (!c.accept('(')) return c.error("a FETCH item list");
  bool first = true;
  for (;;) {
    if (c.accept(')')) break;
    if (!first) IMAP_TRY(c.sp());
    first = false;
    c.skip_spaces();
    // The item name: an atom, for BODY and BINARY possibly followed by
    // "[section]" and "<origin>".
    auto name_part = c.atom({}, "[<");
    if (name_part.empty()) return c.error("a FETCH item name");
    std::string name = upper(name_part);
    std::optional<std::string_view> section;
    std::optional<std::uint32_t> origin;
    if (c.peek() == '[') {
      auto s = c.bracketed();
      if (!s) return forward(s);
      section = *s;
      if (c.accept('<')) {
        auto o = c.number32();
        if (!o) return forward(o);
        origin = *o;
        if (!c.accept('>')) return c.error("'>'");
      }
    }
    IMAP_TRY(c.sp());
    if (section && name == "BODY") {
      auto data = c.nstring();
      if (!data) return forward(data);
      f.sections.push_back(BodySection{std::string(*section), origin, std::move(*data)});
    } else if (section) {
      IMAP_TRY(c.skip_value());  // BINARY[...] and other sectioned items this client does not ask for
    } else if (name == "UID") {
      auto n = c.number32();
      if (!n) return forward(n);
      f.uid = *n;
    } else if (name == "FLAGS") {
      auto flags = read_flag_list(c);
      if (!flags) return forward(flags);
      f.flags = std::move(*flags);
    } else if (name == "ENVELOPE") {
      auto e = read_envelope(c);
      if (!e) return forward(e);
      f.envelope = std::move(*e);
    } else if (name == "RFC822.SIZE") {
      auto n = c.number64();
      if (!n) return forward(n);
      f.rfc822_size = *n;
    } else if (name == "INTERNALDATE") {
      auto d = c.nstring();
      if (!d) return forward(d);
      f.internal_date = std::move(*d);
    } else if (name == "RFC822") {
      auto d = c.nstring();
      if (!d) return forward(d);
      f.rfc822 = std::move(*d);
    } else {
      IMAP_TRY(c.skip_value());  // BODYSTRUCTURE, BODY, MODSEQ, X-GM-*, ...
    }
  }
  return {};
}

ImapResult<ListData> read_list(Cursor& c, bool lsub) {
  ListData l;
  l.lsub = lsub;
  if (!c.accept('(')) return c.error("a list of mailbox attributes");
  for (;;) {
    c.skip_spaces();
    if (c.accept(')')) break;
    auto a = c.require_atom("a mailbox attribute", "\\*");
    if (!a) return forward(a);
    l.attributes.emplace_back(*a);
  }
  IMAP_TRY(c.sp());
  if (!c.accept_nil()) {
    auto d = c.quoted();
    if (!d) return forward(d);
    l.delimiter = std::move(*d);
  }
  IMAP_TRY(c.sp());
  auto mailbox = c.astring();
  if (!mailbox) return forward(mailbox);
  l.mailbox = std::move(*mailbox);
  // RFC 5258 extended data may follow; it is not needed here.
  while (c.accept(' ')) {
    if (c.at_line_end()) break;
    IMAP_TRY(c.skip_value());
  }
  return l;
}

ImapResult<SearchData> read_search(Cursor& c) {
  SearchData s;
  while (c.accept(' ')) {
    if (c.at_line_end()) break;
    if (c.peek() == '(') {  // "(MODSEQ n)" of RFC 7162
      IMAP_TRY(c.skip_value());
      continue;
    }
    auto n = c.number32();
    if (!n) return forward(n);
    s.ids.push_back(*n);
  }
  return s;
}

ImapResult<QuotaData> read_quota(Cursor& c) {
  QuotaData q;
  auto root = c.astring();
  if (!root) return forward(root);
  q.root = std::move(*root);
  IMAP_TRY(c.sp());
  if (!c.accept('(')) return c.error("a quota resource list");
  for (;;) {
    c.skip_spaces();
    if (c.accept(')')) break;
    QuotaResource r;
    auto name = c.require_atom("a quota resource name");
    if (!name) return forward(name);
    r.name = std::string(*name);
    IMAP_TRY(c.sp());
    auto usage = c.number64();
    if (!usage) return forward(usage);
    IMAP_TRY(c.sp());
    auto limit = c.number64();
    if (!limit) return forward(limit);
    r.usage = *usage;
    r.limit = *limit;
    q.resources.push_back(std::move(r));
  }
  return q;
}

ImapResult<QuotaRootData> read_quotaroot(Cursor& c) {
  QuotaRootData q;
  auto mailbox = c.astring();
  if (!mailbox) return forward(mailbox);
  q.mailbox = std::move(*mailbox);
  while (c.accept(' ')) {
    if (c.at_line_end()) break;
    auto root = c.astring();
    if (!root) return forward(root);
    q.roots.push_back(std::move(*root));
  }
  return q;
}

ImapResult<Response> read_untagged(Cursor& c, std::string_view wire) {
  if (c.peek() >= '0' && c.peek() <= '9') {
    auto n = c.number32();
    if (!n) return forward(n);
    IMAP_TRY(c.sp());
    auto word_view = c.require_atom("a message data keyword");
    if (!word_view) return forward(word_view);
    std::string word = upper(*word_view);
    if (word == "EXISTS") return ExistsData{*n};
    if (word == "RECENT") return RecentData{*n};
    if (word == "EXPUNGE") return ExpungeData{*n};
    if (word == "FETCH") {
      IMAP_TRY(c.sp());
      ImapResult<Response> out(std::in_place, std::in_place_type<FetchData>);
      IMAP_TRY(read_fetch(c, *n, std::get<FetchData>(*out)));
      return out;
    }
    return OtherData{word, std::string(response_log_text(wire))};
  }
  auto word_view = c.require_atom("a response keyword");
  if (!word_view) return forward(word_view);
  std::string word = upper(*word_view);
  if (auto st = status_word(word)) {
    StatusResponse r;
    r.status = *st;
    if (c.accept(' ')) IMAP_TRY(read_resp_text(c, r));
    return r;
  }
  if (word == "CAPABILITY") {
    CapabilityData cap;
    cap.capabilities = split_words(c.rest_of_line());
    return cap;
  }
  if (word == "LIST" || word == "LSUB") {
    IMAP_TRY(c.sp());
    auto l = read_list(c, word == "LSUB");
    if (!l) return forward(l);
    return std::move(*l);
  }
  if (word == "SEARCH") {
    auto s = read_search(c);
    if (!s) return forward(s);
    return std::move(*s);
  }
  if (word == "FLAGS") {
    IMAP_TRY(c.sp());
    auto flags = read_flag_list(c);
    if (!flags) return forward(flags);
    return FlagsData{std::move(*flags)};
  }
  if (word == "QUOTA") {
    IMAP_TRY(c.sp());
    auto q = read_quota(c);
    if (!q) return forward(q);
    return std::move(*q);
  }
  if (word == "QUOTAROOT") {
    IMAP_TRY(c.sp());
    auto q = read_quotaroot(c);
    if (!q) return forward(q);
    return std::move(*q);
  }
  return OtherData{word, response_log_text(wire)};
}

}  // namespace

ImapResult<Response> parse_response(std::string_view wire) {
  Cursor c(wire);
  if (c.accept('+')) {
    c.accept(' ');
    return ContinuationRequest{std::string(c.rest_of_line())};
  }
  if (c.accept('*')) {
    IMAP_TRY(c.sp());
    // Returned by name, so that a large response is not moved again.
    ImapResult<Response> r = read_untagged(c, wire);
    if (!r) return r;
    // Unknown responses keep only their first line; everything else must
    // have been read to its end.
    if (std::holds_alternative<OtherData>(*r)) return r;
    if (auto end = c.line_end(); !end) return forward(end);
    return r;
  }
  // tag = 1*<any ASTRING-CHAR except "+">
  auto tag = c.require_atom("a tag", "]");
  if (!tag) return forward(tag);
  IMAP_TRY(c.sp());
  auto word_view = c.require_atom("OK, NO or BAD");
  if (!word_view) return forward(word_view);
  auto st = status_word(upper(*word_view));
  if (!st || *st == Status::preauth || *st == Status::bye) return c.error("OK, NO or BAD");
  StatusResponse r;
  r.tag = std::string(*tag);
  r.status = *st;
  if (c.accept(' ')) IMAP_TRY(read_resp_text(c, r));
  IMAP_TRY(c.line_end());
  return r;
}

std::string response_log_text(std::string_view wire) {
  std::size_t lf = wire.find('\n');
  std::string_view line = wire.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out(line);
  if (lf != std::string_view::npos && lf + 1 < wire.size()) out += " ...";
  return out;
}

namespace {

// A section name as compared: double quotes dropped, letters upper-cased,
// runs of white space read as one space and none after "(" or before ")"
// or at either end. Given one character at a time, so that two names compare
// without building either text (a listing asks once per message); -1 ends it.
class NormalisedSection {
 public:
  explicit NormalisedSection(std::string_view s) : s_(s) {}
  int next() {
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '"') {
        ++i_;
        continue;
      }
      if (ch == ' ' || ch == '\t') {
        space_ = true;
        ++i_;
        continue;
      }
      if (space_ && any_ && last_ != '(' && ch != ')') {
        space_ = false;
        last_ = ' ';
        return ' ';
      }
      space_ = false;
      ++i_;
      any_ = true;
      last_ = ascii_upper(ch);
      return static_cast<unsigned char>(last_);
    }
    return -1;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool space_ = false;
  bool any_ = false;
  char last_ = 0;
};

bool same_section(std::string_view a, std::string_view b) {
  NormalisedSection x(a), y(b);
  for (;;) {
    const int c = x.next();
    if (c != y.next()) return false;
    if (c < 0) return true;
  }
}

}  // namespace

const std::string* FetchData::section(std::string_view name) const {
  for (const BodySection& s : sections) {
    if (same_section(s.section, name)) return s.data ? &*s.data : nullptr;
  }
  return nullptr;
}

}  // namespace velto::imap

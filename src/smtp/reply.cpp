// SMTP reply parsing and EHLO extensions; pure functions over bytes.
#include "smtp/reply.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace velto::smtp {
namespace {

// Turns raw server bytes into complete replies, and an EHLO reply into a list of extensions that
// can be searched. Fed bytes gather in a buffer; next() cuts one line at a time from start_,
// collects the texts in partial_ until a line without "-" closes the reply, then hands it out. The
// first parse error is kept in failed_ and answers every later call. Server text passes through
// printable() before it enters an error text.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Server text made safe for an error line: valid UTF-8, no control characters.
std::string printable(std::string_view text) {
  std::string out = utf8::to_lossy(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // In valid UTF-8 a byte below 0x80 is always a whole character, so overwriting one in place
    // cannot tear a multi-byte sequence.
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// A short, printable excerpt of a line for a parse error.
std::string excerpt(std::string_view line) {
  constexpr std::size_t kMax = 80;
  // The cut counts bytes and may split a multi-byte character; cutting before printable() lets the
  // lossy conversion deal with the torn end.
  std::string_view cut = line.substr(0, kMax);
  std::string out = printable(cut);
  if (line.size() > kMax) out += "…";
  return out;
}

// The returned views point into `text`, which must outlive them. Runs of blanks count as one
// separator, so no word is empty.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// ehlo-keyword = (ALPHA / DIGIT) *(ALPHA / DIGIT / "-"); the old "AUTH=…" form
// is read by has_auth, so "=" is not part of a keyword here.
bool is_keyword(std::string_view word) {
  if (word.empty()) return false;
  auto alnum = [](char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alnum(word.front())) return false;
  return std::all_of(word.begin(), word.end(), [&](char c) { return alnum(c) || c == '-'; });
}

}  // namespace

std::string Reply::display() const {
  std::string out = fmt::format("{}", code);
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    out += ' ';
    out += printable(line);
  }
  return out;
}

Result<std::optional<Reply>> ReplyParser::next() {
  if (failed_) return fail(*failed_);
  auto stop = [&](std::string text) -> Result<std::optional<Reply>> {
    failed_ = text;
    return fail(std::move(text));
  };
  for (;;) {
    const std::size_t lf = buffer_.find('\n', start_);
    if (lf == std::string::npos) {
      // An unfinished line already over the limit fails now instead of waiting for an LF that may
      // never come.
      if (buffered() > limits_.max_line) return stop("reply line too long");
      // Keep the buffer from growing with consumed bytes.
      if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      return std::optional<Reply>{};
    }
    // The LF counts too: with start_ at 0 and the LF at index 4095 the line is 4096 bytes, which
    // just fits the default limit.
    if (lf + 1 - start_ > limits_.max_line) return stop("reply line too long");
    std::string_view line(buffer_.data() + start_, lf - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Reply-line = *( Reply-code "-" [ textstring ] CRLF ) Reply-code [ SP textstring ] CRLF
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || line[0] < '2' ||
        line[0] > '5' || line[1] > '5' || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return stop("malformed reply line: " + excerpt(line));
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    const bool more = line.size() > 3 && line[3] == '-';
    // "250-SIZE 1000" yields "SIZE 1000"; a bare "250" and "250 " both yield an empty text, which
    // is still stored as a line.
    std::string text(line.size() > 4 ? line.substr(4) : std::string_view());
    // A non-empty line list, not the code, marks a reply in progress.
    if (!partial_.lines.empty() && partial_.code != code) return stop("reply code changed within a reply");
    if (partial_.lines.size() >= limits_.max_lines) return stop("too many reply lines");
    partial_.code = code;
    partial_.lines.push_back(std::move(text));
    start_ = lf + 1;
    if (!more) {
      Reply done = std::move(partial_);
      // A moved-from Reply has no dependable content, and the next reply needs an empty line list
      // to start with a code of its own.
      partial_ = Reply{};
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      return std::optional<Reply>(std::move(done));
    }
  }
}

Extensions Extensions::from_ehlo(const Reply& reply) {
  Extensions out;
  // The first line is the server's greeting ("domain [text]"), not an extension.
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    auto words = split_spaces(reply.lines[i]);
    if (words.empty()) continue;
    std::string_view head = words.front();
    if (auto eq = head.find('='); eq != std::string_view::npos) {
      // "AUTH=LOGIN PLAIN": an obsolete spelling of AUTH; keep it as such.
      if (!ascii_iequals(head.substr(0, eq), "AUTH")) continue;
      // is_keyword() rejects "=", so this key cannot clash with a normal entry, and has("AUTH")
      // stays false when only the old form was sent.
      Entry e{"AUTH=", {}};
      if (eq + 1 < head.size()) e.params.emplace_back(head.substr(eq + 1));
      for (std::size_t w = 1; w < words.size(); ++w) e.params.emplace_back(words[w]);
      out.entries_.push_back(std::move(e));
      continue;
    }
    if (!is_keyword(head)) continue;
    Entry e;
    e.keyword.reserve(head.size());
    for (char c : head) e.keyword += ascii_upper(c);
    for (std::size_t w = 1; w < words.size(); ++w) e.params.emplace_back(words[w]);
    out.entries_.push_back(std::move(e));
  }
  return out;
}

bool Extensions::has(std::string_view keyword) const { return params(keyword) != nullptr; }

// The pointer refers into entries_ and is good only while this object lives unchanged. If a
// keyword was announced twice, the first entry wins.
const std::vector<std::string>* Extensions::params(std::string_view keyword) const {
  for (const Entry& e : entries_) {
    if (ascii_iequals(e.keyword, keyword)) return &e.params;
  }
  return nullptr;
}

bool Extensions::has_auth(std::string_view mechanism) const {
  for (const Entry& e : entries_) {
    // Exact comparison is enough because from_ehlo() stores keywords upper-case. The scan goes on
    // past a non-matching entry, so mechanisms from both spellings count.
    if (e.keyword != "AUTH" && e.keyword != "AUTH=") continue;
    for (const std::string& p : e.params) {
      if (ascii_iequals(p, mechanism)) return true;
    }
  }
  return false;
}

}  // namespace velto::smtp

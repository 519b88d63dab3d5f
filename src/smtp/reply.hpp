// The pure reply side of the SMTP codec (RFC 5321 section 4.2): an incremental
// parser that cuts the server's byte stream into complete replies, and the
// reading of an EHLO reply's service extensions (section 4.1.1.1).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto::smtp {

// One complete reply: its three-digit code and the text of each line (the part
// after "250-" or "250 ", possibly empty), in order.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // 2yz: the command was accepted.
  [[nodiscard]] bool positive() const { return code >= 200 && code < 300; }
  // The reply as an error text may show it: "550 5.1.1 no such user", the
  // lines joined by single spaces, control characters and invalid UTF-8
  // replaced so that a server cannot put line breaks into our texts.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Reply&, const Reply&) = default;
};

struct ReplyLimits {
  std::size_t max_line = 4096;  // bytes of one reply line with its line end (RFC 5321 asks for 512)
  std::size_t max_lines = 256;  // lines of one multi-line reply
};

// Feed any slicing of the stream; next() yields each complete reply exactly
// once, in order. A reply line is "ddd" followed by "-" (more lines follow),
// " " or nothing, then its text and CRLF (a bare LF is accepted). The code's
// first digit is 2 to 5 and its second 0 to 5; every line of one reply
// carries the same code.
class ReplyParser {
 public:
  explicit ReplyParser(ReplyLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete reply, nothing when more input is needed, or an error
  // naming what was wrong ("malformed reply line: …", "reply line too long",
  // "too many reply lines", "reply code changed within a reply"). After an
  // error the parser stays failed.
  Result<std::optional<Reply>> next();

  // Bytes received and not yet part of a yielded reply.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  ReplyLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet consumed
  Reply partial_;          // lines of a multi-line reply read so far
  std::optional<std::string> failed_;
};

// The service extensions an EHLO reply announces: one per line after the
// first, keyword and parameters separated by spaces. Keywords compare without
// regard to ASCII case and are kept upper-case; lines that are no
// ehlo-line are passed over.
class Extensions {
 public:
  Extensions() = default;
  static Extensions from_ehlo(const Reply& reply);

  [[nodiscard]] bool has(std::string_view keyword) const;
  // The parameters of `keyword` as sent, or nothing when it is not announced.
  [[nodiscard]] const std::vector<std::string>* params(std::string_view keyword) const;
  // True when AUTH names `mechanism` (ASCII case ignored). The old form
  // "AUTH=PLAIN LOGIN" that some servers still send counts as well.
  [[nodiscard]] bool has_auth(std::string_view mechanism) const;

 private:
  struct Entry {
    std::string keyword;  // upper-case
    std::vector<std::string> params;
  };
  std::vector<Entry> entries_;
};

}  // namespace velto::smtp

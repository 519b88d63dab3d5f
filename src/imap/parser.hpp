// The pure response side of the codec: a framer that cuts a byte stream into
// complete responses (literals included) and a parser that types them.
// Neither touches a socket; both are fed bytes by the session or by tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "imap/error.hpp"
#include "imap/response.hpp"

namespace velto::imap {

struct FramerLimits {
  std::size_t max_line = 64u << 20;         // one line between literals
  std::size_t max_literal = 1u << 30;       // one announced literal
  std::size_t max_response = 1536u << 20;   // a whole response with its literals
};

// Incremental framing (RFC 3501 section 2.2): a response is a line ending in
// CRLF, except that a line ending in "{n}" CRLF is followed by n bytes of
// literal and then continues. Feed any slicing of the stream; next() yields
// each complete response exactly once, in order.
class ResponseFramer {
 public:
  explicit ResponseFramer(FramerLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete response's bytes (with its final CRLF), nothing when
  // more input is needed, or a parse error when a limit is passed. After an
  // error the framer stays failed.
  ImapResult<std::optional<std::string>> next();
  // The same without a copy: the bytes stay in the framer's buffer and the
  // view is valid until the next call to feed() or next*().
  ImapResult<std::optional<std::string_view>> next_view();

  // Bytes received that do not yet form a complete response.
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - start_; }

 private:
  FramerLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;        // start of the first response not yet yielded
  std::size_t scan_ = 0;         // where the search for the next line end resumes
  std::size_t line_start_ = 0;   // start of the current line (after the last literal)
  bool failed_ = false;
};

// Types one complete response as the framer yields it. Fails with a parse
// error naming what was expected and where.
ImapResult<Response> parse_response(std::string_view wire);

// The short readable form of a response's first line (literal contents left
// out), for a protocol log.
std::string response_log_text(std::string_view wire);

}  // namespace velto::imap

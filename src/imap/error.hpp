// The IMAP client's failures: seven kinds, each with the display text that
// callers pass on unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace velto::imap {

enum class ErrorKind {
  io,               // the connection failed to read or write
  bad,              // the server answered BAD
  no,               // the server answered NO
  connection_lost,  // the server closed the connection (or said BYE)
  parse,            // the server sent something this client cannot read
  validate,         // a command argument was refused before anything was sent
  append_refused,   // the server did not ask for the APPEND literal
};

struct ImapError {
  ErrorKind kind = ErrorKind::io;
  std::string detail;  // the I/O text, the server's text, the parser's or the validator's text

  // "io: {}", "bad response: {}", "no response: {}", "connection lost",
  // "parse: {}", "validate: {}", "could not append mail to mailbox".
  [[nodiscard]] std::string display() const;
  [[nodiscard]] velto::Error to_error() const { return velto::Error(display()); }
  friend bool operator==(const ImapError&, const ImapError&) = default;
};

template <class T = void>
using ImapResult = std::expected<T, ImapError>;

inline std::unexpected<ImapError> imap_fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected<ImapError>(ImapError{kind, std::move(detail)});
}

}  // namespace velto::imap

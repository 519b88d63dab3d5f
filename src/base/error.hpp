// The error convention: inside the program every fallible call returns
// Result<T> (std::expected with an Error); only the command boundary turns an
// Error into the plain text the front-end sees.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velto {

struct Error {
  std::string message;  // the display text, exactly as the front-end receives it

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // "context: underlying" — the form every wrapped failure takes.
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message));
  }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace velto

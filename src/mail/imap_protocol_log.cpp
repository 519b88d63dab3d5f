// The IMAP protocol log's line writer. The file stays open between lines (the
// folder is checked only when it is opened); concurrent writers each append one
// whole line with one write.
#include "mail/imap_protocol_log.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "mail/log_file.hpp"
#include "platform/known_folders.hpp"

namespace velto::mail {
namespace {

struct Token {
  std::size_t begin;
  std::size_t end;
};

std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    out.push_back({start, i});
  }
  return out;
}

// A command line "[tag] LOGIN user password" or "[tag] AUTHENTICATE mech
// initial-response": everything after the first kept argument is masked.
std::string mask_command_arguments(std::string_view text) {
  auto tokens = tokens_of(text);
  for (std::size_t t = 0; t < tokens.size() && t < 2; ++t) {
    std::string_view word = text.substr(tokens[t].begin, tokens[t].end - tokens[t].begin);
    if (!ascii_iequals(word, "LOGIN") && !ascii_iequals(word, "AUTHENTICATE")) continue;
    if (t + 2 >= tokens.size()) return std::string(text);
    return std::string(text.substr(0, tokens[t + 1].end)) + " ***";
  }
  return std::string(text);
}

bool value_end(char c) { return c == ' ' || c == '&' || c == ';' || c == ',' || c == '"' || c == '\''; }

// Masks the run of characters after each occurrence of `key` (ASCII case
// ignored) up to the next separator.
std::string mask_after(std::string text, std::string_view key) {
  std::size_t from = 0;
  for (;;) {
    std::string low = ascii_lower(text);
    std::size_t at = low.find(key, from);
    if (at == std::string::npos) return text;
    std::size_t start = at + key.size();
    std::size_t end = start;
    while (end < text.size() && !value_end(text[end])) ++end;
    if (end > start) text.replace(start, end - start, "***");
    from = start + 3;
  }
}

}  // namespace

std::optional<std::filesystem::path> imap_protocol_log_path() {
  auto dir = platform::temp_dir();
  if (!dir) return std::nullopt;
  return *dir / "velto-all-imap.log";
}

std::string format_imap_log_line(std::string_view text, int hour, int minute, int second, int millisecond) {
  return fmt::format("[{:02}:{:02}:{:02}.{:03}] {}\n", hour, minute, second, millisecond, text);
}

std::string redact_log_secrets(std::string_view text) {
  std::string out = mask_command_arguments(text);
  static const std::array<std::string_view, 8> keys = {
      "bearer ", "password=", "passwd=", "access_token=", "refresh_token=", "id_token=", "client_secret=", "token="};
  for (std::string_view key : keys) out = mask_after(std::move(out), key);
  return out;
}

namespace {

std::string stamped_line(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  return format_imap_log_line(redact_log_secrets(text), local.tm_hour, local.tm_min, local.tm_sec,
                              static_cast<int>(ms));
}

}  // namespace

void imap_log_line_to(const std::filesystem::path& path, std::string_view text) {
  std::string line = stamped_line(text);
  if (line.empty()) return;
  (void)detail::append_to_file(path, line);
}

void imap_log_line(std::string_view text) {
  // Never destroyed: a line may still be written while the process exits.
  static auto* log = new detail::OpenLog;
  static const std::function<std::optional<std::filesystem::path>()> locate = [] { return imap_protocol_log_path(); };
  std::string line = stamped_line(text);
  if (line.empty()) return;
  (void)log->append_located(locate, line);
}

}  // namespace velto::mail

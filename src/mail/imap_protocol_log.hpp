// The IMAP protocol log: "velto-all-imap.log" in the user's private temporary
// folder, one time-stamped line per step of the mail operations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::mail {

// platform::temp_dir() / "velto-all-imap.log", or nothing when the private
// temporary folder cannot be made or is not ours.
std::optional<std::filesystem::path> imap_protocol_log_path();

// "[HH:MM:SS.mmm] text\n" for a local wall-clock time.
std::string format_imap_log_line(std::string_view text, int hour, int minute, int second, int millisecond);

// The text with anything that could be a credential masked: the password of a
// LOGIN command, the argument of AUTHENTICATE, "Bearer" tokens and the values
// of password=/token=/access_token=/refresh_token=/client_secret= pairs. The
// callers never pass secrets; this keeps one slip from reaching the disk.
std::string redact_log_secrets(std::string_view text);

// Appends one line stamped with the current local time, with one write, to
// the log (created with mode 0600). Never fails: every error loses the line.
void imap_log_line(std::string_view text);
// The same into a given file (tests).
void imap_log_line_to(const std::filesystem::path& path, std::string_view text);

}  // namespace velto::mail

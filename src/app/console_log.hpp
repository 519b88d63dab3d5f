// The front-end's console log: "console.log" in the application's own
// "imap-cache" folder, one line per call, moved aside to "console.log.old"
// once it grows over 50 MiB. No lock: only the main thread appends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace velto::app {

inline constexpr std::string_view kConsoleLogName = "console.log";
// A file of exactly this size is kept; one byte more and it is moved aside.
inline constexpr std::uintmax_t kConsoleLogRotateAbove = 50ull * 1024 * 1024;

// <local application data>/<identifier>/imap-cache/console.log; creates the
// folder and its missing parents.
Result<std::filesystem::path> console_log_file_path();

// Appends `line` and a line feed to the console log at `path`, first moving a
// file larger than 50 MiB aside to "<path>.old" (a failed move is not
// reported; the line then goes to the large file).
Result<void> append_console_line(const std::filesystem::path& path, std::string_view line);

// console_log_file_path, then append_console_line.
Result<void> console_log_append(std::string_view line);

}  // namespace velto::app

// The application log: one line per event of this run, "[hh:mm:ss.mmm] [TAG] message",
// created anew (emptied) at the first line of each run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::app {

// The log file's name inside the private temporary folder.
inline constexpr std::string_view kAppLogFileName = "velto-all-webview.log";

// Appends one line. Never reports failure; callable from any thread. The first
// call opens (and truncates) the file; when that fails the process stops with
// "Failed to open log file" and exit code 101.
void write_app_log(std::string_view tag, std::string_view message);

// The whole line as written, line feed included, for a local time given as
// hours, minutes, seconds and milliseconds.
std::string format_app_log_line(int hour, int minute, int second, int millis, std::string_view tag,
                                std::string_view message);

// Where the log lives (the private temporary folder); empty when that folder
// cannot be determined.
std::filesystem::path app_log_path();

}  // namespace velto::app

// The cache debug log: "debug.log" in the IMAP cache folder, one plain line per
// event about the copies that sending and saving drafts store on the server.
#pragma once

#include <filesystem>
#include <string>

namespace velto::mail {

// resolve_imap_cache_dir() / "debug.log"; builds the path only.
std::filesystem::path cache_debug_log_path();

// Appends `line` and one LF (no time stamp, no CR) with a single write. The
// file is created with mode 0600 when missing; the folder is never created.
// Every failure (folder missing, no permission, disk full) is ignored and the
// line is lost: the log never fails the operation that writes.
void append_cache_debug_log(const std::filesystem::path& path, std::string line);

}  // namespace velto::mail

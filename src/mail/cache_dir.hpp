// Where the account store and the per-account cache databases live.
#pragma once

#include <filesystem>

namespace velto::mail {

// The local application-data folder joined with "velto" and "imap-cache"; "."
// stands in for the known folder when it cannot be resolved. Creates nothing
// and cannot fail.
std::filesystem::path resolve_imap_cache_dir();

}  // namespace velto::mail

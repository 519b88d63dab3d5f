// The user's folders as the rest of the program knows them. On Linux local and
// roaming application data are both the XDG data home; the temporary folder is
// a private per-user folder, never the shared /tmp.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace velto::platform {

// $XDG_DATA_HOME, or ~/.local/share when unset or not absolute.
Result<std::filesystem::path> local_app_data();
Result<std::filesystem::path> roaming_app_data();

// ${XDG_CACHE_HOME:-~/.cache}/velto-offline/tmp, created with mode 0700 when
// missing and checked to be a real folder (not a link) owned by this user and
// closed to others.
Result<std::filesystem::path> temp_dir();

}  // namespace velto::platform

// The user's own folders that the desktop names (Downloads), for dialogs.
#pragma once

#include <filesystem>
#include <optional>

namespace velto::platform {

// The XDG download folder as the user's user-dirs.dirs names it; nothing when
// it names none.
std::optional<std::filesystem::path> downloads_folder();
// The home folder; nothing when it cannot be determined.
std::optional<std::filesystem::path> home_folder();

}  // namespace velto::platform

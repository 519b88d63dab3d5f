// Start at login on Linux: an XDG autostart entry that runs the program's own
// executable, without arguments, when the user's session starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::platform {

// ${XDG_CONFIG_HOME:-~/.config}/autostart/<name>.desktop
Result<std::filesystem::path> autostart_entry_path(std::string_view name);

// The entry's text for `executable` under the display `name`. Refuses an
// executable path with control characters (it cannot be written safely).
Result<std::string> autostart_entry_text(std::string_view name, const std::filesystem::path& executable);

// Writes the entry for this process's own executable (replacing one that is
// there), through a temporary file in the same folder.
Result<void> autostart_enable(std::string_view name);
// Removes the entry; none there is fine.
Result<void> autostart_disable(std::string_view name);
// True when the entry exists.
Result<bool> autostart_is_enabled(std::string_view name);

}  // namespace velto::platform

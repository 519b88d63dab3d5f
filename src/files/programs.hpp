// Installed programs: the desktop entries of the applications folders of
// $XDG_DATA_HOME and $XDG_DATA_DIRS that should be shown and take a file or
// URI, cached for the run; the three browser names; the programs the user
// picked in the program dialog during this run. Together they decide which
// programs a page may have a file opened with. Scans read files and block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::files {

struct InstalledProgram {
  std::string id;     // the entry file's full path (as `path`)
  std::string label;  // its Name
  std::string path;
  std::string source;  // "xdg-user" or "xdg-system"
};

// Walks the applications folders (user first, then each system folder in
// order, sub-folders included) the way the desktop does: the first entry of a
// desktop id hides every later one of the same id, even when it is itself
// hidden or unreadable. Keeps the entries that load, are not hidden, should
// be shown and take a file or URI; sorted by their labels lower-cased
// (Unicode), byte by byte, ties in visiting order. Never fails.
std::vector<InstalledProgram> scan_installed_programs();

// The cached list (scanned on first use); `refresh` scans again and replaces it.
std::vector<InstalledProgram> list_installed_programs(bool refresh);

// True when `id` is the id of a listed program (the cached list; scanned
// first when nothing is cached yet).
bool is_listed_program(std::string_view id);

// The desktop entry file installed under `desktop_id` ("firefox.desktop"),
// searched with the same precedence as the scan; nothing when the winning
// entry does not load or is hidden.
std::optional<std::filesystem::path> find_installed_entry(std::string_view desktop_id);

// The program a name stands for: "chrome", "msedge" and "firefox" give the
// entry file of the first installed of their desktop ids (google-chrome,
// chromium; microsoft-edge; firefox, firefox-esr). Nothing for any other text
// (paths included) or when none is installed. Never fails.
std::optional<std::filesystem::path> resolve_app_path(std::string_view name);
bool is_browser_name(std::string_view name);

// Paths the program dialog returned during this run.
void remember_chosen_program(const std::filesystem::path& path);
bool was_chosen_program(std::string_view path);

// The JSON array of `programs` (keys id, label, path, source in that order).
std::string encode_programs(const std::vector<InstalledProgram>& programs);

}  // namespace velto::files

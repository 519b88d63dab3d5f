// Installed programs from the desktop entries, the lookup of a program the
// page names, and the programs the user chose in the dialog.
#include "files/programs.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/known_folders.hpp"
#include "platform/launcher.hpp"
#include "records/json_text.hpp"

namespace velto::files {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDefaultDataDirs = "/usr/local/share/:/usr/share/";

struct AppsFolder {
  fs::path dir;
  const char* source;
};

// The applications folders in the desktop's order of precedence.
std::vector<AppsFolder> applications_folders() {
  std::vector<AppsFolder> out;
  // Pushed first, so the user's own entry beats a system entry with the same desktop id.
  if (auto home = platform::local_app_data()) out.push_back({*home / "applications", "xdg-user"});
  const char* env = std::getenv("XDG_DATA_DIRS");
  // An empty variable counts as unset.
  std::string_view dirs = env && *env ? env : kDefaultDataDirs;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    // Without a colon, substr takes the whole rest and the next line empties dirs, which ends the
    // loop. "/a:rel:/b" gives /a/applications and /b/applications; "rel" is skipped.
    const std::string_view one = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (one.empty() || one.front() != '/') continue;  // only absolute folders count
    out.push_back({fs::path(one) / "applications", "xdg-system"});
  }
  return out;
}

// Desktop id → entry file of one applications folder, sub-folders included
// ("kde/app.desktop" is "kde-app.desktop").
std::map<std::string, fs::path> entries_of(const fs::path& dir) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // A folder that is missing or cannot be opened simply has no entries. An error later in the walk
  // ends it but keeps what was found so far.
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".desktop") continue;
    std::string id = p.lexically_relative(dir).string();
    std::replace(id.begin(), id.end(), '/', '-');
    // emplace keeps the first path for an id, so if "kde/app.desktop" and "kde-app.desktop" both
    // exist, the one the walk meets first stays.
    out.emplace(std::move(id), p);
  }
  return out;
}

struct Candidate {
  std::string id;
  fs::path path;
  const char* source;
};

// Every desktop id once, with the entry that wins it, in visiting order.
std::vector<Candidate> winning_entries() {
  std::vector<Candidate> out;
  std::set<std::string> seen;
  for (const AppsFolder& folder : applications_folders()) {
    for (auto& [id, path] : entries_of(folder.dir)) {
      // The id is claimed before the entry is read. A hidden entry in the user's folder therefore
      // still masks the system one, and scan_installed_programs then drops the program altogether.
      if (!seen.insert(id).second) continue;
      out.push_back({id, path, folder.source});
    }
  }
  return out;
}

std::string lower_label(const std::string& label) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(label);
  // The root locale keeps the sort keys independent of the user's language; Turkish rules, for
  // example, would lower "I" to a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::mutex installed_programs_lock;
// Guarded by installed_programs_lock. No value means no scan has been stored yet; an empty list is
// a valid cached result and is not scanned again.
std::optional<std::vector<InstalledProgram>> installed_programs_cache;

std::mutex g_chosen_lock;
std::set<std::string> g_chosen;

}  // namespace

// Reads each winning entry, drops those that are unreadable, hidden, not to be shown or unable to
// take files, and sorts the rest by lower-cased label. A program's id here is the full path of its
// entry file, not the desktop id.
std::vector<InstalledProgram> scan_installed_programs() {
  std::vector<InstalledProgram> out;
  for (const Candidate& c : winning_entries()) {
    auto entry = platform::read_desktop_entry(c.path);
    if (!entry || entry->hidden || !entry->should_show || !entry->takes_files) continue;
    out.push_back({c.path.string(), entry->name, c.path.string(), c.source});
  }
  std::vector<std::pair<std::string, InstalledProgram>> keyed;
  keyed.reserve(out.size());
  // Keys are computed once per program instead of in each comparison. std::move is only a cast
  // here: the program is moved inside emplace_back, after its label has been read.
  for (auto& p : out) keyed.emplace_back(lower_label(p.label), std::move(p));
  // Stable, so programs with equal labels stay in folder precedence order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [key, p] : keyed) out.push_back(std::move(p));
  return out;
}

// Callers get a copy, so a later refresh does not change a list already handed out. Two callers
// that find no cache may both scan; the last to store its result wins.
std::vector<InstalledProgram> list_installed_programs(bool refresh) {
  if (!refresh) {
    std::lock_guard guard(installed_programs_lock);
    if (installed_programs_cache) return *installed_programs_cache;
  }
  // Not under the lock: a scan reads many files.
  std::vector<InstalledProgram> fresh = scan_installed_programs();
  std::lock_guard guard(installed_programs_lock);
  installed_programs_cache = fresh;
  return fresh;
}

// Compares against the cached list, scanning only when there is none, so a program installed since
// then is unknown until someone lists with refresh. The id must match the entry file's path
// exactly.
bool is_listed_program(std::string_view id) {
  const std::vector<InstalledProgram> programs = list_installed_programs(false);
  return std::any_of(programs.begin(), programs.end(), [&](const InstalledProgram& p) { return p.id == id; });
}

std::optional<fs::path> find_installed_entry(std::string_view desktop_id) {
  for (const AppsFolder& folder : applications_folders()) {
    auto entries = entries_of(folder.dir);
    auto it = entries.find(std::string(desktop_id));
    if (it == entries.end()) continue;
    // The first entry of an id decides, as the desktop would.
    auto entry = platform::read_desktop_entry(it->second);
    // Stops instead of trying the next folder: a hidden or unreadable entry blocks those of lower
    // precedence. Unlike the scan, this lookup does not ask whether the entry is shown or takes
    // files.
    if (!entry || entry->hidden) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

bool is_browser_name(std::string_view name) { return name == "chrome" || name == "msedge" || name == "firefox"; }

std::optional<fs::path> resolve_app_path(std::string_view name) {
  // Tried in order, so "chrome" prefers google-chrome.desktop and falls back to chromium.desktop.
  // Any other name leaves the list empty and gives nothing.
  std::vector<const char*> ids;
  if (name == "chrome") ids = {"google-chrome.desktop", "chromium.desktop"};
  else if (name == "msedge") ids = {"microsoft-edge.desktop"};
  else if (name == "firefox") ids = {"firefox.desktop", "firefox-esr.desktop"};
  for (const char* id : ids)
    if (auto found = find_installed_entry(id)) return found;
  return std::nullopt;
}

void remember_chosen_program(const fs::path& path) {
  std::lock_guard guard(g_chosen_lock);
  // Kept in memory for the life of the process, and matched by was_chosen_program as exact text:
  // another spelling of the same path does not count.
  g_chosen.insert(path.string());
}

bool was_chosen_program(std::string_view path) {
  std::lock_guard guard(g_chosen_lock);
  return g_chosen.contains(std::string(path));
}

std::string encode_programs(const std::vector<InstalledProgram>& programs) {
  std::string out;
  records::JsonTextWriter w(out);
  w.begin_array();
  for (const InstalledProgram& p : programs) {
    w.begin_object();
    w.member_string("id", p.id);
    w.member_string("label", p.label);
    w.member_string("path", p.path);
    w.member_string("source", p.source);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace velto::files

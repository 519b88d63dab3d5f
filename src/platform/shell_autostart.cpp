// The XDG autostart entry: the freedesktop.org desktop entry format, version
// 1.5 ("Exec key" for the quoting rules), in the autostart folder of XDG_CONFIG_HOME.
#include "platform/shell_autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include <fmt/core.h>

namespace velto::platform {
namespace {

// Builds, writes, removes and looks up the user's autostart entry. Enabling, disabling and the
// query all take their path from autostart_entry_path, so they agree on one file while the name
// and the environment stay the same. Enabling turns the running executable's path into the entry's
// text, writes that to a temporary file and renames it into place. No state is kept between calls:
// the file system holds the answer.
Error os_error(const std::error_code& ec) { return Error(fmt::format("{} (os error {})", ec.message(), ec.value())); }

Result<std::filesystem::path> config_home() {
  // An empty or relative value counts as unset and falls through to HOME, which must itself be
  // absolute.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::filesystem::path(x);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("cannot find the home folder");
  return std::filesystem::path(home) / ".config";
}

// One argument of an Exec value: quoted when it holds a reserved character,
// with ", `, $ and \ escaped inside the quotes; "%" doubled as a literal.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted too, or it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // Doubling does not depend on quoting: /opt/50%/app becomes /opt/50%%/app, without quotes.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string-value escaping of the entry file, applied over the Exec quoting.
std::string escape_value(std::string_view value) {
  // Doubles backslashes only; line breaks never get here, since autostart_entry_text refuses
  // control characters first.
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool has_control(std::string_view s) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and count as control
  // characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail("bad autostart entry name");
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart" / (std::string(name) + ".desktop");
}

Result<std::string> autostart_entry_text(std::string_view name, const std::filesystem::path& executable) {
  const std::string exe = executable.string();
  if (exe.empty() || has_control(exe)) return fail("cannot write an autostart entry for this executable path");
  if (has_control(name)) return fail("bad autostart entry name");
  // Exec takes both layers, quoting first: /opt/a$b becomes "/opt/a\$b" and is written as
  // "/opt/a\\$b". A reader undoes them in the reverse order.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.5\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(name), escape_value(exec_argument(exe)));
}

Result<void> autostart_enable(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec).wrap("cannot find the program's executable"));
  auto text = autostart_entry_text(name, exe);
  if (!text) return std::unexpected(text.error());
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(os_error(ec));
  // The process id keeps two running instances from writing to the same temporary file.
  const auto tmp = path->parent_path() / fmt::format(".{}.{}.tmp", path->filename().string(), ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    // Flushing first brings a failed buffered write, such as on a full disk, into the stream state
    // tested next.
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return fail("cannot write {}", tmp.string());
    }
  }
  // The stream is closed by now, and the rename replaces an old entry in one step, so a reader
  // never meets half a file.
  std::filesystem::rename(tmp, *path, ec);
  if (ec) {
    // A separate code, so that the clean-up does not overwrite the rename error reported below.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(os_error(ec));
  }
  return {};
}

Result<void> autostart_disable(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

Result<bool> autostart_is_enabled(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing file gives false with no error set; the entry's content is not looked at.
  const bool there = std::filesystem::exists(*path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return there;
}

}  // namespace velto::platform

// View files written to the private temporary folder and opened outside the
// application, and the checks a downloaded body passes first.
#include "files/view_files.hpp"

#include <cstdio>

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "files/fs_util.hpp"
#include "files/opening.hpp"
#include "files/programs.hpp"
#include "http/url.hpp"
#include "platform/known_folders.hpp"
#include "platform/launcher.hpp"

namespace velto::files {
namespace fs = std::filesystem;
namespace {

// Writes content to a view file and opens it in a program outside the application, and judges
// downloaded bodies by type and first bytes. save_to_temp_and_open runs the whole chain: build the
// path, decode, write, then open_with_program. There startable decides which program may run, and
// a program it refuses or that fails to start leads to the default program. The checks and line
// builders keep no state and work only on what the caller passes in.
bool is_replaced_in_view_name(UChar32 c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
  }
}

// True for empty text as well, which is how view_file_name catches an empty name. A malformed
// sequence counts as not white space.
bool all_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The lookup's result as the "[files]" lines show it: None, or Some("path")
// with backslashes and quotes escaped.
std::string shown_resolution(const std::optional<fs::path>& resolved) {
  if (!resolved) return "None";
  std::string out = "Some(\"";
  for (char c : utf8::to_lossy(resolved->native())) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

// The caller supplies the line break. The flush puts the line out before the next step, such as a
// program launch, begins.
void error_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A program that may be started and the way to start it: desktop_entry selects launch_entry,
// otherwise the path goes to spawn_program.
struct Startable {
  fs::path path;
  bool desktop_entry = false;
};

// The programs a page may name: a browser name the lookup resolved, a program
// the user picked in the program dialog this run, or an installed program's
// id. A path the page made up is never started: otherwise a page script could
// run any program on a file it wrote itself.
std::optional<Startable> startable(const std::string& program, const std::optional<fs::path>& looked_up) {
  // looked_up must come from resolve_app_path for the same text. A value therefore means a browser
  // name, and the path is a desktop entry.
  if (looked_up) return Startable{*looked_up, true};
  // A browser name that resolved to nothing ends here and is not tried as a path.
  if (is_browser_name(program)) return std::nullopt;
  if (was_chosen_program(program)) {
    const fs::path p(program);
    // The user may have picked a desktop entry or an executable, so the extension decides how it
    // is started. Listed programs below need no such test, since their ids are entry files.
    return Startable{p, p.extension() == ".desktop"};
  }
  if (is_listed_program(program)) return Startable{fs::path(program), true};
  return std::nullopt;
}

}  // namespace

std::string shown_address(std::string_view url) { return http::redact_url(url).value_or("(address not shown)"); }

std::string view_file_name(std::string_view filename) {
  std::string name;
  name.reserve(filename.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(filename.data());
  const auto len = static_cast<std::int32_t>(filename.size());
  for (std::int32_t i = 0; i < len;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    // Only well-formed characters are replaced; malformed bytes are copied through. "a/b:c?.pdf"
    // becomes "a-b-c-.pdf".
    if (c >= 0 && is_replaced_in_view_name(c)) {
      name.push_back('-');
    } else {
      name.append(filename.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  // Tested after the replacements: a name made of tabs has already become dashes and is kept,
  // while one made of spaces gets the fallback.
  if (all_white_space(name)) return "attachment.bin";
  return name;
}

Result<fs::path> view_file_path(std::string_view filename) {
  auto tmp = platform::temp_dir();
  if (!tmp) return tmp;
  const fs::path dir = *tmp / "velto" / "ViewFiles";
  if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
  // The path depends on the name alone, so a later file of the same name takes the place of the
  // earlier one.
  return dir / view_file_name(filename);
}

Result<void> write_view_file(const fs::path& path, std::string_view bytes) {
  if (int code = write_whole(path, bytes, 0600, true); code != 0) return std::unexpected(os_error(code));
  return {};
}

Result<void> open_with_program(const fs::path& path, const std::optional<std::string>& program, bool announce) {
  if (!program || *program == "system") return open_with_default_program(path.string());
  const std::optional<fs::path> looked_up = resolve_app_path(*program);
  if (announce) {
    error_line(fmt::format("[files] spawn program={} resolved={} file={}\n", *program, shown_resolution(looked_up),
                           path_text(path)));
  }
  // This text stands until a launch is tried, so the failure line below serves both a refused
  // program and a failed start.
  Result<void> started = fail("not an installed or chosen program");
  if (const std::optional<Startable> chosen = startable(*program, looked_up)) {
    platform::Launcher& l = platform::launcher();
    started = chosen->desktop_entry ? l.launch_entry(chosen->path, path) : l.spawn_program(chosen->path, path);
  }
  if (started) return {};
  // Written even when `announce` is false. The failure is not returned: the caller learns only how
  // the default program fared.
  error_line(fmt::format("[files] Spawn failed for program {} (resolved {}): {} \u2014 falling back to system open\n",
                         *program, shown_resolution(looked_up), started.error().message));
  return open_with_default_program(path.string());
}

Result<fs::path> save_to_temp_and_open(std::string_view base64_data, std::string_view filename,
                                       const std::optional<std::string>& program) {
  auto path = view_file_path(filename);
  if (!path) return path;
  // Asks for the standard alphabet with canonical padding, stricter than the decoding of staged
  // blobs.
  auto bytes = base64::decode(base64_data, base64::Alphabet::standard, base64::Padding::canonical);
  if (!bytes) return fail(bytes.error().text());
  if (auto written = write_view_file(*path, *bytes); !written) return std::unexpected(written.error());
  if (auto opened = open_with_program(*path, program, false); !opened) return std::unexpected(opened.error());
  return path;
}

std::string received_type(const std::optional<std::string>& content_type) {
  if (!content_type) return "";
  for (char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    // One byte outside this range discards the whole value, not just that byte. check_not_html
    // then gets an empty type and lets the body pass.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return "";
  }
  return ascii_lower(*content_type);
}

Result<void> check_not_html(std::string_view mime_type, std::string_view received, std::string_view url) {
  const std::string asked = ascii_lower(mime_type);
  if (asked == "text/html" || asked == "application/xhtml+xml") return {};
  // `received` must already be lower-cased, as received_type returns it. The prefix test also
  // catches a value with parameters, such as "text/html; charset=utf-8".
  if (received.starts_with("text/html") || received.starts_with("application/xhtml"))
    return fail("server returned HTML (Content-Type: {}) for non-HTML URL {} \u2014 likely dead session or wrong URL",
                received, shown_address(url));
  return {};
}

std::string download_line(std::size_t size, std::string_view shown_url, std::string_view received,
                          std::string_view body) {
  std::string first8 = "[";
  // A shorter body lists what it has: "%PDF" gives [25, 50, 44, 46] and an empty body gives [].
  for (std::size_t i = 0; i < body.size() && i < 8; ++i) {
    if (i > 0) first8 += ", ";
    first8 += fmt::format("{:02x}", static_cast<unsigned char>(body[i]));
  }
  first8 += "]";
  return fmt::format("[download_and_open] {} bytes url={} ct={} first8={}\n", size, shown_url, received, first8);
}

Result<void> check_pdf(std::string_view mime_type, std::string_view url, std::string_view body) {
  // The address test looks at the very end of the text, so with a query after ".pdf" only the type
  // can ask for a PDF.
  const bool asks_pdf = ascii_lower(mime_type).starts_with("application/pdf") || ascii_lower(url).ends_with(".pdf");
  if (!asks_pdf || (body.size() >= 5 && body.starts_with("%PDF-"))) return {};
  std::string shown;
  for (std::size_t i = 0; i < body.size() && i < 60; ++i) {
    const auto u = static_cast<unsigned char>(body[i]);
    // Dots stand in for unprintable bytes, so binary content cannot put control characters into
    // the error text.
    shown.push_back(u >= 0x20 && u <= 0x7E ? static_cast<char>(u) : '.');
  }
  return fail(
      "server returned non-PDF content for PDF request (first bytes: {}) url={} \u2014 likely wrong URL / dead "
      "session / hierarchical partId encoding mismatch",
      shown, shown_address(url));
}

}  // namespace velto::files

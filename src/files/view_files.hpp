// View files: what the page wants opened outside the application is written
// to "velto/ViewFiles" in the private temporary folder (mode 0600) and opened
// with the default program or with a program the page may name: a browser
// name, an installed program's id or a program the user picked in the program
// dialog during this run. Anything else is never started; the file then opens
// with the default program. No PATH search, never a shell.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::files {

// The view file's name for the page's `filename`: the characters " * / : < >
// ? \ | and the control characters (U+0000..U+001F, U+007F..U+009F) become
// "-"; a name that is empty or white space only becomes "attachment.bin".
std::string view_file_name(std::string_view filename);

// Creates the view-files folder and gives the view file's full path.
Result<std::filesystem::path> view_file_path(std::string_view filename);

// Writes `bytes` to the view file (created or replaced, mode 0600).
Result<void> write_view_file(const std::filesystem::path& path, std::string_view bytes);

// Opens a written view file. `program` absent or "system": the default
// program ("open failed: {}" when that fails). Otherwise the program is looked
// up among the browser names, the programs chosen this run and the installed
// programs; with `announce`, the "[files] spawn ..." line goes to standard
// error first. A program that is not found or cannot be started gives the
// "[files] Spawn failed ..." line, and the default program opens the file.
Result<void> open_with_program(const std::filesystem::path& path, const std::optional<std::string>& program,
                               bool announce);

// save_to_temp_and_open's job: the view file path (folder created), the
// strict base64 decode (the decoder's text alone on failure; nothing written),
// the write, and opening without the announcement line. Blocks.
Result<std::filesystem::path> save_to_temp_and_open(std::string_view base64_data, std::string_view filename,
                                                    const std::optional<std::string>& program);

// The checks of download_and_open, in its order.
// An address as error texts and log lines show it: without user-info, query,
// fragment or session segment (http::redact_url), or a placeholder when it
// does not parse.
std::string shown_address(std::string_view url);
// The Content-Type value when it is printable ASCII and tabs only, ASCII
// letters lower-cased; else "".
std::string received_type(const std::optional<std::string>& content_type);
// An HTML page for a request that did not ask for HTML. The error shows the
// address masked.
Result<void> check_not_html(std::string_view mime_type, std::string_view received, std::string_view url);
// The standard-error line written once the body is in: size, address (as the
// caller masked it), received type and the first 8 bytes in hex.
std::string download_line(std::size_t size, std::string_view shown_url, std::string_view received,
                          std::string_view body);
// A PDF was asked for (by type or by an address ending in ".pdf") and the
// body does not begin with "%PDF-". The error shows the address masked.
Result<void> check_pdf(std::string_view mime_type, std::string_view url, std::string_view body);

}  // namespace velto::files

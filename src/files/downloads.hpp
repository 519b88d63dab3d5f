// Downloads for the front-end: an address into memory as base64, into a file
// the user picks in the save dialog, or into a view file that is then opened.
// Every call builds a client of its own (nothing carries over between calls):
// GET only, Accept "*/*" and no other header of ours, no cookies, connect
// limit and total limit from the process Durations, at most 10 redirects,
// http and https only (on redirects too), certificates verified.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace velto::http {
class Client;
}

namespace velto::files {

// A download client; fails with the HTTP client's own error text.
Result<std::shared_ptr<http::Client>> new_download_client();

// The body of any response, whatever its status, as standard base64 ("" for
// an empty body). Errors are the client's texts, unchanged.
asio::awaitable<Result<std::string>> download_file_base64(std::string url);

// Asks for a file in the save dialog (opening in the default save folder),
// then fetches the address and writes the body there. Nothing when the user
// cancelled (nothing is fetched). A status outside 200–299 fails with
// "download failed: HTTP {status} from {url}" and writes no file; other
// failures read "download failed: …", "read failed: …" or "write failed: …".
asio::awaitable<Result<std::optional<std::filesystem::path>>> download_to_disk(std::string url,
                                                                              std::string suggested_name);

// Fetches the address, checks that the server sent what was asked for (a
// 2xx status, no HTML page for a non-HTML request, a PDF for a PDF request),
// writes the body to a view file and opens it with the program choice (see
// open_with_program), with the "[download_and_open]" and "[files]" lines on
// standard error (addresses there are redacted). Gives the view file's path.
asio::awaitable<Result<std::filesystem::path>> download_and_open(std::string url, std::string filename,
                                                                 std::string mime_type,
                                                                 std::optional<std::string> program);

}  // namespace velto::files

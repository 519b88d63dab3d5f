// Small file-system helpers of the local-files module: the I/O error form the
// front-end sees, whole-file reads and writes on descriptors, folder creation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace velto::files {

// "{the system's message} (os error {code})", the form of every I/O failure.
Error os_error(int code);
Error os_error(const std::error_code& ec);

// A path as reply text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Creates `dir` and every missing parent (mode 0777 less the umask). An
// existing folder is fine; anything else in the way fails with EEXIST.
Result<void> make_dirs(const std::filesystem::path& dir);

// Reads the whole file; the error carries the errno of the failing call.
struct ReadFailure {
  int code = 0;
};
std::expected<std::string, ReadFailure> read_whole(const std::filesystem::path& p);

// Writes all of `data` to the descriptor (retrying short writes and EINTR);
// 0 on success, else the errno.
int write_all(int fd, std::string_view data);

// Creates or truncates `p` with `mode` (for a new file; with `force_mode` an
// existing file gets it too), writes `data` whole and closes it; 0 on
// success, else the errno of the first failure.
int write_whole(const std::filesystem::path& p, std::string_view data, unsigned mode = 0666, bool force_mode = false);

// The first `n` hex digits of the SHA-256 of `text`.
std::string sha256_hex_prefix(std::string_view text, std::size_t n);

}  // namespace velto::files

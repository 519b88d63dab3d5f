// The front-end's cache files: one folder, "velto/Cache" in the local
// application-data folder, whose files the front-end names, writes and reads
// as opaque text. Every path it sends must lie inside that folder, also after
// symbolic links are followed. All calls block (file system): run them on the
// blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto::files {

// <local application data>/velto/Cache, or ./velto/Cache when the local
// application-data folder is unknown. Neither checked nor created.
std::filesystem::path cache_folder();

// The per-user file name: every character of `username` other than an ASCII
// letter or digit, "-", ".", "@" or a Unicode letter or number (Alphabetic,
// Nd, Nl, No) becomes one "_". When that changed the name, "+" and 12 hex
// digits of the SHA-256 of the exact name follow, so that two names that
// clean alike never share a cache ("+" never survives cleaning). Then
// "_cache.json".
std::string cache_file_name(std::string_view username);

// The path rule. "\" and "/" both separate; a relative path is taken against
// the current folder; "." and ".." are resolved by text. The result must be
// the cache folder or below it, and the part of it that exists must resolve,
// links followed, inside the real cache folder. Gives the normalised path to
// work on, or the refusal "path outside the cache folder: {path}".
Result<std::filesystem::path> confine_to_cache(std::string_view path);

// The seven operations, each with the path rule applied first.
// Creates the cache folder; the full path of the user's cache file.
Result<std::filesystem::path> get_cache_file_path(std::string_view username);
// The file's text; "" when it does not exist; "stream did not contain valid
// UTF-8" when it is not UTF-8.
Result<std::string> read_cache_file(std::string_view path);
// Creates missing parent folders, then writes the file whole in place.
Result<void> write_cache_file(std::string_view path, std::string_view content);
// Writes a unique temporary file beside the target (opened exclusively) and
// renames it over the target; the temporary file is removed on any failure,
// so overlapping writes of one target never share or leave one.
Result<void> write_cache_file_atomic(std::string_view path, std::string_view content);
// Succeeds also when the file did not exist.
Result<void> delete_cache_file(std::string_view path);
// The names of the plain files (links followed) in the folder, in the
// system's order; empty when the path is not a folder.
Result<std::vector<std::string>> list_cache_dir(std::string_view path);
// True when renamed; false when the source or a folder on either path is missing.
Result<bool> rename_cache_file(std::string_view from, std::string_view to);

inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace velto::files

// The clipboard staging folder: "velto/clipboard" in the private temporary
// folder, one plain file per key holding a staged blob's bytes. It lives for
// one run: the setup step and the exit handling empty it. All calls touch
// files and block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::files {

// The sum of staged file sizes that blob_stage makes room for (200 MiB).
inline constexpr std::uint64_t kStagingBudget = 209'715'200;
inline constexpr const char* kInvalidBlobKeyText = "invalid blob key";

// <private temporary folder>/velto/clipboard; neither checked nor created.
Result<std::filesystem::path> resolve_staging_dir();
// A key's file name: every character other than an ASCII letter, digit or "-"
// becomes one "_", so the name never leaves the folder.
std::string staged_blob_name(std::string_view key);
// Checks the key (1 to 200 UTF-8 bytes, else "invalid blob key") and gives its
// file in the staging folder. Touches no file.
Result<std::filesystem::path> resolve_staged_blob_path(std::string_view key);

// Checks the key, creates the folder, decodes `data_base64` (Unicode white
// space dropped, then the four base64 variants), makes room within `budget`
// by removing the oldest staged files, and writes the blob. A refused key
// removes nothing.
Result<void> blob_stage(std::string_view key, std::string_view data_base64, std::uint64_t budget = kStagingBudget);
// The blob's bytes as standard base64.
Result<std::string> blob_read(std::string_view key);
Result<bool> blob_exists(std::string_view key);
Result<void> blob_delete(std::string_view key);

// Removes the staging folder with everything in it; every failure is ignored.
void clear_staged_blobs();

// `text` without the Unicode white-space characters (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000); `text` must be valid UTF-8.
std::string strip_unicode_white_space(std::string_view text);

}  // namespace velto::files

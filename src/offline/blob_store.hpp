// The content-addressed blob store: one file per distinct content under
// <blobs>/<k0k1>/<k2k3>/<key>, the key being the SHA-256 of the bytes in
// lower-case hexadecimal. No lock guards it; writes are atomic by rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::offline {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// True for exactly 64 ASCII hexadecimal digits, either letter case.
bool is_blob_key(std::string_view key);

// Totals of a walk over a folder tree: regular files only, links neither
// followed nor counted.
struct TreeSize {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// Walks `dir`; the first folder or entry that cannot be read fails the walk
// with the file system's text alone. A missing `dir` gives zeros.
Result<TreeSize> walk_blob_tree(const std::filesystem::path& dir);
// The same, skipping silently what cannot be read.
TreeSize walk_dir_size(const std::filesystem::path& dir);

// The blob operations over a given blob root (<offline root>/"blobs").
// Keys given by callers may use either letter case; the file name is always
// the lower-case key, so both spellings name the same blob.
class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path blob_root) : root_(std::move(blob_root)) {}

  // "invalid sha256: {key}" for a key that is not 64 hexadecimal digits.
  Result<std::filesystem::path> path_of(std::string_view key) const;

  // Stores the bytes unless a complete blob of that key is present, and gives
  // the key. A present file of another size (empty or cut short by a crash)
  // is written again. The bytes go to a fresh temporary file in the staging
  // folder (exclusive create, ".tmp" suffix, named after the key and its
  // writer), are flushed to disk and renamed into place.
  // Errors: "mkdir: {}", "write: {}", "rename: {}".
  Result<std::string> put(std::string_view bytes) const;
  // Decodes canonical standard Base64 ("base64: {}" on failure), then put().
  Result<std::string> put_base64(std::string_view text) const;

  // The bytes, nothing when no blob has that key, or "read: {}" (also when
  // the blob cannot be looked for at all).
  Result<std::optional<std::string>> read(std::string_view key) const;
  Result<std::optional<std::string>> read_base64(std::string_view key) const;
  Result<bool> exists(std::string_view key) const;
  // Removes the blob and then its two folders when they became empty; false
  // when there was none; "unlink: {}" when it cannot be removed.
  // exists() fails with "stat: {}" when the blob cannot be looked for.
  Result<bool> remove(std::string_view key) const;

  // Removes staged files whose writer no longer runs (a process that was
  // killed between writing and renaming); gives how many went. Files of this
  // run and of other live processes stay.
  std::size_t sweep_staging() const;

  const std::filesystem::path& root() const { return root_; }
  // <blob root>/"tmp": where writes are staged. Inside the blob root, so a
  // rename moves a blob into place without copying, and the store's figures
  // count a write in progress as before.
  std::filesystem::path staging_dir() const { return root_ / kStagingFolder; }
  static constexpr const char* kStagingFolder = "tmp";

 private:
  std::filesystem::path root_;
};

}  // namespace velto::offline

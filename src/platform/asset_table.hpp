// The front-end's files compiled into the program: brotli-compressed bytes
// looked up by path, decompressed when a window asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::platform {

// One embedded file. `path` is relative to the front-end folder, with "/"
// between components and no leading "/".
struct EmbeddedAsset {
  std::string_view path;
  const std::uint8_t* data;  // brotli stream
  std::size_t size;          // bytes at `data`
  std::size_t raw_size;      // bytes after decompression
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` must be sorted by path (byte order) without duplicates and
  // outlive the table; the generated sources pass static arrays.
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The entry of `path`; a leading "/" is ignored and an empty path or one
  // ending in "/" means its "index.html". nullptr when absent.
  const EmbeddedAsset* find(std::string_view path) const;
  // The file's bytes, decompressed; "asset not found: {path}" when absent.
  Result<std::string> read(std::string_view path) const;
  std::size_t size() const { return entries_.size(); }
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The media type a window gets for a file, by its extension (case-insensitive);
// "application/octet-stream" for anything unknown.
std::string_view asset_mime_type(std::string_view path);

// Decompresses one brotli stream that must give exactly `raw_size` bytes.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t raw_size);

}  // namespace velto::platform

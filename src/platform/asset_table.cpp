// Lookup and decompression of the embedded front-end files.
#include "platform/asset_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace velto::platform {
namespace {

// Maps a requested path to an entry of a sorted table and expands that entry's brotli bytes. A
// read normalises the path, finds the entry by binary search and decompresses it into a new
// string; nothing is cached, so each read repeats the work. The media type comes from the path
// text alone, without a table lookup, so a path ending in "/" is not seen as its "index.html"
// there.
std::string normalise(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(path);
  // "/" has become empty by now and gives "index.html"; "docs/" gives "docs/index.html", while
  // "docs" stays as it is.
  if (out.empty() || out.back() == '/') out += "index.html";
  return out;
}

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  const std::string key = normalise(path);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const EmbeddedAsset& e, const std::string& k) { return e.path < k; });
  // The search stops at the first path not below the key, so an absent key lands on a neighbour or
  // the end; test for the end before dereferencing.
  if (it == entries_.end() || it->path != key) return nullptr;
  return &*it;
}

Result<std::string> AssetTable::read(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (!entry) return fail("asset not found: {}", path);
  auto bytes = brotli_decompress({entry->data, entry->size}, entry->raw_size);
  if (!bytes) return std::unexpected(bytes.error().wrap(fmt::format("asset {}", entry->path)));
  return bytes;
}

std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"webmanifest", "application/manifest+json"},
  }};
  // Cutting the folders off first keeps their dots out: "v1.2/readme" has no extension.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char may hold.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t raw_size) {
  std::string out(raw_size, '\0');
  // Holds the room available going in and the bytes written coming out.
  std::size_t out_size = raw_size;
  // One extra byte of room would let a longer stream show itself; the
  // one-shot decoder reports that as an error, which is what we want.
  const auto rc = BrotliDecoderDecompress(data.size(), data.data(), &out_size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli stream is corrupt or longer than declared");
  // A stream that ends early still decodes successfully, so 7 bytes where 10 were declared is
  // caught only here.
  if (out_size != raw_size) return fail("brotli stream gave {} bytes, {} expected", out_size, raw_size);
  return out;
}

}  // namespace velto::platform

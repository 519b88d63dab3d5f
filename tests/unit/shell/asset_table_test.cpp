#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "platform/asset_table.hpp"

const velto::platform::AssetTable& shell_test_assets();

namespace {

using velto::platform::asset_mime_type;
using velto::platform::AssetTable;
using velto::platform::EmbeddedAsset;

std::vector<std::uint8_t> compress(const std::string& raw) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetTable, GeneratedTableHoldsEveryFileSorted) {
  const AssetTable& t = shell_test_assets();
  ASSERT_EQ(t.size(), 4u);
  std::vector<std::string> paths;
  for (const auto& e : t.entries()) paths.emplace_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"empty.txt", "index.html", "sub/index.html", "sub/style.css"}));
}

TEST(AssetTable, LookupByPath) {
  const AssetTable& t = shell_test_assets();
  struct Case {
    const char* path;
    const char* body;  // nullptr: absent
  };
  const Case cases[] = {
      {"index.html", "<!doctype html><title>root</title>\n"},
      {"/index.html", "<!doctype html><title>root</title>\n"},
      {"", "<!doctype html><title>root</title>\n"},
      {"/", "<!doctype html><title>root</title>\n"},
      {"sub/style.css", "body{color:red}\n"},
      {"//sub/style.css", "body{color:red}\n"},
      {"sub/", "<p>sub index</p>\n"},
      {"empty.txt", ""},
      {"sub/../index.html", nullptr},
      {"Index.html", nullptr},
      {"missing.js", nullptr},
      {"sub", nullptr},
  };
  for (const auto& c : cases) {
    auto got = t.read(c.path);
    if (c.body) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, c.body) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message, std::string("asset not found: ") + c.path);
    }
  }
}

TEST(AssetTable, CorruptOrMisdeclaredStreamsFail) {
  const std::string raw = "hello, embedded world";
  auto packed = compress(raw);
  std::vector<std::uint8_t> broken = packed;
  broken.resize(broken.size() / 2);
  const EmbeddedAsset entries[] = {
      {"good.txt", packed.data(), packed.size(), raw.size()},
      {"short.txt", broken.data(), broken.size(), raw.size()},
      {"toolong.txt", packed.data(), packed.size(), raw.size() - 1},
      {"toosmall.txt", packed.data(), packed.size(), raw.size() + 1},
  };
  AssetTable t(entries);
  EXPECT_EQ(t.read("good.txt").value_or("?"), raw);
  EXPECT_FALSE(t.read("short.txt").has_value());
  EXPECT_FALSE(t.read("toolong.txt").has_value());
  EXPECT_FALSE(t.read("toosmall.txt").has_value());
}

TEST(AssetTable, EmptyTableFindsNothing) {
  AssetTable t;
  EXPECT_EQ(t.find("index.html"), nullptr);
  EXPECT_EQ(t.read("").error().message, "asset not found: ");
}

TEST(AssetTable, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"a/b/app.JS", "text/javascript"},
      {"x.css", "text/css"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"mod.wasm", "application/wasm"},
      {"README", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"archive.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_mime_type(path), type) << path;
}

}  // namespace

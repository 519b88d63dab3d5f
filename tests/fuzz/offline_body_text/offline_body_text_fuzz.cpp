// The readers of stored-body input: the HTML stripper and white-space rule,
// the attachment names and search-hit fields taken from headers JSON, and
// the gzip decoder (a damaged database hands it any bytes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "offline/body_gzip.hpp"
#include "offline/body_index_text.hpp"
#include "offline/body_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text = velto::offline::body_index_text(in, std::nullopt);
  // Valid UTF-8 in, valid UTF-8 out: stripping only removes whole characters.
  if (velto::utf8::is_valid(in) && !velto::utf8::is_valid(text)) __builtin_trap();
  (void)velto::offline::body_index_text(std::nullopt, in);
  (void)velto::offline::attachment_names_from_headers(in);
  velto::offline::BodySearchHit hit;
  velto::offline::fill_hit_headers(hit, std::string(in));
  (void)velto::offline::encode_search_hits({hit});
  auto plain = velto::offline::gunzip_bytes(in);
  if (plain) {
    auto again = velto::offline::gzip_bytes(*plain);
    if (!again) __builtin_trap();
    auto back = velto::offline::gunzip_bytes(*again);
    if (!back || *back != *plain) __builtin_trap();
  }
  return 0;
}

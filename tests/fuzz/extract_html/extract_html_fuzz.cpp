// Feeds arbitrary bytes to the HTML extractor and the block removal: no
// failure, valid UTF-8 out, and the block removal agrees with a plain reference.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace {

// The block removal written the plain way, over a lower-cased copy, to check
// the copy-free search against.
std::string remove_blocks_by_copy(std::string_view text, std::string_view open, std::string_view close) {
  const std::string lower = velto::ascii_lower(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = lower.find(open, pos);
    if (start == std::string::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    const std::size_t end = lower.find(close, start);
    if (end == std::string::npos) break;
    pos = end + close.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::attachment_text;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto result = HtmlExtractor{}.extract_text(bytes);
  if (!result) std::abort();
  if (!velto::utf8::is_valid(result->text)) std::abort();
  if (trim_white_space(result->text) != result->text) std::abort();
  if ((result->status == ExtractionStatus::ok) == result->text.empty()) std::abort();
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"<script", "</script>"},
                                   {"<style", "</style>"}, {"ab", "b"}}) {
    if (remove_tag_blocks(bytes, open, close) != remove_blocks_by_copy(bytes, open, close)) std::abort();
  }
  const std::string decoded = decode_text_bytes(bytes);
  if (!velto::utf8::is_valid(decoded)) std::abort();
  return 0;
}

// Feeds arbitrary bytes to the RTF extractor: it must never fail, and its text
// must be valid UTF-8 without white space at either end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::attachment_text;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto result = RtfExtractor{}.extract_text(bytes);
  if (!result) std::abort();
  if (!velto::utf8::is_valid(result->text)) std::abort();
  if (trim_white_space(result->text) != result->text) std::abort();
  if ((result->status == ExtractionStatus::ok) == result->text.empty()) std::abort();
  return 0;
}

// Feeds arbitrary bytes to the ZIP-based extractors and, as XML, to the text
// scanner: archives either open or fail with "zip open: ", the scanner's text
// is valid UTF-8, and reading the XML in chunks gives the same text as whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attachment_text/container.hpp"
#include "attachment_text/extractors.hpp"
#include "attachment_text/xml_text.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::attachment_text;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  static const OoxmlExtractor ooxml;
  static const EpubExtractor epub;
  for (const TextExtractor* extractor : {static_cast<const TextExtractor*>(&ooxml), static_cast<const TextExtractor*>(&epub)}) {
    const auto result = extractor->extract_text(bytes);
    if (!result) {
      if (!result.error().message.starts_with("zip open: ")) std::abort();
      continue;
    }
    if (!velto::utf8::is_valid(result->text)) std::abort();
  }

  std::string whole;
  collect_xml_text(bytes, whole, container_text_cap);
  if (!velto::utf8::is_valid(whole)) std::abort();

  const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 17;
  std::string pieces;
  XmlTextScanner scanner(pieces, 0, container_text_cap);
  for (std::size_t i = 0; i < size && !scanner.done(); i += chunk) scanner.feed(bytes.substr(i, chunk));
  scanner.finish();
  if (pieces != whole) std::abort();
  return 0;
}

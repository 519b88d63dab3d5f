// PDF extractor over poppler-cpp: the text of every page in page order, in
// poppler's reading-order layout. Poppler's own diagnostics are swallowed so
// that damaged documents do not write to the standard error stream.
#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"

namespace velto::attachment_text {
namespace {

constexpr std::array<std::string_view, 1> kPdfTypes = {"application/pdf"};
constexpr std::array<std::string_view, 1> kPdfSuffixes = {".pdf"};

void discard_diagnostic(const std::string&, void*) {}

void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&discard_diagnostic, nullptr); });
}

}  // namespace

bool PdfExtractor::can_extract(std::string_view mime, std::string_view filename) const {
  return accepts(mime, filename, kPdfTypes, kPdfSuffixes);
}

namespace {

// The text-extraction facility: the text of every page in page order, or a
// description of why the document could not be read.
Result<std::string> pdf_page_text(std::string_view bytes) {
  silence_poppler();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("pdf: document too large");
  }
  // load_from_raw_data reads the caller's bytes in place; they outlive `doc`.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail("pdf: the document could not be read");
  // Poppler keeps a document it could not decrypt with an empty password open
  // but locked; nothing can be read from it without the password.
  if (doc->is_locked()) return fail("pdf: the document is encrypted and needs a password");

  std::string text;
  const int pages = doc->pages();
  for (int index = 0; index < pages; ++index) {
    std::unique_ptr<poppler::page> page(doc->create_page(index));
    if (index > 0) text.push_back('\n');
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    text.append(utf8.data(), utf8.size());
  }
  return text;
}

}  // namespace

Result<ExtractionResult> PdfExtractor::extract_text(std::string_view bytes) const {
  auto text = pdf_page_text(bytes);
  ExtractionResult result;
  result.extractor = std::string(extractor_name());
  if (!text) {
    // A document that needs a password is an outcome of its own, not a failure.
    const std::string description = ascii_lower(text.error().message);
    if (description.find("encrypt") == std::string::npos && description.find("password") == std::string::npos) {
      return std::unexpected(text.error());
    }
    result.status = ExtractionStatus::encrypted;
    return result;
  }
  if (is_blank(*text)) {
    result.status = ExtractionStatus::empty;
  } else {
    result.text = std::move(*text);  // as poppler laid it out, not trimmed
    result.status = ExtractionStatus::ok;
  }
  return result;
}

}  // namespace velto::attachment_text

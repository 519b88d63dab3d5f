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

#include "attachment_text/container.hpp"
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

// The text-extraction facility's outcome: the text of the pages read, in page
// order, and whether pages were left out.
struct PdfText {
  std::string text;
  bool truncated = false;
};

// The text of every page in page order, or a description of why the document
// could not be read. Reading stops after the page that takes the text past
// the container text cap, and between two pages once the budget is spent, so
// neither a huge nor a slow document holds the caller for long.
Result<PdfText> pdf_page_text(std::string_view bytes, const ExtractionBudget& budget, std::size_t text_cap) {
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

  PdfText out;
  const int pages = doc->pages();
  for (int index = 0; index < pages; ++index) {
    if (index > 0 && (out.text.size() > text_cap || budget.spent())) {
      out.truncated = true;
      break;
    }
    std::unique_ptr<poppler::page> page(doc->create_page(index));
    if (index > 0) out.text.push_back('\n');
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    out.text.append(utf8.data(), utf8.size());
  }
  return out;
}

}  // namespace

Result<ExtractionResult> PdfExtractor::extract_text(std::string_view bytes, const ExtractionBudget& budget) const {
  return extract_pdf_text(bytes, budget, container_text_cap);
}

Result<ExtractionResult> extract_pdf_text(std::string_view bytes, const ExtractionBudget& budget,
                                          std::size_t text_cap) {
  auto text = pdf_page_text(bytes, budget, text_cap);
  ExtractionResult result;
  result.extractor = std::string(pdf_extractor_name);
  if (!text) {
    // A document that needs a password is an outcome of its own, not a failure.
    const std::string description = ascii_lower(text.error().message);
    if (description.find("encrypt") == std::string::npos && description.find("password") == std::string::npos) {
      return std::unexpected(text.error());
    }
    result.status = ExtractionStatus::encrypted;
    return result;
  }
  result.truncated = text->truncated;
  if (is_blank(text->text)) {
    result.status = ExtractionStatus::empty;
  } else {
    result.text = std::move(text->text);  // as poppler laid it out, not trimmed
    result.status = ExtractionStatus::ok;
  }
  return result;
}

}  // namespace velto::attachment_text

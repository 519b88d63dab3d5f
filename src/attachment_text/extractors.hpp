// The seven extractors behind TextExtractor. Each is stateless; the registry
// owns one instance of each. Their acceptance rules compare a MIME type as a
// whole text (ASCII case-insensitive, parameters not removed) and test file
// names by lower-cased suffix.
#pragma once

#include <span>
#include <string_view>

#include "attachment_text/extractor.hpp"

namespace velto::attachment_text {

// Name stored for PDF results (text_extractor column, `extractor` replies).
inline constexpr std::string_view pdf_extractor_name = "poppler";

class PdfExtractor final : public TextExtractor {
 public:
  bool can_extract(std::string_view mime, std::string_view filename) const override;
  // Text of all pages in page order, as extracted (not trimmed). A document that
  // needs a password gives status encrypted; one that cannot be read fails.
  // The text stops after the page that takes it past the container text cap,
  // or when the budget is spent between two pages (truncated either way).
  using TextExtractor::extract_text;
  Result<ExtractionResult> extract_text(std::string_view bytes, const ExtractionBudget& budget) const override;
  std::string_view extractor_name() const override { return pdf_extractor_name; }
};

// PdfExtractor's work with the text cap given (the extractor uses the
// container text cap); for tests that show the cap on a small document.
Result<ExtractionResult> extract_pdf_text(std::string_view bytes, const ExtractionBudget& budget,
                                          std::size_t text_cap);

// Office Open XML: body, footnotes, endnotes, shared strings and slides.
class OoxmlExtractor final : public TextExtractor {
 public:
  bool can_extract(std::string_view mime, std::string_view filename) const override;
  using TextExtractor::extract_text;
  Result<ExtractionResult> extract_text(std::string_view bytes, const ExtractionBudget& budget) const override;
  std::string_view extractor_name() const override { return "ooxml"; }
};

// OpenDocument: content.xml and that of every embedded object.
class OdfExtractor final : public TextExtractor {
 public:
  bool can_extract(std::string_view mime, std::string_view filename) const override;
  using TextExtractor::extract_text;
  Result<ExtractionResult> extract_text(std::string_view bytes, const ExtractionBudget& budget) const override;
  std::string_view extractor_name() const override { return "odf"; }
};

// EPUB: every XHTML and HTML member, in archive order.
class EpubExtractor final : public TextExtractor {
 public:
  bool can_extract(std::string_view mime, std::string_view filename) const override;
  using TextExtractor::extract_text;
  Result<ExtractionResult> extract_text(std::string_view bytes, const ExtractionBudget& budget) const override;
  std::string_view extractor_name() const override { return "epub"; }
};

class RtfExtractor final : public TextExtractor {
 public:
  bool can_extract(std::string_view mime, std::string_view filename) const override;
  using TextExtractor::extract_text;
  Result<ExtractionResult> extract_text(std::string_view bytes, const ExtractionBudget& budget) const override;
  std::string_view extractor_name() const override { return "rtf"; }
};

class HtmlExtractor final : public TextExtractor {
 public:
  bool can_extract(std::string_view mime, std::string_view filename) const override;
  using TextExtractor::extract_text;
  Result<ExtractionResult> extract_text(std::string_view bytes, const ExtractionBudget& budget) const override;
  std::string_view extractor_name() const override { return "html"; }
};

class PlainTextExtractor final : public TextExtractor {
 public:
  bool can_extract(std::string_view mime, std::string_view filename) const override;
  using TextExtractor::extract_text;
  Result<ExtractionResult> extract_text(std::string_view bytes, const ExtractionBudget& budget) const override;
  std::string_view extractor_name() const override { return "plain"; }
};

// Whether `mime` equals one of `types` (ASCII case-insensitive, whole text) or
// the lower-cased `filename` ends with one of `suffixes` (given in lower case).
bool accepts(std::string_view mime, std::string_view filename, std::span<const std::string_view> types,
             std::span<const std::string_view> suffixes);

// The common ending of the text extractors: an empty text with status empty when
// `text` is blank, otherwise `text` itself with status ok.
ExtractionResult finish_text(std::string text, std::string_view extractor);

}  // namespace velto::attachment_text

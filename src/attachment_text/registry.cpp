// The ordered extractor registry, the acceptance helpers and the dispatch.
#include <array>

#include "attachment_text/extractor.hpp"
#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"
#include "runtime/durations.hpp"

namespace velto::attachment_text {

// Gives hyphenated words and keeps needs_ocr distinct. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a status added later but not listed here.
std::string_view status_word(ExtractionStatus status) {
  switch (status) {
    case ExtractionStatus::ok: return "ok";
    case ExtractionStatus::empty: return "empty";
    case ExtractionStatus::error: return "error";
    case ExtractionStatus::skipped_size: return "skipped-size";
    case ExtractionStatus::encrypted: return "encrypted";
    case ExtractionStatus::skipped_unsupported: return "skipped-unsupported";
    case ExtractionStatus::needs_ocr: return "needs-ocr";
  }
  // Reached only by a value that matches none of the cases above; it reads as an error.
  return "error";
}

// Uses underscores where status_word uses hyphens (skipped_size against skipped-size) and counts
// needs_ocr as empty, so the two functions are not interchangeable.
std::string_view counter_key(ExtractionStatus status) {
  switch (status) {
    case ExtractionStatus::ok: return "ok";
    case ExtractionStatus::empty:
    case ExtractionStatus::needs_ocr: return "empty";
    case ExtractionStatus::error: return "error";
    case ExtractionStatus::skipped_size: return "skipped_size";
    case ExtractionStatus::encrypted: return "encrypted";
    case ExtractionStatus::skipped_unsupported: return "skipped_unsupported";
  }
  return "error";
}

// Either a type or a suffix is enough. Types are compared whole, so "application/pdf; x=y" does
// not match "application/pdf" and the suffix then decides. Suffixes must be given in lower case.
// An empty list matches nothing, which lets a caller test one side alone.
bool accepts(std::string_view mime, std::string_view filename, std::span<const std::string_view> types,
             std::span<const std::string_view> suffixes) {
  for (std::string_view type : types) {
    if (iequals_ascii(mime, type)) return true;
  }
  for (std::string_view suffix : suffixes) {
    if (ends_with_ascii_ci(filename, suffix)) return true;
  }
  return false;
}

// Blank text is not stored: the result then carries only the empty status. Other text is moved in
// exactly as given, so an extractor that wants it trimmed must trim before calling.
ExtractionResult finish_text(std::string text, std::string_view extractor) {
  ExtractionResult result;
  result.extractor = std::string(extractor);
  if (is_blank(text)) {
    result.status = ExtractionStatus::empty;
  } else {
    result.text = std::move(text);
    result.status = ExtractionStatus::ok;
  }
  return result;
}

Registry extractor_registry() {
  // Function-local statics: construction is thread-safe and happens once.
  static const PdfExtractor pdf;
  static const OoxmlExtractor ooxml;
  static const OdfExtractor odf;
  static const EpubExtractor epub;
  static const RtfExtractor rtf;
  static const HtmlExtractor html;
  static const PlainTextExtractor plain;
  // The order decides overlaps: html before plain, pdf before everything.
  static const std::array<const TextExtractor*, 7> registry = {&pdf, &ooxml, &odf, &epub, &rtf, &html, &plain};
  return registry;
}

// The first match wins, by type or suffix alike: "a.pdf" sent as text/plain goes to the PDF
// extractor, because its suffix test runs before the plain extractor is asked. Gives nullptr when
// none accepts.
const TextExtractor* find_extractor(Registry registry, std::string_view mime, std::string_view filename) {
  for (const TextExtractor* extractor : registry) {
    if (extractor->can_extract(mime, filename)) return extractor;
  }
  return nullptr;
}

ExtractionResult refused_for_size() {
  ExtractionResult result;
  result.extractor = "registry";
  result.truncated = true;
  result.status = ExtractionStatus::skipped_size;
  return result;
}

ExtractionBudget ExtractionBudget::standard() {
  return ExtractionBudget(runtime::durations().attachment_text_extract);
}

ExtractionResult run_extractors(Registry registry, std::string_view bytes, std::string_view mime,
                                std::string_view filename) {
  // The temporary budget lives until the call returns, so passing it by reference is sound.
  return run_extractors(registry, bytes, mime, filename, ExtractionBudget::standard());
}

ExtractionResult run_extractors(Registry registry, std::string_view bytes, std::string_view mime,
                                std::string_view filename, const ExtractionBudget& budget) {
  // Checked before the lookup, so oversized input is reported as skipped_size even when its type
  // is unsupported. Input of exactly max_input_bytes still goes through.
  if (bytes.size() > max_input_bytes) return refused_for_size();
  ExtractionResult result;
  const TextExtractor* extractor = find_extractor(registry, mime, filename);
  if (extractor == nullptr) {
    result.extractor = "none";
    result.status = ExtractionStatus::skipped_unsupported;
    return result;
  }
  const std::string_view name = extractor->extractor_name();
  auto extracted = extractor->extract_text(bytes, budget);
  // A successful result passes through unchanged, including an empty or encrypted status. Only the
  // chosen extractor runs; its failure does not lead to a try with the next one.
  if (extracted) return std::move(*extracted);
  // The failure's message is deliberately dropped: only the status is recorded.
  result.extractor = std::string(name);
  result.status = ExtractionStatus::error;
  return result;
}

}  // namespace velto::attachment_text

// The text extractor interface, the outcome of one extraction and the fixed
// ordered registry that picks one extractor per attachment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::attachment_text {

// Outcome class of one extraction. The word (status_word) is what the batch
// stores in mail_attachments.text_status and what the extract command replies.
enum class ExtractionStatus {
  ok,
  empty,
  error,
  skipped_size,
  encrypted,
  skipped_unsupported,
  needs_ocr,  // reserved: no extractor reports it
};

// "ok", "empty", "error", "skipped-size", "encrypted", "skipped-unsupported", "needs-ocr".
std::string_view status_word(ExtractionStatus status);
// The key a batch or progress reply counts the status under; needs-ocr counts as "empty".
std::string_view counter_key(ExtractionStatus status);

struct ExtractionResult {
  std::string text;                    // UTF-8; empty for every status but ok
  std::string extractor;               // extractor name, or "registry" / "none" from the dispatch
  std::optional<std::uint32_t> pages;  // no extractor fills it
  bool truncated = false;              // collection stopped at a cap, or the input was refused for size
  ExtractionStatus status = ExtractionStatus::empty;
};

// How long one document's extraction may take. It is checked between the
// reads of a container and between the pages of a PDF; a spent budget ends
// the extraction with the text collected so far and `truncated` set. The
// other extractors make a few linear passes over at most 20 MiB and are not
// bounded further.
class ExtractionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // `limit` from now.
  explicit ExtractionBudget(std::chrono::milliseconds limit) : deadline_(Clock::now() + limit) {}
  // The program's limit (Durations::attachment_text_extract), from now.
  static ExtractionBudget standard();
  [[nodiscard]] bool spent() const { return Clock::now() >= deadline_; }

 private:
  Clock::time_point deadline_;
};

// One kind of document. Implementations hold no state; one instance of each
// lives for the whole process and is used from any thread.
class TextExtractor {
 public:
  virtual ~TextExtractor() = default;
  // Looks only at the MIME type and the file name, never at the bytes; both may be empty.
  [[nodiscard]] virtual bool can_extract(std::string_view mime, std::string_view filename) const = 0;
  // A failure carries a message that the dispatch does not keep.
  [[nodiscard]] virtual Result<ExtractionResult> extract_text(std::string_view bytes,
                                                              const ExtractionBudget& budget) const = 0;
  // The same under the program's standard budget, starting now.
  [[nodiscard]] Result<ExtractionResult> extract_text(std::string_view bytes) const {
    return extract_text(bytes, ExtractionBudget::standard());
  }
  [[nodiscard]] virtual std::string_view extractor_name() const = 0;
};

// Inputs larger than this (20 MiB) are refused before any extractor runs.
inline constexpr std::size_t max_input_bytes = 20u * 1024u * 1024u;

// The result of such a refusal: no text, extractor "registry", truncated,
// status skipped-size.
ExtractionResult refused_for_size();

using Registry = std::span<const TextExtractor* const>;

// The seven extractors in their fixed order: pdf, ooxml, odf, epub, rtf, html,
// plain. Built once on first use (thread-safe) and never changed afterwards.
Registry extractor_registry();

// The first extractor of the registry that accepts the attachment, or null.
const TextExtractor* find_extractor(Registry registry, std::string_view mime, std::string_view filename);

// Picks one extractor and turns its outcome into a result; never fails.
// An extractor's failure becomes status error under that extractor's name.
ExtractionResult run_extractors(Registry registry, std::string_view bytes, std::string_view mime,
                                std::string_view filename, const ExtractionBudget& budget);
// The same under the program's standard budget, starting now.
ExtractionResult run_extractors(Registry registry, std::string_view bytes, std::string_view mime,
                                std::string_view filename);

}  // namespace velto::attachment_text

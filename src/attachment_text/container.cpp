// OOXML, OpenDocument and EPUB extractors over libzip, reading each picked
// member in bounded chunks through the streaming XML scanner.
#include "attachment_text/container.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"
#include "attachment_text/xml_text.hpp"

namespace velto::attachment_text {
namespace {

constexpr std::array<std::string_view, 5> kOoxmlTargets = {
    "word/document.xml", "word/footnotes.xml", "word/endnotes.xml", "xl/sharedStrings.xml", "ppt/slides/",
};
constexpr std::array<std::string_view, 1> kOdfTargets = {"content.xml"};
constexpr std::array<std::string_view, 3> kEpubTargets = {".xhtml", ".html", ".htm"};

constexpr std::array<std::string_view, 3> kOoxmlSuffixes = {".docx", ".xlsx", ".pptx"};
constexpr std::array<std::string_view, 3> kOdfSuffixes = {".odt", ".ods", ".odp"};
constexpr std::array<std::string_view, 1> kEpubTypes = {"application/epub+zip"};
constexpr std::array<std::string_view, 1> kEpubSuffixes = {".epub"};

// Reads are at least kChunk bytes; while one piece of XML stays incomplete they
// grow with the unconsumed input (up to kMaxChunk) so that the scanner rescans
// a long piece only a few times.
constexpr std::size_t kChunk = 64u * 1024u;
constexpr std::size_t kMaxChunk = 4u * 1024u * 1024u;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool matches_target(std::string_view lower_name, std::string_view lower_target) {
  if (lower_target.starts_with('.')) return lower_name.ends_with(lower_target);
  return lower_name.find(lower_target) != std::string_view::npos;
}

// How the reading of one member ended: read whole (or as far as its text
// could count), cut at the member bound, failed (damaged), or stopped because
// the archive's total bound or the budget was reached.
enum class MemberRead { complete, bounded, failed, stopped };

// What the reads of one archive share.
struct ReadLimits {
  std::size_t total = 0;  // decompressed so far, all members together
  const ExtractionBudget& budget;
};

// Streams one member through the scanner, never past the member bound or the
// archive's total bound, and only while the budget lasts.
MemberRead read_member(zip_file_t* file, XmlTextScanner& scanner, ReadLimits& limits) {
  std::string chunk;
  std::size_t total = 0;
  // The room left for the next read; 0 at a bound.
  auto room = [&] {
    return std::min(container_member_bound - total, container_total_bound - limits.total);
  };
  // At a bound: one more byte tells a member that ends exactly here from one
  // that goes on.
  auto at_bound = [&]() -> std::optional<MemberRead> {
    char probe = 0;
    const zip_int64_t got = zip_fread(file, &probe, 1);
    if (got < 0) return MemberRead::failed;
    if (got == 0) return std::nullopt;
    return limits.total >= container_total_bound ? MemberRead::stopped : MemberRead::bounded;
  };
  auto read = [&](std::size_t want) -> zip_int64_t {
    chunk.resize(want);
    const zip_int64_t got = zip_fread(file, chunk.data(), want);
    if (got > 0) {
      total += static_cast<std::size_t>(got);
      limits.total += static_cast<std::size_t>(got);
    }
    return got;
  };

  while (!scanner.done()) {
    if (limits.budget.spent()) return MemberRead::stopped;
    std::size_t want = std::clamp(scanner.pending_bytes(), kChunk, kMaxChunk);
    want = std::min(want, room());
    if (want == 0) {
      if (auto end = at_bound()) return *end;
      break;
    }
    const zip_int64_t got = read(want);
    if (got < 0) return MemberRead::failed;  // damaged data or checksum mismatch
    if (got == 0) break;
    scanner.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  if (scanner.cap_passed()) return MemberRead::complete;  // nothing more could count
  // The XML ended early (an error, or the end of the document): the rest is
  // still read, unparsed, so that a member whose data turns out damaged is
  // dropped whole. The bounds and the budget apply here too.
  for (;;) {
    if (limits.budget.spent()) return MemberRead::stopped;
    const std::size_t want = std::min(kChunk, room());
    if (want == 0) {
      if (auto end = at_bound()) return *end;
      break;
    }
    const zip_int64_t got = read(want);
    if (got < 0) return MemberRead::failed;
    if (got == 0) break;
  }
  return MemberRead::complete;
}

}  // namespace

Result<ExtractionResult> extract_zip_xml_text(std::string_view bytes, std::span<const std::string_view> targets,
                                              std::string_view extractor, const ExtractionBudget& budget) {
  zip_error_t error;
  zip_error_init(&error);
  if (bytes.empty()) {
    // libzip reads zero bytes as an archive without members; no real file is
    // that short, so it is refused like any other non-archive.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("zip open: {}", message);
  }
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("zip open: {}", message);
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("zip open: {}", message);
  }
  zip_error_fini(&error);

  std::vector<std::string> lower_targets;
  lower_targets.reserve(targets.size());
  for (std::string_view target : targets) lower_targets.push_back(ascii_lower(target));

  std::string collected;
  collected.reserve(64u * 1024u);
  bool bounded = false;
  bool stopped = false;
  ReadLimits limits{0, budget};
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count && !stopped; ++index) {
    // Past the cap later members could add nothing, so they are not even read.
    if (collected.size() > container_text_cap) break;
    if (budget.spent()) {
      stopped = true;
      break;
    }
    const auto position = static_cast<zip_uint64_t>(index);
    const char* raw_name = zip_get_name(archive.get(), position, 0);
    if (raw_name == nullptr) continue;
    const std::string name = ascii_lower(raw_name);
    const bool picked = std::any_of(lower_targets.begin(), lower_targets.end(),
                                    [&](const std::string& t) { return matches_target(name, t); });
    if (!picked) continue;
    // Fails for encrypted members, unknown compression and damaged headers.
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), position, 0));
    if (!file) continue;

    // The member's text is kept apart until the member has been read without
    // error, so a member that turns out damaged contributes nothing. A member
    // cut at a bound keeps what it gave.
    std::string member_text;
    XmlTextScanner scanner(member_text, collected.size(), container_text_cap);
    const MemberRead outcome = read_member(file.get(), scanner, limits);
    if (outcome == MemberRead::failed) continue;
    if (outcome == MemberRead::bounded) bounded = true;
    if (outcome == MemberRead::stopped) stopped = true;
    scanner.finish();
    collected += member_text;
  }

  ExtractionResult result;
  result.extractor = std::string(extractor);
  // A member cut at a decompression bound, or a reading ended by the total
  // bound or the budget, also leaves the text incomplete.
  result.truncated = collected.size() > container_text_cap || bounded || stopped;
  const std::string_view trimmed = trim_white_space(collected);
  if (trimmed.empty()) {
    result.status = ExtractionStatus::empty;
  } else {
    result.text = std::string(trimmed);
    result.status = ExtractionStatus::ok;
  }
  return result;
}

bool OoxmlExtractor::can_extract(std::string_view mime, std::string_view filename) const {
  return accepts(mime, filename, {}, kOoxmlSuffixes);
}
Result<ExtractionResult> OoxmlExtractor::extract_text(std::string_view bytes,
                                                     const ExtractionBudget& budget) const {
  return extract_zip_xml_text(bytes, kOoxmlTargets, extractor_name(), budget);
}

bool OdfExtractor::can_extract(std::string_view mime, std::string_view filename) const {
  return accepts(mime, filename, {}, kOdfSuffixes);
}
Result<ExtractionResult> OdfExtractor::extract_text(std::string_view bytes,
                                                     const ExtractionBudget& budget) const {
  return extract_zip_xml_text(bytes, kOdfTargets, extractor_name(), budget);
}

bool EpubExtractor::can_extract(std::string_view mime, std::string_view filename) const {
  return accepts(mime, filename, kEpubTypes, kEpubSuffixes);
}
Result<ExtractionResult> EpubExtractor::extract_text(std::string_view bytes,
                                                     const ExtractionBudget& budget) const {
  return extract_zip_xml_text(bytes, kEpubTargets, extractor_name(), budget);
}

}  // namespace velto::attachment_text

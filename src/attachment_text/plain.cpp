// Plain-text extractor: UTF-8 as is, anything else through the charset fallback.
#include <array>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"
#include "base/utf8.hpp"

namespace velto::attachment_text {
namespace {

constexpr std::array<std::string_view, 11> kPlainTypes = {
    "text/plain",       "text/markdown",   "text/csv",  "text/tab-separated-values",
    "application/json", "application/xml", "text/xml",  "application/yaml",
    "text/yaml",        "application/x-yaml", "application/x-toml",
};

constexpr std::array<std::string_view, 29> kPlainSuffixes = {
    ".txt", ".log", ".md",  ".markdown", ".json", ".xml", ".yaml", ".yml", ".toml", ".ini",
    ".conf", ".cfg", ".srt", ".vtt",     ".csv",  ".tsv", ".sh",   ".bash", ".zsh", ".ps1",
    ".bat", ".rs",  ".py",  ".js",       ".ts",   ".vue", ".css",  ".html", ".htm",
};

}  // namespace

bool PlainTextExtractor::can_extract(std::string_view mime, std::string_view filename) const {
  for (std::string_view type : kPlainTypes) {
    if (iequals_ascii(mime, type)) return true;
  }
  // Any text type, parameters included ("text/plain; charset=utf-8").
  if (mime.size() >= 5 && iequals_ascii(mime.substr(0, 5), "text/")) return true;
  return accepts({}, filename, {}, kPlainSuffixes);
}

Result<ExtractionResult> PlainTextExtractor::extract_text(std::string_view bytes, const ExtractionBudget&) const {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string text = utf8::is_valid(bytes) ? std::string(bytes) : decode_text_bytes(bytes);
  // Returned untrimmed: leading and trailing white space of real text stays.
  return finish_text(std::move(text), extractor_name());
}

}  // namespace velto::attachment_text

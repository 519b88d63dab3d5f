// Acceptance rules, registry order and the dispatch of run_extractors.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "attachment_text/extractor.hpp"
#include "attachment_text/extractors.hpp"

namespace velto::attachment_text {
namespace {

// Checks how an attachment is matched to an extractor by MIME type and file name, and what
// run_extractors returns for each outcome. The selection tests use tables and this helper, which
// turns a null pointer from find_extractor into the text "(nobody)" so that a missing match
// compares like a name. The dispatch tests use the real registry for the size limit, unsupported
// types and a damaged PDF. Fake extractors with call counters then show that the first one to
// accept decides the outcome, whether it succeeds or fails.
std::string selected(std::string_view mime, std::string_view filename) {
  const TextExtractor* extractor = find_extractor(extractor_registry(), mime, filename);
  return extractor == nullptr ? std::string("(nobody)") : std::string(extractor->extractor_name());
}

// One row of the selection table; expected is an extractor name or the "(nobody)" that selected()
// gives for no match.
struct AcceptCase {
  const char* mime;
  const char* filename;
  const char* expected;
};

TEST(ExtractorRegistry, SelectsTheFirstExtractorThatAccepts) {
  // Rows that several extractors could take pin down the registry order. "text/html" with
  // "page.pdf" goes to poppler, which comes before html. "text/html; charset=utf-8" fails the
  // whole-string comparison of html and falls through to the "text/" prefix rule of plain. That
  // prefix needs its slash, so "text" and "textual/plain" match nobody. A suffix may be the whole
  // name, as in ".txt", but "txt" without the dot is no suffix.
  const std::vector<AcceptCase> cases = {
      {"application/pdf", "", "poppler"},
      {"APPLICATION/PDF", "", "poppler"},
      {"application/pdf; name=a.pdf", "", "(nobody)"},  // parameters are not removed
      {" application/pdf", "", "(nobody)"},             // nor is white space trimmed
      {"", "scan.PDF", "poppler"},
      {"text/html", "page.pdf", "poppler"},  // a .pdf name wins over any MIME type
      {"text/plain", "a.pdf", "poppler"},
      {"application/octet-stream", "REPORT.DOCX", "ooxml"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "", "(nobody)"},
      {"", "book.xlsx", "ooxml"},
      {"", "deck.pptx", "ooxml"},
      {"", "letter.odt", "odf"},
      {"", "sheet.ods", "odf"},
      {"", "talk.ODP", "odf"},
      {"application/epub+zip", "", "epub"},
      {"Application/EPUB+Zip", "", "epub"},
      {"", "novel.epub", "epub"},
      {"application/rtf", "", "rtf"},
      {"text/rtf", "", "rtf"},  // before the plain extractor's "text/" rule
      {"", "memo.RTF", "rtf"},
      {"text/html", "", "html"},
      {"TEXT/HTML", "notes.txt", "html"},
      {"", "index.html", "html"},
      {"", "index.htm", "html"},
      {"", "page.xhtml", "html"},
      {"text/html; charset=utf-8", "", "plain"},  // not "text/html" as a whole, but a text type
      {"TEXT/PLAIN", "", "plain"},
      {"text/x-anything", "", "plain"},
      {"text/plain; charset=utf-8", "", "plain"},
      {"text/", "", "plain"},
      {"text", "", "(nobody)"},
      {"textual/plain", "", "(nobody)"},
      {"application/json", "", "plain"},
      {"", "script.PS1", "plain"},
      {"image/png", "photo.png", "(nobody)"},
      {"", "", "(nobody)"},
      {"", "archive.zip", "(nobody)"},
      {"", ".txt", "plain"},
      {"", "txt", "(nobody)"},
  };
  for (const AcceptCase& c : cases) {
    EXPECT_EQ(selected(c.mime, c.filename), c.expected) << "mime=" << c.mime << " filename=" << c.filename;
  }
}

TEST(ExtractorRegistry, PlainTextAcceptsEachListedTypeAndSuffix) {
  // The "text/" entries would pass by the prefix rule as well; the "application/" entries depend
  // on being listed by name.
  const std::vector<std::string> types = {
      "text/plain", "text/markdown", "text/csv", "text/tab-separated-values", "application/json",
      "application/xml", "text/xml", "application/yaml", "text/yaml", "application/x-yaml", "application/x-toml",
  };
  const std::vector<std::string> suffixes = {
      ".txt", ".log", ".md",  ".markdown", ".json", ".xml", ".yaml", ".yml", ".toml", ".ini",
      ".conf", ".cfg", ".srt", ".vtt",     ".csv",  ".tsv", ".sh",   ".bash", ".zsh", ".ps1",
      ".bat", ".rs",  ".py",  ".js",       ".ts",   ".vue", ".css",  ".html", ".htm",
  };
  // The extractor is asked directly, because through the registry the HTML suffixes would be
  // answered by an earlier extractor.
  const PlainTextExtractor plain;
  for (const std::string& type : types) {
    EXPECT_TRUE(plain.can_extract(type, "")) << type;
    std::string upper = type;
    // The cast to unsigned char is required: std::toupper has undefined behaviour for negative
    // values other than EOF, and char may be signed.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(plain.can_extract(upper, "")) << upper;
  }
  for (const std::string& suffix : suffixes) {
    EXPECT_TRUE(plain.can_extract("", "file" + suffix)) << suffix;
    // The suffix has to end the name: "file.txt" is accepted, "file.txt.bin" is not.
    EXPECT_FALSE(plain.can_extract("", "file" + suffix + ".bin")) << suffix;
  }
  EXPECT_FALSE(plain.can_extract("application/octet-stream", "file.bin"));
  // HTML names are listed for plain text too, but the registry hands them to the HTML extractor.
  EXPECT_EQ(selected("", "a.html"), "html");
}

TEST(ExtractorRegistry, HoldsTheSevenExtractorsInOrder) {
  const Registry registry = extractor_registry();
  std::vector<std::string> names;
  // emplace_back is needed here, since a string_view converts to std::string only through an
  // explicit constructor.
  for (const TextExtractor* extractor : registry) names.emplace_back(extractor->extractor_name());
  // The order is part of the contract, because the first extractor that accepts wins. Moving plain
  // ahead of rtf or html, for example, would let its "text/" rule take their MIME types.
  EXPECT_EQ(names, (std::vector<std::string>{"poppler", "ooxml", "odf", "epub", "rtf", "html", "plain"}));
  EXPECT_EQ(extractor_registry().data(), registry.data());  // built once, shared
}

TEST(ExtractorRegistry, ConcurrentFirstUseSeesOneRegistry) {
  // The vector has its final size before any thread starts, so each thread can write its own slot
  // without a lock and no element moves.
  std::vector<const TextExtractor* const*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is copied into the lambda, as the loop variable changes while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = extractor_registry().data(); });
  }
  for (std::thread& t : threads) t.join();
  // Equal addresses mean that the threads got the same array, not merely registries with equal
  // contents.
  for (const auto* data : seen) EXPECT_EQ(data, seen.front());
}

TEST(ExtractionStatusWords, WordAndCounterKey) {
  struct Row {
    ExtractionStatus status;
    const char* word;
    const char* key;
  };
  // The word is spelled with a hyphen and the key with an underscore, as in "skipped-size" and
  // "skipped_size". The two are not a mere respelling, though: needs_ocr has its own word but
  // shares the counter key "empty", so code that counts by key cannot tell the two apart.
  const std::vector<Row> rows = {
      {ExtractionStatus::ok, "ok", "ok"},
      {ExtractionStatus::empty, "empty", "empty"},
      {ExtractionStatus::error, "error", "error"},
      {ExtractionStatus::skipped_size, "skipped-size", "skipped_size"},
      {ExtractionStatus::encrypted, "encrypted", "encrypted"},
      {ExtractionStatus::skipped_unsupported, "skipped-unsupported", "skipped_unsupported"},
      {ExtractionStatus::needs_ocr, "needs-ocr", "empty"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(status_word(row.status), row.word);
    EXPECT_EQ(counter_key(row.status), row.key);
  }
}

TEST(RunExtractors, InputOfExactlyTwentyMebibytesIsExtracted) {
  // The limit is inclusive, so this input is still extracted. ASCII letters take one byte in the
  // output as well, which is why the text size must equal the input size.
  const std::string bytes(max_input_bytes, 'a');
  const ExtractionResult result = run_extractors(extractor_registry(), bytes, "text/plain", "big.txt");
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  EXPECT_EQ(result.extractor, "plain");
  EXPECT_EQ(result.text.size(), max_input_bytes);
  EXPECT_FALSE(result.truncated);
  EXPECT_FALSE(result.pages.has_value());
}

TEST(RunExtractors, OneByteMoreIsRefusedBeforeAnyExtractor) {
  const std::string bytes(max_input_bytes + 1, 'a');
  // "image/png" has no extractor, yet the result is skipped_size and not skipped_unsupported. This
  // shows that the size is checked before an extractor is looked for.
  for (const char* mime : {"text/plain", "image/png"}) {
    const ExtractionResult result = run_extractors(extractor_registry(), bytes, mime, "");
    EXPECT_EQ(result.status, ExtractionStatus::skipped_size) << mime;
    // No extractor ran, so the result carries "registry" as its name; an attachment that nobody
    // accepts carries "none" instead.
    EXPECT_EQ(result.extractor, "registry");
    EXPECT_TRUE(result.truncated);
    EXPECT_TRUE(result.text.empty());
    EXPECT_FALSE(result.pages.has_value());
  }
}

TEST(RunExtractors, UnacceptedAttachmentIsSkippedAsUnsupported) {
  for (const auto& [mime, name] : std::vector<std::pair<std::string, std::string>>{
           {"image/png", "photo.png"}, {"", ""}, {"application/octet-stream", "blob"}}) {
    // Only the MIME type and the name vary here. The bytes stay the same and lead to no extractor
    // being chosen by content.
    const ExtractionResult result = run_extractors(extractor_registry(), "\x89PNG\r\n", mime, name);
    EXPECT_EQ(result.status, ExtractionStatus::skipped_unsupported);
    EXPECT_EQ(result.extractor, "none");
    EXPECT_FALSE(result.truncated);
    EXPECT_TRUE(result.text.empty());
    EXPECT_FALSE(result.pages.has_value());
  }
}

TEST(RunExtractors, DamagedPdfIsAnErrorOfThePdfExtractorOnly) {
  // The name says PDF, so the PDF extractor is chosen even for a text MIME type,
  // and its failure is not handed on to the plain-text extractor.
  for (const char* mime : {"application/pdf", "text/plain"}) {
    // These bytes are readable as plain text, so passing the failure on to the plain extractor
    // would have given status ok.
    const ExtractionResult result =
        run_extractors(extractor_registry(), "%PDF-1.4\nthis is not really a PDF\n", mime, "broken.pdf");
    EXPECT_EQ(result.status, ExtractionStatus::error) << mime;
    EXPECT_EQ(result.extractor, "poppler");
    EXPECT_TRUE(result.text.empty());
    EXPECT_FALSE(result.truncated);
    EXPECT_FALSE(result.pages.has_value());
  }
}

// Stand-ins that record how the dispatch uses them.
class FakeExtractor final : public TextExtractor {
 public:
  // accept fixes the answer of can_extract and succeed decides whether extract_text returns a
  // result or a failure, so one class plays all the roles the tests need.
  FakeExtractor(std::string name, bool accept, bool succeed) : name_(std::move(name)), accept_(accept), succeed_(succeed) {}
  bool can_extract(std::string_view, std::string_view) const override {
    // The counters are mutable because the interface methods are const and the registry holds
    // pointers to const. They are plain integers, so a fake must be used from one thread at a
    // time.
    ++asked;
    return accept_;
  }
  Result<ExtractionResult> extract_text(std::string_view, const ExtractionBudget&) const override {
    ++extracted;
    // run_extractors reports a failure as status error with empty text, so this message does not
    // appear in the result.
    if (!succeed_) return fail("boom: a message nobody keeps");
    ExtractionResult r;
    r.text = "from " + name_;
    r.extractor = name_;
    // Set to true so that SuccessIsReturnedUnchanged can tell that the flag is passed through and
    // not reset.
    r.truncated = true;
    r.status = ExtractionStatus::ok;
    return r;
  }
  // The view points into name_, so it must not be used after the fake is gone.
  std::string_view extractor_name() const override { return name_; }
  mutable int asked = 0;
  mutable int extracted = 0;

 private:
  std::string name_;
  bool accept_;
  bool succeed_;
};

TEST(RunExtractors, FailureOfTheSelectedExtractorIsAnErrorUnderItsName) {
  const FakeExtractor first("first", false, true);
  const FakeExtractor failing("failing", true, false);
  const FakeExtractor later("later", true, true);
  // The vector holds plain pointers and owns nothing; the fakes are declared first and so outlive
  // it. The order is one that declines, one that accepts but fails, and one that would have
  // succeeded.
  const std::vector<const TextExtractor*> registry = {&first, &failing, &later};
  const ExtractionResult result = run_extractors(registry, "x", "m", "f");
  EXPECT_EQ(result.status, ExtractionStatus::error);
  EXPECT_EQ(result.extractor, "failing");
  EXPECT_TRUE(result.text.empty());
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(first.asked, 1);
  // Declining costs a single question and no extraction.
  EXPECT_EQ(first.extracted, 0);
  EXPECT_EQ(failing.extracted, 1);
  EXPECT_EQ(later.asked, 0);  // the order decides; later ones are not consulted
  EXPECT_EQ(later.extracted, 0);
}

TEST(RunExtractors, SuccessIsReturnedUnchanged) {
  const FakeExtractor only("only", true, true);
  const std::vector<const TextExtractor*> registry = {&only};
  const ExtractionResult result = run_extractors(registry, "x", "", "");
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  // The text is built from the fake's own name, which ties the result to this extractor.
  EXPECT_EQ(result.text, "from only");
  EXPECT_EQ(result.extractor, "only");
  EXPECT_TRUE(result.truncated);
}

}  // namespace
}  // namespace velto::attachment_text

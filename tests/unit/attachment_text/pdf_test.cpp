// The PDF extractor against three tiny documents built in the test: one with a
// text layer, one that only paints shapes, one encrypted with a user password.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "attachment_text/extractors.hpp"
#include "pdf_fixture.hpp"
#include "zip_fixture.hpp"

namespace velto::attachment_text {
namespace {

using velto::testing::make_pdf;
using velto::testing::shapes_page;
using velto::testing::text_page;

// Feeds PDF bytes built by make_pdf to PdfExtractor and checks status, text and extractor name.
// Direct calls return a result that may hold an error, whereas run_extractors turns the same
// failure into a plain result with status error, so some tests go through both. A page without
// text and a locked document count as successful results with their own status, not as errors. The
// last test first computes expected results on one thread, then has several threads repeat the
// same inputs against the shared registry and compares.
TEST(PdfExtractor, TextOfEveryPageInPageOrder) {
  const std::string pdf = make_pdf({text_page({"Hello PDF", "caf\xE9 (au lait)"}), text_page({"Page two"})});
  const auto result = PdfExtractor{}.extract_text(pdf);
  // The assertion ends the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, ExtractionStatus::ok);
  EXPECT_EQ(result->extractor, "poppler");
  EXPECT_FALSE(result->truncated);
  EXPECT_FALSE(result->pages.has_value());
  const std::string& text = result->text;
  const std::size_t hello = text.find("Hello PDF");
  const std::size_t cafe = text.find("caf\xC3\xA9 (au lait)");  // WinAnsi é comes out as UTF-8
  const std::size_t two = text.find("Page two");
  ASSERT_NE(hello, std::string::npos) << text;
  ASSERT_NE(cafe, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos) << text;
  // Increasing offsets prove the order: the first comparison covers two lines of one page, the
  // second crosses from page one to page two.
  EXPECT_LT(hello, cafe);
  EXPECT_LT(cafe, two);
}

TEST(PdfExtractor, PageWithoutTextLayerIsEmpty) {
  const auto result = PdfExtractor{}.extract_text(make_pdf({shapes_page(), shapes_page()}));
  // A document that was read but holds no text is a success with status empty; an error is kept
  // for documents that cannot be read.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, ExtractionStatus::empty);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->extractor, "poppler");
}

TEST(PdfExtractor, PasswordProtectedDocumentIsEncrypted) {
  // A set password makes make_pdf encrypt the content streams and add an /Encrypt entry. The
  // extractor is given no password, so it has to report the lock itself.
  const std::string pdf = make_pdf({text_page({"Secret text"})}, {.user_password = "secret"});
  const auto result = PdfExtractor{}.extract_text(pdf);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, ExtractionStatus::encrypted);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->extractor, "poppler");
  EXPECT_FALSE(result->truncated);

  const ExtractionResult via_registry = run_extractors(extractor_registry(), pdf, "application/pdf", "s.pdf");
  EXPECT_EQ(via_registry.status, ExtractionStatus::encrypted);
  EXPECT_EQ(via_registry.extractor, "poppler");
}

TEST(PdfExtractor, EncryptedWithAnEmptyUserPasswordIsRead) {
  // Only an owner password: readers open it without asking, so its text counts.
  const std::string pdf = make_pdf({text_page({"Open to all"})}, {.user_password = ""});
  const auto result = PdfExtractor{}.extract_text(pdf);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, ExtractionStatus::ok);
  EXPECT_NE(result->text.find("Open to all"), std::string::npos) << result->text;
}

TEST(PdfExtractor, UnreadableDocumentFailsQuietly) {
  const std::string valid = make_pdf({text_page({"Hello"})});
  // The NUL case needs an explicit length, because a string built from the bare literal would stop
  // at the first NUL. The last case keeps just the nine bytes of the header line "%PDF-1.4" with
  // its line break, so no objects or cross-reference table follow.
  for (const std::string& bytes : {std::string("%PDF-1.4\nnot a document\n"), std::string(), std::string("\0\0\0", 3),
                                   valid.substr(0, 9)}) {
    ::testing::internal::CaptureStderr();
    const auto result = PdfExtractor{}.extract_text(bytes);
    // Capturing has to end before the assertions: a failed ASSERT leaves the test at once, and a
    // capture still open would swallow later output.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(diagnostics, "");  // the library's own complaints stay off stderr
    EXPECT_EQ(run_extractors(extractor_registry(), bytes, "application/pdf", "").status, ExtractionStatus::error);
  }
}

TEST(RunExtractors, SharedExtractorsGiveTheSameResultsOnManyThreads) {
  struct Input {
    std::string bytes, mime, filename;
  };
  const std::vector<Input> inputs = {
      {make_pdf({text_page({"Threaded PDF"})}), "application/pdf", "a.pdf"},
      {make_pdf({text_page({"locked"})}, {.user_password = "pw"}), "", "locked.pdf"},
      {velto::testing::make_zip({{"word/document.xml", "<w:t>Threaded docx</w:t>"}}), "", "a.docx"},
      {"{\\rtf1\\ansicpg1251 \\'cf\\'f0\\'e8}", "text/rtf", ""},
      {"<p>caf&#233;</p>", "text/html", ""},
  };
  // The reference results are complete before the first thread starts and are only read
  // afterwards, so the threads need no lock for them.
  std::vector<ExtractionResult> expected;
  for (const Input& in : inputs) expected.push_back(run_extractors(extractor_registry(), in.bytes, in.mime, in.filename));

  // One counter per thread, so no two threads write the same element. The counts are checked on
  // the main thread after the joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value because the loop goes on changing it; the vectors captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const ExtractionResult r =
              run_extractors(extractor_registry(), inputs[i].bytes, inputs[i].mime, inputs[i].filename);
          if (r.text != expected[i].text || r.status != expected[i].status || r.extractor != expected[i].extractor) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  // Matching results alone would also pass if each run were wrong in the same way, so the
  // reference results are checked against fixed values too.
  EXPECT_EQ(expected[0].status, ExtractionStatus::ok);
  EXPECT_EQ(expected[1].status, ExtractionStatus::encrypted);
  EXPECT_EQ(expected[2].text, "Threaded docx");
  EXPECT_EQ(expected[3].text, "\xD0\x9F\xD1\x80\xD0\xB8");
  EXPECT_EQ(expected[4].text, "caf\xC3\xA9");
}

}  // namespace
}  // namespace velto::attachment_text

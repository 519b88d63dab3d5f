// The bounds of one extraction: the time budget (between container reads and
// between PDF pages), the total decompressed size across a container's members,
// and the text cap of PDF text. Each bound ends the extraction with what it
// has and marks the result truncated.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "attachment_text/container.hpp"
#include "attachment_text/extractors.hpp"
#include "pdf_fixture.hpp"
#include "runtime/durations.hpp"
#include "zip_fixture.hpp"

namespace velto::attachment_text {
namespace {

using namespace std::chrono_literals;
using velto::testing::make_pdf;
using velto::testing::text_page;

std::vector<std::string> numbered_pages(int count) {
  std::vector<std::string> pages;
  for (int i = 1; i <= count; ++i) pages.push_back(text_page({fmt::format("Marker page{:04}", i)}));
  return pages;
}

// ---- ZIP archives whose entries share one compressed stream ------------------

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One local entry named `name` holding `content` deflated, and `entries`
// central directory records that all point at it: a few kilobytes that
// inflate to `entries` times the content.
std::string overlapping_zip(const std::string& name, const std::string& content, int entries) {
  const std::string packed = raw_deflate(content);
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                    static_cast<uInt>(content.size())));
  std::string zip;
  put32(zip, 0x04034b50);
  put16(zip, 20), put16(zip, 0), put16(zip, 8), put16(zip, 0), put16(zip, 0x21);
  put32(zip, crc), put32(zip, static_cast<std::uint32_t>(packed.size()));
  put32(zip, static_cast<std::uint32_t>(content.size()));
  put16(zip, static_cast<unsigned>(name.size())), put16(zip, 0);
  zip += name;
  zip += packed;
  const auto directory_at = static_cast<std::uint32_t>(zip.size());
  for (int i = 0; i < entries; ++i) {
    put32(zip, 0x02014b50);
    put16(zip, 20), put16(zip, 20), put16(zip, 0), put16(zip, 8), put16(zip, 0), put16(zip, 0x21);
    put32(zip, crc), put32(zip, static_cast<std::uint32_t>(packed.size()));
    put32(zip, static_cast<std::uint32_t>(content.size()));
    put16(zip, static_cast<unsigned>(name.size())), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
    put32(zip, 0), put32(zip, 0);
    zip += name;
  }
  const auto directory_size = static_cast<std::uint32_t>(zip.size() - directory_at);
  put32(zip, 0x06054b50);
  put16(zip, 0), put16(zip, 0), put16(zip, static_cast<unsigned>(entries)), put16(zip, static_cast<unsigned>(entries));
  put32(zip, directory_size), put32(zip, directory_at), put16(zip, 0);
  return zip;
}

TEST(ContainerBounds, EntriesSharingOneStreamStopAtTheTotalBound) {
  // Each entry: a short text, then markup that cannot be read, then filler the
  // reader still inflates (to check the member whole) up to the member bound.
  std::string content = "<w:t>Shared</w:t><<";
  content.resize(container_member_bound, ' ');
  const int entries = static_cast<int>(container_total_bound / container_member_bound) + 2;
  const std::string zip = overlapping_zip("word/document.xml", content, entries);
  ASSERT_LT(zip.size(), 512u * 1024u) << "the fixture should stay small";

  const auto result = OoxmlExtractor{}.extract_text(zip, ExtractionBudget(1h));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->truncated);
  EXPECT_EQ(result->status, ExtractionStatus::ok);
  // Only the entries read before the bound add their text.
  const std::size_t read_whole = container_total_bound / container_member_bound;
  std::size_t copies = 0;
  for (std::size_t at = result->text.find("Shared"); at != std::string::npos; at = result->text.find("Shared", at + 1))
    ++copies;
  EXPECT_GE(copies, 1u);
  EXPECT_LE(copies, read_whole);
}

TEST(ContainerBounds, ArchiveWithinTheBoundsIsReadWhole) {
  // The same shape below the total bound: every entry counts, nothing is cut.
  std::string content = "<w:t>Shared</w:t>";
  const std::string zip = overlapping_zip("word/document.xml", content, 3);
  const auto result = OoxmlExtractor{}.extract_text(zip, ExtractionBudget(1h));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->truncated);
  EXPECT_EQ(result->text, "Shared Shared Shared");
}

TEST(ContainerBounds, SpentBudgetEndsTheReadingTruncated) {
  const std::string docx = velto::testing::make_zip({{"word/document.xml", "<w:t>Never read</w:t>"}});
  const auto result = OoxmlExtractor{}.extract_text(docx, ExtractionBudget(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->truncated);
  EXPECT_EQ(result->status, ExtractionStatus::empty);
  EXPECT_EQ(result->text, "");
}

// ---- PDF ---------------------------------------------------------------------

TEST(PdfBounds, SpentBudgetKeepsThePagesReadBeforeIt) {
  // The budget is looked at between pages: the first page is always read.
  const auto result = PdfExtractor{}.extract_text(make_pdf(numbered_pages(3)), ExtractionBudget(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, ExtractionStatus::ok);
  EXPECT_TRUE(result->truncated);
  EXPECT_NE(result->text.find("Marker page0001"), std::string::npos) << result->text;
  EXPECT_EQ(result->text.find("Marker page0002"), std::string::npos) << result->text;
}

TEST(PdfBounds, ManyPagesUnderAScaledBudgetEndEarly) {
  // Through the dispatch with the program's budget, scaled down: hundreds of
  // pages cannot be laid out within a millisecond.
  const runtime::Durations saved = runtime::durations();
  runtime::set_durations(saved.scaled(1e-9));
  const std::string pdf = make_pdf(numbered_pages(400));
  const ExtractionResult result = run_extractors(extractor_registry(), pdf, "application/pdf", "long.pdf");
  runtime::set_durations(saved);
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  EXPECT_TRUE(result.truncated);
  EXPECT_NE(result.text.find("Marker page0001"), std::string::npos);
  EXPECT_EQ(result.text.find("Marker page0400"), std::string::npos);
}

TEST(PdfBounds, TextStopsAfterThePageThatPassesTheCap) {
  // The same rule as the containers' text cap (5 MiB in the extractor), shown
  // with a cap of 20 bytes: the page that passes it is kept whole, the pages
  // after it are not read.
  const std::string pdf = make_pdf(numbered_pages(4));
  const auto capped = extract_pdf_text(pdf, ExtractionBudget(1h), 20);
  ASSERT_TRUE(capped.has_value()) << capped.error().message;
  EXPECT_TRUE(capped->truncated);
  EXPECT_NE(capped->text.find("Marker page0002"), std::string::npos) << capped->text;
  EXPECT_EQ(capped->text.find("Marker page0003"), std::string::npos) << capped->text;

  const auto whole = extract_pdf_text(pdf, ExtractionBudget(1h), container_text_cap);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_FALSE(whole->truncated);
  EXPECT_NE(whole->text.find("Marker page0004"), std::string::npos) << whole->text;
}

}  // namespace
}  // namespace velto::attachment_text

// The streaming XML text scanner and the OOXML, ODF and EPUB extractors over
// archives assembled in the test from short XML strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "attachment_text/container.hpp"
#include "attachment_text/extractors.hpp"
#include "attachment_text/xml_text.hpp"
#include "zip_fixture.hpp"

namespace velto::attachment_text {
namespace {

using velto::testing::make_zip;
using velto::testing::ZipMember;

// One document for the scanner. Both tests below run the same rows, once in a single call and once
// in chunks, and name tells which row failed.
struct XmlCase {
  std::string name;
  std::string xml;
  std::string expected;  // collected text, separators included
};

// Each text node that counts is followed by one space and is not trimmed itself, so "Hello " gives
// two spaces before "world". Blank nodes add nothing. A bad reference or invalid UTF-8 costs only
// its own node, while broken structure ends the scan: in <p>One<br>Two</p>, the end tag meets the
// open br, so One and Two are kept and Three is never reached. A comment splits text, which turns
// x<!--y-->z into "x z ".
const std::vector<XmlCase>& xml_cases() {
  static const std::vector<XmlCase> cases = {
      {"two runs", "<w:p><w:r><w:t>Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>", "Hello  world "},
      {"indentation adds nothing", "<a>\n  <b>x</b>\n  <c>y</c>\n</a>", "x y "},
      {"predefined entities", "<a>&lt;tag&gt; &amp; &quot;q&quot; &apos;s&apos;</a>", "<tag> & \"q\" 's' "},
      {"numeric references", "<a>caf&#233; &#xE9;&#x1F600;</a>", "caf\xC3\xA9 \xC3\xA9\xF0\x9F\x98\x80 "},
      {"unknown entity loses the whole node", "<p>keep</p><p>lost&nbsp;node</p><p>also</p>", "keep also "},
      {"bad numeric reference loses the node", "<p>a&#0;b</p><p>c&#xZZ;</p><p>d</p>", "d "},
      {"leading zeros in a numeric reference", "<a>&#0000000065;&#x00000000042;</a>", "AB "},
      {"numeric reference past the last code point", "<p>&#x110000;</p><p>&#99999999999;</p><p>ok</p>", "ok "},
      {"ampersand without semicolon", "<p>fish & chips</p><p>ok</p>", "ok "},
      {"cdata kept raw", "<a><![CDATA[x < y && z]]></a>", "x < y && z "},
      {"blank cdata adds nothing", "<a><![CDATA[  ]]>t</a>", "t "},
      {"comments, instructions and doctype", "<?xml version=\"1.0\"?><!DOCTYPE html [<!ENTITY e \"v\">]>"
                                              "<!-- note --><a><?pi data?>x<!--y-->z</a>",
       "x z "},
      {"byte-order mark skipped", "\xEF\xBB\xBF<a>t</a>", "t "},
      {"greater-than inside an attribute", "<a title=\"1 > 0\" alt='>'>t</a>", "t "},
      {"self-closing elements", "<a>x<br/>y<img src=\"i\" /></a>", "x y "},
      {"mismatched end tag stops", "<p>One<br>Two</p><p>Three</p>", "One Two "},
      {"end tag without start stops", "a</b>c", "a "},
      {"unfinished markup at the end", "<a>x</a><b", "x "},
      {"less-than followed by space stops", "<a>x</a>< b>y</b>", "x "},
      {"trailing text counts", "<a>x</a>tail", "x tail "},
      {"text outside any element", "lead<a/>", "lead "},
      {"end tag with space before >", "<a>x</a >y", "x y "},
      {"invalid utf8 node skipped", "<a>ok</a><b>caf\xE9</b><c>end</c>", "ok end "},
      {"invalid utf8 cdata skipped", "<a><![CDATA[\xFF]]>t</a>", "t "},
      {"unterminated comment", "<a>x</a><!-- never", "x "},
      {"empty", "", ""},
  };
  return cases;
}

TEST(XmlTextScanner, CollectsCharacterData) {
  for (const XmlCase& c : xml_cases()) {
    std::string out;
    collect_xml_text(c.xml, out, container_text_cap);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// With chunks of one byte, tags, references, the byte-order mark and multi-byte characters are all
// cut apart, so the scanner has to carry its state from one feed() to the next.
TEST(XmlTextScanner, ChunkBoundariesDoNotChangeTheResult) {
  // Members are read in chunks; any split of the input must give the same text.
  for (const XmlCase& c : xml_cases()) {
    for (std::size_t chunk : {1u, 2u, 3u, 7u}) {
      std::string out;
      XmlTextScanner scanner(out, 0, container_text_cap);
      // done() ends the feeding once the scanner has stopped, for example at a mismatched end tag.
      // The empty row feeds nothing and goes straight to finish().
      for (std::size_t i = 0; i < c.xml.size() && !scanner.done(); i += chunk) {
        // substr() shortens the last chunk when fewer bytes are left.
        scanner.feed(std::string_view(c.xml).substr(i, chunk));
      }
      // Needed for text that no markup follows: in <a>x</a>tail, only the end of input tells that
      // "tail" is complete.
      scanner.finish();
      EXPECT_EQ(out, c.expected) << c.name << " in chunks of " << chunk;
    }
  }
}

// The cap is tested after a piece has been added, so a piece is never cut in the middle and the
// result may exceed the cap by part of one piece.
TEST(XmlTextScanner, StopsAtTheCapAfterThePieceThatCrossedIt) {
  std::string out;
  collect_xml_text("<a>12345</a><b>67890</b><c>abc</c>", out, 8);
  EXPECT_EQ(out, "12345 67890 ");  // 6 bytes, then 12 > 8: nothing more
  std::string with_base;
  // The base counts towards the cap although the output string starts empty: 7 bytes plus "x "
  // make 9, which is over 8, so y is left out.
  XmlTextScanner scanner(with_base, 7, 8);  // 7 bytes collected before this member
  scanner.feed("<a>x</a><b>y</b>");
  scanner.finish();
  EXPECT_EQ(with_base, "x ");
}

// Records a failure without ending the test and then returns a default result, so callers can read
// the fields without checking first. ASSERT can't be used here because the function returns a
// value.
ExtractionResult extract(const TextExtractor& extractor, const std::string& bytes) {
  auto result = extractor.extract_text(bytes);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return result.value_or(ExtractionResult{});
}

// Puts the body inside a minimal Word document. The body is a format argument, so braces in it are
// left as they are.
std::string wrap_document(std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>{}</w:body></w:document>",
      body);
}

// Body, footnotes and endnotes are joined in one text, while styles and relationships are left
// out. The separator after the last piece is gone from the result, unlike in the raw scanner
// output.
TEST(OoxmlExtractor, WordBodyFootnotesAndEndnotes) {
  const std::string docx = make_zip({
      {"[Content_Types].xml", "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
      {"_rels/.rels", "<Relationships><Relationship Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       wrap_document("<w:p><w:r><w:t xml:space=\"preserve\">Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>")},
      {"word/styles.xml", "<w:styles><w:name>Not body text</w:name></w:styles>"},
      {"word/footnotes.xml", "<w:footnotes><w:t>A footnote</w:t></w:footnotes>"},
      {"word/endnotes.xml", "<w:endnotes><w:t>An endnote</w:t></w:endnotes>"},
  });
  const ExtractionResult result = extract(OoxmlExtractor{}, docx);
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  EXPECT_EQ(result.text, "Hello  world A footnote An endnote");
  EXPECT_EQ(result.extractor, "ooxml");
  EXPECT_FALSE(result.truncated);
  EXPECT_FALSE(result.pages.has_value());
}

// Worksheet members are not read, so a workbook with nothing but numbers gives an empty result and
// not an error.
TEST(OoxmlExtractor, SpreadsheetGivesSharedStringsOnly) {
  const std::string numbers_only = make_zip({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"Sheet1\"/></sheets></workbook>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c><v>42</v></c><c><v>3.14</v></c></row>"
                                   "</sheetData></worksheet>"},
  });
  const ExtractionResult empty = extract(OoxmlExtractor{}, numbers_only);
  EXPECT_EQ(empty.status, ExtractionStatus::empty);
  EXPECT_EQ(empty.text, "");

  // The cell value 0 is an index into the shared strings and 7 a plain number. Neither shows up;
  // the strings come straight from their own member.
  const std::string with_strings = make_zip({
      {"xl/worksheets/sheet1.xml", "<worksheet><c t=\"s\"><v>0</v></c><c><v>7</v></c></worksheet>"},
      {"xl/sharedStrings.xml", "<sst><si><t>Revenue</t></si><si><t>Costs</t></si></sst>"},
  });
  EXPECT_EQ(extract(OoxmlExtractor{}, with_strings).text, "Revenue Costs");
}

// Slide numbers are not sorted: slide2 is stored first and so comes first. The presentation member
// and the relationships below the slides folder must not match as slides.
TEST(OoxmlExtractor, SlidesComeInArchiveOrder) {
  const std::string pptx = make_zip({
      {"ppt/presentation.xml", "<p:presentation><p:t>not a slide</p:t></p:presentation>"},
      {"ppt/slides/slide2.xml", "<p:sld><a:t>Second stored first</a:t></p:sld>"},
      {"ppt/slides/_rels/slide2.xml.rels", "<Relationships><Relationship Id=\"rId1\"/></Relationships>"},
      {"ppt/slides/slide1.xml", "<p:sld><a:t>First stored second</a:t></p:sld>"},
  });
  EXPECT_EQ(extract(OoxmlExtractor{}, pptx).text, "Second stored first First stored second");
}

TEST(OoxmlExtractor, MemberNamesMatchWithoutRegardToCase) {
  const std::string docx = make_zip({{"Word/Document.XML", wrap_document("<w:t>Shouting</w:t>")}});
  EXPECT_EQ(extract(OoxmlExtractor{}, docx).text, "Shouting");
}

// content.xml matches at the top and inside an object's folder, while meta.xml and styles.xml do
// not. The false on mimetype stores that member uncompressed.
TEST(OdfExtractor, ContentOfTheDocumentAndOfEmbeddedObjects) {
  const std::string odt = make_zip({
      {"mimetype", "application/vnd.oasis.opendocument.text", false},
      {"meta.xml", "<office:meta><dc:title>Meta title</dc:title></office:meta>"},
      {"styles.xml", "<office:styles><style:style style:name=\"x\">Styled</style:style></office:styles>"},
      {"content.xml", "<office:document-content><office:body><text:p>Body of the letter</text:p>"
                      "<text:p>Second <text:span>span</text:span></text:p></office:body></office:document-content>"},
      {"Object 1/content.xml", "<office:document-content><text:p>Chart title</text:p></office:document-content>"},
  });
  const ExtractionResult result = extract(OdfExtractor{}, odt);
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  EXPECT_EQ(result.extractor, "odf");
  EXPECT_EQ(result.text, "Body of the letter Second  span Chart title");
}

// Each chapter is scanned afresh, so a fault stays inside its own file. The &nbsp; in the first
// costs one paragraph, the unclosed br in the second ends that chapter at </p>, and the third is
// still read. Extensions match without regard to case and only at the end of the name, which
// leaves out .xhtml.bak.
TEST(EpubExtractor, ChaptersAndTheirQuirks) {
  const std::string epub = make_zip({
      {"mimetype", "application/epub+zip", false},
      {"META-INF/container.xml", "<container><rootfile full-path=\"OEBPS/content.opf\"/></container>"},
      {"OEBPS/content.opf", "<package><metadata><dc:title>Not read</dc:title></metadata></package>"},
      {"OEBPS/ch1.xhtml", "<html><head><title>Book</title></head><body><p>Keep this</p>"
                          "<p>Lost&nbsp;paragraph</p><p>And this</p></body></html>"},
      {"OEBPS/ch2.html", "<html><body><p>Broken<br>markup</p><p>never seen</p></body></html>"},
      {"OEBPS/ch3.HTM", "<p>Third</p>"},
      {"OEBPS/ch4.xhtml.bak", "<p>Not a chapter</p>"},
  });
  const ExtractionResult result = extract(EpubExtractor{}, epub);
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  EXPECT_EQ(result.extractor, "epub");
  EXPECT_EQ(result.text, "Book Keep this And this Broken markup Third");
}

// A readable archive without a matching name is a success with status empty, even when it holds
// XML under some other name.
TEST(ContainerExtractors, NoMatchingMemberGivesEmpty) {
  const std::string zip = make_zip({{"readme.txt", "plain words"}, {"data/info.xml", "<a>xml words</a>"}});
  // Named objects, because the loop below keeps only pointers to them.
  const OoxmlExtractor ooxml;
  const OdfExtractor odf;
  const EpubExtractor epub;
  for (const TextExtractor* extractor : std::vector<const TextExtractor*>{&ooxml, &odf, &epub}) {
    const ExtractionResult result = extract(*extractor, zip);
    EXPECT_EQ(result.status, ExtractionStatus::empty) << extractor->extractor_name();
    EXPECT_EQ(result.text, "");
    EXPECT_FALSE(result.truncated);
  }
}

// Covers plain text, no bytes at all and a bare ZIP signature with nothing behind it. The
// extractor itself returns an error, which run_extractors() turns into a result with status error.
TEST(ContainerExtractors, BytesThatAreNotAnArchiveFail) {
  for (const std::string& bytes : {std::string("not a zip at all"), std::string(), std::string("PK\x03\x04", 4)}) {
    auto result = OoxmlExtractor{}.extract_text(bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("zip open: ")) << result.error().message;
    // The MIME type is empty here, so the extractor is chosen by the name x.docx.
    EXPECT_EQ(run_extractors(extractor_registry(), bytes, "", "x.docx").status, ExtractionStatus::error);
  }
}

// The fourth field of a member is its password. A member that can't be decrypted is passed over
// without failing the extraction, so an archive of nothing else ends up empty, and open members
// beside it are still read.
TEST(ContainerExtractors, EncryptedMembersAreSkipped) {
  const std::string all_encrypted = make_zip({{"word/document.xml", wrap_document("<w:t>hidden</w:t>"), true, "pw"}});
  const ExtractionResult result = extract(OoxmlExtractor{}, all_encrypted);
  EXPECT_EQ(result.status, ExtractionStatus::empty);
  EXPECT_EQ(result.text, "");

  const std::string mixed = make_zip({
      {"word/document.xml", wrap_document("<w:t>hidden body</w:t>"), true, "pw"},
      {"word/footnotes.xml", "<w:t>open footnote</w:t>"},
  });
  EXPECT_EQ(extract(OoxmlExtractor{}, mixed).text, "open footnote");
}

TEST(ContainerExtractors, StoredMembersAreRead) {
  const std::string zip = make_zip({{"content.xml", "<t>stored text</t>", false}});
  EXPECT_EQ(extract(OdfExtractor{}, zip).text, "stored text");
}

// Replaces every occurrence of `from` in `bytes` by `to` (same length).
void patch(std::string& bytes, std::string_view from, std::string_view to) {
  // Equal lengths keep the sizes and offsets in the ZIP headers true, so only the checksum stops
  // matching. A failed ASSERT leaves this helper, not the calling test.
  ASSERT_EQ(from.size(), to.size());
  std::size_t count = 0;
  for (std::size_t pos = bytes.find(from); pos != std::string::npos; pos = bytes.find(from, pos + 1)) {
    bytes.replace(pos, to.size(), to);
    ++count;
  }
  // Without a match the archive would be undamaged and the test would prove nothing. The text can
  // be found only in stored members, which is why the callers switch compression off.
  ASSERT_GT(count, 0u);
}

TEST(ContainerExtractors, DamagedMemberContributesNothing) {
  // A stored member whose data no longer matches its checksum is dropped
  // whole, even though its XML still reads fine.
  std::string zip = make_zip({
      {"content.xml", "<t>damaged words</t>", false},
      {"Object 1/content.xml", "<t>intact words</t>", false},
  });
  // Changing letters only keeps the XML well formed, so the checksum alone can reveal the damage.
  patch(zip, "damaged words", "DAMAGED words");
  EXPECT_EQ(extract(OdfExtractor{}, zip).text, "intact words");

  // Also when the damage lies after a point where the XML itself breaks off.
  std::string early_end = make_zip({
      {"content.xml", "<t>first words</t></broken>damaged tail", false},
      {"Object 1/content.xml", "<t>intact words</t>", false},
  });
  // The scanner stops at </broken>, before the changed bytes. The mismatch shows only if the
  // member is still read to its end, and "first words", already collected by then, has to be taken
  // back.
  patch(early_end, "damaged tail", "DAMAGED tail");
  EXPECT_EQ(extract(OdfExtractor{}, early_end).text, "intact words");
}

// The second member stays readable, which shows that an unknown method skips one member and does
// not end the archive.
TEST(ContainerExtractors, UnsupportedCompressionIsSkipped) {
  std::string zip = make_zip({
      {"content.xml", "<t>shrunk</t>", false},
      {"Object 1/content.xml", "<t>readable</t>", false},
  });
  // Mark the first member (local and central header) as "shrunk" (method 1),
  // a method no reader here decodes.
  ASSERT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  // In a local header the method follows the 4-byte signature, the 2-byte version and the 2-byte
  // flags, so it starts at offset 8.
  zip[8] = 1;
  // The first central record belongs to content.xml, because members are listed in the order they
  // were added.
  const std::size_t central = zip.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  // A central record has one more 2-byte version field ahead of the method, hence offset 10. Both
  // headers are changed so that they agree on the method.
  zip[central + 10] = 1;
  EXPECT_EQ(extract(OdfExtractor{}, zip).text, "readable");
}

TEST(ContainerExtractors, TextCapStopsCollectionAfterTheCrossingPiece) {
  // 6 MiB of text in one member, in numbered pieces of 1,000 bytes.
  constexpr std::size_t piece = 1000;
  std::string body;
  // 6,291 pieces, well above the number at which the cap is crossed.
  const std::size_t pieces = 6u * 1024u * 1024u / piece;
  for (std::size_t i = 0; i < pieces; ++i) {
    std::string text = fmt::format("{:08}", i);
    // The number at the front makes each piece recognisable, and the padding brings it to exactly
    // 1,000 bytes.
    text.resize(piece, 'x');
    body += "<w:t>" + text + "</w:t>";
  }
  const std::string docx = make_zip({
      {"word/document.xml", wrap_document(body)},
      {"word/footnotes.xml", "<w:t>after the cap</w:t>"},
  });
  const ExtractionResult result = extract(OoxmlExtractor{}, docx);
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  EXPECT_TRUE(result.truncated);
  // Each piece adds 1,001 bytes; the first k with 1,001·k > 5 MiB ends the text.
  const std::size_t k = container_text_cap / (piece + 1) + 1;
  // With a cap of 5,242,880 bytes, 5,237 pieces make 5,242,237, still below it, so k is 5,238 and
  // the text reaches 5,243,238 bytes. One is taken off for the separator dropped at the end.
  EXPECT_EQ(result.text.size(), k * (piece + 1) - 1);
  // Pieces are numbered from 0, so the last one kept is k - 1, that is 00005237, and it is whole.
  EXPECT_TRUE(result.text.ends_with(fmt::format("{:08}", k - 1) + std::string(piece - 8, 'x')));
  // The cap holds for the document and not for each member, so the footnotes that follow are not
  // added.
  EXPECT_EQ(result.text.find("after the cap"), std::string::npos);
}

TEST(ContainerExtractors, MemberIsNotDecompressedPastTheBound) {
  // A few kilobytes of deflated spaces that would inflate past 64 MiB: the
  // text before the padding is kept, the end is never reached.
  std::string xml = "<a>Start</a>";
  // The padding alone is longer than the bound, so <b>End</b> lies beyond it wherever the text
  // before it ends.
  xml.append(container_member_bound + 1024, ' ');
  xml += "<b>End</b>";
  const std::string docx = make_zip({{"word/document.xml", xml}});
  // Gives up the large string before the extraction; clear() alone would keep its memory.
  xml.clear();
  xml.shrink_to_fit();
  // Shows that the archive itself is small, so the cut comes from the decompressed size.
  ASSERT_LT(docx.size(), 1024u * 1024u);
  const ExtractionResult result = extract(OoxmlExtractor{}, docx);
  EXPECT_EQ(result.status, ExtractionStatus::ok);
  // The blank padding adds nothing to the text. Unlike a damaged member, one cut off at the bound
  // keeps what was read, although its end was never reached.
  EXPECT_EQ(result.text, "Start");
  EXPECT_TRUE(result.truncated);
}

}  // namespace
}  // namespace velto::attachment_text

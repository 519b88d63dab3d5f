// Charset fallback, white space, block removal and the HTML, RTF and
// plain-text extractors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachment_text/extractors.hpp"
#include "attachment_text/text.hpp"

namespace velto::attachment_text {
namespace {

// Runs tables of input bytes and expected UTF-8 text, first through the shared text helpers and
// then through the HTML, RTF and plain-text extractors. Helper tables call the function directly.
// Extractor tables go through check_table, which unwraps each result with extract() and also
// checks the status, the extractor name and the optional fields. The row name is printed on
// failure, so a mismatch can be traced to its case.
struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(DecodeTextBytes, MarksAndFallback) {
  // Without a mark, input that is not valid UTF-8 is read as windows-1252; after a UTF-8 mark, a
  // bad byte becomes U+FFFD instead. Inputs with NUL bytes need an explicit length, or the string
  // would end at the first NUL. Some expected literals are split before "A" or "B", because a hex
  // escape would otherwise take the letter as another digit. In the surrogate pair, D83D and DE00
  // give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  const std::vector<TextCase> cases = {
      {"utf16le mark", std::string("\xFF\xFE\x41\x00", 4), "A"},
      {"utf16be mark", std::string("\xFE\xFF\x00\x41", 4), "A"},
      {"windows-1252 e acute", "\xE9", "\xC3\xA9"},
      {"utf16le odd trailing byte", "\xFF\xFE\x41", "\xEF\xBF\xBD"},
      {"utf16le pair then odd byte", std::string("\xFF\xFE\x41\x00\x42", 5), "A\xEF\xBF\xBD"},
      {"utf8 mark dropped", "\xEF\xBB\xBFhi", "hi"},
      {"utf8 mark alone", "\xEF\xBB\xBF", ""},
      {"utf8 mark then bad byte", "\xEF\xBB\xBF\xFFok", "\xEF\xBF\xBDok"},
      {"two bytes of the utf8 mark are windows-1252", "\xEF\xBB", "\xC3\xAF\xC2\xBB"},
      {"utf16 mark alone", "\xFF\xFE", ""},
      {"single FF is windows-1252", "\xFF", "\xC3\xBF"},
      {"euro sign", "\x80", "\xE2\x82\xAC"},
      {"undefined 0x81 maps to U+0081", "\x81", "\xC2\x81"},
      {"smart quotes", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"lead surrogate then letter", std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), "\xEF\xBF\xBD" "A"},
      {"lone trail surrogate", std::string("\xFE\xFF\xDC\x00\x00\x42", 6), "\xEF\xBF\xBD" "B"},
      {"lead surrogate at the end", std::string("\xFF\xFE\x3D\xD8", 4), "\xEF\xBF\xBD"},
      {"lead surrogate and odd byte at the end", std::string("\xFF\xFE\x3D\xD8\x41", 5), "\xEF\xBF\xBD"},
      {"empty", "", ""},
      {"plain ascii", "abc", "abc"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(decode_text_bytes(c.input), c.expected) << c.name;
}

TEST(WhiteSpace, TrimUsesTheUnicodeWhiteSpaceProperty) {
  // Trimming has to work on whole characters, not bytes. The accented letter at the end of one row
  // is C3 A9, and A9 is also the last byte of the paragraph separator E2 80 A9, which does count
  // as white space. A trim that looked at single bytes would cut the letter in half.
  const std::vector<TextCase> cases = {
      {"ascii", " \t\r\n\v\f x \n", "x"},
      {"nbsp and next line", "\xC2\xA0\xC2\x85x\xC2\xA0", "x"},
      {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"narrow nbsp, math space, ogham", "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80x", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"byte-order mark is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"inner space kept", "  a b  ", "a b"},
      {"non-space multibyte at the end", "x\xC3\xA9", "x\xC3\xA9"},
      {"only space", " \xC2\xA0 ", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << c.name;
    // The in-place variant changes its argument, so it gets a copy, and it must agree with the
    // variant that returns the trimmed text.
    std::string in_place = c.input;
    trim_white_space_in_place(in_place);
    EXPECT_EQ(in_place, c.expected) << c.name;
  }
  // This function takes a code point, not bytes. U+200B is called a space but lacks the
  // White_Space property.
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

TEST(RemoveTagBlocks, DropsBlocksRegardlessOfCase) {
  // The patterns belong to each row, because the edge cases depend on how the opening and closing
  // patterns overlap or break off.
  struct Case {
    std::string input, open, close, expected;
  };
  // The opening pattern has no ">", so it matches tags with attributes, but also "<scripts>". A
  // block without a complete closing pattern runs to the end of the input. The two patterns may
  // overlap: in "x<a>y" the opening "<a" starts at index 1 and the closing "a>" is found at index
  // 2, so indexes 1 to 3 are removed and "xy" remains.
  const std::vector<Case> cases = {
      {"a<script>x</script>b", "<script", "</script>", "ab"},
      {"a<SCRIPT type=x>x</Script>b<script>y</script>c", "<script", "</script>", "abc"},
      {"keep<script>never closed", "<script", "</script>", "keep"},
      {"<script>x</script>", "<script", "</script>", ""},
      {"nothing here", "<script", "</script>", "nothing here"},
      {"x<scripts>y</script>z", "<script", "</script>", "xz"},  // no ">" in the opening pattern
      // The closing pattern is searched from the occurrence of the opening one.
      {"x<a>y", "<a", "a>", "xy"},
      {"x<st", "<style", "</style>", "x<st"},
      {"empty pattern", "", "</x>", "empty pattern"},
      {"aXbYc", "x", "y", "ac"},  // patterns that start with letters
      {"ab<S", "<s", ">", "ab"},  // opening pattern at the very end
      {"a<s>b</s", "<s", "</s>", "a"},  // closing pattern cut off by the end
  };
  for (const Case& c : cases) EXPECT_EQ(remove_tag_blocks(c.input, c.open, c.close), c.expected) << c.input;
}

ExtractionResult extract(const TextExtractor& extractor, std::string_view bytes) {
  auto result = extractor.extract_text(bytes);
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(result.has_value());
  // If the extractor failed, a default result goes back to the caller, so the remaining rows of
  // the table still run.
  return result.value_or(ExtractionResult{});
}

struct ExtractCase {
  std::string name;
  std::string input;
  std::string expected;  // empty means status empty
};

// Binding to a const reference lets callers pass a temporary extractor, which lives until the call
// returns.
void check_table(const TextExtractor& extractor, const std::vector<ExtractCase>& cases) {
  for (const ExtractCase& c : cases) {
    const ExtractionResult result = extract(extractor, c.input);
    EXPECT_EQ(result.text, c.expected) << c.name;
    // The status follows from the expected text, so a row cannot ask for empty text with status
    // ok. This suits these extractors, which report a blank document as empty and not as an error.
    EXPECT_EQ(result.status, c.expected.empty() ? ExtractionStatus::empty : ExtractionStatus::ok) << c.name;
    EXPECT_EQ(result.extractor, extractor.extractor_name()) << c.name;
    EXPECT_FALSE(result.truncated) << c.name;
    EXPECT_FALSE(result.pages.has_value()) << c.name;
  }
}

TEST(HtmlExtractor, Table) {
  // The rows fix the order of the steps. Script and style blocks go first, so a "<b>" inside a
  // script is never seen as a tag. Tags then become spaces and runs of white space collapse, which
  // makes "one <br/> two" into "one two". Entities are resolved last: "&lt;b&gt;" yields a literal
  // "<b>" that is not stripped, and the space from "&nbsp;" stays beside its neighbour. Numeric
  // references work in decimal and hex, since 233 and xE9 are the same letter, while names outside
  // the supported set stay as written.
  check_table(HtmlExtractor{}, {
      {"title, script and body",
       "<html><head><title>Hi</title></head><body><script>var a = '<b>';</script>Yo</body></html>", "Hi Yo"},
      {"style in capitals", "<STYLE>p { color: red }</STYLE><p>Text</p>", "Text"},
      {"unclosed script drops the rest", "before<script>if (a < b) {}\n<p>after</p>", "before"},
      {"ampersand entity", "Tom &amp; Jerry", "Tom & Jerry"},
      {"unknown named entity stays", "a &copy; b", "a &copy; b"},
      {"lt and gt around b", "&lt;b&gt;", "<b>"},
      {"quot and apos", "&quot;x&apos;", "\"x'"},
      {"entity before multibyte text", "&amp;\xE6\x97\xA5\xE6\x9C\xAC", "&\xE6\x97\xA5\xE6\x9C\xAC"},
      {"line-break tag", "one<br>two", "one two"},
      {"spaces around a tag", "one <br/> two", "one two"},
      {"less-than without greater-than", "kept <lost forever", "kept"},
      {"white space collapses", "a \t\n\r b", "a b"},
      {"multibyte white space collapses", "a\xC2\xA0\xE3\x80\x80 b", "a b"},
      {"nbsp then space gives two spaces", "a&nbsp; b", "a  b"},
      {"bare ampersand", "fish & chips", "fish & chips"},
      {"comment is one space", "a<!-- c -->b", "a b"},
      {"windows-1252 fallback", "caf\xE9 cr\xE8me", "caf\xC3\xA9 cr\xC3\xA8me"},
      {"utf16le with mark", std::string("\xFF\xFE<\0p\0>\0H\0i\0", 12), "Hi"},
      {"utf8 mark stays as U+FEFF", "\xEF\xBB\xBFHi", "\xEF\xBB\xBFHi"},
      // Numeric character references are resolved so that the words can be found.
      {"decimal reference", "caf&#233;", "caf\xC3\xA9"},
      {"hex reference", "caf&#xE9; &#XE9;", "caf\xC3\xA9 \xC3\xA9"},
      {"reference without semicolon", "caf&#233 ok", "caf\xC3\xA9 ok"},
      {"astral reference", "&#x1F600;", "\xF0\x9F\x98\x80"},
      {"C1 reference is read as windows-1252", "&#128;", "\xE2\x82\xAC"},
      {"NUL, surrogate and too large become U+FFFD", "&#0;&#xD800;&#x110000;",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"huge number", "&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"no digits stays", "&#; &#x; &#", "&#; &#x; &#"},
      {"blank page", "<html><body>  <p> </p>\n</body></html>", ""},
      {"empty input", "", ""},
  });
}

TEST(RtfExtractor, Table) {
  // A space right after a control word is its delimiter and is consumed, and the paragraph word
  // adds nothing itself. Thus "Hello\par World" joins the words, while a source line break keeps
  // them apart. Neighbouring hex escapes have to be decoded together: in code page 932 the bytes
  // 82 and A0 form one character. The code page in force at the escape applies, so it may change
  // midway. Escaped backslashes must be handled before hex escapes are looked for, or the second
  // one would turn a following apostrophe into an escape.
  check_table(RtfExtractor{}, {
      {"paragraph word then source line break", "{\\rtf1\\ansi Hello\\par\nWorld}", "Hello World"},
      {"paragraph word with its delimiting space", "{\\rtf1\\ansi Hello\\par World}", "HelloWorld"},
      {"dropped groups",
       "{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red255\\green0\\blue0;}"
       "{\\stylesheet{\\s0 Normal;}}{\\info{\\title Secret title}{\\author Me}}"
       "{\\*\\generator Writer 1.0;}{\\pict\\pngblip 89504e47}{\\pictwmf 0102}\\pard Body text\\par}",
       "Body text"},
      {"text after a dropped group", "{\\rtf1{\\*\\bkmkstart x}Shown{\\info hidden} too}", "Shown too"},
      {"nested group inside a dropped group", "{\\rtf1{\\info{\\title {T}} x}after}", "after"},
      {"hex escape in windows-1252", "{\\rtf1\\ansi caf\\'e9}", "caf\xC3\xA9"},
      {"hex escapes in a declared code page", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"code page changed midway", "{\\rtf1\\ansicpg1251 \\'cf\\ansicpg1251\\ansicpg1252 \\'e9}",
       "\xD0\x9F\xC3\xA9"},
      {"double-byte code page", "{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0}", "\xE3\x81\x82"},
      {"unknown code page falls back to windows-1252", "{\\rtf1\\ansicpg99999 \\'e9}", "\xC3\xA9"},
      {"escapes split by a source line break", "{\\rtf1 caf\\'e9\r\n\\'e8re}", "caf\xC3\xA9 \xC3\xA8re"},
      {"escapes split by a control word", "{\\rtf1 \\'e9\\b\\'e8}", "\xC3\xA9\xC3\xA8"},
      {"escapes inside a dropped group", "{\\rtf1{\\*\\x \\'e9}ok}", "ok"},
      {"escape at the very end", "{\\rtf1 x\\'e9", "x\xC3\xA9"},
      {"escape cut short at the end", "{\\rtf1 x\\'e", "x'e"},
      {"escape without two hex digits", "{\\rtf1 a\\'zz}", "a'zz"},
      // An escaped backslash before an apostrophe is no hex escape.
      {"escaped backslash then apostrophe", "{\\rtf1 a\\\\'e9}", "a'e9"},
      {"two escaped backslashes then apostrophe", "{\\rtf1 a\\\\\\\\'e9}", "a'e9"},
      {"escaped backslash then hex escape", "{\\rtf1 a\\\\\\'e9}", "a\xC3\xA9"},
      {"control symbol tilde", "{\\rtf1 a\\~b}", "a~b"},
      {"escaped braces act as braces", "{\\rtf1 a\\{b\\}c}", "abc"},
      {"unicode word keeps its substitute", "{\\rtf1 caf\\u233e}", "cafe"},
      {"negative parameter", "{\\rtf1 \\li-720 x}", "x"},
      {"source line breaks become one space", "{\\rtf1 a\r\n\r\nb}", "a b"},
      {"unbalanced braces", "}}}text{{", "text"},
      {"blank document", "{\\rtf1\\ansi{\\fonttbl{\\f0 A;}}\\par\n}", ""},
      {"utf16le with mark", std::string("\xFF\xFE{\0\\\0r\0t\0f\0 \0O\0K\0}\0", 20), "OK"},
  });
}

TEST(PlainTextExtractor, Table) {
  // White space is kept around text, yet input of nothing but white space gives empty text and
  // status empty. After a UTF-8 mark, invalid bytes are read as windows-1252, so E9 becomes an
  // accented letter; decode_text_bytes gives U+FFFD for a bad byte in that position. The mark is
  // dropped here, whereas the HTML extractor keeps it as U+FEFF.
  check_table(PlainTextExtractor{}, {
      {"utf8 mark dropped", "\xEF\xBB\xBFhello", "hello"},
      {"utf16le with mark", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"only white space", "  \r\n\t \n", ""},
      {"white space around text is kept", "  padded text \n", "  padded text \n"},
      {"invalid utf8 is windows-1252", "caf\xE9", "caf\xC3\xA9"},
      {"valid utf8 as is", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"mark then invalid bytes", "\xEF\xBB\xBF\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"empty", "", ""},
  });
}

}  // namespace
}  // namespace velto::attachment_text

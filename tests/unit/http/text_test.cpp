// Reason phrases, the charset parameter, WHATWG labels and body decoding.
#include "http/text.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace velto::http {
namespace {

// Checks the text side of HTTP replies: reason phrases, the way from a Content-Type value to
// decoded UTF-8, and Unicode upper-casing. The charset parameter and the encoding label are first
// tested alone, then their joint effect is tested on raw body bytes. A status code without a known
// phrase gives an empty string, not an error.
TEST(HttpText, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(302), "Found");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(207), "Multi-Status");
  EXPECT_EQ(reason_phrase(599), "");
  EXPECT_EQ(reason_phrase(0), "");
}

TEST(HttpText, CharsetParameter) {
  // Quoted values are read as a unit: the "charset=x" inside the quoted name is skipped and "y" is
  // found. The parameter name matches in any letter case, blanks around "=" are dropped, and a
  // name without "=" counts as absent.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=\"utf-8\"", "utf-8"},
      {"text/html; CHARSET = latin1 ; q=1", "latin1"},
      {"text/plain; format=flowed; charset=koi8-r", "koi8-r"},
      {"text/plain; name=\"a;charset=x\"; charset=y", "y"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(charset_parameter(in), expected) << in;
}

TEST(HttpText, LabelsFollowTheEncodingStandard) {
  // The standard maps labels to fewer encodings: ISO-8859-1 and us-ascii both decode as
  // windows-1252, and plain utf-16 means little-endian.
  const std::pair<const char*, const char*> cases[] = {
      {"utf-8", "UTF-8"},         {"UTF8", "UTF-8"},           {" latin1\t", "windows-1252"},
      {"ISO-8859-1", "windows-1252"}, {"us-ascii", "windows-1252"}, {"gb2312", "GBK"},
      {"Shift_JIS", "Shift_JIS"}, {"utf-16", "UTF-16LE"},      {"iso-2022-kr", "replacement"},
      {"koi8-u", "KOI8-U"},       {"x-user-defined", "x-user-defined"},
  };
  for (const auto& [label, encoding] : cases) {
    auto e = encoding_for_label(label);
    ASSERT_TRUE(e) << label;
    EXPECT_EQ(*e, encoding) << label;
  }
  // Blanks are trimmed only at the ends, so "utf 8" stays unknown.
  for (const char* unknown : {"", "utf-7", "x-no-such", "latin-1", "utf 8"}) EXPECT_FALSE(encoding_for_label(unknown)) << unknown;
}

TEST(HttpText, BodiesDecodeByCharset) {
  struct Case {
    const char* name;
    // A std::string, since UTF-16 bodies hold NUL bytes; those cases pass an explicit length.
    std::string bytes;
    std::optional<std::string_view> content_type;
    std::string expected;
  };
  // A byte order mark beats the label and is dropped from the text. With no label or an unknown
  // one, the bytes are read as UTF-8, where the cut-off sequence E2 82 gives one U+FFFD, not two.
  // The replacement encoding turns a whole non-empty body into a single U+FFFD.
  const Case cases[] = {
      {"latin1", "caf\xe9", "text/plain; charset=iso-8859-1", "caf\u00e9"},
      {"windows-1252 high", "\x80\x81\x9f", "text/plain; charset=latin1", "\u20ac\u0081\u0178"},
      {"no charset", "caf\xe9", "text/plain", "caf\uFFFD"},
      {"no header", "ok \xe2\x82", std::nullopt, "ok \uFFFD"},
      {"unknown label", "\xff", "text/plain; charset=bogus", "\uFFFD"},
      {"koi8-r", "\xf0\xd2\xc9", "text/plain; charset=koi8-r", "\u041f\u0440\u0438"},
      {"shift_jis", "\x82\xa0", "text/plain; charset=shift_jis", "\u3042"},
      {"utf-16le", std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {"utf-16 odd byte", std::string("h\0i", 3), "text/plain; charset=utf-16le", "h\uFFFD"},
      {"bom wins over label", "\xef\xbb\xbfok", "text/plain; charset=latin1", "ok"},
      {"utf-16be bom", std::string("\xfe\xff\0h", 4), std::nullopt, "h"},
      {"replacement", "anything", "text/plain; charset=iso-2022-kr", "\uFFFD"},
      {"replacement empty", "", "text/plain; charset=iso-2022-kr", ""},
      {"x-user-defined", "a\x80", "text/plain; charset=x-user-defined", "a\uF780"},
      {"empty", "", "text/plain; charset=utf-8", ""},
      {"valid utf-8", "caf\xc3\xa9 au lait", "text/plain; charset=utf-8", "caf\u00e9 au lait"},
  };
  for (const Case& c : cases) {
    std::string out = decode_body_text(c.bytes, c.content_type);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_TRUE(utf8::is_valid(out)) << c.name;
    // Taking the bytes gives the same text.
    EXPECT_EQ(take_body_text(c.bytes, c.content_type), c.expected) << c.name;
  }
}

TEST(HttpText, FullUnicodeUpperCase) {
  EXPECT_EQ(unicode_upper("post"), "POST");
  EXPECT_EQ(unicode_upper("po\u017Ft"), "POST");
  // One letter may become two, so mapping character by character is not enough.
  EXPECT_EQ(unicode_upper("stra\u00dfe"), "STRASSE");
  // The dotless i becomes a plain I, so this word does not turn into DELETE.
  EXPECT_EQ(unicode_upper("del\u0131ete"), "DELIETE");
  EXPECT_EQ(unicode_upper(""), "");
}

}  // namespace
}  // namespace velto::http

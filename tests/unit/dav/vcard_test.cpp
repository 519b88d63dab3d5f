// vCard 3.0 writing and reading, and contacts written then read back.
#include "dav/vcard.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dav/content_lines.hpp"

namespace velto::dav {
namespace {

// Wraps lines in a complete card with CRLF endings. Nothing is escaped or folded, so callers must
// pass each line exactly as it would stand in a stored card.
std::string card(std::initializer_list<std::string_view> lines) {
  std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  for (auto l : lines) {
    out.append(l);
    out.append("\r\n");
  }
  out.append("END:VCARD\r\n");
  return out;
}

// An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded and
// an empty contact returned. The caller's own checks then go on without touching an empty
// optional.
records::Contact must_parse(std::string_view text) {
  auto c = parse_vcard(text, "book");
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(records::Contact{});
}

// The logical lines a writer produced between PRODID and END:VCARD.
std::vector<std::string> written(const records::Contact& c) {
  // Unfolding first lets the tests compare whole properties wherever the writer broke its lines.
  auto lines = unfold_lines(write_vcard(c));
  EXPECT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "BEGIN:VCARD");
  EXPECT_EQ(lines[1], "VERSION:3.0");
  EXPECT_EQ(lines[2], "PRODID:-//velto//velto-all//EN");
  EXPECT_EQ(lines.back(), "END:VCARD");
  // Cuts off the three header lines and the END line just checked, so the result begins with UID
  // and N.
  return {lines.begin() + 3, lines.end() - 1};
}

// N lists the family name first, but the display name is built as given name, then family name. A
// card without a UID line takes that display name as its uid.
TEST(ParseVcard, NameFromPartsWhenNoFn) {
  const auto c = must_parse(card({"N:Doe;John;;;"}));
  EXPECT_EQ(c.full_name, "John Doe");
  EXPECT_EQ(c.uid, "John Doe");
  EXPECT_EQ(c.first_name, "John");
  EXPECT_EQ(c.last_name, "Doe");
  EXPECT_EQ(c.addressbook_id, "book");
}

// A family name alone does not make a display name, nor does an email address or an organization.
// The last case shows that the value VCARD is matched in upper case, so that card never begins.
TEST(ParseVcard, NoUsableName) {
  EXPECT_FALSE(parse_vcard(card({"N:Doe;;;;"}), "b"));
  EXPECT_FALSE(parse_vcard(card({"EMAIL:a@x"}), "b"));
  EXPECT_FALSE(parse_vcard(card({"ORG:Acme"}), "b"));
  EXPECT_FALSE(parse_vcard("", "b"));
  EXPECT_FALSE(parse_vcard("BEGIN:vcard\r\nFN:X\r\nEND:vcard\r\n", "b"));
}

// Unlike a family name, a given name is enough. The missing family name must not leave a stray
// space around it.
TEST(ParseVcard, GivenNameOnlyIsTrimmed) {
  EXPECT_EQ(must_parse(card({"N:;Cher;;;"})).full_name, "Cher");
}

struct LabelCase {
  const char* name;
  friend void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }
  // Placed after an FN line, since a card without a usable name would not parse at all.
  std::string line;
  std::string label;
  std::string value;
};
class TelLabelTest : public ::testing::TestWithParam<LabelCase> {};
TEST_P(TelLabelTest, Reads) {
  const auto c = must_parse(card({"FN:X", GetParam().line}));
  // Stops here if the line gave no phone, because the checks below index the first one.
  ASSERT_EQ(c.phones.size(), 1u);
  EXPECT_EQ(c.phones[0].label, GetParam().label);
  EXPECT_EQ(c.phones[0].value, GetParam().value);
}
// Labels are lower-cased and lose quotes and spaces, so "Home, Fax" becomes home,fax. A later TYPE
// replaces an earlier one rather than adding to it, and a bare WORK parameter gives no label.
// Phone values are taken literally: the backslash in 1\,2 stays.
INSTANTIATE_TEST_SUITE_P(Table, TelLabelTest,
                         ::testing::Values(LabelCase{"comma_list", "TEL;TYPE=WORK,VOICE:+1 555 0100", "work,voice",
                                                     "+1 555 0100"},
                                           LabelCase{"last_type_wins", "TEL;TYPE=work;TYPE=cell:1", "cell", "1"},
                                           LabelCase{"bare_param", "TEL;WORK:1", "", "1"},
                                           LabelCase{"quoted_spaces", "TEL;type=\"Home, Fax\":2", "home,fax", "2"},
                                           LabelCase{"value_not_unescaped", "TEL:1\\,2", "", "1\\,2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer upper-cases the label that the reader lower-cases, so a label kept in lower case
// survives both directions.
TEST(VcardTypes, TelWrittenBackTheSame) {
  records::Contact c;
  c.full_name = "X";
  c.phones = {{"work,voice", "+1 555 0100"}};
  const auto lines = written(c);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TEL;TYPE=WORK,VOICE:+1 555 0100"), lines.end());
}

// Without a TYPE the scheme before the first colon becomes the label. With one, the TYPE is the
// label and the scheme is cut from the value all the same. The writer puts the label in front of
// the value, which turns the second entry into IMPP:work:bob.
TEST(VcardImpp, SchemeBecomesLabel) {
  const auto c = must_parse(card({"FN:X", "IMPP:xmpp:alice", "IMPP;TYPE=work:xmpp:bob", "IMPP:carol"}));
  ASSERT_EQ(c.impps.size(), 3u);
  EXPECT_EQ(c.impps[0], (records::TypedValue{"xmpp", "alice"}));
  EXPECT_EQ(c.impps[1], (records::TypedValue{"work", "bob"}));
  EXPECT_EQ(c.impps[2], (records::TypedValue{"", "carol"}));
  const auto lines = written(c);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "IMPP:xmpp:alice"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "IMPP:work:bob"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "IMPP:carol"), lines.end());
  // A value that already contains a colon is taken to carry its own scheme, so it is written as it
  // stands and the label is left out.
  records::Contact with_colon;
  with_colon.impps = {{"ignored", "sip:x@y"}};
  const auto l2 = written(with_colon);
  EXPECT_NE(std::find(l2.begin(), l2.end(), "IMPP:sip:x@y"), l2.end());
}

TEST(ParseVcard, ListsAndStructuredValues) {
  const auto c = must_parse(card({"FN:Jane", "NICKNAME:Bob,Bobby", "CATEGORIES:a, b,,c", "ORG:Acme;Sales;East",
                                  "TITLE:Boss\\, big", "NOTE:one\\ntwo",
                                  "ADR;TYPE=home:PO;ext;1 Main St;Town;Region;12345;Land;extra",
                                  "ADR:;;Short", "EMAIL;TYPE=INTERNET:j@x", "URL:https://x",
                                  "ITEM1.EMAIL:grouped@x", "BDAY:1990-01-02", "ANNIVERSARY:2010-05-06"}));
  // The record holds a single nickname, so the first item of the list is taken.
  EXPECT_EQ(c.nickname, "Bob");
  // Items are trimmed and empty ones dropped, so "a, b,,c" gives three categories.
  EXPECT_EQ(c.categories, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.organization, "Acme");
  EXPECT_EQ(c.department, "Sales");
  EXPECT_EQ(c.title, "Boss, big");
  EXPECT_EQ(c.notes, "one\ntwo");
  ASSERT_EQ(c.addresses.size(), 2u);
  // The first two ADR components, PO and ext here, are skipped, and whatever follows the country
  // is ignored. An address with too few components, like the next one, is filled up with empty
  // strings.
  EXPECT_EQ(c.addresses[0], (records::PostalAddress{"home", "1 Main St", "Town", "Region", "12345", "Land"}));
  EXPECT_EQ(c.addresses[1], (records::PostalAddress{"", "Short", "", "", "", ""}));
  // Two cards lines name an email, but the one with the group prefix ITEM1 is not read. Such lines
  // are what merge_unread_properties carries over in the tests further down.
  ASSERT_EQ(c.emails.size(), 1u);
  EXPECT_EQ(c.emails[0], (records::TypedValue{"internet", "j@x"}));
  ASSERT_EQ(c.urls.size(), 1u);
  EXPECT_EQ(c.birthday, "1990-01-02");
  EXPECT_EQ(c.anniversary, "2010-05-06");
}

// Values are split at bare separators first and unescaped afterwards. In the other order,
// "Doe\;Smith" would fall into two components and shift the given name out of place.
TEST(ParseVcard, EscapedSeparatorsStayInsideComponents) {
  const auto c = must_parse(card({"N:Doe\\;Smith;Jo\\,Ann;;;", "ORG:A\\;B;C", "CATEGORIES:x\\,y,z",
                                  "NICKNAME:Bo\\,b,Other"}));
  EXPECT_EQ(c.last_name, "Doe;Smith");
  EXPECT_EQ(c.first_name, "Jo,Ann");
  EXPECT_EQ(c.organization, "A;B");
  EXPECT_EQ(c.department, "C");
  EXPECT_EQ(c.categories, (std::vector<std::string>{"x,y", "z"}));
  EXPECT_EQ(c.nickname, "Bo,b");
}

// The reader tells an empty BDAY from a missing one, but the writer does not. Such a birthday is
// therefore absent, not empty, after the contact is written and read again.
TEST(ParseVcard, EmptyBdayIsPresentButNotWritten) {
  const auto c = must_parse(card({"FN:X", "BDAY:"}));
  ASSERT_TRUE(c.birthday.has_value());
  EXPECT_EQ(*c.birthday, "");
  for (const auto& l : written(c)) EXPECT_FALSE(l.starts_with("BDAY")) << l;
}

// Fields come from the first card, since its END line stops the reading. The raw text still holds
// the whole input, the second card included.
TEST(ParseVcard, FirstCardOnlyRawKeepsAll) {
  const std::string text = card({"FN:First"}) + card({"FN:Second"});
  const auto c = must_parse(text);
  EXPECT_EQ(c.full_name, "First");
  EXPECT_EQ(c.vcard_raw, text);
}

// An END line ends the reading even when no card has begun, so the complete card after it is never
// reached.
TEST(ParseVcard, EndBeforeBeginStopsReading) {
  EXPECT_FALSE(parse_vcard("END:VCARD\r\nBEGIN:VCARD\r\nFN:X\r\nEND:VCARD\r\n", "b"));
}

struct PhotoCase {
  const char* name;
  friend void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }
  std::string line;
  // The expected record value; empty when the line is not usable as a photo.
  std::string photo;
};
class PhotoReadTest : public ::testing::TestWithParam<PhotoCase> {};
TEST_P(PhotoReadTest, Reads) { EXPECT_EQ(must_parse(card({"FN:X", GetParam().line})).photo, GetParam().photo); }
// Inline base64 becomes a data URL: spaces are removed, the type is lower-cased and a missing one
// counts as jpeg. A TYPE that already has a slash is used whole, so image/GIF gives image/gif
// without a second prefix. Data URLs and https links pass through unchanged, whereas an ftp link
// or another encoding leaves the photo empty.
INSTANTIATE_TEST_SUITE_P(
    Table, PhotoReadTest,
    ::testing::Values(PhotoCase{"base64_png_folded", "PHOTO;ENCODING=B;TYPE=PNG:iVBO Rw0K GgoA",
                                "data:image/png;base64,iVBORw0KGgoA"},
                      PhotoCase{"base64_no_type", "PHOTO;ENCODING=BASE64:QUJD", "data:image/jpeg;base64,QUJD"},
                      PhotoCase{"type_with_slash", "PHOTO;ENCODING=b;TYPE=image/GIF:R0lG",
                                "data:image/gif;base64,R0lG"},
                      PhotoCase{"data_url", "PHOTO:data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
                      PhotoCase{"https", "PHOTO;VALUE=URI:https://x/p.jpg", "https://x/p.jpg"},
                      PhotoCase{"ftp_ignored", "PHOTO;VALUE=URI:ftp://x/p.jpg", ""},
                      PhotoCase{"quoted_printable_ignored", "PHOTO;ENCODING=QUOTED-PRINTABLE:abc", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Key data is reduced to bare base64 without white space, whether it stands inline or after the
// comma of a data URL. A link holds no key data, so the field stays empty.
TEST(ParseVcard, KeyForms) {
  EXPECT_EQ(must_parse(card({"FN:X", "KEY;ENCODING=B;TYPE=X509:MII B C"})).x509_base64, "MIIBC");
  EXPECT_EQ(must_parse(card({"FN:X", "KEY:data:application/pkix-cert;base64, MIIC "})).x509_base64, "MIIC");
  EXPECT_EQ(must_parse(card({"FN:X", "KEY:https://keys/x"})).x509_base64, "");
}

struct PhotoWriteCase {
  const char* name;
  friend void PrintTo(const PhotoWriteCase& c, std::ostream* os) { *os << c.name; }
  std::string photo;
  std::string line;  // empty: no PHOTO line
};
class PhotoWriteTest : public ::testing::TestWithParam<PhotoWriteCase> {};
TEST_P(PhotoWriteTest, Writes) {
  records::Contact c;
  c.photo = GetParam().photo;
  // Stays empty when no PHOTO line is written, which is what a case with an empty expected line
  // compares against.
  std::string found;
  for (const auto& l : written(c))
    if (l.starts_with("PHOTO")) found = l;
  EXPECT_EQ(found, GetParam().line);
}
// The media subtype becomes an upper-case TYPE and the text after the comma the value. A data URL
// without a comma has nothing to write and gives no line, and neither does text that is not an
// http or https link.
INSTANTIATE_TEST_SUITE_P(
    Table, PhotoWriteTest,
    ::testing::Values(PhotoWriteCase{"jpeg", "data:image/jpeg;base64,QUJD", "PHOTO;ENCODING=B;TYPE=JPEG:QUJD"},
                      PhotoWriteCase{"svg_markup", "data:image/svg+xml,<svg/>", "PHOTO;ENCODING=B;TYPE=SVG+XML:<svg/>"},
                      PhotoWriteCase{"http", "http://x/p", "PHOTO;VALUE=URI:http://x/p"},
                      PhotoWriteCase{"https", "https://x/p", "PHOTO;VALUE=URI:https://x/p"},
                      PhotoWriteCase{"data_without_comma", "data:image/png;base64", ""},
                      PhotoWriteCase{"other_text", "ftp://x", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes the exact bytes and the order of the lines. N appears with its five empty components even
// though the contact has no name.
TEST(WriteVcard, MinimalContact) {
  records::Contact c;
  c.uid = "u-1";
  EXPECT_EQ(write_vcard(c), "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//velto//velto-all//EN\r\nUID:u-1\r\nN:;;;;\r\n"
                            "END:VCARD\r\n");
}

// A department without an organization keeps the leading semicolon. Without it, the reader would
// take Sales as the organization. The comma in the second contact is escaped so that it is not
// read as a separator.
TEST(WriteVcard, OrgForms) {
  records::Contact dept_only;
  dept_only.department = "Sales";
  EXPECT_EQ(written(dept_only), (std::vector<std::string>{"UID:", "N:;;;;", "ORG:;Sales"}));
  records::Contact org_only;
  org_only.organization = "Acme, Inc";
  EXPECT_EQ(written(org_only), (std::vector<std::string>{"UID:", "N:;;;;", "ORG:Acme\\, Inc"}));
}

TEST(WriteVcard, LongNoteFoldsAndReadsBack) {
  records::Contact c;
  c.full_name = "X";
  // With its name the note property is 191 octets long, so it cannot fit on one physical line. The
  // accented letters take two octets each in UTF-8, so counting characters would give a different
  // length.
  c.notes = std::string(90, 'n') + " \xC3\xA9\xC3\xA9 " + std::string(90, 'm');
  const std::string text = write_vcard(c);
  std::size_t pos = 0, physical = 0;
  while (pos < text.size()) {
    const auto end = text.find("\r\n", pos);
    // The limit of 75 octets leaves out the line break itself.
    EXPECT_LE(end - pos, 75u);
    pos = end + 2;
    ++physical;
  }
  EXPECT_GT(physical, 7u);
  EXPECT_EQ(must_parse(text).notes, c.notes);
}

// Each value hides a line break followed by text that would form a property of its own. The writer
// drops the break, so the text stays on the line of the value it came from.
TEST(WriteVcard, CrLfInLiteralValuesCannotInjectProperties) {
  records::Contact c;
  c.uid = "u\r\nEMAIL:evil@x";
  c.full_name = "X";
  c.emails = {{"work\r\nX-A:1", "a@x\r\nX-B:1"}};
  c.phones = {{"", "1\nEND:VCARD"}};
  c.urls = {{"", "https://x\r\nX-C:1"}};
  c.impps = {{"l\nX-D:1", "h\r\nX-E:1"}};
  c.birthday = "2000-01-01\r\nX-F:1";
  c.anniversary = "2001\nX-G:1";
  c.photo = "https://p\r\nX-H:1";
  c.addresses = {{"home\r\nX-I:1", "s", "", "", "", ""}};
  const std::string text = write_vcard(c);
  // Unfolding first matters: a long value may be continued on a new physical line, and just the
  // start of a logical line shows that a new property has begun.
  for (const auto& l : unfold_lines(text)) {
    EXPECT_FALSE(l.starts_with("X-")) << l;
    EXPECT_FALSE(l.starts_with("EMAIL:evil")) << l;
  }
  const auto back = must_parse(text);
  EXPECT_EQ(back.emails.size(), 1u);
  EXPECT_EQ(back.phones.size(), 1u);
  // The phone value keeps its text without the break. On a line of its own, END:VCARD would have
  // closed the card early and cut the value down to 1.
  EXPECT_EQ(back.phones[0].value, "1END:VCARD");
}

// Filled so that writing and reading must undo each other: semicolons, commas, a backslash and
// line breaks inside values, texts long enough to fold, and an address with empty parts. Labels
// are in lower case and the photo is a data URL with a lower-case type because the reader returns
// those forms; other spellings would not compare equal.
records::Contact sample_contact() {
  records::Contact c;
  c.uid = "c-42@velto";
  c.addressbook_id = "https://dav.example/books/main/";
  c.full_name = "Dr. Jane Q. Doe-Smith, Jr.";
  c.first_name = "Jane";
  c.last_name = "Doe-Smith; née Roe";
  c.middle_name = "Q.";
  c.name_prefix = "Dr.";
  c.name_suffix = "Jr.";
  // The comma must be escaped on writing, since the reader keeps just the first item of a nickname
  // list.
  c.nickname = "JJ, the great";
  c.emails = {{"work", "jane@work.example"}, {"", "jane@home.example"}};
  c.phones = {{"work,voice", "+1 555 0100"}, {"cell", "+1 555 0199"}};
  c.urls = {{"home", "https://jane.example/"}};
  c.impps = {{"xmpp", "jane@chat.example"}};
  c.organization = "Acme; Widgets";
  c.department = "R&D, East";
  c.title = "Chief \\ Engineer";
  c.addresses = {{"home", "1 Main St\nApt 2", "Springfield", "IL", "62701", "USA"},
                 {"work", "", "Chicago", "", "", ""}};
  c.birthday = "1980-02-29";
  c.anniversary = "2005-06-01";
  c.notes = "Met at the conference;\nprefers e-mail, not phone. " + std::string(80, '.');
  c.categories = {"friends", "work, mostly", "VIP"};
  c.x509_base64 = "MIIBszCCAVmgAwIBAgIUe" + std::string(100, 'A');
  c.photo = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  return c;
}

TEST(ContactRoundTrip, WrittenThenReadGivesEqualContact) {
  const records::Contact c = sample_contact();
  const std::string text = write_vcard(c);
  // The address book id is not part of the card, so it has to be handed to the reader again for
  // the records to match.
  auto back = parse_vcard(text, c.addressbook_id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->vcard_raw, text);
  // The reader stores the text it was given, while the sample has no raw text. The field is
  // checked on its own above and then set aside, so that the comparison covers the remaining
  // fields.
  back->vcard_raw = c.vcard_raw;
  EXPECT_EQ(*back, c);
}

// Dates that were never set must come back absent rather than empty, and first and last name must
// stay empty instead of being derived from the full name.
TEST(ContactRoundTrip, HttpPhotoAndNoOptionalDates) {
  records::Contact c;
  c.uid = "u";
  c.addressbook_id = "b";
  c.full_name = "Only Name";
  c.photo = "https://img.example/a.jpg";
  auto back = parse_vcard(write_vcard(c), "b");
  ASSERT_TRUE(back.has_value());
  back->vcard_raw.clear();
  EXPECT_EQ(*back, c);
}

// An update writes the card from the record; what the reader does not take
// from the stored card must come along, or the server loses it.
TEST(MergeUnreadProperties, KeepsWhatTheRecordCannotCarry) {
  // Mixes properties the reader takes with ones it does not: grouped lines, unknown names, a
  // folded value, a key given as a link, a line without a colon and a second card.
  const std::string stored =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nPRODID:-//Other//EN\r\nUID:u1\r\nFN:Ann\r\n"
      "item1.EMAIL;TYPE=INTERNET:ann@work.example\r\nitem1.X-ABLabel:Office\r\n"
      "X-CUSTOM;X-P=1:a very long value that the server folded over two physical lines because it is lo\r\n"
      " nger than seventy-five octets\r\nGEO:37.386013;-122.082932\r\nTZ:-05:00\r\n"
      "EMAIL:old@example.org\r\nKEY;TYPE=PGP:https://keys.example/ann.asc\r\nPHOTO;ENCODING=B;TYPE=JPEG:AAAA\r\n"
      "not a property\r\nEND:VCARD\r\nBEGIN:VCARD\r\nX-SECOND:dropped\r\nEND:VCARD\r\n";
  records::Contact c;
  c.uid = "u1";
  c.full_name = "Ann B";
  // Replaces the stored plain EMAIL. The grouped item1.EMAIL is not read into a record, so it is
  // no older copy of this value and has to be kept.
  c.emails = {{"home", "new@example.org"}};
  const std::string out = merge_unread_properties(write_vcard(c), stored);
  const auto lines = unfold_lines(out);
  // Six carried-over lines and the END line. They keep their stored order and go in before
  // END:VCARD, because a reader stops there.
  const std::vector<std::string> tail(lines.end() - 7, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "item1.EMAIL;TYPE=INTERNET:ann@work.example", "item1.X-ABLabel:Office",
                      "X-CUSTOM;X-P=1:a very long value that the server folded over two physical lines because "
                      "it is longer than seventy-five octets",
                      "GEO:37.386013;-122.082932", "TZ:-05:00", "KEY;TYPE=PGP:https://keys.example/ann.asc",
                      "END:VCARD"}));
  // The record's own values win; the stored ones it replaced are gone.
  EXPECT_EQ(out.find("old@example.org"), std::string::npos);
  // The stored photo is of a kind the reader understands, so the record decides: it has none, and
  // the old one must not come back. The linked KEY above is different, as the reader gets nothing
  // from it.
  EXPECT_EQ(out.find("AAAA"), std::string::npos);
  // Version and product lines belong to the written card and are not taken from the stored one,
  // which would otherwise leave two of each.
  EXPECT_EQ(out.find("VERSION:4.0"), std::string::npos);
  EXPECT_EQ(out.find("Other"), std::string::npos);
  EXPECT_EQ(out.find("X-SECOND"), std::string::npos);
  EXPECT_EQ(out.find("not a property"), std::string::npos);
  // Folded again on the way out, and read back as the record was written.
  for (std::string_view piece = out; !piece.empty();) {
    const auto eol = piece.find("\r\n");
    // Also catches a piece without a line break, because find then returns npos, far above the
    // limit.
    EXPECT_LE(eol, 75u);
    piece.remove_prefix(eol + 2);
  }
  auto back = parse_vcard(out, "book");
  ASSERT_TRUE(back.has_value());
  // The grouped address is in the text but still not in the record, so repeated updates do not add
  // it to the contact's emails.
  EXPECT_EQ(back->emails, c.emails);
}

// With no card in the stored text, or with nothing in it but properties the reader takes, the
// result equals the written card byte for byte. The stored TEL is not carried over although the
// contact has no phone: a field emptied in the record stays empty.
TEST(MergeUnreadProperties, NothingToKeepLeavesTheWrittenCard) {
  records::Contact c;
  c.uid = "u1";
  c.full_name = "Ann";
  const std::string written_card = write_vcard(c);
  for (std::string_view stored : {std::string_view(""), std::string_view("garbage"),
                                  std::string_view("BEGIN:VCARD\r\nFN:Ann\r\nTEL:1\r\nEND:VCARD\r\n")}) {
    EXPECT_EQ(merge_unread_properties(written_card, stored), written_card) << stored;
  }
}

}  // namespace
}  // namespace velto::dav

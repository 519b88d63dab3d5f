// Mailbox names: modified UTF-7 decoding both ways, quoting, whole-word
// classification and the choice of the trash mailbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mailbox_names.hpp"

namespace velto::mail {
namespace {

// Each name has two expected results because the two decoders part ways on a malformed run: the
// matching form drops it, the display form leaves the text as it came.
struct DecodeCase {
  const char* label;
  std::string name;
  std::string matching;  // decode_mailbox_name
  std::string display;   // decode_mailbox_display_name
};

TEST(MailboxNames, DecodesBothWays) {
  // "&APw-" holds the bytes 00 FC, the unit U+00FC, written as c3 bc in UTF-8. "&2D0-" holds D8
  // 3D, a high surrogate with no partner, so both decoders give U+FFFD. An ampersand that no dash
  // closes, as in "AT&T", is plain text to both.
  const std::vector<DecodeCase> cases = {
      {"plain ascii", "INBOX", "INBOX", "INBOX"},
      {"one run", "Entw&APw-rfe", "Entw\xc3\xbcrfe", "Entw\xc3\xbcrfe"},
      {"ampersand escape alone", "&-", "&", "&"},
      {"ampersand without dash", "AT&T", "AT&T", "AT&T"},
      {"dash far after ampersand", "A&B-C", "AC", "A&B-C"},  // "B" is one sextet: not base64 once padded
      {"invalid run", "Tr&ash!-x", "Trx", "Tr&ash!-x"},
      {"comma outside a run", "a,b", "a,b", "a,b"},
      {"japanese", "&ZeVnLIqe-", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"escape inside text", "Tom &- Jerry", "Tom & Jerry", "Tom & Jerry"},
      {"unpaired surrogate", "&2D0-", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"raw utf-8 kept", "M\xc3\xbcll", "M\xc3\xbcll", "M\xc3\xbcll"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_mailbox_name(c.name), c.matching) << c.label;
    EXPECT_EQ(decode_mailbox_display_name(c.name), c.display) << c.label;
  }
}

TEST(MailboxNames, EncodesForTheWire) {
  struct Case {
    const char* label;
    std::string text;
    std::string wire;
  };
  // A run is base64 over UTF-16 big-endian units, without padding. U+1F4C1 needs the pair D83D
  // DCC1, hence "2D3cwQ". A tab is not printable ASCII, so it is encoded too. The stray byte FF
  // turns into U+FFFD, whose bytes FF FD give ",,0". In "&APw-&-" the run is closed before the
  // ampersand gets its own escape.
  const std::vector<Case> cases = {
      {"plain ascii", "INBOX.Drafts", "INBOX.Drafts"},
      {"umlaut", "Entw\xc3\xbcrfe", "Entw&APw-rfe"},
      {"ampersand", "Tom & Jerry", "Tom &- Jerry"},
      {"run then ampersand", "\xc3\xbc&", "&APw-&-"},
      {"slash becomes comma", "\xcf\xbf", "&A,8-"},
      {"japanese run", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
      {"astral character", "\xf0\x9f\x93\x81", "&2D3cwQ-"},
      {"control character", "a\tb", "a&AAk-b"},
      {"invalid utf-8", "a\xff" "b", "a&,,0-b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_mailbox_name(c.text), c.wire) << c.label;
    // Each wire form must decode to the text it came from. The invalid row is left out because its
    // byte FF was replaced on encoding: decoding gives U+FFFD, not the original byte.
    if (std::string_view(c.label) != "invalid utf-8") EXPECT_EQ(decode_mailbox_name(c.wire), c.text) << c.label;
  }
}

TEST(MailboxNames, CommaInsideRunStandsForSlash) {
  EXPECT_EQ(decode_mailbox_name("&AP8-"), "\xc3\xbf");  // U+00FF, no comma needed
  // "A,8" is read as base64 "A/8=": the bytes 03 FF, the unit U+03FF.
  EXPECT_EQ(decode_mailbox_name("&A,8-"), "\xcf\xbf");
  // The display decoder has to make the same swap of comma for slash, or names shown to the user
  // would differ from those matched.
  EXPECT_EQ(decode_mailbox_display_name("&A,8-"), "\xcf\xbf");
}

TEST(MailboxNames, QuotesBackslashAndDoubleQuote) {
  // The input is a"b\c. Both special characters get a backslash in front, and the result is
  // wrapped in quotes, so even an empty string yields two characters.
  EXPECT_EQ(quote_imap_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_imap_string(""), "\"\"");
  EXPECT_EQ(quote_imap_string("INBOX/Sent"), "\"INBOX/Sent\"");
}

TEST(MailboxNames, ClassifiesByWholeWords) {
  // Names are given as the server sends them, so "Entw&APw-rfe" has to be decoded before its word
  // can match. Slash, dot, space and brackets all part words. "Presentations" holds "sent" and
  // "Cabinet" holds "bin", but only inside a longer word, so they stay plain folders.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INBOX", "inbox"},
      {"inbox", "inbox"},
      {"INBOX/Sent", "sent"},
      {"Sent Items", "sent"},
      {"[Gmail]/Sent Mail", "sent"},
      {"Gesendete Objekte", "sent"},
      {"Drafts", "drafts"},
      {"INBOX.Drafts", "drafts"},
      {"Entw&APw-rfe", "drafts"},
      {"Trash", "trash"},
      {"Deleted Items", "trash"},
      {"Bin", "trash"},
      {"Gel&APY-schte Elemente", "trash"},
      {"Junk E-mail", "junk"},
      {"Spam", "junk"},
      {"Archive", "archive"},
      {"Archiv/2023", "archive"},
      // Names that merely contain a stem are ordinary folders.
      {"Regeln", "folder"},
      {"Cabinet", "folder"},
      {"Presentations", "folder"},
      {"Angels", "folder"},
      {"Spamalot fan club", "folder"},
      {"INBOX/Projects", "folder"},
      {"", "folder"},
  };
  for (const auto& [name, role] : cases) EXPECT_EQ(classify_mailbox(name), role) << name;
}

TEST(MailboxNames, InboxOnlyWhenWholeName) {
  // The first word alone does not decide: a child of the inbox takes its role from its own name,
  // and "inbox" as one word among others gives no role.
  EXPECT_EQ(classify_mailbox("INBOX/Sent"), "sent");
  EXPECT_EQ(classify_mailbox("Old inbox"), "folder");
}

imap::ListData entry(std::string name, std::vector<std::string> attributes = {}) {
  imap::ListData d;
  d.mailbox = std::move(name);
  d.attributes = std::move(attributes);
  // The delimiter is the same for all entries, so the "INBOX.Trash" row below shows that a dot
  // separates levels even where the entry reports a slash.
  d.delimiter = "/";
  return d;
}

TEST(MailboxNames, PicksTrashFolder) {
  struct Case {
    const char* label;
    std::vector<imap::ListData> list;
    std::optional<std::string> expected;
  };
  // The first two rows hold the same names in both orders and give the same answer, so the rank of
  // the word decides, not the place in the listing. The attribute outranks a name that matches and
  // comes earlier. The result is the name as listed, still encoded ("Gel&APY-scht"), so it can go
  // back to the server unchanged.
  const std::vector<Case> cases = {
      {"earlier word beats earlier name", {entry("Deleted Items"), entry("Trash")}, "Trash"},
      {"same in other order", {entry("Trash"), entry("Deleted Items")}, "Trash"},
      {"dot hierarchy", {entry("INBOX"), entry("INBOX.Trash")}, "INBOX.Trash"},
      {"slash hierarchy", {entry("INBOX/Papierkorb")}, "INBOX/Papierkorb"},
      {"the Trash attribute wins", {entry("Papierkorb"), entry("Bin", {"\\HasNoChildren", "\\Trash"})}, "Bin"},
      {"decoded german", {entry("Gel&APY-scht")}, "Gel&APY-scht"},
      {"case ignored", {entry("TRASH")}, "TRASH"},
      {"suffix needs a separator", {entry("MyTrash")}, std::nullopt},
      {"nothing matches", {entry("INBOX"), entry("Archive")}, std::nullopt},
      {"empty listing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_trash_folder(c.list), c.expected) << c.label;
}

}  // namespace
}  // namespace velto::mail

// Mailbox name helpers. Decoding never fails: malformed input degrades to
// dropped or verbatim runs so that a listing always has something to show.
#include "mail/mailbox_names.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace velto::mail {
namespace {

// One shift run (the text between "&" and "-"), decoded: "," stands for "/",
// padding is restored, and the bytes are big-endian UTF-16 (an odd last byte
// is ignored, unpaired surrogates become U+FFFD).
std::optional<std::string> decode_run(std::string_view run) {
  std::string b64(run);
  // Must come before decoding, because the decoder is asked for the standard alphabet, in which
  // "," is not a digit.
  std::replace(b64.begin(), b64.end(), ',', '/');
  while (b64.size() % 4 != 0) b64.push_back('=');
  auto bytes = base64::decode(b64, base64::Alphabet::standard, base64::Padding::canonical);
  if (!bytes) return std::nullopt;
  std::u16string units;
  // Takes the bytes in pairs, high byte first: "APY" is padded to "APY=", decodes to 00 F6 and
  // gives the one unit 0x00F6, "ö". The casts to unsigned char keep a byte of 0x80 or more from
  // being sign-extended over the other half of the unit.
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    units.push_back(static_cast<char16_t>((static_cast<unsigned char>((*bytes)[i]) << 8) |
                                          static_cast<unsigned char>((*bytes)[i + 1])));
  }
  return utf8::from_utf16(units);
}

// Scans left to right, copying bytes outside runs and resuming after the "-" of each run. In
// "Entw&APw-rfe" the "&" is at 4 and the "-" at 8, so "APw" gives "ü" and copying goes on at 9.
// keep_invalid_runs matters only for runs that decode_run refuses: matching drops them, display
// keeps them with their "&" and "-".
std::string decode(std::string_view name, bool keep_invalid_runs) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t dash = name.find('-', i + 1);
    if (dash == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    std::string_view run = name.substr(i + 1, dash - i - 1);
    // "&-" is the escape for a plain ampersand. It is tested before decode_run, which could not
    // give the "&" back.
    if (run.empty()) {
      out.push_back('&');
    } else if (auto text = decode_run(run)) {
      out += *text;
    } else if (keep_invalid_runs) {
      out.append(name.substr(i, dash - i + 1));
    }
    i = dash + 1;
  }
  return out;
}

// Words of a lower-cased text: maximal runs of letters and digits.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 cp = 0;
    // Moves i past one whole code point and makes cp negative for malformed bytes, which therefore
    // separate words. The word is built from the original bytes between start and i, so nothing is
    // encoded again.
    U8_NEXT(s, i, length, cp);
    if (cp >= 0 && u_isalnum(cp)) {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected in it.
      current.clear();
    }
  }
  // A word that reaches the end of the text has no separator after it to store it.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// One role and the words that give it. The words must be in lower case, as classify_mailbox
// compares them with lower-cased text, and the order of the table is the priority of the roles.
struct RoleWords {
  std::string_view role;
  std::vector<std::string_view> words;
};

// The whole-word forms of the role stems ("sent", "gesendet", "draft",
// "entw", "trash", "deleted", "gel", "bin", "junk", "spam", "archiv").
const std::array<RoleWords, 5>& role_words() {
  static const std::array<RoleWords, 5> table = {{
      {"sent", {"sent", "gesendet", "gesendete"}},
      {"drafts", {"draft", "drafts", "entwurf", "entw\xc3\xbc" "rfe"}},
      {"trash", {"trash", "deleted", "bin", "gel\xc3\xb6scht", "gel\xc3\xb6schte"}},
      {"junk", {"junk", "spam"}},
      {"archive", {"archive", "archives", "archiv"}},
  }};
  return table;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test keeps the subtraction from wrapping when the tail is longer than the text.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Collects neighbouring characters that need encoding in one run and writes it when a printable
// ASCII character or the end comes: for "Entwürfe", "ü" is stored as 00 FC, encoded as "APw", and
// the result is "Entw&APw-rfe". Both halves of a surrogate pair lie above 0x7e, so they stay in
// the same run.
std::string encode_mailbox_name(std::string_view name) {
  const std::u16string units = utf8::to_utf16(utf8::to_lossy(name));
  std::string out;
  std::string run;  // big-endian UTF-16 bytes of the characters awaiting a shift run
  auto flush = [&] {
    if (run.empty()) return;
    std::string b64 = base64::encode(run, base64::Alphabet::standard, false);
    std::replace(b64.begin(), b64.end(), '/', ',');
    out += '&';
    out += b64;
    out += '-';
    run.clear();
  };
  for (char16_t u : units) {
    if (u >= 0x20 && u <= 0x7e) {
      // The waiting run belongs before this character, so it is written first; with nothing
      // waiting, flush adds nothing.
      flush();
      if (u == '&') {
        out += "&-";
      } else {
        out += static_cast<char>(u);
      }
      continue;
    }
    run += static_cast<char>(u >> 8);
    run += static_cast<char>(u & 0xff);
  }
  // Writes the run of a name that ends in encoded characters.
  flush();
  return out;
}

std::string decode_mailbox_name(std::string_view name) { return decode(name, false); }

std::string decode_mailbox_display_name(std::string_view name) {
  if (name.find('&') == std::string_view::npos) return std::string(name);
  return decode(name, true);
}

std::string quote_imap_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string lower_case_text(std::string_view text) {
  std::string valid = utf8::to_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
  // The root locale keeps the result independent of the machine's settings; under Turkish rules
  // the "I" of "INBOX" would become a dotless i and no longer match "inbox".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string classify_mailbox(std::string_view name) {
  std::string lower = lower_case_text(decode_mailbox_name(name));
  if (lower == "inbox") return "inbox";
  auto words = words_of(lower);
  // The rules form the outer loop, so their order beats the order of the words: "Trash/Sent" gives
  // "sent", although "trash" comes first in the name.
  for (const auto& rule : role_words()) {
    for (const auto& w : words) {
      if (std::find(rule.words.begin(), rule.words.end(), w) != rule.words.end()) return std::string(rule.role);
    }
  }
  return "folder";
}

std::optional<std::string> pick_trash_folder(const std::vector<imap::ListData>& mailboxes) {
  // The attribute is looked for in the whole list before any name is tried, so a late mailbox with
  // \Trash beats an earlier one merely called "Trash".
  for (const auto& m : mailboxes) {
    for (const auto& a : m.attributes) {
      if (iequals_ascii(a, "\\Trash")) return m.mailbox;
    }
  }
  static const std::array<std::string_view, 7> candidates = {
      "trash", "deleted items", "deleted messages", "papierkorb",
      "gel\xc3\xb6scht", "gel\xc3\xb6schte elemente", "m\xc3\xbcll" "eimer"};
  // The decoded lower-case names, computed once for all candidates; forms[i] belongs to
  // mailboxes[i].
  std::vector<std::string> forms;
  forms.reserve(mailboxes.size());
  for (const auto& m : mailboxes) forms.push_back(lower_case_text(decode_mailbox_name(m.mailbox)));
  // An earlier candidate beats an earlier mailbox: with "Papierkorb" listed before "INBOX.Trash",
  // the second is chosen.
  for (std::string_view word : candidates) {
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
      const std::string& f = forms[i];
      // The separator in front of the word keeps a name such as "mytrash" from matching.
      if (f == word || ends_with(f, "/" + std::string(word)) || ends_with(f, "." + std::string(word))) {
        return mailboxes[i].mailbox;
      }
    }
  }
  return std::nullopt;
}

}  // namespace velto::mail

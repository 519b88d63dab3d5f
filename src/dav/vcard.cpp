// vCard 3.0 writing and reading. Structured values (N, ADR, ORG, NICKNAME,
// CATEGORIES) are split with split_escaped, so a separator the writer escaped
// inside a component ("\;", "\,") stays in that component on reading.
// Values written without TEXT escaping lose their CR and LF, so that no value
// can start a property or card of its own.
#include "dav/vcard.hpp"

#include <vector>

#include "dav/content_lines.hpp"

namespace velto::dav {
namespace {

// Turns a contact into vCard text and back, and carries over stored properties that the parser
// does not take. write_vcard emits properties in a fixed order, escaping free text and removing
// line breaks from the values it does not escape; parse_vcard unfolds the lines and fills a
// contact from the first card. merge_unread_properties adds to a written card the stored lines
// that read_by_parser turns down. That function and the branches of parse_vcard must change
// together: a property known to only one of them could be lost or doubled by a merge.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Both spellings, "B" and "BASE64", count in any letter case; a line without the parameter does
// not.
bool is_base64_encoding(const ContentLine& cl) {
  const std::string* e = cl.param("ENCODING");
  return e && (iequals_ascii(*e, "B") || iequals_ascii(*e, "BASE64"));
}

// An empty label gives no parameter at all. vcard_type_label undoes the upper case, so "home" is
// written as TYPE=HOME and read back as "home".
std::string type_param(const std::string& label) {
  if (label.empty()) return {};
  return ";TYPE=" + ascii_upper(one_line(label));
}

// A card may leave off trailing components, so an index past the end gives an empty string.
// Unescaping has to follow the split, or an escaped separator would look like a real one.
std::string component(const std::vector<std::string_view>& parts, std::size_t index) {
  return index < parts.size() ? unescape_text(parts[index]) : std::string();
}

void write_photo(std::string& out, std::string_view photo) {
  if (starts_with(photo, "http://") || starts_with(photo, "https://")) {
    fold_line(out, "PHOTO;VALUE=URI:" + one_line(photo));
    return;
  }
  // A photo that is neither a web address nor a data URI writes no line, and neither does a data
  // URI without a comma.
  if (!starts_with(photo, "data:")) return;
  const std::string_view rest = photo.substr(5);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return;
  std::string_view head = rest.substr(0, comma);
  const std::string_view data = rest.substr(comma + 1);
  // For "data:image/png;base64,AAAA" the head shrinks from "image/png;base64" to "image/png" and
  // then "png", so the line ends in "TYPE=PNG:AAAA". read_photo rebuilds the same URI from it.
  if (head.ends_with(";base64")) head.remove_suffix(7);
  if (starts_with(head, "image/")) head.remove_prefix(6);
  fold_line(out, "PHOTO;ENCODING=B;TYPE=" + ascii_upper(one_line(head)) + ":" + one_line(data));
}

void read_photo(records::Contact& c, const ContentLine& cl) {
  const std::string_view value = cl.value;
  // Tested before ENCODING, so that a value which already names its media type does not get a
  // second "data:" prefix.
  if (value.size() >= 5 && starts_with(value, "data:")) {
    c.photo = std::string(value);
  } else if (is_base64_encoding(cl)) {
    std::string media = "image/jpeg";
    if (const std::string* type = cl.param("TYPE")) {
      media = ascii_lower(*type);
      // A bare "PNG" becomes "image/png", while a TYPE that holds a slash is taken as a complete
      // media type. Without a TYPE the photo counts as JPEG.
      if (media.find('/') == std::string::npos) media = "image/" + media;
    }
    c.photo = "data:" + media + ";base64," + remove_chars(value, "\r\n ");
  } else if (starts_with(value, "http://") || starts_with(value, "https://")) {
    c.photo = std::string(value);
  }
}

void read_key(records::Contact& c, const ContentLine& cl) {
  // Seven is the length of "base64,", so a value ending in "base64,AAAA" leaves "AAAA". A key in
  // neither form leaves the field as it was.
  const std::size_t marker = cl.value.find("base64,");
  if (marker != std::string_view::npos) {
    c.x509_base64 = std::string(trim_unicode_ws(cl.value.substr(marker + 7)));
  } else if (is_base64_encoding(cl)) {
    c.x509_base64 = remove_chars(cl.value, "\r\n ");
  }
}

// True when parse_vcard takes something from this line, so that the written
// card already carries it; KEY and PHOTO are read only in some forms.
bool read_by_parser(const ContentLine& cl) {
  static constexpr std::string_view kRead[] = {"BEGIN", "END", "VERSION", "PRODID", "UID", "FN", "N", "NICKNAME",
                                               "EMAIL", "TEL", "URL", "IMPP", "ADR", "ORG", "TITLE", "NOTE",
                                               "BDAY", "ANNIVERSARY", "CATEGORIES"};
  for (std::string_view name : kRead) {
    if (cl.name == name) return true;
  }
  // These conditions repeat the tests in read_key and read_photo. A KEY that is only a web
  // address, for example, gives false, and a merge then keeps its line.
  if (cl.name == "KEY") return cl.value.find("base64,") != std::string_view::npos || is_base64_encoding(cl);
  if (cl.name == "PHOTO") {
    return starts_with(cl.value, "data:") || is_base64_encoding(cl) || starts_with(cl.value, "http://") ||
           starts_with(cl.value, "https://");
  }
  return false;
}

}  // namespace

std::string merge_unread_properties(std::string_view written, std::string_view stored) {
  std::string kept;
  bool in_card = false;
  for (const std::string& line : unfold_lines(stored)) {
    const ContentLine cl = parse_content_line(line);
    if (cl.name == "BEGIN" && cl.value == "VCARD") {
      in_card = true;
      continue;
    }
    // Only the first stored card is used; lines before it or after its end are ignored.
    if (cl.name == "END" && cl.value == "VCARD") break;
    // A line without a colon is not a property, so it is dropped rather than copied into the new
    // card.
    if (!in_card || line.find(':') == std::string::npos || read_by_parser(cl)) continue;
    // The stored line was joined by unfold_lines, so it has to be folded again.
    fold_line(kept, line);
  }
  if (kept.empty()) return std::string(written);
  constexpr std::string_view kEnd = "END:VCARD\r\n";
  // Searching from the back puts the kept lines just inside the end of the written card. If the
  // marker is absent they go after all of the written text.
  const std::size_t end = written.rfind(kEnd);
  std::string out(written.substr(0, end == std::string_view::npos ? written.size() : end));
  out.append(kept);
  out.append(end == std::string_view::npos ? std::string_view() : written.substr(end));
  return out;
}

std::string vcard_type_label(const std::map<std::string, std::string>& params) {
  const auto it = params.find("TYPE");
  if (it == params.end()) return {};
  // Spaces are removed so that "HOME, VOICE" gives the label "home,voice".
  return remove_chars(ascii_lower(it->second), " ");
}

std::string write_vcard(const records::Contact& c) {
  std::string out;
  // Sets aside room for the short fields plus the three that can be long; the string still grows
  // if this is too little.
  out.reserve(256 + c.notes.size() + c.photo.size() + c.x509_base64.size());
  out.append("BEGIN:VCARD\r\n");
  out.append("VERSION:3.0\r\n");
  out.append("PRODID:-//velto//velto-all//EN\r\n");
  fold_line(out, "UID:" + one_line(c.uid));
  if (!c.full_name.empty()) fold_line(out, "FN:" + escape_text(c.full_name));
  // Written even when all five parts are empty. Their order must match the indexes 0 to 4 that
  // parse_vcard uses.
  fold_line(out, "N:" + escape_text(c.last_name) + ";" + escape_text(c.first_name) + ";" +
                     escape_text(c.middle_name) + ";" + escape_text(c.name_prefix) + ";" +
                     escape_text(c.name_suffix));
  if (!c.nickname.empty()) fold_line(out, "NICKNAME:" + escape_text(c.nickname));
  // A department alone still needs the empty first component: "ORG:;Sales" keeps "Sales" second,
  // where parse_vcard looks for it.
  if (!c.department.empty()) {
    fold_line(out, "ORG:" + escape_text(c.organization) + ";" + escape_text(c.department));
  } else if (!c.organization.empty()) {
    fold_line(out, "ORG:" + escape_text(c.organization));
  }
  if (!c.title.empty()) fold_line(out, "TITLE:" + escape_text(c.title));
  if (!c.notes.empty()) fold_line(out, "NOTE:" + escape_text(c.notes));
  if (c.birthday && !c.birthday->empty()) fold_line(out, "BDAY:" + one_line(*c.birthday));
  if (c.anniversary && !c.anniversary->empty()) fold_line(out, "ANNIVERSARY:" + one_line(*c.anniversary));
  if (!c.categories.empty()) {
    std::string line = "CATEGORIES:";
    for (std::size_t i = 0; i < c.categories.size(); ++i) {
      // This comma is left unescaped as the separator; commas inside a category are escaped, so
      // the two stay distinct on reading.
      if (i > 0) line.push_back(',');
      line.append(escape_text(c.categories[i]));
    }
    fold_line(out, line);
  }
  for (const auto& e : c.emails) fold_line(out, "EMAIL" + type_param(e.label) + ":" + one_line(e.value));
  for (const auto& p : c.phones) fold_line(out, "TEL" + type_param(p.label) + ":" + one_line(p.value));
  for (const auto& u : c.urls) fold_line(out, "URL" + type_param(u.label) + ":" + one_line(u.value));
  for (const auto& i : c.impps) {
    // A value with a colon is taken to include its scheme. Otherwise the label serves as the
    // scheme: "xmpp" and "ann" give "IMPP:xmpp:ann", which parse_vcard splits back into the same
    // pair.
    if (i.value.find(':') != std::string::npos) fold_line(out, "IMPP:" + one_line(i.value));
    else if (!i.label.empty()) fold_line(out, "IMPP:" + one_line(i.label) + ":" + one_line(i.value));
    else fold_line(out, "IMPP:" + one_line(i.value));
  }
  for (const auto& a : c.addresses) {
    // The two empty leading components keep the street at index 2, where parse_vcard starts
    // reading.
    fold_line(out, "ADR" + type_param(a.label) + ":;;" + escape_text(a.street) + ";" + escape_text(a.city) + ";" +
                       escape_text(a.region) + ";" + escape_text(a.postal_code) + ";" + escape_text(a.country));
  }
  if (!c.x509_base64.empty()) fold_line(out, "KEY;ENCODING=B;TYPE=X509:" + remove_chars(c.x509_base64, "\r\n "));
  if (!c.photo.empty()) write_photo(out, c.photo);
  out.append("END:VCARD\r\n");
  return out;
}

std::optional<records::Contact> parse_vcard(std::string_view text, std::string_view addressbook_id) {
  records::Contact c;
  bool in_card = false;
  for (const std::string& line : unfold_lines(text)) {
    const ContentLine cl = parse_content_line(line);
    const std::string& n = cl.name;
    if (n == "BEGIN" && cl.value == "VCARD") {
      in_card = true;
      continue;
    }
    // Later cards in the same text are not read. If the end line is missing, reading goes on to
    // the end of the text.
    if (n == "END" && cl.value == "VCARD") break;
    if (!in_card) continue;

    // When a property repeats, single fields such as the UID keep the last value, while emails,
    // phones, URLs, IMPPs and addresses add an entry for each line.
    if (n == "UID") {
      c.uid = std::string(cl.value);
    } else if (n == "FN") {
      c.full_name = unescape_text(cl.value);
    } else if (n == "N") {
      const auto parts = split_escaped(cl.value, ';');
      c.last_name = component(parts, 0);
      c.first_name = component(parts, 1);
      c.middle_name = component(parts, 2);
      c.name_prefix = component(parts, 3);
      c.name_suffix = component(parts, 4);
    } else if (n == "NICKNAME") {
      // Only the first nickname of a comma-separated list is kept.
      c.nickname = component(split_escaped(cl.value, ','), 0);
    } else if (n == "EMAIL") {
      c.emails.push_back({vcard_type_label(cl.params), std::string(cl.value)});
    } else if (n == "TEL") {
      c.phones.push_back({vcard_type_label(cl.params), std::string(cl.value)});
    } else if (n == "URL") {
      c.urls.push_back({vcard_type_label(cl.params), std::string(cl.value)});
    } else if (n == "IMPP") {
      // Splitting at the first colon leaves further colons in the handle. Without a TYPE, the
      // lower-cased scheme becomes the label.
      const std::size_t colon = cl.value.find(':');
      std::string scheme, handle;
      if (colon == std::string_view::npos) {
        handle = std::string(cl.value);
      } else {
        scheme = ascii_lower(cl.value.substr(0, colon));
        handle = std::string(cl.value.substr(colon + 1));
      }
      std::string label = vcard_type_label(cl.params);
      c.impps.push_back({label.empty() ? scheme : label, handle});
    } else if (n == "ADR") {
      const auto parts = split_escaped(cl.value, ';');
      c.addresses.push_back({vcard_type_label(cl.params), component(parts, 2), component(parts, 3),
                             component(parts, 4), component(parts, 5), component(parts, 6)});
    } else if (n == "ORG") {
      const auto parts = split_escaped(cl.value, ';');
      c.organization = component(parts, 0);
      c.department = component(parts, 1);
    } else if (n == "TITLE") {
      c.title = unescape_text(cl.value);
    } else if (n == "NOTE") {
      c.notes = unescape_text(cl.value);
    } else if (n == "BDAY") {
      c.birthday = std::string(cl.value);
    } else if (n == "ANNIVERSARY") {
      c.anniversary = std::string(cl.value);
    } else if (n == "CATEGORIES") {
      // A second CATEGORIES line replaces the first list instead of extending it, and blank items
      // are left out.
      c.categories.clear();
      for (const std::string_view item : split_escaped(cl.value, ',')) {
        std::string value = unescape_text(trim_unicode_ws(item));
        if (!value.empty()) c.categories.push_back(std::move(value));
      }
    } else if (n == "KEY") {
      read_key(c, cl);
    } else if (n == "PHOTO") {
      read_photo(c, cl);
    }
  }
  // The trim removes the trailing space when there is no last name, so "Ann" alone gives "Ann".
  if (c.full_name.empty() && !c.first_name.empty())
    c.full_name = std::string(trim_unicode_ws(c.first_name + " " + c.last_name));
  if (c.full_name.empty()) return std::nullopt;
  // This has to follow the check above: full_name is known to be non-empty here, so the contact
  // gets a non-empty uid.
  if (c.uid.empty()) c.uid = c.full_name;
  c.addressbook_id = std::string(addressbook_id);
  // The whole input is kept, including text outside the card that was read.
  c.vcard_raw = std::string(text);
  return c;
}

}  // namespace velto::dav

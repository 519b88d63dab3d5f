// vCard 3.0 (RFC 2426) writing and reading for contacts. The two are not exact
// inverses: the writer emits a fixed subset of properties in a fixed order,
// the reader recognises a few more and keeps the whole source in vcard_raw.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/contact.hpp"

namespace velto::dav {

// The vCard text of `contact`; never fails. The caller decides the uid.
std::string write_vcard(const records::Contact& contact);

// The first card of `text`, or nothing when it holds no usable contact (no
// name). Reading never fails on malformed lines; they are skipped.
std::optional<records::Contact> parse_vcard(std::string_view text, std::string_view addressbook_id);

// The card to send when a stored contact is updated: `written` (a card from
// write_vcard) with every property of the first card in `stored` that
// parse_vcard does not read added before its END line, so that what the
// record cannot carry (grouped lines with their labels, X- properties, GEO,
// TZ, ...) survives the update. VERSION and PRODID come from the writer only;
// lines without a colon are dropped. `stored` without a card changes nothing.
std::string merge_unread_properties(std::string_view written, std::string_view stored);

// The TYPE parameter of one content line, lower-cased and without spaces;
// empty when the line has none.
std::string vcard_type_label(const std::map<std::string, std::string>& params);

}  // namespace velto::dav

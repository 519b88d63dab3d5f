// Reading WebDAV multistatus replies (RFC 4918 section 13) without an XML
// parser: a tag scanner that finds elements by local name, without regard to
// ASCII case, namespace prefixes or namespace declarations, and the helpers
// built on it. Reading never fails: malformed text only gives fewer matches.
//
// The scanner is linear in its input: it walks the text by offsets and
// compares tag names in place without regard to ASCII case (no lower-cased
// copy is made); find_tag stops at its first match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::dav {

// The inner text of every element whose local name is `name`, in document
// order. Elements nested inside a returned one are not returned separately;
// a self-closing element gives an empty text; an element left open at the
// end is not returned. The texts view into `xml`, with letter case, white
// space, entities and CDATA sections kept.
std::vector<std::string_view> find_all_tags(std::string_view xml, std::string_view name);

// The first text find_all_tags would give, or nothing.
std::optional<std::string_view> find_tag(std::string_view xml, std::string_view name);

// The prop text of the first propstat of `response` whose status contains
// "200 OK" (without regard to ASCII case); nothing when no propstat passes,
// or when the first one that passes has no prop.
std::optional<std::string_view> successful_prop(std::string_view response);

// CDATA wrappers removed, then &lt; &gt; &quot; &apos; and last &amp;
// replaced (one level only). Numeric character references stay.
std::string decode_xml_text(std::string_view text);

// The text trimmed of ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

// True when a content line of the iCalendar or vCard text is "UID" (upper
// case, parameters allowed) with a value that, trimmed, equals `uid` byte for byte.
bool text_has_uid(std::string_view text, std::string_view uid);

// One response of a multistatus reply that has an href and a successful
// propstat. `href` is decoded and trimmed; `prop` views into the reply.
struct MultistatusEntry {
  std::string href;
  std::string_view prop;
};

// The responses of `reply` in document order; those without an href or
// without a successful propstat are left out.
std::vector<MultistatusEntry> walk_multistatus(std::string_view reply);

// An ETag as a getetag element gives it: decoded, trimmed, and stripped of
// every leading and trailing double quote and apostrophe.
std::string clean_etag(std::string_view getetag);

}  // namespace velto::dav

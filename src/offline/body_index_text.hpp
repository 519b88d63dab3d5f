// The two texts a stored body contributes to the full-text index: the body
// reduced to plain words, and the file names of the message's attachments.
// Pure functions: no state, no database, no failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::offline {

// Each run of Unicode White_Space becomes one space; none at either end.
std::string collapse_whitespace(std::string_view text);

// The plain-text body when it holds a non-space character; otherwise the
// HTML body with its markup stripped (every tag becomes one space, script and
// style blocks vanish) and six entities decoded once; white space collapsed.
std::string body_index_text(const std::optional<std::string_view>& html, const std::optional<std::string_view>& text);

// The "filename" (else "name") strings of the objects in the top-level
// "attachments" array of the headers JSON, joined by single spaces. Text that
// is not JSON, or of another shape, gives "".
std::string attachment_names_from_headers(const std::optional<std::string_view>& headers_json);

}  // namespace velto::offline

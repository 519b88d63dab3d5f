// The shared procedure of the ZIP-based document extractors (OOXML, ODF, EPUB).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "attachment_text/extractor.hpp"

namespace velto::attachment_text {

// Collected text stops growing once it is longer than this (5 MiB); the piece
// that crossed it is kept whole.
inline constexpr std::size_t container_text_cap = 5u * 1024u * 1024u;
// No member is decompressed beyond this many bytes (64 MiB), so a small
// archive cannot make us hold a huge member in memory.
inline constexpr std::size_t container_member_bound = 64u * 1024u * 1024u;
// Nor the members together beyond this (256 MiB): entries of a crafted archive
// can share one compressed stream, so the member bound alone would let a few
// kilobytes cost gigabytes of inflating.
inline constexpr std::size_t container_total_bound = 256u * 1024u * 1024u;

// Opens `bytes` as a ZIP archive and collects the character data of every
// member whose lower-cased name matches a target: a target starting with "."
// matches a name ending with it, any other a name containing it. Members are
// read in archive order; an unreadable member (encrypted, unknown compression,
// damaged data) adds nothing. Only an archive that cannot be opened fails,
// with "zip open: " and the ZIP reader's description. Passing the total bound
// or spending the budget ends the reading with the text collected so far and
// `truncated` set.
Result<ExtractionResult> extract_zip_xml_text(std::string_view bytes, std::span<const std::string_view> targets,
                                              std::string_view extractor, const ExtractionBudget& budget);

}  // namespace velto::attachment_text

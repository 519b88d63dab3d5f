// Writing UIDs as an IMAP sequence set (RFC 3501 section 9) that stays short
// however many UIDs it names: servers cap the length of a command line, so a
// plain comma list of a large match would be refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velto::mail {

// The UIDs sorted, each run of consecutive numbers written as one range:
// {9, 1, 2, 3, 5} gives "1:3,5,9". A UID named twice counts once; 0, which no
// message has, is left out; no UIDs give the empty text.
std::string compact_uid_set(std::span<const std::uint32_t> uids);

}  // namespace velto::mail

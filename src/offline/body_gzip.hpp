// The in-memory gzip codec of stored bodies (RFC 1952 around RFC 1951).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::offline {

// One gzip member at deflate level 6 with the fixed header
// 1F 8B 08 00 00000000 00 FF (no name, no time, operating system unknown).
Result<std::string> gzip_bytes(std::string_view bytes);

// Decodes one gzip member; bytes after it are ignored. Errors: "invalid gzip
// header", "corrupt deflate stream", "corrupt gzip stream does not have a
// matching checksum", "unexpected end of gzip stream".
Result<std::string> gunzip_bytes(std::string_view gz);

}  // namespace velto::offline

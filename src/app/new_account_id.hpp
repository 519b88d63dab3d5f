// Fresh account ids: random (version 4) UUIDs from the operating system's
// random source.
#pragma once

#include <string>

#include "base/error.hpp"

namespace velto::app {

// 36 characters: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12
// separated by "-", version 4 and the RFC 4122 variant (RFC 4122 section
// 4.4). Fails only when the random source does.
Result<std::string> new_account_id();

}  // namespace velto::app

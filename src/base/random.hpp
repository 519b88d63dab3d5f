// Random bytes from the kernel's source, and the names made from them.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace velto {

// Fills `out` with `n` bytes from the kernel's random source (retried on
// interruption); fails with "random source: {reason}".
Result<void> random_bytes(void* out, std::size_t n);

// `n` random bytes as lower-case hex (2n characters).
Result<std::string> random_hex(std::size_t n);

// A version 4 UUID in its lower-case 8-4-4-4-12 text form.
Result<std::string> random_uuid_v4();

}  // namespace velto

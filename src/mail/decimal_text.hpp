// Decimal numbers given as text (UIDs, part numbers): an optional leading
// "+", then one or more ASCII digits and nothing else. Leading zeros are
// allowed; a value past the type's range is refused, never wrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::mail {

std::optional<std::uint32_t> decimal_u32(std::string_view text);
std::optional<std::uint64_t> decimal_u64(std::string_view text);

}  // namespace velto::mail

// The opener's URL scope: which addresses the opener may hand to the system's
// handler. Both the opener's own "open_url" and the shell's link handling
// decide through this check.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "config/permissions.hpp"

namespace velto::config {

// The catalogue whose global scope holds the opener's URL values.
inline constexpr std::string_view kOpenerCatalogue = "opener";

// Checks `url` (and the program `with`, when the request names one) against
// the URL values of the opener's global scope and of the command scopes that
// `grants` carry. A denied value that matches refuses; otherwise an allowed
// value must match. A value matches when it is an object with a text member
// "url" whose glob pattern matches the whole address as received
// (case-sensitively; "*" also spans "/" and ":"), and the request names no
// program, since no value names one. The refusal reads
// "Not allowed to open url {url}", followed by " with {with}" when a program
// was named.
Result<void> check_open_url(const CapabilityTable& table, std::span<const CommandGrant* const> grants,
                            std::string_view url, std::optional<std::string_view> with);

}  // namespace velto::config

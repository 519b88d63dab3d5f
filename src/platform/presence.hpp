// The user-presence check: asks the platform to confirm that the person at the
// machine is the signed-in user. Linux offers no such verifier to us, so the
// check reports the platform as unavailable.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace velto::platform {

// The availability value that says no verifier device is present.
inline constexpr int kPresenceDeviceNotPresent = 1;

// True when the user was verified, false when not (cancelled, retries used
// up); an error when the check cannot be made. Blocks while a prompt is open:
// run it on the blocking pool. `reason` is the prompt's message.
Result<bool> check_user_presence(std::string_view reason);

}  // namespace velto::platform

// The Linux presence check: no verifier is available, so every check fails
// with the unavailable text before any prompt could be shown.
#include "platform/presence.hpp"

namespace velto::platform {

Result<bool> check_user_presence(std::string_view /*reason*/) {
  return fail("Windows Hello unavailable (availability code {})", kPresenceDeviceNotPresent);
}

}  // namespace velto::platform

// The process-wide simulated-offline switch: off at start, never stored.
// Mail operations refuse to touch the network while it is on.
#pragma once

namespace velto {

bool simulated_offline();
void set_simulated_offline(bool on);

}  // namespace velto

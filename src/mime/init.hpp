// GMime's one-time set-up for the whole process.
#pragma once

namespace velto::mime {

// Initialises GMime once per process; safe to call from any thread, any number
// of times (later calls return at once). Every entry point of this module calls
// it, so callers that only use the facade never need to.
void ensure_initialized();

}  // namespace velto::mime

// Handing addresses and files to the desktop: the default handler of an
// address's scheme, and the file manager's view of selected items. Both block
// (process start, session-bus calls): call them on the blocking pool.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::platform {

// Hands `uri` to the desktop's default handler for it (GIO's choice from the
// user's and the system's application associations) and waits for the
// hand-over, not for the program. No shell or command line is involved: the
// handler receives the address as one argument. Fails with "open failed: "
// and GIO's reason.
Result<void> open_with_default_handler(std::string_view uri);

// Shows the items at `absolute_paths` selected in the user's file manager
// through org.freedesktop.FileManager1.ShowItems on the session bus, waiting
// at most `limit` for its answer. When there is no session bus or no file
// manager answers, opens each item's containing folder with the default
// handler instead (each folder once, in order) — never an item itself, which
// could be a program or a document that runs code.
Result<void> reveal_items(std::span<const std::string> absolute_paths, std::chrono::milliseconds limit);

}  // namespace velto::platform

// The calendar side's diagnostic trace. Readers and writers hand their tagged
// lines ("[parse_vevent] …") to one process-wide sink; the DAV adapter installs
// the sink that appends them to its debug file. With no sink, lines are dropped.
#pragma once

#include <string_view>

namespace velto::dav {

// Receives one text per call, each already ending in a line feed; must not throw.
using DebugSink = void (*)(std::string_view text);

// Installs `sink` (nullptr drops lines) and gives the one it replaced.
DebugSink set_debug_sink(DebugSink sink);

// Hands `text` to the installed sink; never fails.
void debug_log(std::string_view text);

}  // namespace velto::dav

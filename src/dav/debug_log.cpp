// The process-wide diagnostic sink of the calendar side.
#include "dav/debug_log.hpp"

#include <atomic>

namespace velto::dav {
namespace {
std::atomic<DebugSink> g_sink{nullptr};
}  // namespace

DebugSink set_debug_sink(DebugSink sink) { return g_sink.exchange(sink); }

void debug_log(std::string_view text) {
  if (const DebugSink sink = g_sink.load()) sink(text);
}

}  // namespace velto::dav

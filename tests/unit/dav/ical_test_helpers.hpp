// Helpers shared by the iCalendar tests: text built from lines, and the
// diagnostic lines captured while one test runs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dav/debug_log.hpp"

namespace velto::dav::testing {

// The lines joined, each ended by CRLF.
inline std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

// The diagnostic lines seen since the current TraceCapture began.
inline std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}

// Captures the diagnostic lines for the length of one test.
class TraceCapture {
 public:
  TraceCapture() {
    captured().clear();
    previous_ = set_debug_sink([](std::string_view text) { captured().emplace_back(text); });
  }
  ~TraceCapture() { set_debug_sink(previous_); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

 private:
  DebugSink previous_;
};

}  // namespace velto::dav::testing

// The process-wide desktop services.
#include "app/desktop_services.hpp"

#include <atomic>

namespace velto::app {
namespace {
std::atomic<DesktopServices*> g_services{nullptr};
}  // namespace

void install_desktop(platform::Desktop& desktop) {
  if (g_services.load()) return;
  // Both live until the process ends: tasks may still reach them late.
  auto* center = new NotifyCenter(desktop);
  auto* services = new DesktopServices{desktop, *center};
  DesktopServices* expected = nullptr;
  if (!g_services.compare_exchange_strong(expected, services)) {
    delete services;
    delete center;
  }
}

DesktopServices* desktop_services() { return g_services.load(); }

}  // namespace velto::app

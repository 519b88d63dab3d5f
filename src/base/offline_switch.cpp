/*
 * Keeps a single process-wide atomic flag, so threads can read and flip it without a lock.
 */
#include "base/offline_switch.hpp"

#include <atomic>

namespace velto {
namespace {
std::atomic<bool> g_simulated_offline{false};
}

bool simulated_offline() { return g_simulated_offline.load(std::memory_order_acquire); }
void set_simulated_offline(bool on) { g_simulated_offline.store(on, std::memory_order_release); }

}  // namespace velto

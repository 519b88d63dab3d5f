// The process's settings for the C library's allocator: its only tuning, in
// one place.
#include "runtime/memory.hpp"

#include <malloc.h>

namespace velto::runtime {
namespace {

// The allocator's defaults: blocks from 128 KiB on are mapped on their own
// and unmapped when freed, and the free space at the top of an arena is given
// back once it passes 128 KiB. Setting either keeps both where they are.
constexpr int kMapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;

}  // namespace

void settle_memory_release() {
  (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace velto::runtime

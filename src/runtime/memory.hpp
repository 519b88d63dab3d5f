// How the process hands memory it no longer uses back to the system. The
// allocator's own policy keeps freed memory for reuse, per thread, which a
// long-running program with many threads and large but passing work (the
// indexing of a large mailbox) pays for in resident memory for as long as it
// runs.
#pragma once

namespace velto::runtime {

// Fixes the allocator's thresholds at their defaults for the whole run. Call
// first thing in main, before any other thread starts. Left to adjust
// themselves, they rise to the size of the largest block freed so far, after
// which each thread's arena keeps up to twice that much free space for good.
void settle_memory_release();

// Returns the free memory the allocator holds in all its arenas to the
// system. Takes a few milliseconds, with the arenas locked in turn: call it
// after a large piece of work, on the blocking pool.
void release_free_memory();

}  // namespace velto::runtime

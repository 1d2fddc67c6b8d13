#include "core/heap_bounds.hpp"

#include <malloc.h>

namespace ovik::core {

void bound_heap_growth() {
#ifdef M_ARENA_MAX
    // One arena for every thread: with two, a large answer still leaves its freed memory resident
    // twice over. Small blocks come from each thread's own cache first, so the shared lock is
    // taken far less often than once per allocation.
    mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds instead of glibc's sliding ones, which after one large free keep up to
    // 64 MiB of free heap per arena: large buffers come from and go back to the system at once.
    // Buffers of a few MiB (a spoken paragraph's audio and its frame, made on every call) stay
    // in the heap, so each call does not fault some 300 fresh pages in again.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

}  // namespace ovik::core

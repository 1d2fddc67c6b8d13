#pragma once
// Bounds on how much freed memory the C heap keeps resident. Call once at start, before the
// runtime starts its threads: glibc gives each thread that allocates an arena of its own and
// keeps the freed memory of each, so a large answer built on every pool worker in turn would
// grow the resident size by the answer's size per worker.
namespace ovik::core {

void bound_heap_growth();

}  // namespace ovik::core

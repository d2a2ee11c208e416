#include "platform/HeapSettings.h"

#include <malloc.h>

namespace platform {

namespace {

// From this size on a block is a mapping of its own.
constexpr int MAPPED_FROM = 128 * 1024;
// Arenas of all threads together.
constexpr int ARENAS = 4;
// Free memory at the top of an arena beyond this goes back to the system.
constexpr int TRIMMED_FROM = 256 * 1024;

}  // namespace

bool BoundHeap()
{
    const bool mapped = mallopt(M_MMAP_THRESHOLD, MAPPED_FROM) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, TRIMMED_FROM) == 1;
    const bool arenas = mallopt(M_ARENA_MAX, ARENAS) == 1;
    return mapped && trimmed && arenas;
}

}  // namespace platform

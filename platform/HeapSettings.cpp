#include "platform/HeapSettings.h"

#include <malloc.h>

namespace platform {

namespace {

// Arenas of all threads together.
constexpr int ARENAS = 4;

}  // namespace

bool BoundHeap()
{
    return mallopt(M_ARENA_MAX, ARENAS) == 1;
}

}  // namespace platform

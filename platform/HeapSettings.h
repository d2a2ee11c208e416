// The allocator's settings of the program, made once at start-up before any
// thread runs.
#pragma once

namespace platform {

// Keeps what the program's threads free from staying with the process: the
// web servers' hundreds of worker threads share a few arenas instead of one
// each, so that what one thread freed serves the next instead of lying idle
// in an arena of its own. (The size from which blocks are mapped on their own
// stays the allocator's, which raises it as large blocks are freed: fixed at
// a small size, it made every growth of the signature library's buffers map
// and fault in fresh pages, many times slower.) False when the allocator
// refused the setting.
bool BoundHeap();

}  // namespace platform

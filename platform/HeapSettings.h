// The allocator's settings of the program, made once at start-up before any
// thread runs.
#pragma once

namespace platform {

// Keeps what the program frees from staying with the process: every block
// from 128 KiB on is mapped on its own and given back to the system when it
// is freed (the allocator would otherwise raise that size after each large
// free, and serve later large blocks from its arenas, which keep them), and
// the web servers' hundreds of worker threads share a few arenas instead of
// one each. False when the allocator refused a setting.
bool BoundHeap();

}  // namespace platform

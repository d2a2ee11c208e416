// The allocator's settings of the program, made once at start-up before any
// thread runs.
#pragma once

#include <optional>
#include <string>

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

// Large blocks in huge pages. A request of tens of MB passes through a few
// blocks of its size (the post, its form, the parsed request, the page the
// viewer shows, the answer), each faulted in page by page; in 2 MiB pages
// the kernel takes 512 times fewer faults, which on a virtual machine cost
// more than the copying itself. The allocator reads the setting only as the
// process starts: the program runs itself again with it, once, as its first
// step, and the programs it starts (the web engine's, the PDF renderer) get
// the environment as it was. Returns only when no new run was needed or the
// new run could not start.
void UseHugePagesForLargeBlocks(char** argv);

// The allocator's settings with large blocks in huge pages added to those
// given (nullptr: none), or nothing where they already say how to use huge
// pages (the user's choice stands).
std::optional<std::string> TunablesWithHugePages(const char* given);

}  // namespace platform

// A program that renders hostile documents (the secure viewer's PDF render
// program) confines itself before it reads a byte of the document, so that a
// document that takes over the renderer finds nothing worth taking. Beside
// what the viewer sets before it starts the program
// (platform/LimitedChild.h: no new privileges, no processes, no bytes into
// files, the root folder, a process group of its own), the layers are:
//   - writing into a file ends in an error, not in SIGXFSZ;
//   - Landlock (Linux 5.13 and later): files may be read only in the folders
//     of fonts and of the renderer's data (FontAndDataFolders), nothing may
//     be written, made, removed or run anywhere; from Landlock's sixth
//     version on (Linux 6.12) no signal reaches a process outside the
//     program;
//   - a seccomp filter: only the system calls rendering needs; sockets,
//     ptrace, other processes' memory, starting processes (a thread may
//     start), raising a limit, signals to other processes and fcntl
//     beyond descriptor flags and copies (an owner for signals, O_ASYNC,
//     leases, locks, notices) end in EPERM.
// A layer the kernel lacks is left out; each such layer gives a line for
// the viewer's log.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The folders the program may read in, from the environment it was given
// (HOME and the XDG folders for the user's fonts and font caches).
std::vector<std::string> FontAndDataFolders();

// Confines the process; the lines say which layers the kernel lacks.
std::vector<std::string> Confine();

}  // namespace platform

// The calling user's own processes, found by the name of their program file,
// signalled, and started detached.
//
// A process counts as the user's when its real user id is the caller's;
// processes of other users are never listed or signalled from here, even for
// root. A process's name is the base name of
// the target of /proc/<pid>/exe (without a " (deleted)" suffix), compared byte
// for byte; a process whose link cannot be read (a zombie, a kernel thread)
// has no name and is never listed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// The user's processes whose program file has exactly this base name.
// listed (when given) becomes false when the process table cannot be read.
std::vector<pid_t> FindOwnProcesses(const std::string& programName, bool* listed = nullptr);

// True when pid is a live process of the user whose program file has this
// base name. Never true for pid <= 0.
bool IsOwnProcessNamed(pid_t pid, const std::string& programName);

enum class StopSignal { Terminate, Kill };
// Sends SIGTERM or SIGKILL to pid (> 0 only); true when it was delivered.
bool SendStopSignal(pid_t pid, StopSignal signal);

// Starts the program file at path, detached from the caller: no arguments,
// standard input from /dev/null, the caller's other descriptors (beyond
// standard output and error) closed, default signal handling and no blocked
// signals, in a session of its own, as the grandchild of a double fork so
// that the caller never has a child or a zombie of it. True only when the
// program file was executed (a close-on-exec pipe reports a failed exec).
bool StartDetached(const std::string& path);

// The first executable regular file of that name in the absolute folders of
// PATH (relative entries, including the empty one, are skipped); "" when
// there is none or name contains a "/".
std::string FindInSearchPath(const std::string& name);

}  // namespace platform

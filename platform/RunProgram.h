// Running an outside program and waiting for it, with an argument vector
// (never a shell string), standard input from /dev/null (so a tool that would
// ask for a password reads end of file instead of waiting), its output
// discarded, and a bounded wait.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct ProgramResult {
    bool started = false;   // the program could be started
    bool timedOut = false;  // it outlived the wait and was killed
    int exitCode = -1;      // its exit code; -1 when it ended by a signal or was not started
};

// Runs argv[0] (an absolute path, or a name looked up on PATH) with argv and
// the caller's environment, waiting at most timeoutMs milliseconds; a program
// still running then is killed (SIGKILL) and reaped.
ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutMs);

// The full path of an executable file named name in one of PATH's folders,
// or "" when there is none (name must hold no "/").
std::string FindProgramOnPath(const std::string& name);

}  // namespace platform

// Running a helper program of our own on hostile input under limits the
// kernel enforces: the child gets its input as standard input (a sealed
// memory file, so no pipe has to be fed while it runs), writes its answer to
// a pipe, and is held to an address-space and a processor-time limit set
// before it runs a single instruction of its own, and to a wall-clock
// deadline after which it is killed (SIGKILL) and reaped. It is started with
// an argument vector (never a shell), the environment given, no file
// descriptor of ours but its standard input and output (standard error goes
// to /dev/null), default signal handling, and it is killed when the thread
// that started it ends. It runs in the root folder, as the leader of a
// process group of its own, which is killed whole when the run ends (a
// process it started does not outlive it), without the right to gain
// rights on exec (no new privileges), and may neither start processes
// (RLIMIT_NPROC 0, where the kernel holds its user to it) nor write a byte
// into a file (RLIMIT_FSIZE 0; a write past it raises SIGXFSZ).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct ChildLimits {
    size_t addressSpaceBytes = 512u * 1024 * 1024;  // RLIMIT_AS
    int processorSeconds = 20;                       // RLIMIT_CPU (SIGXCPU, a second later SIGKILL)
    std::chrono::milliseconds deadline{30000};       // wall clock, from the start
    size_t maxOutputBytes = 128u * 1024 * 1024;      // more on its output: killed
};

struct ChildRun {
    enum class End {
        NotStarted,     // the program could not be started
        Exited,         // it ended by itself; exitCode holds its code
        Signalled,      // a signal ended it; signal holds it
        ProcessorTimeUsed,  // the kernel ended it at its processor-time limit
        DeadlinePassed, // still running at the deadline: killed
        OutputTooLarge, // wrote more than maxOutputBytes: killed
        Stopped,        // the caller's wait step asked to stop: killed
    };
    End end = End::NotStarted;
    int exitCode = -1;
    int signal = 0;
    std::vector<unsigned char> output;  // what it wrote to its standard output (without onOutput)
    std::string error;                  // why it could not be started
};

// Runs program (an absolute path) with argv (argv[0] included) and exactly
// the environment env ("NAME=value" entries), input on its standard input.
// While it runs, waitStep is called about every 10 milliseconds on the
// calling thread (for example to let a toolkit handle its events); when it
// returns false the child is killed and the run ends as Stopped. Whatever
// way the run ends, the child has been reaped when this returns. With
// onOutput, what the child writes is handed to it as it comes, in pieces,
// instead of being kept in the run's output (the limit counts it the same).
ChildRun RunLimitedChild(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::vector<unsigned char>& input,
                         const ChildLimits& limits, const std::function<bool()>& waitStep = {},
                         const std::function<void(const unsigned char*, size_t)>& onOutput = {});

}  // namespace platform

/*
 * Finds an executable in the absolute folders of PATH and runs a program with posix_spawn, then
 * waits for it by polling. The child gets /dev/null on descriptors 0, 1 and 2, an empty signal
 * mask and default handling of SIGPIPE, SIGTERM and SIGINT. Waiting polls waitpid with sleeps that
 * grow up to a bound; at the deadline the child is killed and reaped. ProgramResult is filled step
 * by step: started once the spawn succeeds, then exitCode only on a normal exit, or timedOut.
 */
#include "platform/RunProgram.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

std::string FindProgramOnPath(const std::string& name)
{
    // A name holding "/" is a path, not something to look up, so it yields "" like an empty name.
    if (name.empty() || name.find('/') != std::string::npos)
        return std::string();
    const char* path = std::getenv("PATH");
    // Used only when PATH is unset; a set but empty PATH gives one empty entry and finds nothing.
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // "<=" also visits an empty last entry; for "/a:" this yields "/a", then "" (skipped), and the
    // loop ends with start one past the end.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // Only absolute folders are searched, so empty and relative entries such as "." never find
        // a program.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + name;
            struct stat info {};
            // The candidate must be a regular file that the real user may execute.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutMs)
{
    ProgramResult result;
    if (argv.empty() || argv[0].empty())
        return result;
    // argv[0] holding "/" is used as it stands; a bare name goes through the PATH search.
    const std::string program = argv[0].find('/') != std::string::npos ? argv[0] : FindProgramOnPath(argv[0]);
    if (program.empty())
        return result;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs a null-terminated argument array.
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return result;
    // Opened in the child only; a tool that reads stdin sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    // Without this, signals blocked in the calling thread would stay blocked in the child across
    // exec.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    // Signals ignored by the caller (for example SIGPIPE) would otherwise stay ignored in the
    // child after exec.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and default sets take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // The caller's environment is passed through unchanged.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return result;
    result.started = true;

    // A negative or zero timeout sets the deadline to now, so a running child is killed after the
    // first check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    int status = 0;
    // The sleep doubles 1, 2, 4, 8, 16, 32 ms and then stays at 32 ms, because doubling stops once
    // it reaches 20 ms.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // On any other waitpid failure the result keeps started true and exitCode -1.
        if (done < 0 && errno != EINTR)
            return result;
        // The deadline is checked after waitpid, so a child that ended just in time is still
        // counted as exited.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // A blocking wait after SIGKILL reaps the child so that no zombie remains; it is
            // retried on EINTR.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.timedOut = true;
            return result;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20))
            pause *= 2;
    }
    // A child ended by a signal leaves exitCode at -1.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace platform

/*
 * Finds this user's processes by their program file's base name through /proc, sends them stop
 * signals, looks up programs on PATH and starts a program detached. Matching reads the real user
 * id from the status file before the exe link. StartDetached forks twice, so the program is
 * adopted by another process and never waits as our zombie. A close-on-exec pipe tells whether its
 * exec succeeded.
 */
#include "platform/OwnProcesses.h"
#include "platform/Process.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// The base name of the process's program file; "" when unknown.
std::string ExeBaseName(const std::string& procDir)
{
    char target[PATH_MAX + 1];
    // readlink does not terminate the text; n gives its length. For processes whose link cannot be
    // read, n <= 0 gives "".
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, PATH_MAX);
    if (n <= 0)
        return {};
    std::string path(target, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    // The kernel appends " (deleted)" once the program file has been removed or replaced, so
    // "/usr/bin/x (deleted)" still gives "x".
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's real user id from its status file (the owner of its /proc
// folder is root instead while a process is not dumpable).
bool OwnedByUser(const std::string& procDir)
{
    const int fd = ::open((procDir + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    // Only the first 4095 bytes are read, leaving room for the terminator; the Uid line must lie
    // within them.
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    // The leading newline makes the match start a line. strtoul skips the tab, and its first
    // number is the real id; end unmoved means no digits.
    const char* uid = std::strstr(buffer, "\nUid:");
    if (!uid)
        return false;
    char* end = nullptr;
    const unsigned long realUid = std::strtoul(uid + 5, &end, 10);
    return end != uid + 5 && realUid == static_cast<unsigned long>(::getuid());
}

bool Matches(const std::string& procDir, const std::string& programName)
{
    // The cheaper status check runs before the exe link is read.
    return !programName.empty() && OwnedByUser(procDir) && ExeBaseName(procDir) == programName;
}

}  // namespace

std::vector<pid_t> FindOwnProcesses(const std::string& programName, bool* listed)
{
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (listed)
        *listed = dir != nullptr;
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        // Only numeric entries are process folders; the others are skipped.
        if (!IsProcessIdText(entry->d_name))
            continue;
        if (Matches(std::string("/proc/") + entry->d_name, programName))
            found.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    ::closedir(dir);
    return found;
}

bool IsOwnProcessNamed(pid_t pid, const std::string& programName)
{
    // A zero or negative pid is refused before any path is built.
    return pid > 0 && Matches("/proc/" + std::to_string(pid), programName);
}

bool SendStopSignal(pid_t pid, StopSignal signal)
{
    if (pid <= 0)
        return false;
    // False when kill fails, for example for a process that has ended or one that is not ours.
    return ::kill(pid, signal == StopSignal::Kill ? SIGKILL : SIGTERM) == 0;
}

std::string FindInSearchPath(const std::string& name)
{
    // Only a bare name is searched; a name with a slash or an empty one gives "".
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    std::string list = path;
    size_t start = 0;
    // The <= lets a trailing colon yield one last empty entry. Empty and relative entries are
    // skipped: "/usr/bin::bin" tries only "/usr/bin".
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
        struct stat info {};
        // stat follows links; a candidate must be a regular file that this user may run.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool StartDetached(const std::string& path)
{
    if (path.empty())
        return false;
    // Everything the children need is made before the fork: after it only
    // async-signal-safe calls are made.
    int report[2];
    // The pipe is close-on-exec: a successful exec closes the grandchild's write end unwritten,
    // and a failure writes its errno.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const char* file = path.c_str();

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // The middle child ends at once, so the grandchild is reparented; a failed fork is
        // reported through the pipe first.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int error = errno;
                (void)!::write(report[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s)
            ::sigaction(s, &defaults, nullptr);
        // Standard input reads /dev/null; standard output and error stay as inherited.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0 && null != STDIN_FILENO) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
        // Descriptors beyond the standard three end with the exec (the
        // report pipe is close-on-exec already).
        if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
            const long max = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
                if (fd != report[1])
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::execv(file, argv);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // The middle child ends right after its fork, so this wait is short.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    // With the parent's write end closed above, read returns 0 once the middle child has ended and
    // the grandchild has exec'd. Any bytes mean a reported errno, and a failed read also gives
    // false.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return n == 0;
}

}  // namespace platform

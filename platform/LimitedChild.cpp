/*
 * Runs a program in a child whose limits are set between fork and exec. RunLimitedChild builds the
 * argument and environment arrays, the input memory file, the output pipe and /dev/null before
 * forking, all moved above descriptor 2 and owned by Fd so that every early return closes them.
 * StartChild resets signals, joins a group of its own, sets limits and moves the three descriptors
 * to 0, 1 and 2 before execve. The parent then drains the pipe in 10 ms steps against the output
 * limit; once the pipe ends, it waits for the exit, kills the group and reaps. The deadline and
 * waitStep are checked on every turn.
 */
#include "platform/LimitedChild.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd; }
    void Reset(int other)
    {
        Close();
        fd = other;
    }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// A copy of fd numbered 3 or more (close-on-exec), so that moving the
// child's descriptors to 0, 1 and 2 never overwrites one still to be moved.
int AboveStandard(int fd)
{
    // A negative value passes through unchanged, so a failed call before it still shows as -1 to
    // the caller's check.
    if (fd < 0 || fd > 2)
        return fd;
    // The copy takes the lowest free number from 3 up. The original is closed whether or not the
    // copy succeeded, so a failed copy gives -1.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return copy;
}

bool WriteAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The input as a sealed memory file read from its start; -1 when it cannot
// be made.
int InputFile(const std::vector<unsigned char>& input)
{
    // Sealing must be allowed at creation for F_ADD_SEALS below to work. Close-on-exec keeps the
    // file out of other programs; the child gets it through dup2 to 0, whose copy lacks the flag.
    const int fd = ::memfd_create("tessera-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // Writing leaves the offset at the end; rewinding lets the child read from byte 0.
    if (!WriteAll(fd, input.data(), input.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// The child leads a process group of its own: every process it may have
// started goes with it.
void KillGroup(pid_t pid)
{
    ::kill(-pid, SIGKILL);
}

void KillAndReap(pid_t pid, int& status)
{
    // The direct kill below reaches the child even where the group does not exist yet. Only EINTR
    // repeats the wait.
    KillGroup(pid);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void StartChild(const char* program, char* const* argv, char* const* envp, int input, int output,
                             int devNull, pid_t parent, const ChildLimits& limits)
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // SIGKILL and SIGSTOP cannot have handlers, so they are skipped.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            ::sigaction(s, &defaults, nullptr);
    // The child inherits the parent's mask, which blocks every signal around fork, so it is
    // cleared here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent ended before the prctl, the death signal would never come; the child ends at
    // once instead.
    if (::getppid() != parent)
        ::_exit(127);
    ::setpgid(0, 0);
    // Neither the program nor anything it runs gains rights (kernels
    // before 3.5 lack the setting: the program notes it itself).
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // Exit code 127 marks a failed setup: the parent then sees Exited with code 127.
    if (::chdir("/") != 0)
        ::_exit(127);

    const rlim_t space = static_cast<rlim_t>(limits.addressSpaceBytes);
    const rlimit addressSpace{space, space};
    // Zero or a negative number is raised to 1 second. The hard limit is one second above the soft
    // one: 20 gives SIGXCPU at 20 and SIGKILL at 21 seconds of processor time.
    const rlim_t seconds = static_cast<rlim_t>(limits.processorSeconds > 0 ? limits.processorSeconds : 1);
    const rlimit processor{seconds, seconds + 1};
    const rlimit nothing{0, 0};
    // If any limit is refused, the child ends before exec, so the program never runs without them.
    if (::setrlimit(RLIMIT_AS, &addressSpace) != 0 || ::setrlimit(RLIMIT_CPU, &processor) != 0 ||
        ::setrlimit(RLIMIT_CORE, &nothing) != 0 || ::setrlimit(RLIMIT_NPROC, &nothing) != 0 ||
        ::setrlimit(RLIMIT_FSIZE, &nothing) != 0)
        ::_exit(127);

    // The three sources are numbered 3 or more, so no dup2 here overwrites one still to be moved.
    // The copies on 0, 1 and 2 lack close-on-exec; close_range ends the rest.
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(devNull, 2) < 0)
        ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

ChildRun RunLimitedChild(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::vector<unsigned char>& input,
                         const ChildLimits& limits, const std::function<bool()>& waitStep,
                         const std::function<void(const unsigned char*, size_t)>& onOutput)
{
    ChildRun run;
    if (program.empty() || program[0] != '/' || argv.empty()) {
        run.error = "no absolute program path";
        return run;
    }
    // Checked before forking, so a missing program ends as NotStarted with error text rather than
    // as exit code 127.
    if (::access(program.c_str(), X_OK) != 0) {
        run.error = program + ": " + std::strerror(errno);
        return run;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // A failed InputFile (-1) passes through AboveStandard and is caught by the test below.
    Fd in(AboveStandard(InputFile(input)));
    int ends[2];
    if (in.Get() < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
        run.error = std::string("cannot prepare the child's input and output: ") + std::strerror(errno);
        return run;
    }
    Fd outRead(AboveStandard(ends[0]));
    Fd outWrite(AboveStandard(ends[1]));
    Fd devNull(AboveStandard(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    if (outRead.Get() < 0 || outWrite.Get() < 0 || devNull.Get() < 0) {
        run.error = "cannot prepare the child's descriptors";
        return run;
    }

    // No signal handler of ours may run in the child before it has reset
    // them all.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        StartChild(program.c_str(), args.data(), envp.data(), in.Get(), outWrite.Get(), devNull.Get(), parent,
                   limits);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        run.error = std::string("cannot start a process: ") + std::strerror(errno);
        return run;
    }
    // Here too, so that the group exists whichever runs first.
    ::setpgid(pid, pid);
    // The parent drops its copies of the child's ends. Without closing outWrite, read would never
    // return 0, and the loop would not see the pipe end.
    in.Close();
    outWrite.Close();
    devNull.Close();
    ::fcntl(outRead.Get(), F_SETFL, ::fcntl(outRead.Get(), F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    int status = 0;
    rusage usage{};
    unsigned char buffer[64 * 1024];
    size_t written = 0;
    for (;;) {
        if (outRead.Get() >= 0) {
            pollfd ready{outRead.Get(), POLLIN, 0};
            // The 10 ms timeout paces the loop, so the deadline and waitStep are checked about
            // that often even while the child writes nothing.
            const int polled = ::poll(&ready, 1, 10);
            if (polled > 0) {
                for (;;) {
                    const ssize_t n = ::read(outRead.Get(), buffer, sizeof buffer);
                    if (n > 0) {
                        written += static_cast<size_t>(n);
                        // Counted before handing it on, so the piece that crosses the limit is
                        // neither delivered nor kept. With a limit of 100 and pieces of 60 and 50,
                        // the total reaches 110, the loop breaks, the child is killed and 60 bytes
                        // remain.
                        if (written > limits.maxOutputBytes)
                            break;
                        if (onOutput)
                            onOutput(buffer, static_cast<size_t>(n));
                        else
                            run.output.insert(run.output.end(), buffer, buffer + n);
                        continue;
                    }
                    // End of file or a hard error closes the pipe, so the next turn waits for the
                    // exit instead. EAGAIN means the pipe is drained for now.
                    if (n == 0)
                        outRead.Close();
                    else if (errno == EINTR)
                        continue;
                    else if (errno != EAGAIN && errno != EWOULDBLOCK)
                        outRead.Close();
                    break;
                }
            }
            if (written > limits.maxOutputBytes) {
                KillAndReap(pid, status);
                run.end = ChildRun::End::OutputTooLarge;
                return run;
            }
        } else {
            // Ended, but not reaped yet: while it is not, its group id
            // cannot pass to another process.
            siginfo_t ended{};
            // WNOWAIT leaves the child unreaped, so its pid, which is also the group id, cannot be
            // reused while KillGroup runs.
            const int done = ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
            if (done == 0 && ended.si_pid == pid) {
                // Whatever it left behind ends with it.
                KillGroup(pid);
                // wait4 reaps the child and fills usage, which is used below to tell a
                // processor-time kill.
                while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
                }
                break;
            }
            // Any failure other than EINTR kills the child, and the run ends as Stopped.
            if (done < 0 && errno != EINTR) {
                KillAndReap(pid, status);
                run.end = ChildRun::End::Stopped;
                return run;
            }
            ::poll(nullptr, 0, 10);
        }
        // Checked after either branch, so a run may pass its deadline by about one 10 ms step plus
        // the time of the last waitStep call.
        if (std::chrono::steady_clock::now() >= deadline) {
            KillAndReap(pid, status);
            run.end = ChildRun::End::DeadlinePassed;
            return run;
        }
        if (waitStep && !waitStep()) {
            KillAndReap(pid, status);
            run.end = ChildRun::End::Stopped;
            return run;
        }
    }
    if (WIFEXITED(status)) {
        run.end = ChildRun::End::Exited;
        run.exitCode = WEXITSTATUS(status);
    } else {
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // At the soft limit the kernel sends SIGXCPU, at the hard one (a
        // second later) SIGKILL.
        const long usedSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
        // The kills of this function return earlier, so a SIGKILL here came from the hard limit or
        // from outside; it counts as processor time once the limit was used. With 20 seconds, a
        // SIGKILL at 21 seconds used gives 21 >= 20: ProcessorTimeUsed.
        const bool timeUsed = run.signal == SIGXCPU || (run.signal == SIGKILL && usedSeconds >= limits.processorSeconds);
        run.end = timeUsed ? ChildRun::End::ProcessorTimeUsed : ChildRun::End::Signalled;
    }
    return run;
}

}  // namespace platform

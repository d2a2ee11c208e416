/*
 * Installs process-wide handlers for std::terminate and for fatal signals. Both funnel into one
 * routine that writes a fixed-format line to standard error and, once a log path has been
 * published, to that file, then ends the process with _exit(1). The log path lives in a static
 * buffer guarded by an atomic flag, so the signal path never allocates. Installation happens at
 * most once per process.
 */
#include "platform/FatalFaults.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHandlesFaults = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerHandlesFaults = true;
#else
constexpr bool kSanitizerHandlesFaults = false;
#endif
#else
constexpr bool kSanitizerHandlesFaults = false;
#endif

// The log file's name. Written on the GUI thread before `logFileReady` is
// set; the handlers read it only when it is set.
char logFile[4096];
std::atomic<bool> logFileReady{false};
std::atomic<bool> installed{false};
// A stack of its own, so that a stack overflow can still be reported.
alignas(16) char alternateStack[64 * 1024];

constexpr const char* kPrefix = ": ERROR: unhandled fault: ";
constexpr const char* kSuffix = "; the process ends with exit code 1\n";

// Copies text after position at while leaving room for the terminator, so an over-long text is cut
// and the new length is returned; with size 512, at most 511 characters fit.
size_t Append(char* out, size_t at, size_t size, const char* text)
{
    for (; *text && at + 1 < size; ++text)
        out[at++] = *text;
    out[at] = '\0';
    return at;
}

// Async-signal-safe: open, write and close only.
void WriteFaultLine(const char* what)
{
    char line[512];
    size_t length = Append(line, 0, sizeof line, kPrefix);
    length = Append(line, length, sizeof line, what);
    length = Append(line, length, sizeof line, kSuffix);
    if (logFileReady.load(std::memory_order_acquire)) {
        // The log file is opened afresh for each fault and without O_CREAT, so a log file that has
        // been removed is not recreated.
        const int fd = open(logFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t ignored = write(fd, line, length);
            (void)ignored;
            close(fd);
        }
    }
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "signal SIGSEGV (invalid memory access)";
    case SIGBUS: return "signal SIGBUS (bus error)";
    case SIGFPE: return "signal SIGFPE (arithmetic fault)";
    case SIGILL: return "signal SIGILL (illegal instruction)";
    case SIGABRT: return "signal SIGABRT (aborted)";
    default: return "fatal signal";
    }
}

void OnFatalSignal(int signal)
{
    WriteFaultLine(SignalName(signal));
    _exit(1);
}

void OnTerminate()
{
    // Not in a signal handler: the exception's own text may be read.
    std::string what = "exception caught nowhere";
    // Rethrowing the current exception is how its what() text is reached; an exception not derived
    // from std::exception leaves the generic text.
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            what += " (";
            what += error.what();
            what += ")";
        } catch (...) {
        }
    }
    WriteFaultLine(what.c_str());
    _exit(1);
}

}  // namespace

void InstallFatalFaultHandlers()
{
    if (installed.exchange(true))
        return;
    std::set_terminate(OnTerminate);

    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    // The alternate stack must be registered before a handler marked SA_ONSTACK can use it; after
    // a stack overflow the normal stack leaves no room to run the handler.
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    // A fault inside the handler ends the process the default way.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    const int always[] = {SIGILL, SIGABRT};
    for (int signal : always)
        sigaction(signal, &action, nullptr);
    if (!kSanitizerHandlesFaults) {
        const int faults[] = {SIGSEGV, SIGBUS, SIGFPE};
        for (int signal : faults)
            sigaction(signal, &action, nullptr);
    }
}

void SetFatalFaultLogFile(const std::string& path)
{
    // The flag drops first, so a handler never reads a half-copied name; a path that is empty or
    // does not fit the buffer leaves no log file set.
    logFileReady.store(false, std::memory_order_release);
    if (path.empty() || path.size() >= sizeof logFile)
        return;
    std::memcpy(logFile, path.c_str(), path.size() + 1);
    logFileReady.store(true, std::memory_order_release);
}

}  // namespace platform

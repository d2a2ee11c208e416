/*
 * Turns SIGTERM and SIGINT into input that is read instead of acted on: the constructor blocks
 * both and opens a non-blocking signal descriptor for them, and the destructor closes it and
 * unblocks them. Terminated drains one queued signal record and remembers the result. Next waits
 * in poll on standard input and that descriptor together, keeps raw input in pending_ and hands it
 * out one line at a time, checking for a signal before each line.
 */
#include "platform/TerminationInput.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {

namespace {

sigset_t TerminationSignals()
{
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

TerminationInput::TerminationInput()
{
    const sigset_t set = TerminationSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    // Blocking comes first so that neither signal is acted on at once; each waits to be read from
    // here instead. If this call fails, signalFd_ stays -1 and only standard input is watched.
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

TerminationInput::~TerminationInput()
{
    if (signalFd_ >= 0)
        ::close(signalFd_);
    const sigset_t set = TerminationSignals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool TerminationInput::Terminated()
{
    if (!terminated_ && signalFd_ >= 0) {
        signalfd_siginfo info;
        if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            terminated_ = true;
    }
    return terminated_;
}

TerminationInput::Event TerminationInput::Next(std::string& line)
{
    line.clear();
    for (;;) {
        if (Terminated())
            return Event::Terminated;
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return Event::Line;
        }
        if (endOfInput_) {
            if (pending_.empty())
                return Event::EndOfInput;
            line.swap(pending_);
            pending_.clear();
            return Event::Line;
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        const int ready = ::poll(fds, signalFd_ >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            endOfInput_ = true;
            continue;
        }
        if (fds[0].revents) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0)
                pending_.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                endOfInput_ = true;
        }
    }
}

}  // namespace platform

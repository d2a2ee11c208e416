/*
 * Relays SIGTERM and SIGINT through a pipe: the handler writes the signal number as one byte, and
 * a relay thread reads the bytes and calls the callback once per byte. A zero byte stops the
 * relay. One mutex orders Start and Stop; the pipe's read end being non-negative marks an
 * installed relay.
 */
#include "platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

int g_signalPipe[2] = {-1, -1};
std::thread g_relay;
std::mutex g_relayMutex;

extern "C" void OnTerminationSignal(int signal)
{
    // The handler may interrupt code that is about to check errno, so errno is restored.
    const int saved = errno;
    // SIGTERM and SIGINT are nonzero, so they cannot be mistaken for the stop byte.
    const unsigned char byte = static_cast<unsigned char>(signal);
    // The write end is non-blocking, so when the pipe is full the byte is dropped instead of
    // blocking the handler.
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void RelayLoop(int readFd, std::function<void()> onSignal)
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || byte == 0)  // pipe closed or the stop byte
            return;
        onSignal();
    }
}

}  // namespace

bool StartTerminationRelay(std::function<void()> onSignal)
{
    std::lock_guard<std::mutex> lock(g_relayMutex);
    if (g_signalPipe[0] >= 0)
        return true;
    // O_CLOEXEC keeps the pipe out of programs this process executes.
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return false;
    ::fcntl(g_signalPipe[1], F_SETFL, ::fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
    g_relay = std::thread(RelayLoop, g_signalPipe[0], std::move(onSignal));
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

void StopTerminationRelay()
{
    std::lock_guard<std::mutex> lock(g_relayMutex);
    if (g_signalPipe[0] < 0)
        return;
    // Handlers are reset before the stop byte, so no signal byte can follow it.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    const unsigned char stop = 0;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &stop, 1);
    // The thread is joined before closing, because it is still reading the read end.
    if (g_relay.joinable())
        g_relay.join();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    // Reset so that a later Start installs a new relay.
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

}  // namespace platform

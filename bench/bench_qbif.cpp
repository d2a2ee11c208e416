// One-command rounds of a remote card session against the scripted HTTPS
// command server: milliseconds per round (post, answer, parse, run).
// Usage: bench_qbif COMMAND_URL ROUNDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/common/Constants.h"
#include "securityLayer/base/EngineHost.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/remote/QBIF.h"

namespace {
struct Host : EngineHost {};
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s COMMAND_URL ROUNDS\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int rounds = std::atoi(argv[2]);
    EventQueue::getHandle()->AddRequest("bench-session", std::string_view(url), true, false, QUEUED_QBIF);
    EventQueueRequest request;
    EventQueue::getHandle()->TakeRequest(request);
    Host host;
    QBIF session(&host);
    const auto start = std::chrono::steady_clock::now();
    session.Worker(request);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The rounds plus the first post and the final Stop round.
    std::printf("QBIF session    %8.2f ms per round (%d rounds)\n", ms / (rounds + 1), rounds + 1);
    EventQueue::Destroy();
    return 0;
}

/*
 * Holds the single registered NetworkSteps behind a mutex. CurrentNetworkSteps hands out a copy,
 * so steps run outside the lock and a later registration leaves copies already taken unchanged.
 */
#include "securityLayer/slcore/NetworkSteps.h"

#include <mutex>

namespace {

std::mutex networkStepsLock;

NetworkSteps& RegisteredNetworkSteps()
{
    static NetworkSteps steps;
    return steps;
}

}  // namespace

void RegisterNetworkSteps(NetworkSteps steps)
{
    std::lock_guard<std::mutex> guard(networkStepsLock);
    RegisteredNetworkSteps() = std::move(steps);
}

NetworkSteps CurrentNetworkSteps()
{
    std::lock_guard<std::mutex> guard(networkStepsLock);
    return RegisteredNetworkSteps();
}

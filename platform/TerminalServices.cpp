/*
 * Answers the console-session and service queries through replaceable functions held under one
 * mutex. Without a test hook, the console answer is true and every service counts as not running.
 */
#include "platform/TerminalServices.h"

#include <mutex>

namespace TerminalServices {

namespace {

std::mutex queryLock;
std::function<bool()> consoleQuery;
std::function<bool(const std::string&)> serviceQuery;

}  // namespace

bool IsConsoleSession()
{
    std::function<bool()> query;
    {
        std::lock_guard<std::mutex> guard(queryLock);
        // The function is copied under the lock and called outside it, so a query may itself call
        // a setter without deadlock.
        query = consoleQuery;
    }
    // With no hook, the process counts as running in the console session.
    return query ? query() : true;
}

bool IsServiceRunning(const std::string& serviceName)
{
    std::function<bool(const std::string&)> query;
    {
        std::lock_guard<std::mutex> guard(queryLock);
        query = serviceQuery;
    }
    // With no hook, no service counts as running.
    return query ? query(serviceName) : false;
}

void SetConsoleSessionQuery(std::function<bool()> query)
{
    std::lock_guard<std::mutex> guard(queryLock);
    consoleQuery = std::move(query);
}

void SetServiceQuery(std::function<bool(const std::string&)> query)
{
    std::lock_guard<std::mutex> guard(queryLock);
    serviceQuery = std::move(query);
}

}  // namespace TerminalServices

// Stand-in for the terminal-services and service-manager queries. On this
// platform tessera always runs in the console session and no terminal-server
// broker service exists, unless a test injects other states.
#pragma once

#include <functional>
#include <string>

namespace TerminalServices {

// True when the process runs in the console session.
bool IsConsoleSession();

// True when the named broker service exists and is running.
bool IsServiceRunning(const std::string& serviceName);

// Test hooks: replace the answers; an empty function restores the default.
void SetConsoleSessionQuery(std::function<bool()> query);
void SetServiceQuery(std::function<bool(const std::string&)> query);

}  // namespace TerminalServices

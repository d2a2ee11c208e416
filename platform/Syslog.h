// The system log, which stands in for the debugger output channel.
#pragma once

#include <string>

namespace platform {

// Sends one line to the system log (facility "user", priority "debug"). The
// text is passed as data, never as a format.
void SyslogDebug(const std::string& line);

}  // namespace platform

/*
 * Sends a line to syslog as a user debug message, using a "%s" format.
 */
#include "platform/Syslog.h"

#include <syslog.h>

namespace platform {

void SyslogDebug(const std::string& line)
{
    ::syslog(LOG_USER | LOG_DEBUG, "%s", line.c_str());
}

}  // namespace platform

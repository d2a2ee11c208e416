/*
 * Sets toolkit variables only where the user left them unset or empty, and the accessibility one
 * only when no session bus address is set.
 */
#include "platform/ToolkitEnvironment.h"

#include <cstdlib>

namespace platform {

namespace {

void SetUnlessPresent(const char* name, const char* value)
{
    const char* present = std::getenv(name);
    if (present && *present)
        return;
    ::setenv(name, value, 1);
}

}  // namespace

void PrepareToolkitEnvironment()
{
    SetUnlessPresent("GDK_GL", "disable");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        SetUnlessPresent("NO_AT_BRIDGE", "1");
}

}  // namespace platform

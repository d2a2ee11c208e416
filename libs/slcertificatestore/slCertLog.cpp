/*
 * Keeps the three log hooks and the clock in file-scope pointers. Each log call forwards its text
 * to its hook or drops it when no hook is set, and slCertNow asks the set clock before the system
 * time.
 */
#include "libs/slcertificatestore/slCertLog.h"

#include <ctime>

namespace Quillon {

namespace {

slCertLogHook g_error = nullptr;
slCertLogHook g_message = nullptr;
slCertLogHook g_debug = nullptr;
slCertClock g_clock = nullptr;

void Emit(slCertLogHook hook, const std::string& text)
{
    if (hook != nullptr)
        hook(text.c_str());
}

}  // namespace

void slCertSetLogHooks(slCertLogHook error, slCertLogHook message, slCertLogHook debug)
{
    g_error = error;
    g_message = message;
    g_debug = debug;
}

void slCertLogError(const std::string& text) { Emit(g_error, text); }
void slCertLogMessage(const std::string& text) { Emit(g_message, text); }
void slCertLogDebug(const std::string& text) { Emit(g_debug, text); }

void slCertSetClock(slCertClock clock) { g_clock = clock; }

int64_t slCertNow()
{
    // A set clock replaces std::time entirely, so every library time check moves with it.
    if (g_clock != nullptr)
        return g_clock();
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace Quillon

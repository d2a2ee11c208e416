// Log hooks and clock of the certificate library. The application points the
// three hooks at its own log callbacks; a line for a hook that is not set is
// dropped, so the library does not depend on the application's logger.
#pragma once

#include <cstdint>
#include <string>

namespace Quillon {

typedef void (*slCertLogHook)(const char* text);

// Sets the error, message and debug hooks (null clears one).
void slCertSetLogHooks(slCertLogHook error, slCertLogHook message, slCertLogHook debug);

void slCertLogError(const std::string& text);
void slCertLogMessage(const std::string& text);
void slCertLogDebug(const std::string& text);

// The clock of every time check of the library (validity periods, CRL and
// OCSP times, the result cache): seconds since 1970 UTC. Tests move it;
// null restores the system clock.
typedef int64_t (*slCertClock)();
void slCertSetClock(slCertClock clock);
int64_t slCertNow();

}  // namespace Quillon

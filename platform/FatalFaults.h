// The end of the process on an unhandled fault: an exception caught nowhere
// (std::terminate) or a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT). Each writes one line naming the fault to the log file, when one
// is set, and to the standard error, then ends the process at once with exit
// code 1. The signal path uses only async-signal-safe calls on text prepared
// beforehand.
//
// A build with the address sanitizer keeps the sanitizer's own handlers for
// SIGSEGV, SIGBUS and SIGFPE (it reports the fault and ends with exit code 1
// itself); the other handlers are installed there as well.
#pragma once

#include <string>

namespace platform {

// Installs the handlers; installing again changes nothing.
void InstallFatalFaultHandlers();
// The file the line is appended to (empty: none). Call when the log opens.
void SetFatalFaultLogFile(const std::string& path);

}  // namespace platform

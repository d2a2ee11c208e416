// The pid file of tessera ("tessera.pid" in the run-time folder, see
// SingleInstance.h), through which other programs ask it to close (SIGTERM).
#pragma once

#include <string>
#include <sys/types.h>

std::string PidFilePath();
// Writes the current process id (atomically, mode 0600); false on failure.
bool WritePidFile();
// Removes the pid file when it names the current process.
void RemovePidFile();
// The process id stored in the pid file; 0 when there is none or it is not a number.
pid_t ReadPidFile();

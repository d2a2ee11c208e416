// The start-up and shutdown steps of tessera that belong to no other part:
// log start with the three log callbacks, the configuration block of the log,
// removal of old log files, the conflicting-software and card-middleware
// checks, the release of the process-wide singletons, and the relay that turns
// SIGTERM/SIGINT into a close of the main window on the GUI thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "libs/common/Constants.h"

struct ProcessEntry;

// Log callbacks handed to filigree, the certificate store and the PKCS#11
// layer: each writes the zero-terminated text through the default logger.
void LogErrorCallback(const char* text);
void LogMessageCallback(const char* text);
void LogDebugCallback(const char* text);

// The logger threshold of a configured LogLevel: 0 -> 1, 1 -> 3, 2 -> 4, other -> 3.
int LoggerLevelFromSetting(int logLevel);

// Opens the log when the settings ask for it and, in every case, hands the log
// callbacks to the libraries. Returns whether the log file was opened.
bool StartLogging();
// Writes the configuration block of the log.
void LogConfiguration();

// Entries at least this old (in minutes, by creation time) are removed.
inline constexpr long long OLD_LOG_MINUTES = 5760;
// Removes old entries from the logs folder of the directory layout; false when
// the folder does not exist.
bool RemoveOldLogFiles();
// The same for a given folder and "now" (milliseconds since the epoch).
bool RemoveOldLogFilesIn(const std::string& folder, long long nowMilliseconds);

// Removes duplicate certificate files from the installation's and the user's
// certstore folders, then loads both into the certificate store.
void LoadCertificateStore();

// The card middleware's key and the names the check uses.
inline constexpr const char* MIDDLEWARE_KEY = CALYX_CLIENT_KEY;
inline const std::string MIDDLEWARE_SHOWSIGFOR_KEY = std::string(CALYX_CLIENT_KEY) + "\\ShowSigFor\\tessera.exe";
// Whether start-up may go on with the installed card middleware (may write
// "CRS" = "Yes" and may show the "PKI-Fehler" box).
bool CheckCardMiddleware();

// Other citizen-card software that must not run beside tessera.
struct ConflictingProgram {
    const char* programName;  // compared exactly, with case
    const char* displayName;  // shown in the message
};
const std::vector<ConflictingProgram>& ConflictingPrograms();
// Index into ConflictingPrograms() of the first program found running (the
// list is searched in its own order); -1 when none runs.
int FindConflictingProgram(const std::vector<ProcessEntry>& processes);
// Enumerates the processes; when other citizen-card software runs, shows the
// message box and returns false. A failed enumeration skips the check.
bool CheckConflictingSoftware();

// Releases the process-wide singletons in the shutdown order (the exit
// handler's steps up to the web server library; the locale and the
// single-instance lock belong to the application object).
void ReleaseSingletons();

// Termination signals: SIGTERM and SIGINT call onSignal on the GUI thread
// (through the toolkit's event loop; the signal handler itself only writes to
// a pipe). Install once; Uninstall restores the default handling and ends the
// relay thread.
bool InstallTerminationRelay(std::function<void()> onSignal);
void UninstallTerminationRelay();

// The start-up's view of the process-wide pieces it brings up: settings,
// directory layout, registry and the libraries' log hooks. Keeps the start-up
// steps independent of how each piece spells its own interface.
#pragma once

#include <string>

class wxApp;
class wxLocale;
class wxWindow;

struct StartupSettings {
    bool logging = true;
    std::string loggingDir;
    int logLevel = 2;
    bool inaktiv = false;
    bool terminalServerInstalled = false;
};

// The settings the start-up steps read (from the settings store).
StartupSettings ReadStartupSettings();

namespace startup_deps {

using LogHook = void (*)(const char*);

std::string JoinPath(const std::string& a, const std::string& b);
std::string LogsDir();
std::string InstallDir();

void SetPkcs11LogHooks(LogHook error, LogHook message);
void SetCertificateStoreLogHooks(LogHook error, LogHook message, LogHook debug);
void LogNetworkSettings();

// Machine hive access (key names below HKEY_LOCAL_MACHINE).
bool MachineKeyExists(const std::string& key);
bool ReadMachineString(const std::string& key, const std::string& value, std::string& out);
bool WriteMachineString(const std::string& key, const std::string& value, const std::string& data);

// Start-up steps of the directory layout and the settings store.
void InitPathsAndSettings();       // Paths::getHandle, SettingsStore::getHandle + Load
wxLocale* SelectLanguage();        // SettingsStore::SelectLanguage (owned by the caller)
bool CreateDirectories();
bool CopyDefaultConfigFiles();
bool NormalizeNetworkSettings();

// Installs the engines that answer queued requests.
void InstallRequestProcessors();
// The hidden main window and its request worker.
wxWindow* CreateMainDialog(wxApp* application);
void ProcessRequests(wxWindow* mainDialog);
// Closes the main window as a stop request from outside does.
void CloseMainDialog(wxWindow* mainDialog);

// The singletons the exit handler releases; each returns whether it existed.
bool ReleaseSettingsStore();
bool ReleasePaths();

}  // namespace startup_deps

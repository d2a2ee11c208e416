/*
 * Gives the start-up steps one narrow interface to the settings store, the directory layout, the
 * machine registry, the PKCS#11 log hooks and the main window; each function forwards to one
 * singleton or library call. Paths and SettingsStore are reached through their getHandle
 * functions, and InitPathsAndSettings loads the settings that ReadStartupSettings and the other
 * steps later read. At exit, ReleaseSettingsStore and ReleasePaths destroy both singletons.
 */
#include "securityLayer/app/StartupDeps.h"

#include <wx/app.h>

#include "libs/logging/LibLogging.h"
#include "platform/Registry.h"
#include "securityLayer/app/FileHelpers.h"
#include "securityLayer/app/MainDialog.h"
#include "securityLayer/app/Paths.h"
#include "securityLayer/app/SettingsStore.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "securityLayer/token/vxPKCS11.h"

// Copies five fields out of the store into a plain value, so later changes to the store do not
// reach the returned struct.
StartupSettings ReadStartupSettings()
{
    const SettingsStore* store = SettingsStore::getHandle();
    StartupSettings settings;
    settings.logging = store->Logging;
    settings.loggingDir = store->LoggingDir;
    settings.logLevel = store->LogLevel;
    settings.inaktiv = store->Inaktiv;
    settings.terminalServerInstalled = store->TerminalServerInstalled;
    return settings;
}

namespace startup_deps {

std::string JoinPath(const std::string& a, const std::string& b)
{
    // The leading "::" selects the global helper; an unqualified call here would name this
    // function itself and recurse.
    return ::JoinPath(a, b);
}

std::string LogsDir()
{
    return Paths::getHandle()->GetLogsDir();
}

std::string InstallDir()
{
    return Paths::getHandle()->InstallDir;
}

void SetPkcs11LogHooks(LogHook error, LogHook message)
{
    Quillon::SetPKCS11LogHooks(error, message);
}

void SetCertificateStoreLogHooks(LogHook, LogHook, LogHook)
{
    // The certificate store comes with its own start-up step later.
}

void LogNetworkSettings()
{
    SettingsStore* store = SettingsStore::getHandle();
    store->LogNetworkSettings(store);
}

bool MachineKeyExists(const std::string& key)
{
    return platform::Registry::Machine()->KeyExists(key);
}

// On a failed read, out is left as the caller passed it, and false is returned.
bool ReadMachineString(const std::string& key, const std::string& value, std::string& out)
{
    const auto text = platform::Registry::Machine()->ReadText(key, value);
    if (!text)
        return false;
    out = *text;
    return true;
}

bool WriteMachineString(const std::string& key, const std::string& value, const std::string& data)
{
    return platform::Registry::Machine()->WriteText(key, value, data);
}

void InitPathsAndSettings()
{
    // The handle is fetched and discarded, so this line matters only for what getHandle does on
    // first use, before the settings are loaded.
    Paths::getHandle();
    SettingsStore::getHandle()->Load();
}

wxLocale* SelectLanguage()
{
    return SettingsStore::getHandle()->SelectLanguage();
}

bool CreateDirectories()
{
    return Paths::getHandle()->CreateDirectories();
}

bool CopyDefaultConfigFiles()
{
    return Paths::getHandle()->CopyDefaultConfigFiles();
}

bool NormalizeNetworkSettings()
{
    return SettingsStore::getHandle()->NormalizeNetworkSettings();
}

void InstallRequestProcessors()
{
    InstallSecurityLayerEngine();
}

wxWindow* CreateMainDialog(wxApp* application)
{
    return new MainDialog(application);
}

void CloseMainDialog(wxWindow* mainDialog)
{
    // A MainDialog gets its own close request, any other window a plain Close, and a null window
    // nothing.
    if (auto* dialog = dynamic_cast<MainDialog*>(mainDialog))
        dialog->RequestClose();
    else if (mainDialog)
        mainDialog->Close();
}

void ProcessRequests(wxWindow* mainDialog)
{
    // Does nothing unless the window is a MainDialog.
    if (auto* dialog = dynamic_cast<MainDialog*>(mainDialog))
        dialog->GetMainObject().ProcessRequests();
}

bool ReleaseSettingsStore()
{
    SettingsStore::Destroy();
    return true;
}

bool ReleasePaths()
{
    Paths::Destroy();
    return true;
}

}  // namespace startup_deps

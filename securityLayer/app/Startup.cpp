/*
 * Sets up and tears down the program around its run. StartLogging opens the log file named in the
 * settings and hands the three text callbacks to the PKCS11, certificate-store and XMLDSIG2
 * libraries, so their messages land in the same Logger. At startup, other helpers load the
 * certificate store, delete aged log files, check and set the card middleware's registry value and
 * look for running programs that conflict with this one; the last two report problems in a message
 * box. ReleaseSingletons stops the network and then frees the shared singletons in a fixed order.
 * The termination relay moves OS signals onto the wx main thread.
 */
#include "securityLayer/app/Startup.h"

#include <chrono>
#include <filesystem>

#include <civetweb.h>
#include <unicode/uclean.h>
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/InitOpenSSL.h"
#include "libs/slcertificatestore/slCertificateStore.h"
#include "platform/FileIo.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/Images.h"
#include "securityLayer/base/RegexCache.h"
#include "platform/Registry.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/slcore/DontAskAgain.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/StylesheetWhitelist.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/NetworkStartup.h"
#include "securityLayer/token/binding/vxPKCS11.h"
#include "xmlsig/filigree.h"

// ---------------------------------------------------------------- logging

void LogErrorCallback(const char* text)
{
    // A null text is logged as an empty line, since the libraries that call these hooks may pass
    // none.
    Logger::getHandle()->Error(text ? text : "");
}

void LogMessageCallback(const char* text)
{
    Logger::getHandle()->Message(text ? text : "");
}

void LogDebugCallback(const char* text)
{
    Logger::getHandle()->Debug(text ? text : "");
}

// Setting 0, 1 and 2 become logger levels 1, 3 and 4, and any other value becomes 3. So only
// setting 2 reaches level 4, which the request handler needs before it writes its hexadecimal
// dumps.
int LoggerLevelFromSetting(int logLevel)
{
    switch (logLevel) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 4;
    default: return 3;
    }
}

bool StartLogging()
{
    bool opened = false;
    const SettingsStore* settings = SettingsStore::getHandle();
    // The logging folder must be longer than two characters, or no file is opened. The library
    // hooks below are installed either way.
    if (settings->Logging && settings->LoggingDir.size() > 2) {
        Logger* logger = Logger::getHandle();
        logger->Open(JoinPath(settings->LoggingDir, "calyxSecurityLayer.log"));
        logger->level = LoggerLevelFromSetting(settings->LogLevel);
        logger->enabled = true;
        logger->showThreadId = true;
        opened = logger->IsOpen();
    }
    Quillon::SetPKCS11LogHooks(LogErrorCallback, LogMessageCallback);
    Quillon::slCertSetLogHooks(LogErrorCallback, LogMessageCallback, LogDebugCallback);
    XMLDSIG2_InitLoggingWithCallbacks(LogErrorCallback, LogMessageCallback, LogDebugCallback);
    // True only when the file really opened, not merely when logging is switched on.
    return opened;
}

void LogConfiguration()
{
    Logger* logger = Logger::getHandle();
    logger->Message("");
    logger->Message("-----------CONFIGURATION-----------");
    logger->Message("windows build");
    // These values are fixed text written into the log, not values read from the settings.
    LogMessageText("cceVersion:", "1.2");
    LogMessageText("ProductName:", "calyxSecurityLayer");
    LogMessageText("ProductVersion:", "1.6.0");
    LogMessageText("ProductDetailVersion:", "1.6.0.1");
    LogMessageInt("MAX_ITERATIONS:", 32);
    LogMessageInt("SECURITYLAYER_HTTP_PORT:", HTTP_PORT);
    LogMessageInt("SECURITYLAYER_SSL_PORT:", HTTPS_PORT);
    LogMessageInt("MIN_CONTENT_LENGTH:", 10);
    SettingsStore* settings = SettingsStore::getHandle();
    logger->Message(settings->TerminalServerInstalled ? "SECURITY LAYER TERMINAL SERVER INSTALLED:YES"
                                                      : "SECURITY LAYER TERMINAL SERVER INSTALLED:NO");
    settings->LogNetworkSettings(settings);
    logger->Message("OpenSSL Thread Support is Enabled");
    logger->Message("-----------------------------------");
}

// ---------------------------------------------------------------- certificate store

void LoadCertificateStore()
{
    InitOpenSSL();
    const Paths* paths = Paths::getHandle();
    // Duplicates are removed before either folder is loaded. The install folder is then loaded
    // before the user folder.
    Quillon::RemoveDuplicateCertificates(paths->InstallCertStoreDir, paths->GetUserCertStoreDir());
    Quillon::slCertificateStore* store = Quillon::slCertificateStore::getHandle();
    store->LoadFromDirectory(paths->InstallCertStoreDir);
    store->LoadFromDirectory(paths->GetUserCertStoreDir());
}

// ---------------------------------------------------------------- old logs

bool RemoveOldLogFilesIn(const std::string& folder, long long nowMilliseconds)
{
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec))
        return false;
    // The error_code overloads throw nothing. A failed increment sets ec and ends the loop early.
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return false;
    std::vector<std::string> old;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string path = folder + "/" + it->path().filename().string();
        // Entries without a creation time are kept. Age is counted in whole minutes: a file made
        // 119999 ms ago counts as 1 minute.
        const std::optional<long long> created = platform::CreationTimeMs(path);
        if (created && (nowMilliseconds - *created) / 60000 >= OLD_LOG_MINUTES)
            old.push_back(path);
    }
    // A plain file removal: a sub-folder stays.
    for (const std::string& path : old)
        platform::RemoveFile(path);
    // True even when some removals failed. False only when the folder is empty, is not a directory
    // or cannot be opened.
    return true;
}

bool RemoveOldLogFiles()
{
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return RemoveOldLogFilesIn(Paths::getHandle()->GetLogsDir(), now);
}

// ---------------------------------------------------------------- card middleware

bool CheckCardMiddleware()
{
    // Checked in order: a missing key gives false with no dialog. A CRS value of "Yes" in any
    // case, or an existing SHOWSIGFOR key, gives true. Otherwise CRS is written, and only a failed
    // write shows the error box.
    const auto machine = platform::Registry::Machine();
    if (!machine->KeyExists(MIDDLEWARE_KEY))
        return false;
    const auto crs = machine->ReadText(MIDDLEWARE_KEY, "CRS");
    if (crs && wxString::FromUTF8(*crs).IsSameAs("Yes", false))
        return true;
    if (machine->KeyExists(MIDDLEWARE_SHOWSIGFOR_KEY))
        return true;
    if (machine->WriteText(MIDDLEWARE_KEY, "CRS", "Yes"))
        return true;
    wxMessageDialog box(nullptr,
                        wxString("Wert CRS konnte in Registry nicht gesetzt werden - ") +
                            "HKEY_LOCAL_MACHINE\\" + MIDDLEWARE_KEY,
                        "PKI-Fehler", wxOK | wxICON_ERROR);
    box.ShowModal();
    return false;
}

// ---------------------------------------------------------------- other software

const std::vector<ConflictingProgram>& ConflictingPrograms()
{
    // Built once. FindConflictingProgram returns an index into this list, and that index picks the
    // display name shown.
    static const std::vector<ConflictingProgram> programs = {
        {"SecurityLayer.exe", "TrustDesk (IT-Solution)"},
        {"hotSign.exe", "HotSign (BDC)"},
    };
    return programs;
}

int FindConflictingProgram(const std::vector<ProcessEntry>& processes)
{
    // Each process is compared with the first name, then with the second; the
    // first process that matches either decides.
    const auto& programs = ConflictingPrograms();
    for (const ProcessEntry& process : processes) {
        // Windows module names are cut at 260 characters.
        const std::string name = process.programName.substr(0, 260);
        for (size_t i = 0; i < programs.size(); ++i)
            if (name == programs[i].programName)
                return static_cast<int>(i);
    }
    return -1;
}

bool CheckConflictingSoftware()
{
    std::vector<ProcessEntry> processes;
    // When processes cannot be listed, startup goes on as if none conflicted.
    if (!EnumerateProcesses(processes))
        return true;
    const int found = FindConflictingProgram(processes);
    if (found < 0)
        return true;
    const wxString text = wxString::Format(
        wxGetTranslation(wxString::FromUTF8("Das Programm %s läuft gerade. Bitte beenden Sie dieses Programm "
                                            "und starten Sie die quillon Bürgerkartenumgebung erneut!")),
        ConflictingPrograms()[found].displayName);
    wxMessageDialog box(nullptr, text, _("Es ist bereits ein SecurityLayer aktiv"), wxOK | wxICON_ERROR | wxCENTRE);
    box.ShowModal();
    // False after the user has been told which program is running, so the caller can stop starting
    // up.
    return false;
}

// ---------------------------------------------------------------- shutdown

void ReleaseSingletons()
{
    Logger* logger = Logger::getHandle();
    logger->Message("tessera Beenden");
    // The network is stopped before any singleton it may use is freed. The Logger is never
    // destroyed here, since every step logs.
    StopNetwork();
    if (SchemaCache::Exists())
        SchemaCache::Destroy();
    BkuConfig::Destroy();
    logger->Debug("released BkuConfig");
    StylesheetWhitelist::Destroy();
    logger->Debug("released StylesheetWhitelist");
    DontAskAgain::Destroy();
    logger->Debug("released DontAskAgain");
    if (AppImages::Exists()) {
        logger->Debug("release AppImages");
        AppImages::Destroy();
    }
    SettingsStore::Destroy();
    logger->Debug("released SettingsStore");
    FirewallRules::Destroy();
    logger->Debug("released FirewallRules");
    Paths::Destroy();
    logger->Debug("released Paths");
    logger->Debug("XMLDSIG2_Deinitialize");
    // The XMLDSIG2 library is shut down before the certificate store and ICU are released.
    // Civetweb is exited last, and a return of 0 from it is logged as an error.
    XMLDSIG2_Deinitialize();
    logger->Debug("release certificate store");
    Quillon::slCertificateStore::Destroy();
    logger->Debug("u_cleanup");
    u_cleanup();
    logger->Debug("release ExtendedRegexCache");
    ExtendedRegexCache::Release();
    logger->Debug("mg_exit_library");
    if (mg_exit_library() == 0)
        logger->Error("error exit civetweb library");
}

// ---------------------------------------------------------------- signals

bool InstallTerminationRelay(std::function<void()> onSignal)
{
    // The OS callback never runs onSignal itself. It queues it on the wx main thread with
    // CallAfter. When no app object exists, the signal is ignored.
    return platform::StartTerminationRelay([onSignal = std::move(onSignal)] {
        if (wxTheApp)
            wxTheApp->CallAfter([onSignal] { onSignal(); });
    });
}

void UninstallTerminationRelay()
{
    platform::StopTerminationRelay();
}

#include "securityLayer/app/Startup.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <civetweb.h>
#include <unicode/uclean.h>
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/InitOpenSSL.h"
#include "libs/slcertificatestore/slCertificateStore.h"
#include "platform/Process.h"
#include "securityLayer/app/Constants.h"
#include "securityLayer/app/Images.h"
#include "securityLayer/app/RegexCache.h"
#include "platform/Registry.h"
#include "securityLayer/app/FileHelpers.h"
#include "securityLayer/app/Paths.h"
#include "securityLayer/app/SettingsStore.h"
#include "securityLayer/certnet/NetworkStartup.h"
#include "securityLayer/token/vxPKCS11.h"
#include "xmlsig/filigree.h"

// ---------------------------------------------------------------- logging

void LogErrorCallback(const char* text)
{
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
    return opened;
}

void LogConfiguration()
{
    Logger* logger = Logger::getHandle();
    logger->Message("");
    logger->Message("-----------CONFIGURATION-----------");
    logger->Message("windows build");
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
    Quillon::RemoveDuplicateCertificates(paths->InstallCertStoreDir, paths->GetUserCertStoreDir());
    Quillon::slCertificateStore* store = Quillon::slCertificateStore::getHandle();
    store->LoadFromDirectory(paths->InstallCertStoreDir);
    store->LoadFromDirectory(paths->GetUserCertStoreDir());
}

// ---------------------------------------------------------------- old logs

namespace {

// Creation time in milliseconds since the epoch; the modification time where
// the file system keeps no birth time.
bool CreationTimeMs(const std::string& path, long long& ms)
{
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0)
        return false;
    const statx_timestamp& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    ms = static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    return true;
}

}  // namespace

bool RemoveOldLogFilesIn(const std::string& folder, long long nowMilliseconds)
{
    struct stat info {};
    if (folder.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    std::vector<std::string> old;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        long long created = 0;
        if (!CreationTimeMs(path, created))
            continue;
        if ((nowMilliseconds - created) / 60000 >= OLD_LOG_MINUTES)
            old.push_back(path);
    }
    closedir(dir);
    // A plain file removal: a sub-folder stays.
    for (const std::string& path : old)
        unlink(path.c_str());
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
    return false;
}

// ---------------------------------------------------------------- shutdown

void ReleaseSingletons()
{
    Logger* logger = Logger::getHandle();
    logger->Message("tessera Beenden");
    StopNetwork();
    if (AppImages::Exists()) {
        logger->Debug("release AppImages");
        AppImages::Destroy();
    }
    SettingsStore::Destroy();
    logger->Debug("released SettingsStore");
    Paths::Destroy();
    logger->Debug("released Paths");
    logger->Debug("XMLDSIG2_Deinitialize");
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

namespace {

int g_signalPipe[2] = {-1, -1};
std::thread g_relay;
std::mutex g_relayMutex;

extern "C" void OnTerminationSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void RelayLoop(int readFd, std::function<void()> onSignal)
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || byte == 0)  // pipe closed or the stop byte
            return;
        if (wxTheApp)
            wxTheApp->CallAfter([onSignal] { onSignal(); });
    }
}

}  // namespace

bool InstallTerminationRelay(std::function<void()> onSignal)
{
    std::lock_guard<std::mutex> lock(g_relayMutex);
    if (g_signalPipe[0] >= 0)
        return true;
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return false;
    fcntl(g_signalPipe[1], F_SETFL, fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
    g_relay = std::thread(RelayLoop, g_signalPipe[0], std::move(onSignal));
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return true;
}

void UninstallTerminationRelay()
{
    std::lock_guard<std::mutex> lock(g_relayMutex);
    if (g_signalPipe[0] < 0)
        return;
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    const unsigned char stop = 0;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &stop, 1);
    if (g_relay.joinable())
        g_relay.join();
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

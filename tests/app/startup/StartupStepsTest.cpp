// Start-up and shutdown steps: old log removal, the card-middleware check, the
// pid file, the termination-signal relay, the signature library's set-up and
// the release order of the singletons.
#include <chrono>
#include <dlfcn.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "libs/logging/LibLogging.h"
#include "platform/PidFile.h"
#include "platform/Registry.h"
#include "platform/SingleInstance.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/slcore/DontAskAgain.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/StylesheetWhitelist.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/base/Images.h"
#include "securityLayer/base/RegexCache.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/app/Startup.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/MemoryHives.h"
#include "tests/support/PrivateEnvironment.h"
#include "xmlsig/filigree.h"

namespace fs = std::filesystem;

namespace {

// Gives a file's birth time in milliseconds, or its modification time where the filesystem does
// not report a birth time. For example, tv_sec 10 with tv_nsec 2500000 gives 10002.
long long CreatedMs(const std::string& path)
{
    struct statx info {};
    // The return value is not checked. Because info is zeroed, a failed call leaves the mask empty
    // and yields a zero modification time.
    statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info);
    // stx_mask tells which timestamps the kernel actually filled in.
    const statx_timestamp& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Reads a file line by line; a missing file gives an empty vector.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

TEST(StartLogging, LogLevelSelectsTheKindsOfLinesWritten)
{
    struct Case {
        int logLevel;
        bool errors, messages, debug;
    };
    // Level 0 writes only errors, 1 adds messages and 2 adds debug lines. Level 7, outside that
    // range, behaves like 1.
    const Case cases[] = {{0, true, false, false}, {1, true, true, false}, {2, true, true, true}, {7, true, true, false}};
    for (const Case& c : cases) {
        // A separate folder for each level keeps each case reading only its own log file.
        const std::string dir = testsupport::Root() + "/level" + std::to_string(c.logLevel);
        fs::create_directories(dir);
        SettingsStore* settings = SettingsStore::getHandle();
        settings->Logging = true;
        settings->LoggingDir = dir;
        settings->LogLevel = c.logLevel;
        EXPECT_TRUE(StartLogging());
        // the three callbacks the libraries receive
        LogErrorCallback("an error");
        LogMessageCallback("a message");
        LogDebugCallback("a debug line");
        // Both singletons are released before the file is read, so the next case starts with fresh
        // settings and a fresh logger.
        Logger::getHandle()->Destroy();
        SettingsStore::Destroy();

        const auto lines = ReadLines(dir + "/calyxSecurityLayer.log");
        const auto has = [&](const char* kind, const char* text) {
            for (const auto& line : lines)
                if (line.find(kind) != std::string::npos && line.find(text) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_EQ(has("ERROR", "an error"), c.errors) << c.logLevel;
        EXPECT_EQ(has("MESSAGE", "a message"), c.messages) << c.logLevel;
        EXPECT_EQ(has("DEBUG", "a debug line"), c.debug) << c.logLevel;
        // the thread id is written
        ASSERT_FALSE(lines.empty());
        // The first line carries " (", the marker around the thread id.
        EXPECT_NE(lines.front().find(" ("), std::string::npos);
    }
}

TEST(StartLogging, SwitchedOffOrWithoutFolderOpensNoFile)
{
    const std::string dir = testsupport::Root() + "/nolog";
    fs::create_directories(dir);
    // Logging switched off with a real folder, and logging on with "ab", a folder that does not
    // exist.
    for (const auto& [logging, folder] : {std::pair<bool, std::string>{false, dir}, {true, "ab"}}) {
        SettingsStore* settings = SettingsStore::getHandle();
        settings->Logging = logging;
        settings->LoggingDir = folder;
        EXPECT_FALSE(StartLogging());
        LogMessageCallback("dropped");
        // The logger stays disabled, so the callback's line goes nowhere.
        EXPECT_FALSE(Logger::getHandle()->enabled);
        Logger::getHandle()->Destroy();
        SettingsStore::Destroy();
    }
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(fs::exists("ab/calyxSecurityLayer.log"));
}

TEST(RemoveOldLogFiles, EntriesOf5760MinutesAndOlderGoFoldersStay)
{
    const std::string dir = testsupport::Root() + "/oldlogs";
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/calyxSecurityLayer.log") << "x";
    std::ofstream(dir + "/.hidden") << "x";
    // The two files may be made milliseconds apart (a loaded machine): both
    // stay just short of the older one's age limit, and both go just past
    // the younger one's.
    const long long first = std::min(CreatedMs(dir + "/calyxSecurityLayer.log"), CreatedMs(dir + "/.hidden"));
    const long long created = std::max(CreatedMs(dir + "/calyxSecurityLayer.log"), CreatedMs(dir + "/.hidden"));
    const long long minute = 60000;

    // The second argument serves as the current time in milliseconds.
    ASSERT_TRUE(RemoveOldLogFilesIn(dir, first + 5760 * minute - 1));
    EXPECT_TRUE(fs::exists(dir + "/calyxSecurityLayer.log"));
    EXPECT_TRUE(fs::exists(dir + "/.hidden"));

    ASSERT_TRUE(RemoveOldLogFilesIn(dir, created + 5760 * minute + 1));
    EXPECT_FALSE(fs::exists(dir + "/calyxSecurityLayer.log"));
    EXPECT_FALSE(fs::exists(dir + "/.hidden"));
    // Only files go; the subfolder survives.
    EXPECT_TRUE(fs::is_directory(dir + "/sub"));

    // A missing folder and an empty path both report failure.
    EXPECT_FALSE(RemoveOldLogFilesIn(dir + "/missing", created));
    EXPECT_FALSE(RemoveOldLogFilesIn("", created));
}

using CardMiddleware = testsupport::MemoryHivesTest;

TEST_F(CardMiddleware, GoesOnWhenConfiguredAndWritesCrsOtherwise)
{
    struct Case {
        const char* name;
        bool key;
        const char* crs;  // null: no value
        bool showSigFor;
        bool expected;
        const char* crsAfter;  // null: no value
    };
    // Without the middleware key, start-up stops. A CRS of "yes" in any case, or the ShowSigFor
    // key, lets it go on with CRS left as it was. Otherwise CRS is written as "Yes" and start-up
    // goes on.
    const Case cases[] = {
        {"no middleware", false, nullptr, false, false, nullptr},
        {"CRS yes", true, "yes", false, true, "yes"},
        {"CRS YES", true, "YES", false, true, "YES"},
        {"ShowSigFor key", true, nullptr, true, true, nullptr},
        {"CRS no, ShowSigFor key", true, "no", true, true, "no"},
        {"nothing set", true, nullptr, false, true, "Yes"},
        {"CRS other", true, "nein", false, true, "Yes"},
    };
    for (const Case& c : cases) {
        // SetUp is called again for each case so every case starts from freshly created hives.
        SetUp();
        if (c.key)
            machine->CreateKey(MIDDLEWARE_KEY);
        if (c.crs)
            machine->WriteText(MIDDLEWARE_KEY, "CRS", c.crs);
        if (c.showSigFor)
            machine->CreateKey(MIDDLEWARE_SHOWSIGFOR_KEY);
        EXPECT_EQ(CheckCardMiddleware(), c.expected) << c.name;
        // An absent value and a present one are told apart through the optional.
        const auto crs = machine->ReadText(MIDDLEWARE_KEY, "CRS");
        EXPECT_EQ(crs.has_value(), c.crsAfter != nullptr) << c.name;
        if (crs && c.crsAfter) {
            EXPECT_EQ(*crs, c.crsAfter) << c.name;
        }
    }
}

namespace {
// A machine hive the process may read but not write.
class ReadOnlyHive : public platform::RegistryHive {
protected:
    // Each read gives fresh data holding only the middleware key, with no CRS. The check therefore
    // tries to write, and Update refuses every write.
    platform::RegistryData Read() override
    {
        platform::RegistryData data;
        data.CreateKey(MIDDLEWARE_KEY);
        return data;
    }
    bool Update(const std::function<bool(platform::RegistryData&)>&) override { return false; }
    // The root name appears in the error text checked below.
    std::string RootName() const override { return "HKEY_LOCAL_MACHINE"; }
};
}  // namespace

TEST_F(CardMiddleware, UnwritableCrsShowsThePkiErrorAndEndsStartUp)
{
    // The user hive stays writable in memory; only the machine hive is read-only.
    platform::Registry::SetHives(platform::RegistryHive::InMemory(), std::make_shared<ReadOnlyHive>());
    // Answers the single expected error box with "ok" and records what it showed.
    testsupport::DialogScript dialogs({testsupport::Answer("ok")});
    const bool goOn = CheckCardMiddleware();
    EXPECT_FALSE(goOn);
    const auto seen = dialogs.Records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "PKI-Fehler");
    EXPECT_EQ(seen[0].texts, std::vector<std::string>{"Wert CRS konnte in Registry nicht gesetzt werden - "
                                                      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\calyx Client"});
    EXPECT_TRUE(seen[0].style & wxICON_ERROR);
}

TEST(PidFile, HoldsThePidPrivatelyAndIsRemovedOnlyByItsOwner)
{
    const std::string dir = EnsureRuntimeStateDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir, std::string(getenv("XDG_RUNTIME_DIR")) + "/tessera");
    // The runtime folder must be open to its owner only, and the pid file readable and writable by
    // its owner only.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(WritePidFile());
    EXPECT_EQ(ReadPidFile(), getpid());
    EXPECT_EQ(fs::status(PidFilePath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    RemovePidFile();
    EXPECT_FALSE(fs::exists(PidFilePath()));

    // A pid file of another process stays; garbage reads as no pid.
    std::ofstream(PidFilePath()) << "1\n";
    RemovePidFile();
    EXPECT_EQ(ReadPidFile(), 1);
    // Text that is not a number reads as pid 0.
    std::ofstream(PidFilePath()) << "tessera\n";
    EXPECT_EQ(ReadPidFile(), 0);
    fs::remove(PidFilePath());
}

TEST(TerminationRelay, SignalsReachTheGuiThreadThroughTheEventLoop)
{
    const auto guiThread = std::this_thread::get_id();
    std::vector<std::thread::id> calls;
    // The callback records the thread it runs on.
    ASSERT_TRUE(InstallTerminationRelay([&] { calls.push_back(std::this_thread::get_id()); }));
    raise(SIGTERM);
    raise(SIGINT);
    // Pumps pending events while waiting, because the signals reach the callback only through the
    // event loop. The callback must therefore run on this same thread.
    testsupport::WaitUntil([&] { return calls.size() >= 2; }, std::chrono::seconds(10), [] {
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Removed before the checks so later signals go back to their default handling.
    UninstallTerminationRelay();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], guiThread);
    EXPECT_EQ(calls[1], guiThread);
}

namespace {
// Free functions and globals are needed because the library takes plain function pointers.
std::vector<std::string> g_filigreeDebug;
std::vector<std::string> g_filigreeErrors;
void RecordDebug(const char* text) { g_filigreeDebug.push_back(text); }
void RecordError(const char* text) { g_filigreeErrors.push_back(text); }
void* NetInit() { return nullptr; }
}  // namespace

TEST(Filigree, StartsTheToolkitsAndForgetsTheLogCallbacksOnShutdown)
{
    g_filigreeDebug.clear();
    EXPECT_EQ(XMLDSIG2_InitLoggingWithCallbacks(RecordError, nullptr, RecordDebug), 0);
    EXPECT_EQ(XMLDSIG2_Initialize(), 0);
    // Setting the network hook returns the function just set, and null clears it again.
    EXPECT_EQ(XMLDSIG2_SetExternal_NetFuncInit(NetInit), NetInit);
    EXPECT_EQ(XMLDSIG2_SetExternal_NetFuncInit(nullptr), nullptr);
    EXPECT_EQ(XMLDSIG2_Deinitialize(), 0);
    // Exactly one initialise line and one terminate line reach the debug callback, and no error is
    // written.
    EXPECT_EQ(g_filigreeDebug, (std::vector<std::string>{"InitAndTerminate::Initialize()", "InitAndTerminate::Terminate()"}));
    EXPECT_TRUE(g_filigreeErrors.empty());
    // The callbacks are gone: a second shutdown writes nothing.
    EXPECT_EQ(XMLDSIG2_Deinitialize(), 0);
    EXPECT_EQ(g_filigreeDebug.size(), 2u);
}

TEST(Filigree, ExportsItsFunctionsButKeepsItsPrivateLibrariesHidden)
{
    // RTLD_LOCAL keeps the library's symbols out of the global scope. dlsym below then sees only
    // what the library itself exports.
    void* library = dlopen((TESSERA_BUILD_DIR + "/lib/libfiligree.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The exported function must resolve to the same address this test is linked against.
    EXPECT_EQ(dlsym(library, "XMLDSIG2_Initialize"), reinterpret_cast<void*>(&XMLDSIG2_Initialize));
    // Three internal C++ symbols of the library must not be found through dlsym.
    for (const char* hidden : {"_ZN6Logger9getHandleEv", "_Z14LogMessageTextRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_",
                               "_ZN8Filigree5HooksEv"})
        EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
    dlclose(library);
}

TEST(Shutdown, ReleasesTheSingletonsInOrderAndShutsTheSignatureLibraryDown)
{
    const std::string logFile = testsupport::Root() + "/shutdown.log";
    Logger* logger = Logger::getHandle();
    logger->Open(logFile);
    logger->level = 4;
    logger->enabled = true;

    g_filigreeDebug.clear();
    // Only the debug callback is set, to catch the terminate line written during shutdown.
    XMLDSIG2_InitLoggingWithCallbacks(nullptr, nullptr, RecordDebug);
    SessionCache::getHandle();
    SchemaCache::getHandle();
    BkuConfig::getHandle();
    StylesheetWhitelist::getHandle();
    AppImages::getHandle();
    FirewallRules::getHandle();
    DontAskAgain::getHandle();
    // A pattern is compiled so the cache is not empty. Size 0 after the release then proves a new
    // cache was made.
    ExtendedRegexCache::getHandle()->Compile("a+");
    ReleaseSingletons();
    logger->Destroy();

    EXPECT_FALSE(SchemaCache::Exists());
    EXPECT_FALSE(AppImages::Exists());
    EXPECT_FALSE(FirewallRules::Exists());
    EXPECT_FALSE(DontAskAgain::Exists());
    // The library was not initialised here, so only the terminate line is expected.
    EXPECT_EQ(g_filigreeDebug, std::vector<std::string>{"InitAndTerminate::Terminate()"});
    // The server-certificate cache goes first, the server rules after the
    // request schemas, both before the stylesheet whitelist and the consents.
    const std::vector<std::string> expectedOrder = {"tessera Beenden",
                                                    "released SessionCache",
                                                    "SchemaCache::Destroy",
                                                    "released BkuConfig",
                                                    "released StylesheetWhitelist",
                                                    "released DontAskAgain",
                                                    "release AppImages",
                                                    "released FirewallRules",
                                                    "XMLDSIG2_Deinitialize",
                                                    "u_cleanup",
                                                    "release ExtendedRegexCache",
                                                    "mg_exit_library"};
    const auto lines = ReadLines(logFile);
    size_t next = 0;
    // Scans the log for the expected markers as a subsequence. Each marker must appear after the
    // one before it, and unrelated lines may come in between.
    for (const std::string& line : lines)
        if (next < expectedOrder.size() && line.find(expectedOrder[next]) != std::string::npos)
            ++next;
    EXPECT_EQ(next, expectedOrder.size()) << "missing or out of order: "
                                          << (next < expectedOrder.size() ? expectedOrder[next] : "");
    // A fresh cache after the release.
    EXPECT_EQ(ExtendedRegexCache::getHandle()->Size(), 0u);
    ExtendedRegexCache::Release();
}

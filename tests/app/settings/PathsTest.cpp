/*
 * Tests the folder layout and the file helpers the application relies on. Each layout case sets
 * the environment through ScopedEnv, builds a fresh Paths, calls Init and compares every derived
 * folder and file against a table. Mode reads permission bits with lstat, so a link is judged by
 * itself and not by its target. The PathsTest fixture supplies registry hives whose machine hive
 * can point Init at an install folder. The FileHelpers tests call joining, copying, reading,
 * listing and temporary-file creation directly, mostly inside a folder made for one test.
 */
#include "platform/Registry.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"
#include "tests/support/MemoryHives.h"
#include "tests/support/PrivateEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const auto* const privateEnvironment =
    testsupport::RegisterPrivateEnvironment("tessera-test", {.machineData = "etc/xdg"});

// The only variables ScopedEnv saves and restores; every case below sets names from this list
// alone.
const char* const kEnvNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR", "TMPDIR", "TESSERA_MACHINE_DATA"};

// Sets the given variables (nullopt: unset) and restores all of them afterwards.
class ScopedEnv {
public:
    // Saves every listed variable first, recording unset ones as nullopt, so the destructor can
    // undo a variable a case created as well as one it changed.
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values)
    {
        for (const char* name : kEnvNames) {
            const char* v = std::getenv(name);
            saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        for (const auto& [name, value] : values)
            Set(name, value);
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved)
            Set(name, value);
    }

private:
    static void Set(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved;
};

// Gives the permission bits including setuid, setgid and sticky (mask 07777), taken from the entry
// itself rather than a link's target. A missing path gives 0xFFFF, which no masked mode can equal,
// so a check for 0700u fails on absence instead of passing.
unsigned Mode(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

void WriteFile(const std::string& path, const std::string& content)
{
    // The temporary stream truncates, writes and closes within this statement, so the bytes are on
    // disk before the caller reads them back.
    std::ofstream(path, std::ios::binary) << content;
}

using PathsTest = testsupport::MemoryHivesTest;

} // namespace

TEST(FileHelpers, JoinPath)
{
    // Worked case: "/a/" + "/b" keeps one separator between the parts. An empty first part yields
    // the second part without its leading separator, and an empty second part leaves the first
    // part ending in one separator.
    struct Case { const char* a; const char* b; const char* joined; };
    const Case cases[] = {
        {"/a/", "/b", "/a/b"},
        {"/a", "b", "/a/b"},
        {"/a", "//b", "/a//b"},  // only one leading separator of b is dropped
        {"", "b", "b"},
        {"", "/b", "b"},
        {"/a", "", "/a/"},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(JoinPathParts({"/x", "Quillon GmbH", "Velmora", "logs"}), "/x/Quillon GmbH/Velmora/logs");
}

TEST_F(PathsTest, FolderTableForTheEnvironment)
{
    const std::string root = testsupport::MakeFolder("layout");
    const std::string home = root + "/home";
    fs::create_directories(root + "/run");
    fs::create_directories(root + "/tmp");
    // The run folder is owner-only before any case names it as XDG_RUNTIME_DIR.
    fs::permissions(root + "/run", fs::perms::owner_all);

    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* name;
        Env env;
        std::string config, certstore, logs, certs, commonDontAsk, tempPattern;
    };
    // The subfolder pair appended under every base folder; for example, config in the first case
    // is root/cfg/ + v + /config.
    const std::string v = "Quillon GmbH/Velmora";
    // Three layouts. In the first, every XDG variable is absolute. In the second, none is set, so
    // HOME's .config, .local/share and .local/state stand in and TMPDIR holds a random folder. In
    // the third, relative values count as unset and TMPDIR is unset too, so /tmp is used. A
    // machine-data variable, when set, replaces /etc/xdg as the base of the shared DontAskAgain
    // file.
    const Case cases[] = {
        {"all XDG folders given",
         Env{{"HOME", home}, {"XDG_CONFIG_HOME", root + "/cfg"}, {"XDG_DATA_HOME", root + "/data"},
             {"XDG_STATE_HOME", root + "/state"}, {"XDG_RUNTIME_DIR", root + "/run"}, {"TMPDIR", root + "/tmp"},
             {"TESSERA_MACHINE_DATA", std::nullopt}},
         root + "/cfg/" + v + "/config", root + "/data/" + v + "/certstore", root + "/state/" + v + "/logs",
         root + "/data/" + v + "/certs", "/etc/xdg/" + v + "/config/DontAskAgain.xml", root + "/run/tessera"},
        {"home defaults, no runtime folder",
         Env{{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
             {"XDG_STATE_HOME", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", root + "/tmp"},
             {"TESSERA_MACHINE_DATA", root + "/machine"}},
         home + "/.config/" + v + "/config", home + "/.local/share/" + v + "/certstore",
         home + "/.local/state/" + v + "/logs", home + "/.local/share/" + v + "/certs",
         root + "/machine/config/DontAskAgain.xml", root + "/tmp/tessera-[A-Za-z0-9]{6}"},
        {"relative XDG values are ignored, no runtime folder and no TMPDIR",
         Env{{"HOME", home}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},
             {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", std::nullopt}, {"TESSERA_MACHINE_DATA", std::nullopt}},
         home + "/.config/" + v + "/config", home + "/.local/share/" + v + "/certstore",
         home + "/.local/state/" + v + "/logs", home + "/.local/share/" + v + "/certs",
         "/etc/xdg/" + v + "/config/DontAskAgain.xml", "/tmp/tessera-[A-Za-z0-9]{6}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env(c.env);
        // Kept outside the block so the folder's existence can be checked after Paths is
        // destroyed.
        std::string temp;
        {
            Paths paths;
            paths.Init();
            EXPECT_EQ(paths.GetUserConfigDir(), c.config);
            EXPECT_EQ(paths.GetUserCertStoreDir(), c.certstore);
            EXPECT_EQ(paths.GetLogsDir(), c.logs);
            EXPECT_EQ(paths.GetCertsDir(), c.certs);
            EXPECT_EQ(paths.GetCertFile("cacert.pem"), c.certs + "/cacert.pem");
            EXPECT_EQ(paths.GetCommonDontAskAgainFile(), c.commonDontAsk);
            EXPECT_EQ(paths.GetDontAskAgainFile(), c.config + "/DontAskAgain.xml");
            EXPECT_EQ(paths.GetBkuConfigFile(), c.config + "/BkuConfig.xml");
            // A folder under TMPDIR or /tmp gets six random letters or digits after its prefix, so
            // only its shape can be matched.
            EXPECT_TRUE(std::regex_match(paths.TempDir, std::regex(c.tempPattern))) << paths.TempDir;
            EXPECT_EQ(Mode(paths.TempDir), 0700u);
            temp = paths.TempDir;
        }
        // A folder made with mkdtemp goes with the layout; the runtime folder stays.
        EXPECT_EQ(fs::exists(temp), temp == root + "/run/tessera");
    }
}

TEST_F(PathsTest, RuntimeTempFolderIsMadePrivateOrAvoided)
{
    const std::string run = testsupport::MakeFolder("run-modes");
    ScopedEnv env({{"XDG_RUNTIME_DIR", run}});
    fs::create_directory(run + "/tessera");
    // Starts as a world-writable folder (0777) to show that Init narrows it to 0700 and reuses it.
    fs::permissions(run + "/tessera", fs::perms::all);
    {
        Paths paths;
        paths.Init();
        EXPECT_EQ(paths.TempDir, run + "/tessera");
        EXPECT_EQ(Mode(run + "/tessera"), 0700u);
    }
    // A symbolic link planted in place of the folder is not followed.
    fs::remove(run + "/tessera");
    fs::create_directory(run + "/elsewhere");
    fs::create_directory_symlink(run + "/elsewhere", run + "/tessera");
    Paths paths;
    paths.Init();
    // Init picks another folder, and that one is owner-only too.
    EXPECT_NE(paths.TempDir, run + "/tessera");
    EXPECT_EQ(Mode(paths.TempDir), 0700u);
}

TEST_F(PathsTest, InstallDirFromTheMachineHiveElseAboveTheProgramFolder)
{
    Paths paths;
    paths.Init();
    // With no install folder in the machine hive, the parent of the program's folder serves.
    const std::string programParent = fs::path(ProgramDir()).parent_path().string();
    EXPECT_EQ(paths.InstallDir, programParent);
    EXPECT_EQ(paths.InstallCertStoreDir, programParent + "/certstore");

    // Written under the Wow6432Node view; the trailing separator is dropped and the folder need
    // not exist.
    machine->WriteText("SOFTWARE\\Wow6432Node\\Quillon GmbH\\Velmora", "InstallDir", "/opt/does-not-exist/");
    paths.Init();
    EXPECT_EQ(paths.InstallDir, "/opt/does-not-exist");
    EXPECT_EQ(paths.InstallCertStoreDir, "/opt/does-not-exist/certstore");
    EXPECT_EQ(paths.GetDefaultCommandChainFile(), "/opt/does-not-exist/config/Commandchain.xml");

    // After this empty value the lookup falls back to the program folder's parent again.
    machine->WriteText("SOFTWARE\\Quillon GmbH\\Velmora", "InstallDir", "");
    EXPECT_EQ(FindInstallDir(), programParent);
}

TEST_F(PathsTest, CreateDirectoriesThenCopyDefaultsWithoutOverwriting)
{
    const std::string root = testsupport::MakeFolder("fresh-account");
    // HOME alone decides the per-user folders here, under a fresh home inside the test folder.
    ScopedEnv env({{"HOME", root + "/home"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_STATE_HOME", std::nullopt}});
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/install/config");
    machine->WriteText("SOFTWARE\\Quillon GmbH\\Velmora", "InstallDir", root + "/install");
    // Each shipped file holds its own name, so a read-back tells which source a copy came from.
    for (const char* f : {"Identificationchain.xml", "Commandchain.xml", "stylesheet.xml", "BkuConfig.xml"})
        WriteFile(root + "/install/config/" + f, std::string("shipped ") + f);

    Paths paths;
    paths.Init();
    ASSERT_TRUE(paths.CreateDirectories());
    for (const std::string& dir : {paths.UserDataDir, paths.GetUserConfigDir(), paths.GetLogsDir(),
                                   paths.GetUserCertStoreDir(), paths.GetCertsDir()})
        EXPECT_EQ(Mode(dir), 0700u) << dir;

    // A file the user already has must survive the copy of defaults.
    WriteFile(paths.GetCommandChainFile(), "user's own rules");
    EXPECT_TRUE(paths.CopyDefaultConfigFiles());
    EXPECT_EQ(ReadFileToString(paths.GetCommandChainFile()), "user's own rules");
    EXPECT_EQ(ReadFileToString(paths.GetIdentificationChainFile()), "shipped Identificationchain.xml");
    EXPECT_EQ(ReadFileToString(paths.GetBkuConfigFile()), "shipped BkuConfig.xml");
    EXPECT_EQ(Mode(paths.GetStylesheetFile()), 0600u);
    // No DontAskAgain.xml was shipped, and none is created.
    EXPECT_FALSE(FileExists(paths.GetDontAskAgainFile()));
}

TEST(FileHelpers, CopyFileBytesIsExactOrFailsWithoutATarget)
{
    const std::string dir = testsupport::MakeFolder("copy");
    // Sizes include empty, one byte, each side of 1024, just over three times 1024 and a large
    // file.
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 3u * 1024u + 1u, 200000u}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        WriteFile(dir + "/src", data);
        // The target starts longer than the small sources, so the content check also shows that it
        // was truncated.
        WriteFile(dir + "/dst", "old longer content that must go away");
        ASSERT_TRUE(CopyFileBytes(dir + "/src", dir + "/dst")) << size;
        EXPECT_EQ(ReadFileToString(dir + "/dst"), data) << size;
    }

    // A missing source, or a folder given as source, returns false and creates no target file.
    EXPECT_FALSE(CopyFileBytes(dir + "/missing", dir + "/target1"));
    EXPECT_FALSE(fs::exists(dir + "/target1"));
    EXPECT_FALSE(CopyFileBytes(dir, dir + "/target2"));
    EXPECT_FALSE(fs::exists(dir + "/target2"));
    // A source whose read fails part-way must not leave a "copy" behind.
    EXPECT_FALSE(CopyFileBytes("/proc/self/mem", dir + "/target3"));
    EXPECT_FALSE(fs::exists(dir + "/target3"));
    // A target whose folder does not exist also fails.
    EXPECT_FALSE(CopyFileBytes(dir + "/src", dir + "/no-such-folder/target"));
}

TEST(FileHelpers, ReadExistsRemove)
{
    const std::string dir = testsupport::MakeFolder("read");
    WriteFile(dir + "/empty", "");
    WriteFile(dir + "/binary", std::string("a\0b\r\n", 5));
    EXPECT_EQ(ReadFileToString(dir + "/empty"), "");
    EXPECT_EQ(ReadFileToString(dir + "/binary"), std::string("a\0b\r\n", 5));
    // A missing file reads as empty, the same as an empty file; FileExists tells them apart.
    EXPECT_EQ(ReadFileToString(dir + "/missing"), "");
    EXPECT_TRUE(FileExists(dir + "/empty"));
    EXPECT_FALSE(FileExists(dir + "/missing"));
    EXPECT_TRUE(RemoveFile(dir + "/empty"));
    EXPECT_FALSE(FileExists(dir + "/empty"));
    EXPECT_FALSE(RemoveFile(dir + "/empty"));
}

TEST(FileHelpers, ListingSkipsHiddenAndLinkedFolders)
{
    const std::string dir = testsupport::MakeFolder("list");
    WriteFile(dir + "/a.pem", "a");
    WriteFile(dir + "/.b", "b");
    fs::create_directory(dir + "/sub");
    fs::create_directory(dir + "/.hidden");
    fs::create_directory_symlink(dir + "/sub", dir + "/linked");

    std::vector<std::string> files, folders;
    // Files starting with a dot are listed, but hidden folders and links to folders are not.
    ASSERT_TRUE(ListFiles(dir, files));
    ASSERT_TRUE(ListSubdirectories(dir, folders));
    // Sorted because the listing order is not part of the check; the folder list has one entry and
    // needs no sort.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{dir + "/.b", dir + "/a.pem"}));
    EXPECT_EQ(folders, (std::vector<std::string>{dir + "/sub"}));
    EXPECT_FALSE(ListFiles(dir + "/missing", files));
    EXPECT_FALSE(ListSubdirectories(dir + "/missing", folders));
}

TEST(FileHelpers, TempFilesAreNewPrivateFilesInThePrivateFolder)
{
    const std::string tempDir = Paths::getHandle()->TempDir;
    ASSERT_FALSE(tempDir.empty());
    EXPECT_EQ(Mode(tempDir), 0700u);
    struct Case { const char* extension; const char* suffix; };
    // An extension with or without its dot gives one dot, an empty one gives .bin, and a two-part
    // one is kept whole.
    const Case cases[] = {{"xml", ".xml"}, {".xml", ".xml"}, {"", ".bin"}, {"tar.gz", ".tar.gz"}};
    std::set<std::string> seen;
    for (const Case& c : cases) {
        std::string path = MakeTempFilePath(c.extension);
        ASSERT_FALSE(path.empty());
        // Names are 32 characters from A-Z, a-z and 1-9. Dots in the suffix are escaped, so
        // ".tar.gz" is matched as "\.tar\.gz".
        EXPECT_TRUE(std::regex_match(path, std::regex(tempDir + "/[A-Za-z1-9]{32}" + std::regex_replace(
                                                                     c.suffix, std::regex("\\."), "\\."))))
            << path;
        // The file already exists, empty and owner-only, when its path is returned.
        EXPECT_EQ(Mode(path), 0600u);
        EXPECT_EQ(ReadFileToString(path), "");
        // insert fails on a repeated path, so each call must give a new name.
        EXPECT_TRUE(seen.insert(path).second) << path;
    }
}

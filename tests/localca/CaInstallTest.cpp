// Installing the local CA into NSS databases made at test time with the real
// certutil, in a private home: the shared database, Firefox profiles from
// profiles.ini, and the records that make each installation a one-time step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/Registry.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/CaInstall.h"
#include "securityLayer/certnet/LocalCa.h"
#include "tests/localca/LocalCaSupport.h"
#include "tests/support/MemoryHives.h"
#include "tests/support/PrivateEnvironment.h"

using namespace localca;
namespace fs = std::filesystem;

namespace {

// Held at namespace scope so the registration runs once, during static initialization, before any
// test of this program starts.
const auto* const g_environment = testsupport::RegisterPrivateEnvironment("tessera-cainstall");
// The registry key under which the tests read and write the Certstore_* records that mark each
// installation as done.
const char* const kProductKey = "SOFTWARE\\Quillon GmbH\\Velmora";

// certutil takes a database folder with the sql: prefix, which selects the SQLite-format NSS
// database; for example /h/.pki/nssdb becomes sql:/h/.pki/nssdb.
std::string Db(const std::string& folder) { return "sql:" + folder; }

// The certificates certutil lists under the CA's nickname, as PEM; empty when none.
std::string Listed(const std::string& folder)
{
    std::string out;
    // -a asks certutil for PEM output. A failing listing, such as no certificate under the
    // nickname, yields an empty string and never partial output.
    if (Shell("certutil -L -d " + Quote(Db(folder)) + " -n " + Quote(kLocalCaName) + " -a", &out, false) != 0)
        return std::string();
    std::string pem;  // certutil ends its lines with CR LF
    for (const char c : out)
        if (c != '\r')
            pem += c;
    return pem;
}

// The trust flags certutil prints after the CA's nickname in its listing: a line "NAME   CT,C,"
// gives "CT,C,". Empty when the nickname is not listed.
std::string TrustOf(const std::string& folder)
{
    std::string out;
    Shell("certutil -L -d " + Quote(Db(folder)), &out, false);
    const size_t at = out.find(kLocalCaName);
    if (at == std::string::npos)
        return std::string();
    // On the last line end is npos, and substr then takes the rest of the output. The nickname is
    // cut off and the column padding before the flags is stripped.
    const size_t end = out.find('\n', at);
    std::string line = out.substr(at + std::strlen(kLocalCaName), end - at - std::strlen(kLocalCaName));
    return line.substr(line.find_first_not_of(' '));
}

// Every file below folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    // Errors from opening the folder go into ignored and do not throw. A missing folder gives an
    // empty map, so two snapshots of a folder that never existed compare equal.
    std::error_code ignored;
    if (fs::exists(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
            if (entry.is_regular_file())
                files[entry.path().string()] = ReadFile(entry.path().string());
    return files;
}

class CaInstallTest : public testsupport::MemoryHivesTest {
protected:
    // The installation does not depend on the kind of key: quick keys for
    // the set made here and for the new CA one case makes.
    static void SetUpTestSuite()
    {
        // The certificate set is made against throwaway in-memory hives, so whatever it records
        // there never reaches the hives the tests use; the default hives come back afterwards.
        SetLocalCaKeyMaker(QuickKey);
        platform::Registry::SetHives(platform::RegistryHive::InMemory(), platform::RegistryHive::InMemory());
        ASSERT_TRUE(EnsureLocalCertificates());
        platform::Registry::UseDefaultHives();
    }
    // Resets the key maker so later suites do not inherit the quick keys.
    static void TearDownTestSuite() { SetLocalCaKeyMaker(nullptr); }

    void SetUp() override
    {
        MemoryHivesTest::SetUp();
        // getenv may return null; the empty string is kept instead, so TearDown always has
        // something to restore.
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        // HOME points into the case's own folder, so the shared database (~/.pki/nssdb) and the
        // profiles folder resolve under it and never under the real home.
        root = testsupport::MakeFolder("case");
        home = root + "/home";
        firefox = home + "/.mozilla/firefox";
        nssdb = home + "/.pki/nssdb";
        fs::create_directories(firefox);
        ::setenv("HOME", home.c_str(), 1);
        // The recording certutil, first on PATH: one "start" and one "end" line per run.
        wrappers = root + "/bin";
        fs::create_directories(wrappers);
        log = root + "/certutil.log";
        // The wrapper logs its arguments before each run of the real /usr/bin/certutil and the
        // exit code after it, and passes that code through. This lets tests count runs and check
        // that no two overlapped; owner_all makes it executable.
        WriteFile(wrappers + "/certutil", "#!/bin/sh\necho \"start $*\" >> " + Quote(log) +
                                              "\n/usr/bin/certutil \"$@\"\nrc=$?\necho \"end $rc\" >> " + Quote(log) +
                                              "\nexit $rc\n");
        fs::permissions(wrappers + "/certutil", fs::perms::owner_all);
        ::setenv("PATH", (wrappers + ":/usr/bin:/bin").c_str(), 1);
        // Installation is enabled by default; one table case turns it off.
        SettingsStore::getHandle()->DisableCertInstall = false;
        // The CA certificate as each database should list it, for comparison with Listed.
        caPem = ReadFile(Paths::getHandle()->GetCertFile("cacert.pem"));
    }

    void TearDown() override
    {
        ::setenv("PATH", savedPath.c_str(), 1);
        ::setenv("HOME", savedHome.c_str(), 1);
        SettingsStore::getHandle()->DisableCertInstall = false;
        MemoryHivesTest::TearDown();
    }

    // profiles.ini with a relative, an absolute, a master-password and a
    // missing profile; "Crash Reports" with a database of its own beside them.
    void MakeProfiles()
    {
        relative = firefox + "/abc.default-release";
        absolute = root + "/elsewhere/profile two";
        locked = firefox + "/pw.locked";
        crash = firefox + "/Crash Reports";
        for (const std::string& folder : {relative, absolute, locked, crash}) {
            fs::create_directories(folder);
            // The locked profile's database gets a password from a file, so a later certutil run
            // would have to prompt for it. The other databases are made with an empty password.
            const std::string password = folder == locked ? " -f " + Quote(root + "/pw") : " --empty-password";
            WriteFile(root + "/pw", "secret\n");
            ASSERT_EQ(Shell("/usr/bin/certutil -N -d " + Quote(Db(folder)) + password), 0) << folder;
        }
        // Four profile sections: relative, absolute, locked, and one whose folder is never made.
        // Crash Reports is not listed at all.
        WriteFile(firefox + "/profiles.ini",
                  "[Install4F96D1932A9F858E]\nDefault=abc.default-release\n\n"
                  "[Profile0]\nName=default-release\nIsRelative=1\nPath=abc.default-release\nDefault=1\n\n"
                  "[Profile1]\nName=two\nIsRelative=0\nPath=" + absolute + "\n\n"
                  "[Profile2]\nName=locked\nIsRelative=1\nPath=pw.locked\n\n"
                  "[Profile3]\nName=gone\nIsRelative=1\nPath=gone.default\n\n"
                  "[General]\nStartWithLastProfile=1\nVersion=2\n");
    }

    std::string Log() { return ReadFile(log); }
    int Runs()
    {
        const std::string text = Log();
        int n = 0;
        // Counts each "start " line, one per run through the wrapper; searching from at + 1 keeps
        // the same match from being found twice.
        for (size_t at = text.find("start "); at != std::string::npos; at = text.find("start ", at + 1))
            ++n;
        return n;
    }
    // Every run ended before the next began.
    void ExpectNoOverlap()
    {
        const std::string text = Log();
        bool open = false;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            // A last line without a newline ends the loop by moving start to the end of the text.
            start = end == std::string::npos ? text.size() : end + 1;
            // rfind from position 0 tests for a prefix only.
            if (line.rfind("start ", 0) == 0) {
                EXPECT_FALSE(open) << "a run began before the last ended:\n" << text;
                open = true;
            } else if (line.rfind("end ", 0) == 0) {
                open = false;
            }
        }
    }

    std::string savedPath, savedHome, root, home, firefox, nssdb, wrappers, log, caPem;
    std::string relative, absolute, locked, crash;
};

TEST_F(CaInstallTest, InstallsIntoTheSharedDatabaseAndEveryUsableProfile)
{
    MakeProfiles();
    const auto crashBefore = Snapshot(crash);
    EXPECT_TRUE(InstallCaCertificates());

    // The shared database, which the installation makes itself, and both usable profiles get the
    // CA trusted as CT,C,: a trusted CA and client CA for TLS, a trusted CA for mail, nothing for
    // code signing.
    for (const std::string& folder : {nssdb, relative, absolute}) {
        EXPECT_EQ(TrustOf(folder), "CT,C,") << folder;
        EXPECT_EQ(Listed(folder), caPem) << folder;
    }
    // The master-password profile: certutil cannot ask (stdin is /dev/null)
    // and fails at once; NSS keeps the certificate there without any trust.
    EXPECT_NE(TrustOf(locked), "CT,C,");
    // The add was still tried there; the wrapper logged it.
    EXPECT_NE(Log().find("start -A -d sql:" + locked + " -i "), std::string::npos);
    EXPECT_EQ(Snapshot(crash), crashBefore) << "Crash Reports is no profile";
    EXPECT_FALSE(fs::exists(firefox + "/gone.default"));
    // The shared database folder the installation made is readable by its owner only.
    EXPECT_EQ(fs::status(nssdb).permissions() & fs::perms::all, fs::perms::owner_all);
    ExpectNoOverlap();
    const std::string text = Log();
    // The shared database was created with an empty password, so later runs need no prompt.
    EXPECT_NE(text.find("start -N -d sql:" + nssdb + " --empty-password"), std::string::npos) << text;
    EXPECT_EQ(text.find("Crash Reports"), std::string::npos) << text;

    auto user = platform::Registry::User();
    EXPECT_EQ(user->ReadText(kProductKey, "Certstore_Microsoft").value_or(""), "yes");
    EXPECT_EQ(user->ReadText(kProductKey, "Certstore_Firefox").value_or(""), "yes");
    // Without an Opera installation of its own, the Opera record is never written.
    EXPECT_FALSE(user->ValueExists(kProductKey, "Certstore_Opera")) << "no Opera of its own: stays unset";
    EXPECT_EQ(GetOperaPath(), "");

    // The records make it a one-time step: the next start runs no certutil.
    const int runs = Runs();
    // The second call finds the records set, so the run count must stay the same.
    EXPECT_TRUE(InstallCaCertificates());
    EXPECT_EQ(Runs(), runs);
}

TEST_F(CaInstallTest, RecordsAndSettingsDecideWhatRuns)
{
    struct Case {
        const char* name;
        bool disable;
        bool recordsOnMachine;
        bool certutilOnPath;
        // expected
        int runs;  // -1: some
        bool sharedRecord;
        bool firefoxRecord;
        bool databasesChange;
    };
    // These rows check: disabled runs nothing and sets no record; machine records skip every run,
    // yet both user records read yes; no certutil runs nothing and leaves the shared record unset,
    // while the profiles record is still set.
    const Case cases[] = {
        {"DisableCertInstall", true, false, true, 0, false, false, false},
        {"all records set", false, true, true, 0, true, true, false},
        {"no certutil", false, false, false, 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp gives each case fresh folders, environment and hives.
        TearDown();
        SetUp();
        MakeProfiles();
        SettingsStore::getHandle()->DisableCertInstall = c.disable;
        if (c.recordsOnMachine)
            for (const char* name : {"Certstore_Microsoft", "Certstore_Opera", "Certstore_Firefox"})
                machine->WriteText(kProductKey, name, "yes");
        if (!c.certutilOnPath)
            ::setenv("PATH", (root + "/nothing").c_str(), 1);
        const auto before = Snapshot(home);
        const auto elsewhereBefore = Snapshot(absolute);

        EXPECT_TRUE(InstallCaCertificates());

        EXPECT_EQ(Runs(), c.runs) << Log();
        auto user = platform::Registry::User();
        EXPECT_EQ(user->ReadText(kProductKey, "Certstore_Microsoft").value_or(""), c.sharedRecord ? "yes" : "");
        EXPECT_EQ(user->ReadText(kProductKey, "Certstore_Firefox").value_or(""), c.firefoxRecord ? "yes" : "");
        // Where nothing should change, every file under home and under the profile outside it
        // keeps its bytes.
        if (!c.databasesChange) {
            EXPECT_EQ(Snapshot(home), before);
            EXPECT_EQ(Snapshot(absolute), elsewhereBefore);
        }
        if (!c.certutilOnPath) {
            // The next start with certutil retries the shared database, not Firefox.
            ::setenv("PATH", (wrappers + ":/usr/bin:/bin").c_str(), 1);
            // With certutil back, only the shared database is installed, because the profiles
            // record was already written on the run without it.
            EXPECT_TRUE(InstallCaCertificates());
            EXPECT_EQ(user->ReadText(kProductKey, "Certstore_Microsoft").value_or(""), "yes");
            EXPECT_EQ(Listed(nssdb), caPem);
            EXPECT_EQ(Listed(relative), "");
        }
    }
}

TEST_F(CaInstallTest, ANewCaReplacesTheOldOneUnderTheNickname)
{
    MakeProfiles();
    ASSERT_TRUE(InstallCaCertificates());
    ASSERT_EQ(Listed(nssdb), caPem);
    // A broken set: a new CA at the next start, and the records cleared.
    fs::remove(Paths::getHandle()->GetCertFile("private.pem"));
    ASSERT_TRUE(InstallCaCertificates());
    const std::string renewed = ReadFile(Paths::getHandle()->GetCertFile("cacert.pem"));
    ASSERT_NE(renewed, caPem);
    for (const std::string& folder : {nssdb, relative, absolute}) {
        // Listed returns the PEM of every certificate under the nickname, so an equal result means
        // the old CA was removed and not kept beside the new one.
        EXPECT_EQ(Listed(folder), renewed) << folder << ": only the new CA under the nickname";
        EXPECT_EQ(TrustOf(folder), "CT,C,") << folder;
    }
    ExpectNoOverlap();
}

TEST(FirefoxProfilesIni, ProfileFoldersTable)
{
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"relative and absolute",
         "[Profile0]\nIsRelative=1\nPath=a.default\n[Profile1]\nIsRelative=0\nPath=/x/b\n",
         {"/base/a.default", "/x/b"}},
        {"CR LF, blanks and comments",
         "; c\r\n[Profile0]\r\n  Path = a b \r\nIsRelative=1\r\n", {"/base/a b"}},
        {"other sections ignored", "[General]\nPath=/etc\n[Install1]\nPath=/x\n[Profile]\nPath=/y\n", {}},
        {"no path", "[Profile0]\nIsRelative=1\n", {}},
        {"quotes stay part of the name", "[Profile0]\nIsRelative=0\nPath=/p/\"q\"\n", {"/p/\"q\""}},
        {"garbage", std::string("\0\xff[[[=\n==\n[Profile9\nPath=x\n", sizeof("\0\xff[[[=\n==\n[Profile9\nPath=x\n") - 1), {}},
        {"empty", "", {}},
    };
    // Relative paths are joined to /base; absolute paths are taken as they stand. Sections not
    // named Profile plus a suffix, and profiles without a Path, give nothing.
    for (const Case& c : cases)
        EXPECT_EQ(FirefoxProfileFolders(c.ini, "/base"), c.folders) << c.name;
}

TEST_F(CaInstallTest, GarbageProfilesIniInstallsNothingThere)
{
    std::string garbage;
    // Bytes made the same way on every run; since 131 is odd, each block of 256 holds every char
    // value once.
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 131 + 7) % 256);
    // Garbage bytes, a quoted path holding shell characters, and an absolute path that does not
    // exist: none of them names a usable profile.
    for (const std::string& ini :
         {garbage, std::string("[Profile0]\nIsRelative=1\nPath=\"; rm -rf x\"\n"),
          std::string("[Profile0]\nIsRelative=0\nPath=/nonexistent/profile\n")}) {
        WriteFile(firefox + "/profiles.ini", ini);
        EXPECT_TRUE(InstallFirefoxProfiles()) << "nothing usable is no failure";
        // No add was run against any database under the profiles folder.
        EXPECT_EQ(Log().find("-A -d sql:" + firefox), std::string::npos);
    }
    fs::remove(firefox + "/profiles.ini");
    // A missing profiles.ini counts as a failed listing, unlike a listing that yields no usable
    // profile.
    EXPECT_FALSE(InstallFirefoxProfiles()) << "no profiles.ini: the listing failed";
}

}  // namespace

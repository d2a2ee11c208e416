/*
 * Tests the registry hives that hold settings as regedit-format text, either in memory or in a
 * file. HiveTest runs each shared test once per storage form and checks key and value naming
 * rules, value kinds, subkeys, and the parsing and export of regedit text. The RegistryFile tests
 * cover what only a file hive has: file and folder permissions, rereading a file changed by
 * another writer, concurrent writers in two processes, failure on an unwritable path, and hive
 * paths taken from environment variables. RegistryText feeds damaged text and checks that bad
 * lines are dropped without disturbing their neighbours.
 */
#include "platform/Registry.h"
#include "tests/support/PrivateEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using platform::Registry;
using platform::RegistryHive;
using platform::RegistryValueKind;

namespace {

// The key path most tests use, in its first-written spelling; reads below vary its case and
// separators.
const char kKey[] = "SOFTWARE\\Quillon GmbH\\Velmora";

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both storage forms must behave alike.
class HiveTest : public ::testing::TestWithParam<bool> {
protected:
    std::shared_ptr<RegistryHive> MakeHive(const std::string& text = "")
    {
        // false selects an in-memory hive parsed from text; true selects a file hive in a folder
        // named after the running test.
        if (!GetParam())
            return RegistryHive::InMemory(text);
        std::string dir = testsupport::MakeFolder(std::string("hive-") +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::string path = dir + "/registry.reg";
        // With no text no file is written, so the file hive starts from a path that does not exist
        // yet.
        if (!text.empty())
            std::ofstream(path) << text;
        return RegistryHive::FromFile(path, false);
    }
};

} // namespace

TEST_P(HiveTest, NamesCompareIgnoringCaseAndTheViewAliasIsOneKey)
{
    auto hive = MakeHive();
    ASSERT_TRUE(hive->WriteText(kKey, "UseHttpProxy", "Yes"));
    ASSERT_TRUE(hive->WriteDword("software\\quillon gmbh\\VELMORA", "LogLevel", 1));

    struct Case { const char* key; const char* name; };
    // Differently cased key and value names, the Wow6432Node alias, and stray leading, doubled and
    // trailing separators all reach the same value.
    const Case reads[] = {
        {"SOFTWARE\\Quillon GmbH\\Velmora", "UseHTTPProxy"},
        {"software\\QUILLON GMBH\\velmora", "usehttpproxy"},
        {"SOFTWARE\\Wow6432Node\\Quillon GmbH\\Velmora", "UseHttpProxy"},
        {"\\SOFTWARE\\\\Quillon GmbH\\Velmora\\", "USEHTTPPROXY"},
    };
    for (const Case& c : reads) {
        // value_or puts a marker in the failure message, so a missing value reads differently from
        // a wrong one.
        EXPECT_EQ(hive->ReadText(c.key, c.name).value_or("<missing>"), "Yes") << c.key << " " << c.name;
        EXPECT_EQ(hive->ReadDword(c.key, "LOGLEVEL").value_or(99), 1u) << c.key;
    }
    // A write through another spelling replaces the value and keeps its first name.
    ASSERT_TRUE(hive->WriteText("SOFTWARE\\WOW6432NODE\\quillon gmbh\\velmora", "USEHTTPPROXY", "No"));
    // Names keep the order in which they were first written and the spelling of that first write.
    EXPECT_EQ(hive->ValueNames(kKey), (std::vector<std::string>{"UseHttpProxy", "LogLevel"}));
    EXPECT_EQ(*hive->ReadText(kKey, "UseHttpProxy"), "No");
}

TEST_P(HiveTest, MissingIsDistinctFromZeroAndKindsDoNotMix)
{
    auto hive = MakeHive();
    ASSERT_TRUE(hive->WriteDword(kKey, "Logging", 0));
    ASSERT_TRUE(hive->WriteText(kKey, "Version", "1.3.2.11"));
    ASSERT_TRUE(hive->WriteText(kKey, "Empty", ""));

    EXPECT_EQ(hive->ReadDword(kKey, "Logging"), std::optional<std::uint32_t>(0));
    // An absent value has no value at all, unlike the stored 0 above.
    EXPECT_FALSE(hive->ReadDword(kKey, "Absent").has_value());
    EXPECT_FALSE(hive->ValueExists(kKey, "Absent"));
    EXPECT_TRUE(hive->ValueExists(kKey, "Logging"));
    // An empty text is still present, as an empty string.
    EXPECT_EQ(hive->ReadText(kKey, "Empty"), std::optional<std::string>(""));
    // A dword read of a text gives 0; a text read of a dword counts as missing.
    EXPECT_EQ(hive->ReadDword(kKey, "Version"), std::optional<std::uint32_t>(0));
    EXPECT_FALSE(hive->ReadText(kKey, "Logging").has_value());
    EXPECT_EQ(hive->ValueKind(kKey, "Logging"), RegistryValueKind::Dword);
    // Large and "negative" numbers survive.
    ASSERT_TRUE(hive->WriteDword(kKey, "LogLevel", 0xFFFFFFFFu));
    EXPECT_EQ(*hive->ReadDword(kKey, "LogLevel"), 0xFFFFFFFFu);
    // Values of a missing key are missing, not an error.
    EXPECT_FALSE(hive->ReadText("SOFTWARE\\Nobody", "Version").has_value());
}

TEST_P(HiveTest, KeysAndSubKeys)
{
    auto hive = MakeHive();
    EXPECT_FALSE(hive->KeyExists("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor\\tessera.exe"));
    ASSERT_TRUE(hive->CreateKey("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor\\tessera.exe"));
    // Writing a value creates the key it goes in, so other exists without CreateKey.
    ASSERT_TRUE(hive->WriteText("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor\\other", "x", "1"));
    EXPECT_TRUE(hive->KeyExists("software\\quillon gmbh\\calyx client\\showsigfor\\TESSERA.EXE"));
    // Keys above a created key exist too, but a mere prefix of a key name is not a key.
    EXPECT_TRUE(hive->KeyExists("SOFTWARE\\Quillon GmbH"));
    EXPECT_FALSE(hive->KeyExists("SOFTWARE\\Quillon"));
    // Subkeys come back in name order rather than creation order: the key created first is listed
    // last.
    EXPECT_EQ(hive->SubKeys("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor"),
              (std::vector<std::string>{"other", "tessera.exe"}));

    // Value names also match ignoring case when deleting.
    ASSERT_TRUE(hive->DeleteValue("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor\\other", "X"));
    EXPECT_FALSE(hive->ValueExists("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor\\other", "x"));
    // Deleting a value that was never there still succeeds.
    EXPECT_TRUE(hive->DeleteValue(kKey, "NeverThere"));

    // Deleting a key removes everything beneath it but leaves its parent.
    ASSERT_TRUE(hive->DeleteKey("SOFTWARE\\Quillon GmbH\\calyx Client\\SHOWSIGFOR"));
    EXPECT_FALSE(hive->KeyExists("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor\\tessera.exe"));
    EXPECT_FALSE(hive->KeyExists("SOFTWARE\\Quillon GmbH\\calyx Client\\ShowSigFor"));
    EXPECT_TRUE(hive->KeyExists("SOFTWARE\\Quillon GmbH\\calyx Client"));
}

TEST_P(HiveTest, ReadsRegeditTextAndKeepsWhatItDoesNotKnow)
{
    // The text mixes CRLF line ends, a comment, doubled backslashes, escaped quotes, a hex dword,
    // a hex blob continued on an indented line, a default value written as @ and a key with no
    // values.
    const std::string text =
        "REGEDIT4\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\Velmora]\r\n"
        "\"InstallDir\"=\"C:\\\\Prog\\\\X\"\r\n"
        "\"Quote\"=\"say \\\"hi\\\"\"\r\n"
        "\"Num\"=dword:0000000A\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "@=\"default\"\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\Velmora\\Empty]\r\n";
    auto hive = MakeHive(text);
    EXPECT_EQ(*hive->ReadText(kKey, "InstallDir"), "C:\\Prog\\X");
    EXPECT_EQ(*hive->ReadText(kKey, "Quote"), "say \"hi\"");
    // dword:0000000A is hexadecimal, so it reads as 10.
    EXPECT_EQ(*hive->ReadDword(kKey, "Num"), 10u);
    // The default value @ is read with an empty value name.
    EXPECT_EQ(*hive->ReadText(kKey, ""), "default");
    // A hex blob is kept but has no readable kind.
    EXPECT_EQ(hive->ValueKind(kKey, "Blob"), RegistryValueKind::Other);
    EXPECT_TRUE(hive->KeyExists("SOFTWARE\\Quillon GmbH\\Velmora\\Empty"));

    // A write elsewhere keeps every value, the unknown kind and the empty key.
    ASSERT_TRUE(hive->WriteText(kKey, "New", "line1\nline2\\end"));
    EXPECT_EQ(*hive->ReadText(kKey, "New"), "line1\nline2\\end");
    EXPECT_EQ(*hive->ReadText(kKey, "Quote"), "say \"hi\"");
    EXPECT_TRUE(hive->KeyExists("SOFTWARE\\Quillon GmbH\\Velmora\\Empty"));
    const std::string exported = hive->Export();
    // On export the blob comes back unchanged except that its line ends are LF.
    EXPECT_NE(exported.find("\"Blob\"=hex:01,02,\\\n  03,04"), std::string::npos) << exported;
    // Dwords are written back with lowercase hex digits, so A becomes a.
    EXPECT_NE(exported.find("\"Num\"=dword:0000000a"), std::string::npos) << exported;
}

// Names the two runs File and Memory after their parameter.
INSTANTIATE_TEST_SUITE_P(Storage, HiveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(RegistryFile, UserHiveIsPrivateAndOpensSeeOtherWriters)
{
    std::string dir = testsupport::MakeFolder("private-hive");
    std::string path = dir + "/sub/registry.reg";
    // Two handles on one path, both created before the file or its sub folder exists.
    auto first = RegistryHive::FromFile(path, false);
    auto second = RegistryHive::FromFile(path, false);
    ASSERT_TRUE(first->WriteText(kKey, "autoUpdate", "yes"));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The first write creates the folder as 0700 and the file as 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(*second->ReadText(kKey, "autoUpdate"), "yes");
    ASSERT_TRUE(second->WriteText(kKey, "autoUpdate", "no"));
    // Each handle sees the other's latest write, so neither keeps a stale copy.
    EXPECT_EQ(*first->ReadText(kKey, "autoUpdate"), "no");
    // rfind from position 0 is a prefix check: the file opens with the REGEDIT4 header, a blank
    // line and a current-user key.
    EXPECT_EQ(ReadAll(path).rfind("REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE", 0), 0u) << ReadAll(path);
}

// Reads are served from the last parse while the file is unchanged; a file
// another program rewrote in place (same inode, same size) is read again.
TEST(RegistryFile, HiveEditedInPlaceIsReadAgain)
{
    std::string path = testsupport::MakeFolder("edited-hive") + "/registry.reg";
    const std::string before = "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora]\n\"Mode\"=\"aaa\"\n";
    std::string after = before;
    after.replace(after.find("aaa"), 3, "bbb");
    std::ofstream(path) << before;
    // Older than the moment in which file times may not move yet.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(2));
    auto hive = RegistryHive::FromFile(path, false);
    // Repeated reads of the unchanged file keep returning the first value.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hive->ReadText(kKey, "Mode"), std::optional<std::string>("aaa"));
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    {
        // Opening for both reading and writing does not truncate, and "aaa" and "bbb" have the
        // same length. Only the contents and the modification time change, and the backdating
        // above makes that time differ.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file << after;
    }
    struct stat second {};
    ASSERT_EQ(::stat(path.c_str(), &second), 0);
    ASSERT_EQ(first.st_ino, second.st_ino);
    ASSERT_EQ(first.st_size, second.st_size);
    EXPECT_EQ(hive->ReadText(kKey, "Mode"), std::optional<std::string>("bbb"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Once the file is gone its values read as missing.
    EXPECT_EQ(hive->ReadText(kKey, "Mode"), std::nullopt);
}

TEST(RegistryFile, TwoProcessesWritingOneHiveLoseNothing)
{
    std::string path = testsupport::MakeFolder("shared-hive") + "/registry.reg";
    // Three writers with 60 distinct names each, so all 180 values must be present at the end.
    const int perWriter = 60;
    auto writeMany = [&](const std::string& prefix) {
        auto hive = RegistryHive::FromFile(path, false);
        bool ok = true;
        for (int i = 0; i < perWriter; ++i)
            ok = hive->WriteDword(kKey, prefix + std::to_string(i), static_cast<std::uint32_t>(i)) && ok;
        return ok;
    };
    // Forked before the thread starts, so the child copies a process that has only one thread.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(writeMany("child") ? 0 : 1);
    bool parentOk = false;
    std::thread thread([&] { parentOk = writeMany("thread"); });
    EXPECT_TRUE(writeMany("parent"));
    thread.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(parentOk);

    // A fresh handle rereads the file, so the check sees what all three writers left.
    auto hive = RegistryHive::FromFile(path, false);
    for (const char* prefix : {"child", "parent", "thread"})
        for (int i = 0; i < perWriter; ++i)
            EXPECT_EQ(hive->ReadDword(kKey, prefix + std::to_string(i)), std::optional<std::uint32_t>(i))
                << prefix << i;
}

TEST(RegistryFile, UnwritableMachineHiveFailsQuietly)
{
    std::string dir = testsupport::MakeFolder("blocked-hive");
    std::ofstream(dir + "/afile") << "not a folder";
    // The hive path runs through a regular file, so its folder can never be created.
    auto hive = RegistryHive::FromFile(dir + "/afile/registry.reg", true);
    EXPECT_FALSE(hive->CreateKey(kKey));
    EXPECT_FALSE(hive->WriteDword(kKey, "CRS", 1));
    EXPECT_FALSE(hive->WriteText(kKey, "CRS", "Yes"));
    EXPECT_FALSE(hive->KeyExists(kKey));
    EXPECT_FALSE(hive->ReadText(kKey, "CRS").has_value());
    // The failing writes leave the blocking file as it was.
    EXPECT_EQ(ReadAll(dir + "/afile"), "not a folder");
}

TEST(RegistryFile, HivePathsComeFromTheEnvironment)
{
    const std::string user = std::getenv("TESSERA_USER_HIVE");
    const std::string machine = std::getenv("TESSERA_MACHINE_HIVE");
    const std::string config = std::getenv("XDG_CONFIG_HOME");
    // When set, these variables name the hive files directly.
    EXPECT_EQ(Registry::UserHivePath(), user);
    EXPECT_EQ(Registry::MachineHivePath(), machine);

    ::unsetenv("TESSERA_USER_HIVE");
    ::unsetenv("TESSERA_MACHINE_HIVE");
    // Without them, the user hive goes under XDG_CONFIG_HOME and the machine hive under /etc.
    EXPECT_EQ(Registry::UserHivePath(), config + "/Quillon GmbH/registry.reg");
    EXPECT_EQ(Registry::MachineHivePath(), "/etc/Quillon GmbH/registry.reg");
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
    EXPECT_EQ(Registry::UserHivePath(), std::string(std::getenv("HOME")) + "/.config/Quillon GmbH/registry.reg");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("TESSERA_USER_HIVE", user.c_str(), 1);
    ::setenv("TESSERA_MACHINE_HIVE", machine.c_str(), 1);

    // The process-wide hives follow the variables; full names pick the hive.
    Registry::UseDefaultHives();
    ASSERT_TRUE(Registry::Machine()->WriteText("SOFTWARE\\Quillon GmbH\\calyx Client", "CRS", "Yes"));
    // The machine hive file gains a local-machine section holding the written value, with LF line
    // ends.
    EXPECT_NE(ReadAll(machine).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\calyx Client]\n\"CRS\"=\"Yes\""),
              std::string::npos);
    std::string key;
    // Resolve splits off the root name, long or short like HKLM, returns that root's hive and
    // leaves the rest of the path in key.
    auto hive = Registry::Resolve("HKLM\\SOFTWARE\\Quillon GmbH\\calyx Client", key);
    ASSERT_EQ(hive, Registry::Machine());
    EXPECT_EQ(*hive->ReadText(key, "crs"), "Yes");
    EXPECT_EQ(Registry::Resolve("HKEY_CURRENT_USER\\SOFTWARE", key), Registry::User());
    // A root with no hive here gives nullptr.
    EXPECT_EQ(Registry::Resolve("HKEY_CLASSES_ROOT\\x", key), nullptr);
}

TEST(RegistryText, MalformedLinesAreSkipped)
{
    // Only Good is valid. The other lines give a value before any key, an unclosed bracket, bad
    // and nine-digit dwords, a name without its closing quote, a missing equals sign, an unclosed
    // text, and values under a [- key.
    auto hive = RegistryHive::InMemory(
        "REGEDIT4\n"
        "\"Orphan\"=\"before any key\"\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora]\n"
        "\"Good\"=\"1\"\n"
        "\"BadNumber\"=dword:zz\n"
        "\"TooLong\"=dword:123456789\n"
        "\"Unterminated=\"x\"\n"
        "\"NoEquals\" \"x\"\n"
        "\"OpenText\"=\"abc\n"
        "garbage line\n"
        "[-HKEY_CURRENT_USER\\SOFTWARE\\Removed]\n"
        "\"InRemoved\"=\"x\"\n");
    EXPECT_EQ(hive->ValueNames(kKey), (std::vector<std::string>{"Good"}));
    // A [- key line creates no key, and the values after it are not kept.
    EXPECT_FALSE(hive->KeyExists("SOFTWARE\\Removed"));
    // The orphan value did not land in the empty key either.
    EXPECT_FALSE(hive->ValueExists("", "Orphan"));
}

// A value continued with "\" takes the indented lines that follow, also in a
// file with CRLF line ends; a continuation cut off in a damaged file must not
// swallow the next key or value, and rewriting such a file must not change it.
TEST(RegistryText, ContinuedValuesEndWhereTheirLinesEnd)
{
    const std::string key = "SOFTWARE\\Next";
    struct Case {
        const char* name;
        std::string text;
        std::string blob;  // the export's line of the continued value
    } cases[] = {
        {"crlf", "REGEDIT4\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Next]\r\n\"Blob\"=hex:01,\\\r\n  02,\\\r\n  03\r\n"
                 "\"name\"=\"value\"\r\n",
         "\"Blob\"=hex:01,\\\n  02,\\\n  03\n"},
        {"cut before a key", "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n\"Blob\"=hex:01,02,\\\n"
                             "[HKEY_CURRENT_USER\\SOFTWARE\\Next]\n\"name\"=\"value\"\n",
         "\"Blob\"=hex:01,02,\\\n"},
        {"cut before a value", "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Next]\n\"Blob\"=hex:01,02,\\\n"
                               "\"name\"=\"value\"\n",
         "\"Blob\"=hex:01,02,\\\n"},
        {"cut before a blank line", "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Next]\n\"name\"=\"value\"\n"
                                    "\"Blob\"=hex:01,02,\\\n\n",
         "\"Blob\"=hex:01,02,\\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hive = RegistryHive::InMemory(c.text);
        // ASSERT first, since the next line dereferences the result.
        ASSERT_TRUE(hive->ReadText(key, "name").has_value());
        EXPECT_EQ(*hive->ReadText(key, "name"), "value");
        const std::string exported = hive->Export();
        // The continued value keeps exactly its own lines and takes nothing from the key or value
        // that follows.
        EXPECT_NE(exported.find(c.blob), std::string::npos) << exported;
        // Reading back what was written gives the same text again.
        EXPECT_EQ(RegistryHive::InMemory(exported)->Export(), exported);
    }
}

// Remembered consents: keys and matching, the machine-wide and user files,
// what Save writes (checked by xmllint), the consent key of each requester
// class, and hostile consent files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/common/Constants.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/DontAskAgain.h"
#include "securityLayer/slcore/RequestData.h"
#include "tests/access/AccessTestSupport.h"

namespace {

using access_test::ReadWhole;
using access_test::TestLog;
using access_test::WriteWhole;

// Each test gets a folder of its own, and DontAskAgain::Destroy runs both before and after it, so
// getHandle never hands a test the shared store that an earlier test filled and pointed at its own
// file.
class Consents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter makes the folder name differ per test ("consents-1", "consents-2", …), so
        // files written by one test cannot be read by a later one.
        dir = testsupport::MakeFolder("consents-" + std::to_string(++counter));
        DontAskAgain::Destroy();
    }
    void TearDown() override { DontAskAgain::Destroy(); }
    // Paths are built by plain joining: File("user.xml") gives dir + "/user.xml".
    std::string File(const std::string& name) const { return dir + "/" + name; }
    // Asks xmllint, a parser independent of the store, whether the file parses; exit status 0
    // counts as well formed. If xmllint is not installed, system returns non-zero and every check
    // using this fails.
    static bool WellFormed(const std::string& path)
    {
        return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
    }

    std::string dir;
    // Static inline, so it is shared by every test of the fixture and needs no definition outside
    // the class.
    static inline int counter = 0;
};

TEST_F(Consents, KeysAreCutAtTheQueryAndComparedIgnoringCase)
{
    DontAskAgain& store = *DontAskAgain::getHandle();
    store.Load(File("DontAskAgain.xml"));  // missing: only remembers the path
    // After an Add with true, the entry is found in the file that Load remembered, as the reread
    // below shows.
    store.Add("https://portal.example/app?session=1", InfoboxReadRequest, "IdentityLink", true);
    ASSERT_EQ(store.Entries().size(), 1u);
    EXPECT_EQ(store.Entries()[0].uri, "https://portal.example/app");
    // The request is stored by the name of its enum value.
    EXPECT_EQ(store.Entries()[0].request, "InfoboxReadRequest");
    // Contains cuts the query of its argument too and ignores case in uri and identifier, so
    // another session value and an upper-case scheme and host still match.
    EXPECT_TRUE(store.Contains("HTTPS://PORTAL.EXAMPLE/APP?session=2", InfoboxReadRequest, "identitylink"));
    // The uri, the request and the identifier must all match. Changing any one of them, as in this
    // line and the two below, misses.
    EXPECT_FALSE(store.Contains("https://portal.example/app", InfoboxUpdateRequest, "IdentityLink"));
    EXPECT_FALSE(store.Contains("https://portal.example/app", InfoboxReadRequest, "Certificates"));
    EXPECT_FALSE(store.Contains("https://portal.example/other", InfoboxReadRequest, "IdentityLink"));

    // A second Add of the same key is a second entry, in the file too.
    store.Add("https://portal.example/app", InfoboxReadRequest, "IdentityLink", true);
    // A separate, non-shared instance reads the file, so the count comes from disk and not from
    // the store's memory.
    DontAskAgain reread;
    ASSERT_TRUE(reread.Load(File("DontAskAgain.xml")));
    EXPECT_EQ(reread.Entries().size(), 2u);
    EXPECT_TRUE(WellFormed(File("DontAskAgain.xml")));
    struct stat info {};
    ASSERT_EQ(stat(File("DontAskAgain.xml").c_str(), &info), 0);
    // The saved file has owner read and write only; group and other bits must all be clear.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // An empty key is never stored nor matched.
    store.Add("", InfoboxReadRequest, "IdentityLink", true);
    // Cutting "?query" at '?' leaves an empty key, so it is refused like "" and the count stays at
    // 2.
    store.Add("?query", InfoboxReadRequest, "IdentityLink", true);
    EXPECT_EQ(store.Entries().size(), 2u);
    EXPECT_FALSE(store.Contains("", InfoboxReadRequest, "IdentityLink"));
}

TEST_F(Consents, MachineAndUserEntriesAreBothKeptAndSavedToTheUserFile)
{
    WriteWhole(File("machine.xml"), "<?xml version='1.0'?><DontAskAgain>"
                                    "<entry uri='https://a.example/x' request='InfoboxReadRequest' identifier='Certificates'/>"
                                    "</DontAskAgain>");
    WriteWhole(File("user.xml"), "<dontaskagain><ENTRY URI='https://a.example/x' x:request='InfoboxReadRequest' "
                                 "xmlns:x='urn:x' identifier='Certificates' other='1'/>"
                                 "<entry uri='https://b.example/' request='InfoboxReadRequest'/>text<other/>"
                                 "</dontaskagain>");
    DontAskAgain& store = *DontAskAgain::getHandle();
    ASSERT_TRUE(store.Load(File("machine.xml")));
    // A second Load adds to what the first loaded. Its path becomes the one that later saves write
    // to.
    ASSERT_TRUE(store.Load(File("user.xml")));
    // 3 = the machine entry + the user ENTRY (same key, kept as a duplicate) + the b entry. The
    // user root and element names differ only in case, the extra attribute is ignored, and the
    // text and <other/> add nothing.
    ASSERT_EQ(store.Entries().size(), 3u);
    EXPECT_EQ(store.Entries()[1].request, "InfoboxReadRequest");  // prefix of the attribute dropped
    // An entry without identifier matches only the empty identifier.
    EXPECT_TRUE(store.Contains("https://b.example/", InfoboxReadRequest, ""));
    EXPECT_FALSE(store.Contains("https://b.example/", InfoboxReadRequest, "Certificates"));

    store.Add("https://c.example/", InfoboxReadRequest, "Certificates", true);
    DontAskAgain reread;
    ASSERT_TRUE(reread.Load(File("user.xml")));
    // 4 = the three loaded entries + c. The save writes the whole store into the user file, the
    // machine entry included.
    EXPECT_EQ(reread.Entries().size(), 4u);
    EXPECT_EQ(ReadWhole(File("machine.xml")).find("c.example"), std::string::npos);

    // A prefixed root is another root.
    WriteWhole(File("prefixed.xml"), "<p:DontAskAgain xmlns:p='urn:p'><entry uri='u' request='r' identifier='i'/></p:DontAskAgain>");
    DontAskAgain other;
    // A failed Load leaves no entries but still records the path.
    EXPECT_FALSE(other.Load(File("prefixed.xml")));
    EXPECT_TRUE(other.Entries().empty());
    EXPECT_EQ(other.Path(), File("prefixed.xml"));
}

TEST_F(Consents, ValuesWithXmlCharactersSurviveAsOneEntry)
{
    DontAskAgain& store = *DontAskAgain::getHandle();
    store.Load(File("DontAskAgain.xml"));
    // The uri has an apostrophe, an ampersand, angle brackets and double quotes, all of which must
    // be escaped when written inside a quoted attribute.
    const std::string uri = "https://x.example/it's&<b>\"q\"";
    // The query "?a='1'" is cut, so the stored uri equals uri exactly.
    store.Add(uri + "?a='1'", InfoboxReadRequest, "Ident'ity&Link<", true);
    // Values XML cannot carry are left out of the file, not written broken.
    store.Add("https://y.example/\x01", InfoboxReadRequest, "IdentityLink", false);
    store.Add("https://z.example/\xff", InfoboxReadRequest, "IdentityLink", true);
    EXPECT_TRUE(WellFormed(File("DontAskAgain.xml")));

    DontAskAgain reread;
    ASSERT_TRUE(reread.Load(File("DontAskAgain.xml")));
    // 1, because only the first of the three Adds reaches the file.
    ASSERT_EQ(reread.Entries().size(), 1u);
    EXPECT_EQ(reread.Entries()[0].uri, uri);
    EXPECT_EQ(reread.Entries()[0].identifier, "Ident'ity&Link<");
    EXPECT_TRUE(reread.Contains(uri, InfoboxReadRequest, "Ident'ity&Link<"));
    // The store itself still holds all three for the rest of the run.
    EXPECT_EQ(store.Entries().size(), 3u);
}

TEST_F(Consents, AFileThatCannotBeWrittenKeepsTheEntryInMemory)
{
    // The folder of the file does not exist, so no file can be made there.
    const std::string path = File("no-such-folder/DontAskAgain.xml");
    DontAskAgain& store = *DontAskAgain::getHandle();
    // The file is missing, so Load fails but still remembers the path (compare the first test).
    EXPECT_FALSE(store.Load(path));
    store.Add("https://a.example/", InfoboxReadRequest, "Certificates", true);
    // Save reports failure instead of throwing; the entry from Add stays in memory.
    EXPECT_FALSE(store.Save(path));
    EXPECT_TRUE(store.Contains("https://a.example/", InfoboxReadRequest, "Certificates"));
    // Save does not create missing folders.
    EXPECT_FALSE(std::filesystem::exists(File("no-such-folder")));
}

TEST_F(Consents, HostileFilesAreRefusedAndLeftAsTheyAre)
{
    // Each Load is preceded by log.Mark, so log.Since holds only the messages of that Load.
    TestLog log;
    WriteWhole(File("secret.txt"), "TOP-SECRET");
    // The loop builds about 10 MB of valid entries, each with a uri made distinct by the current
    // length. This case must load, so size alone is not a reason to refuse a file.
    std::string big = "<DontAskAgain>";
    while (big.size() < 10 * 1024 * 1024)
        big += "<entry uri='https://big.example/" + std::to_string(big.size()) + "' request='InfoboxReadRequest' identifier='Certificates'/>";
    big += "</DontAskAgain>";
    std::string bigGarbage(10 * 1024 * 1024, '<');
    std::string deep = "<DontAskAgain>";
    // 100000 elements are opened and never closed.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // The apostrophe inside the single-quoted uri ends the value early, so the first case is not
    // well formed. In the expansion case, a is 10 characters, b is 100, c is 1000, d is 10000, and
    // the uri of five &d; would be 50000 characters.
    const std::vector<Case> cases = {
        {"unescaped apostrophe", "<DontAskAgain><entry uri='https://a.example/it's' request='r' identifier='i' /></DontAskAgain>",
         false},
        {"file entity", "<?xml version='1.0'?><!DOCTYPE DontAskAgain [<!ENTITY s SYSTEM 'file://" + File("secret.txt") +
                            "'>]><DontAskAgain><entry uri='&s;' request='InfoboxReadRequest' identifier='i'/></DontAskAgain>",
         false},
        {"entity expansion", "<!DOCTYPE DontAskAgain [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
                             "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]>"
                             "<DontAskAgain><entry uri='&d;&d;&d;&d;&d;' request='r' identifier='i'/></DontAskAgain>",
         false},
        {"10 MB of entries", big, true},
        {"10 MB of garbage", bigGarbage, false},
        {"100000-deep nesting", deep, false},
        {"NUL byte", std::string("<DontAskAgain>\0</DontAskAgain>", 30), false},
    };
    for (const Case& c : cases) {
        const std::string path = File("hostile.xml");
        WriteWhole(path, c.text);
        DontAskAgain store;
        log.Mark();
        const bool loaded = store.Load(path);
        // For the external entity, either outcome of Load is accepted. Only the secret text must
        // not reach the entries or the log.
        if (std::string(c.name) == "file entity") {
            // Never the file's content, whichever way the parser ends.
            for (const auto& entry : store.Entries())
                EXPECT_EQ(entry.uri.find("TOP-SECRET"), std::string::npos);
            EXPECT_EQ(log.Since().find("TOP-SECRET"), std::string::npos);
        } else {
            EXPECT_EQ(loaded, c.loads) << c.name;
        }
        // Every refused file leaves the store empty and logs the same load-failure message.
        if (!loaded) {
            EXPECT_TRUE(store.Entries().empty()) << c.name;
            EXPECT_NE(log.Since().find("Konnte DontAskAgain File nicht lesen --> keine Einstellungen"), std::string::npos)
                << c.name;
        }
        // Load never writes back to the file it reads, whether it accepts the file or not.
        EXPECT_EQ(ReadWhole(path), c.text) << c.name << ": the file was rewritten";
    }
}

TEST(ConsentKey, OnlyCertifiedRequestersHaveOne)
{
    struct Case {
        int cls;
        std::string identification;
        std::string key;
    };
    for (const Case& c : std::vector<Case>{
             {anonym, "http://127.0.0.1:3495/https-security-layer-request", ""},
             {pseudoanonym, "http://data.example/cb?x=1", ""},
             {certified, "https://data.example/cb?x=1#f", "https://data.example/cb"},
             {certifiedGovAgency, "https://portal.gv.at/cb", "https://portal.gv.at/cb"},
         }) {
        RequestData data;
        data.accessClass = c.cls;
        data.identificationUrl = c.identification;
        EXPECT_EQ(ConsentKeyFor(data), c.key) << c.cls;
    }
}

}  // namespace

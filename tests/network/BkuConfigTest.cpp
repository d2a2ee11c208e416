// The server rules file: reading, the Etsi132 prefix test, and storing a
// downloaded file (xmllint checks what was written).
#include <gtest/gtest.h>

#include <filesystem>

#include "securityLayer/certnet/BkuConfig.h"
#include "tests/network/NetTestSupport.h"

namespace {

const char* kDownloaded =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ServerRules Version=\"7\">\n"
    "  <Sha1Blacklist><url>https://old.example/</url></Sha1Blacklist>\n"
    "  <Etsi132Blacklist><url>https://a.example/sign</url></Etsi132Blacklist>\n"
    "  <cerstore><cert>MIIBAAAA</cert><cert>MIICBBBB</cert></cerstore>\n"
    "  <Etsi132Blacklist><url>http://b.example/</url></Etsi132Blacklist>\n"
    "</ServerRules>\n";

}  // namespace

TEST(BkuConfig, LoadTable)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        int version;
        std::vector<std::string> etsi;
        size_t certs;
    } cases[] = {
        {"lower-case root, digits then letters", "<serverrules Version='12ab'><ETSI132BLACKLIST><URL>x</URL>"
                                                 "</ETSI132BLACKLIST></serverrules>", true, 12, {"x"}, 0},
        {"no version", "<ServerRules><Etsi132Blacklist><url> sp </url><url/><other>y</other></Etsi132Blacklist>"
                       "</ServerRules>", true, 0, {" sp ", ""}, 0},
        {"two lists add up, cerstore read", kDownloaded, true, 7, {"https://a.example/sign", "http://b.example/"}, 2},
        {"other root", "<Rules Version='3'><Etsi132Blacklist><url>x</url></Etsi132Blacklist></Rules>", false, 0, {}, 0},
        {"not well-formed", "<ServerRules Version='3'><Etsi132Blacklist>", false, 0, {}, 0},
        {"entity bomb", "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
                        "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]>"
                        "<ServerRules><Sha1Blacklist><url>&d;&d;&d;</url></Sha1Blacklist></ServerRules>",
         false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BkuConfig config;
        config.Etsi132Blacklist = {"stale"};
        config.Version = 99;
        EXPECT_EQ(c.ok, config.Load(nettest::WriteTemp("load.xml", c.text)));
        EXPECT_EQ(c.version, config.Version);
        EXPECT_EQ(c.etsi, config.Etsi132Blacklist);
        EXPECT_EQ(c.certs, config.certificates.size());
    }
    BkuConfig missing;
    EXPECT_FALSE(missing.Load(nettest::TempDir() + "/none.xml"));
}

TEST(BkuConfig, Etsi132PrefixIgnoringCase)
{
    BkuConfig config;
    config.Etsi132Blacklist = {"https://A.example/Sign", " http://space.example/"};
    struct Case {
        const char* url;
        bool listed;
    } cases[] = {{"https://a.example/sign/more?x", true}, {"HTTPS://A.EXAMPLE/SIGN", true},
                 {"https://a.example/sig", false},       {"http://space.example/", false},
                 {" http://space.example/x", true},      {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.listed, config.IsEtsi132Blacklisted(c.url)) << c.url;
    config.Etsi132Blacklist = {""};
    EXPECT_TRUE(config.IsEtsi132Blacklisted(""));
    EXPECT_FALSE(config.IsEtsi132Blacklisted("x"));
}

TEST(BkuConfig, SaveStoresWithoutCerstoreAndKeepsOldOnBadDownloads)
{
    const std::string path = nettest::TempDir() + "/BkuConfig.xml";
    BkuConfig config;
    ASSERT_TRUE(config.Save(kDownloaded, path));
    EXPECT_EQ(7, config.Version);
    EXPECT_EQ(2u, config.certificates.size());
    // xmllint: well-formed, two lists, no cerstore
    EXPECT_TRUE(nettest::Shell("xmllint --noout " + path));
    EXPECT_TRUE(nettest::Shell("test \"$(xmllint --xpath 'count(//cerstore)' " + path + ")\" = 0"));
    EXPECT_TRUE(nettest::Shell("test \"$(xmllint --xpath 'count(/ServerRules/Etsi132Blacklist/url)' " + path +
                               ")\" = 2"));
    const std::string stored = nettest::ReadFile(path);

    // after a restart: the lists as downloaded, no certificates
    BkuConfig restarted;
    ASSERT_TRUE(restarted.Load(path));
    EXPECT_EQ(config.Etsi132Blacklist, restarted.Etsi132Blacklist);
    EXPECT_EQ(config.Sha1Blacklist, restarted.Sha1Blacklist);
    EXPECT_TRUE(restarted.certificates.empty());
    EXPECT_EQ(7, restarted.Version);

    // broken, foreign and empty downloads change neither the file nor the rules
    for (const char* bad : {"<ServerRules Version='9'><Etsi132Blacklist>", "<html><body>error</body></html>", "",
                            "\x01\x02\xff binary"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(restarted.Save(bad, path));
        EXPECT_EQ(stored, nettest::ReadFile(path));
        EXPECT_EQ(7, restarted.Version);
        EXPECT_EQ(2u, restarted.Etsi132Blacklist.size());
    }
    // a folder that cannot be written: false, nothing changes
    EXPECT_FALSE(restarted.Save(kDownloaded, nettest::TempDir() + "/no/such/dir/BkuConfig.xml"));
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST(BkuConfig, ShippedFileIsVersionOneAndEmpty)
{
    BkuConfig config;
    ASSERT_TRUE(config.Load(std::string(TESSERA_SOURCE_DIR) + "/data/config/BkuConfig.xml"));
    EXPECT_EQ(1, config.Version);
    EXPECT_TRUE(config.Etsi132Blacklist.empty());
    EXPECT_TRUE(config.Sha1Blacklist.empty());
    EXPECT_TRUE(config.certificates.empty());
}

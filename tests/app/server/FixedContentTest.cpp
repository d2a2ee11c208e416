// The Firefox installation page, its files and the local CA certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "securityLayer/app/FixedContentHandlers.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/app/WebServer.h"
#include "tests/app/server/ServerTestSupport.h"

using namespace servertest;

namespace {

// Each test gets a fresh install folder, while one server is shared by the whole suite. The folder
// holds the four shipped data files, a zero-length user CA, no file for the second whitelisted
// user CA, and a file outside the whitelist that must never be served. A DER copy of the test
// certificate is written to the path the handler reads for the local CA.
class FirefoxPageTest : public ::testing::Test {
protected:
    // The server is built and started once for the suite, so every test reaches it through
    // server->port. A failed Configure or Start aborts the suite setup.
    static void SetUpTestSuite()
    {
        OpenTestLog();
        server = std::make_unique<WebServer>(nullptr);
        ASSERT_TRUE(server->Configure(-1, ""));
        ASSERT_TRUE(server->Start());
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override
    {
        // InstallDir is process-wide state on the Paths singleton. It is saved here and restored
        // in TearDown, so later tests and suites see the original value.
        savedInstallDir = Paths::getHandle()->InstallDir;
        install = MakeFolder("install");
        // The files are copied from the build tree, so the served bytes can be compared with files
        // that really ship.
        const std::string staged = std::string(TESSERA_BUILD_DIR) + "/data/";
        for (const char* f : {"InstallFirefox.html", "InstallFF.jpg", "InstallFFCA.jpg", "QuillonRootCA-01.crt"})
            WriteFile(install + "/data/" + f, ReadFile(staged + f));
        WriteFile(install + "/data/QuillonUserCA-01.crt", "");  // zero length
        // QuillonUserCA-02.crt is whitelisted but missing.
        WriteFile(install + "/data/secret.txt", "not for the browser");
        Paths::getHandle()->InstallDir = install;
        caFile = Paths::getHandle()->GetCertFile("cacert.crt");
        // The openssl tool converts the test certificate to DER. The bytes are then written at
        // caFile, so the served body can be compared with that file byte for byte.
        ASSERT_EQ(RunCommand({"openssl", "x509", "-in", Certificate().cert, "-outform", "DER", "-out",
                              Root() + "/cacert.der"}),
                  0);
        WriteFile(caFile, ReadFile(Root() + "/cacert.der"));
        // LogMark sets the point from which LogSinceMark reads. A test's log checks then see only
        // lines written after setup.
        LogMark();
    }
    void TearDown() override { Paths::getHandle()->InstallDir = savedInstallDir; }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->port) + path;
    }

    static std::unique_ptr<WebServer> server;
    std::string savedInstallDir;
    std::string install;
    std::string caFile;
};

std::unique_ptr<WebServer> FirefoxPageTest::server;

// Each case pairs a request path with the expected Content-Type and the file on disk. Body and
// Content-Length are compared with that file read back, and every reply must close the connection
// and allow any origin.
TEST_F(FirefoxPageTest, ServesWhitelistedFilesWithTheirContentType)
{
    const std::string data = install + "/data/";
    struct Case {
        const char* path;
        const char* type;
        std::string file;
    } cases[] = {
        {"/InstallFirefox", "text/html", data + "InstallFirefox.html"},
        {"/InstallFirefox/InstallFF.jpg", "image/jpeg", data + "InstallFF.jpg"},
        {"/InstallFirefox/InstallFFCA.jpg", "image/jpeg", data + "InstallFFCA.jpg"},
        {"/InstallFirefox/QuillonRootCA-01.crt", "application/x-x509-ca-cert", data + "QuillonRootCA-01.crt"},
        // Case is ignored for the whitelist; the file is opened under the
        // whitelist's spelling, the upper-case extension selects no type.
        {"/InstallFirefox/installff.JPG", "application/octet-stream", data + "InstallFF.jpg"},
        {"/InstallFirefox/INSTALLFIREFOX.html", "text/html", data + "InstallFirefox.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply reply = HttpRequest(Url(c.path));
        ASSERT_TRUE(reply.ok);
        const std::string expected = ReadFile(c.file);
        // This guards against comparing two empty strings, which would pass if staging had copied
        // nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), c.type);
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(expected.size()));
        EXPECT_EQ(reply.Header("Connection"), "close");
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.body, expected);
    }
}

// Every path must give 404 and never leak the text of secret.txt. Where logged is set, the
// handler's reason must appear in the log since the mark. The ../x case is refused before the
// handler runs, so no log line is required for it.
TEST_F(FirefoxPageTest, RefusesNamesWithPathTokensOrOutsideTheWhitelist)
{
    struct Case {
        const char* path;
        const char* logged;
    } cases[] = {
        {"/InstallFirefox/", "error file not in whitelist: "},
        {"/InstallFirefox/../x", nullptr},  // CivetWeb itself refuses it
        {"/InstallFirefox/a/b", "error file contains bad char: a/b"},
        {"/InstallFirefox/%2e%2e", "error file contains bad char: %2e%2e"},
        {"/InstallFirefox/..%2fsecret.txt", "error file contains bad char: "},
        {"/InstallFirefox/~x", "error file contains bad char: ~x"},
        {"/InstallFirefox/secret.txt", "error file not in whitelist: secret.txt"},
        {"/InstallFirefox/QuillonUserCA-02.crt", "error file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The mark is reset for each case, so one case's log line cannot satisfy the next.
        LogMark();
        HttpReply reply = HttpRequest(Url(c.path));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body.find("not for the browser"), std::string::npos);
        if (c.logged) {
            EXPECT_NE(LogSinceMark().find(c.logged), std::string::npos) << LogSinceMark();
        }
    }
}

// The whitelisted user CA exists but is empty. It is still answered 200 with Content-Length 0, and
// the handler logs a read error naming its full path.
TEST_F(FirefoxPageTest, ZeroLengthFileGoesOutEmptyAfterTheReadLogLine)
{
    HttpReply reply = HttpRequest(Url("/InstallFirefox/QuillonUserCA-01.crt"));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Length"), "0");
    EXPECT_EQ(reply.body, "");
    EXPECT_NE(LogSinceMark().find("error during read from file " + install + "/data/QuillonUserCA-01.crt"),
              std::string::npos);
}

// bku-ca-cert is matched without regard to case and is served from caFile, not from the data
// folder. Once caFile is removed the handler answers 404 and logs the missing path, written
// directly after "error file not found".
TEST_F(FirefoxPageTest, ServesTheLocalCaCertificateAndRefusesWhenItIsMissing)
{
    for (const char* path : {"/InstallFirefox/bku-ca-cert", "/InstallFirefox/BKU-CA-CERT"}) {
        SCOPED_TRACE(path);
        HttpReply reply = HttpRequest(Url(path));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "application/x-x509-ca-cert");
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.body, ReadFile(caFile));
    }
    std::filesystem::remove(caFile);
    LogMark();
    EXPECT_EQ(HttpRequest(Url("/InstallFirefox/bku-ca-cert")).status, 404);
    EXPECT_NE(LogSinceMark().find("error file not found" + caFile), std::string::npos);
}

TEST_F(FirefoxPageTest, ShippedPageLinksOnlyFilesTheServerServes)
{
    // InstallDir is pointed at the build tree so the real shipped page is checked. TearDown
    // restores it.
    Paths::getHandle()->InstallDir = TESSERA_BUILD_DIR;
    HttpReply page = HttpRequest(Url("/InstallFirefox"));
    ASSERT_EQ(page.status, 200);
    // This captures each href or src value under /InstallFirefox/. Links elsewhere are not
    // followed.
    std::regex link("(?:href|src)=\"(/InstallFirefox/[^\"]*)\"");
    std::vector<std::string> targets;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), link), end; it != end; ++it)
        targets.push_back((*it)[1]);
    ASSERT_FALSE(targets.empty());
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        if (target == "/InstallFirefox/bku-ca-cert") continue;  // the local CA, made at run time
        HttpReply reply = HttpRequest(Url(target));
        EXPECT_EQ(reply.status, 200);
        EXPECT_FALSE(reply.body.empty());
    }
    // Every whitelisted file is shipped; the certificates are DER.
    for (const std::string& name : FirefoxWhitelist()) {
        SCOPED_TRACE(name);
        std::string path = std::string(TESSERA_BUILD_DIR) + "/data/" + name;
        ASSERT_TRUE(std::filesystem::exists(path));
        // Only names ending in .crt are parsed. openssl x509 with -inform DER exits 0 only when
        // the file holds a DER certificate, and its output is shown on failure.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".crt") {
            std::string out;
            EXPECT_EQ(RunCommand({"openssl", "x509", "-inform", "DER", "-in", path, "-noout"}, &out), 0) << out;
        }
    }
}

}  // namespace

// The engine's stylesheet fetch through the network subsystem's download
// seam: plain HTTP, HTTPS with the server verified (refused for an unknown CA,
// accepted with the test CA), missing files, and the stylesheet step on top.
#include <string>

#include <gtest/gtest.h>

#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/NetworkStartup.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/StylesheetWhitelist.h"
#include "tests/network/NetTestSupport.h"

using nettest::WebServer;

namespace {

const char* const kStylesheet =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:template match=\"/\">Root: <xsl:value-of select=\"local-name(*)\"/>"
    "</xsl:template></xsl:stylesheet>";
// The response the stylesheet step transforms; the tests expect it back unchanged when the
// stylesheet fetch fails.
const char* const kAnswer = "<sl:NullOperationResponse xmlns:sl=\"urn:x\"/>";

// A test CA and a server certificate for localhost (key and certificate in
// one PEM file, as the test server takes it).
struct TlsFiles {
    std::string caPem;
    std::string serverBoth;
};

const TlsFiles& Tls()
{
    // Built once per process with the openssl command line: a self-signed CA, a server key and
    // request for CN localhost, and a certificate signed by the CA with subjectAltName localhost
    // that is not itself a CA.
    static TlsFiles files = [] {
        TlsFiles out;
        const std::string d = nettest::TempDir();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        nettest::WriteTemp("xsl-ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        const bool ok =
            nettest::Shell("cd " + d + " && openssl req -x509" + ec + "-keyout xslca.key -out xslca.pem"
                           " -subj '/CN=Stylesheet Test CA' -days 2"
                           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign") &&
            nettest::Shell("cd " + d + " && openssl req" + ec + "-keyout xslsrv.key -out xslsrv.csr -subj /CN=localhost") &&
            nettest::Shell("cd " + d + " && openssl x509 -req -in xslsrv.csr -CA xslca.pem -CAkey xslca.key"
                           " -CAcreateserial -out xslsrv.pem -days 2 -extfile xsl-ext.cnf");
        // A failing openssl step is reported as a test failure; the paths are returned either way.
        EXPECT_TRUE(ok);
        out.caPem = d + "/xslca.pem";
        // Key first, then certificate, in one file as WebServer's HTTPS mode takes it.
        out.serverBoth = nettest::WriteTemp("xslsrv.both",
                                            nettest::ReadFile(d + "/xslsrv.key") + nettest::ReadFile(d + "/xslsrv.pem"));
        return out;
    }();
    return files;
}

class StylesheetFetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterNetworkSubsystem();
        InstallDownloadHelper();
    }
    void TearDown() override
    {
        // The download function, CA file and whitelist are process-wide, so each is reset for the
        // next test.
        SetDownloadFunction(nullptr);
        SetHTTPClientCAFile("");
        StylesheetWhitelist::Destroy();
    }
    static std::string Deliver(const std::string& url)
    {
        // Runs the stylesheet step on kAnswer and returns the transformed text, or kAnswer itself
        // when the step left it unchanged.
        RequestData data;
        data.stylesheetUrl = url;
        std::string response = kAnswer;
        ThreadDoStylesheet(data, response);
        return response;
    }
};

TEST_F(StylesheetFetch, HttpServesOnlySuccessfulAnswers)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    server.Serve("/s.xsl", kStylesheet, "Content-Type: text/xml\r\n");
    // The wildcard entry admits every path of this server, including /404, which the server
    // answers with its built-in 404.
    StylesheetWhitelist::getHandle()->LoadText("<stylesheet><entry>" + server.Url("/*") + "</entry></stylesheet>");

    std::string text;
    EXPECT_TRUE(DownloadAsUtf8(server.Url("/s.xsl"), text));
    EXPECT_EQ(text, kStylesheet);
    EXPECT_FALSE(DownloadAsUtf8(server.Url("/404"), text));
    EXPECT_EQ(Deliver(server.Url("/s.xsl")), "Root: NullOperationResponse");
    // The built-in 404 answer leaves the response untouched.
    EXPECT_EQ(Deliver(server.Url("/404")), kAnswer);
}

TEST_F(StylesheetFetch, HttpsNeedsAVerifiedServer)
{
    WebServer server(Tls().serverBoth);
    ASSERT_TRUE(server.Running());
    server.Serve("/s.xsl", kStylesheet, "Content-Type: text/xml\r\n");
    // The host is localhost so the name matches the certificate's subjectAltName.
    const std::string url = server.Url("/s.xsl", "localhost");
    StylesheetWhitelist::getHandle()->LoadText("<stylesheet><entry>" + url + "</entry></stylesheet>");

    EXPECT_EQ(Deliver(url), kAnswer);
    // No request reached the handler: without the test CA the client rejects the server during the
    // handshake.
    EXPECT_EQ(server.Requests(), 0);
    SetHTTPClientCAFile(Tls().caPem);
    EXPECT_EQ(Deliver(url), "Root: NullOperationResponse");
    EXPECT_EQ(server.Requests(), 1);
}

}  // namespace

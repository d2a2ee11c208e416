// HTTPS DataURLs in-process: the server certificate is checked before the
// post (dialogs answered through the modal hooks), the post goes only to the
// checked key, and without a checked certificate nothing is posted (2010).
#include <gtest/gtest.h>

#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/certnet/DataUrlDelivery.h"
#include "tests/support/DialogDriver.h"
#include "tests/network/NetTestSupport.h"

namespace {

std::string Both(const std::string& name)
{
    const std::string d = nettest::TempDir();
    EXPECT_TRUE(nettest::Shell("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                               " -keyout " + name + ".key -out " + name + ".pem -subj /CN=localhost -days 2"
                               " -addext subjectAltName=DNS:localhost && cat " + name + ".key " + name + ".pem > " +
                               name + ".both"));
    return d + "/" + name + ".both";
}

int Deliver(const std::string& dataUrl, std::string& response)
{
    RequestData data;
    data.dataUrl = dataUrl;
    data.version = 4;
    data.state = statResponse;
    response = "<r/>";
    ThreadDoDataUrl(data, response);
    return data.errorCode;
}

}  // namespace

TEST(DataUrlTls, CheckedKeyOnly)
{
    Quillon::SetOcspNetworkHook([](const std::string&, const std::string&) { return std::string(); });
    Quillon::SetUriDownloadHook([](const std::string&) { return std::string(); });
    Quillon::VerifiedStore::getHandle()->Clear();
    SettingsStore::getHandle()->UseSystemProxy = false;
    nettest::WebServer server(Both("tls1"));
    ASSERT_TRUE(server.Running());
    server.Serve("/data", "<ok/>", "Content-Type: text/plain\r\n");
    std::string response;

    // 127.0.0.1: posted without a check
    SessionCache::getHandle()->StartSession();
    EXPECT_EQ(0, Deliver(server.Url("/data"), response));
    EXPECT_EQ(1, server.Requests());

    // localhost: status unknown (no chain), the user goes on, the name matches
    {
        DRIVE_DIALOGS(EXPECT_EQ(0, Deliver(server.Url("/data", "localhost"), response)),
                      testsupport::Answer("yes", "status unknown"));
    }
    EXPECT_EQ(3, server.Requests());  // the probe and the post

    // the user says No: 2010 at once, nothing posted
    SessionCache::getHandle()->EndSession();
    {
        DRIVE_DIALOGS(EXPECT_EQ(2010, Deliver(server.Url("/data", "localhost"), response)),
                      testsupport::Answer("no", "status unknown"));
    }
    EXPECT_EQ(4, server.Requests());  // the probe only
    EXPECT_NE(std::string::npos, response.find("2010"));

    // the cache holds another key for the host (as if the probe had met
    // another server): the post is refused before a byte is sent
    SessionCache::getHandle()->EndSession();
    {
        nettest::WebServer other(Both("tls2"));
        ASSERT_TRUE(other.Running());
        testsupport::DialogScript script(
            {testsupport::Answer("yes", "status unknown"),
             testsupport::Work<CommErrorDialog>([](CommErrorDialog*) { return static_cast<int>(wxID_NO); }, "retry")});
        X509* foreign = LoadServerCertificate(other.Url("/x", "localhost"), "localhost");
        ASSERT_NE(nullptr, foreign);
        X509_free(foreign);
        EXPECT_EQ(2007, Deliver(server.Url("/data", "localhost"), response));
    }
    EXPECT_EQ(4, server.Requests());

    // no certificate at all (server down, retry declined): nothing posted, 2010
    SessionCache::getHandle()->EndSession();
    {
        DRIVE_DIALOGS(
            EXPECT_EQ(2010, Deliver("https://localhost:" + std::to_string(nettest::FreePort()) + "/data", response)),
            testsupport::Work<CommErrorDialog>([](CommErrorDialog*) { return static_cast<int>(wxID_NO); }, "retry"));
    }
    SessionCache::getHandle()->EndSession();
    Quillon::SetOcspNetworkHook(nullptr);
    Quillon::SetUriDownloadHook(nullptr);
    Quillon::VerifiedStore::getHandle()->Clear();
}

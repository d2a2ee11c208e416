// HTTPS DataURLs in-process: the server certificate is checked before the
// post (dialogs answered through the modal hooks), the post goes only to the
// checked key, and without a checked certificate nothing is posted (2010).
#include <gtest/gtest.h>

#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/app/Dialogs.h"
#include "securityLayer/app/SettingsStore.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/RequestData.h"
#include "tests/cardreq/ModalHooks.h"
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
        GTestModalHook hook(__FILE__, __LINE__, __func__);
        wxExpectModal<wxMessageDialog> yes(wxID_YES);
        hook.AddExpectation(yes);
        EXPECT_EQ(0, Deliver(server.Url("/data", "localhost"), response));
        hook.CheckUnmetExpectations();
    }
    EXPECT_EQ(3, server.Requests());  // the probe and the post

    // the user says No: 2010 at once, nothing posted
    SessionCache::getHandle()->EndSession();
    {
        GTestModalHook hook(__FILE__, __LINE__, __func__);
        wxExpectModal<wxMessageDialog> no(wxID_NO);
        hook.AddExpectation(no);
        EXPECT_EQ(2010, Deliver(server.Url("/data", "localhost"), response));
        hook.CheckUnmetExpectations();
    }
    EXPECT_EQ(4, server.Requests());  // the probe only
    EXPECT_NE(std::string::npos, response.find("2010"));

    // the cache holds another key for the host (as if the probe had met
    // another server): the post is refused before a byte is sent
    SessionCache::getHandle()->EndSession();
    {
        nettest::WebServer other(Both("tls2"));
        ASSERT_TRUE(other.Running());
        GTestModalHook hook(__FILE__, __LINE__, __func__);
        wxExpectModal<wxMessageDialog> yes(wxID_YES);
        hook.AddExpectation(yes);
        X509* foreign = LoadServerCertificate(other.Url("/x", "localhost"), "localhost");
        ASSERT_NE(nullptr, foreign);
        X509_free(foreign);
        WorkDialog<CommErrorDialog> cancel([](CommErrorDialog*) { return static_cast<int>(wxID_NO); });
        hook.AddExpectation(cancel);
        EXPECT_EQ(2007, Deliver(server.Url("/data", "localhost"), response));
        hook.CheckUnmetExpectations();
    }
    EXPECT_EQ(4, server.Requests());

    // no certificate at all (server down, retry declined): nothing posted, 2010
    SessionCache::getHandle()->EndSession();
    {
        GTestModalHook hook(__FILE__, __LINE__, __func__);
        WorkDialog<CommErrorDialog> cancel([](CommErrorDialog*) { return static_cast<int>(wxID_NO); });
        hook.AddExpectation(cancel);
        EXPECT_EQ(2010, Deliver("https://localhost:" + std::to_string(nettest::FreePort()) + "/data", response));
        hook.CheckUnmetExpectations();
    }
    SessionCache::getHandle()->EndSession();
    Quillon::SetOcspNetworkHook(nullptr);
    Quillon::SetUriDownloadHook(nullptr);
    Quillon::VerifiedStore::getHandle()->Clear();
}

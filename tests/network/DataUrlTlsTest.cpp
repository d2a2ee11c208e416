// HTTPS DataURLs in-process: the server certificate is checked before the
// post (dialogs answered through the modal hooks), the post goes only to the
// checked key, and without a checked certificate nothing is posted (2010).
#include <gtest/gtest.h>

#include <cstdio>

#include <openssl/pem.h>

#include "libs/common/Constants.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/certnet/DataUrlDelivery.h"
#include "securityLayer/certnet/NetworkStartup.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "tests/support/DialogDriver.h"
#include "tests/network/NetTestSupport.h"

namespace {

// Key and self-signed certificate for localhost in one PEM file (extra: more
// -addext arguments).
std::string Both(const std::string& name, const std::string& extra = std::string())
{
    const std::string d = nettest::TempDir();
    EXPECT_TRUE(nettest::Shell("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                               " -keyout " + name + ".key -out " + name + ".pem -subj /CN=localhost -days 2"
                               " -addext subjectAltName=DNS:localhost " + extra + " && cat " + name + ".key " +
                               name + ".pem > " + name + ".both"));
    return d + "/" + name + ".both";
}

Quillon::slCertificate ReadPem(const std::string& path)
{
    Quillon::slCertificate out;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            out = Quillon::slCertificate(x);
            X509_free(x);
        }
        std::fclose(f);
    }
    return out;
}

struct Classified {
    bool result;
    int accessClass;
};

// A NullOperationRequest from the browser whose response goes to dataUrl,
// classified with the check that the network subsystem registers.
Classified ClassifyFor(const std::string& dataUrl)
{
    RegisterNetworkSubsystem();
    const SecurityLayerStages stages = DefaultSecurityLayerStages();
    RequestData data;
    data.step = 1;
    data.kind = NullOperationRequest;
    data.ownUrl = OWN_URL_HTTP;
    data.dataUrl = dataUrl;
    Classified out{};
    out.result = _BefehlsEinstufung(data, out.accessClass, data.identificationUrl, stages.checkServerCertificate);
    return out;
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

// A certified requester (HTTPS DataURL) is classified through its server's
// certificate: fetched once per request, checked by DomainCheck, and made a
// government agency by the administration property only when its status was
// valid and its name matched without the user's say.
TEST(DataUrlTls, CertifiedRequesterClassifiedByItsServer)
{
    Quillon::SetOcspNetworkHook([](const std::string&, const std::string&) { return std::string(); });
    Quillon::SetUriDownloadHook([](const std::string&) { return std::string(); });
    Quillon::VerifiedStore::getHandle()->Clear();
    SettingsStore::getHandle()->UseSystemProxy = false;
    const std::string both = Both("gov", "-addext 1.2.40.0.10.1.1.1=ASN1:NULL");
    const Quillon::slCertificate certificate = ReadPem(both);
    ASSERT_FALSE(certificate.IsEmpty());
    nettest::WebServer server(both);
    ASSERT_TRUE(server.Running());
    const std::string url = server.Url("/data", "localhost");
    SessionCache* cache = SessionCache::getHandle();

    // status valid, name matched: no question, a government agency
    cache->StartSession();
    Quillon::VerifiedStore::getHandle()->Add(Quillon::VerifiedStore::KeyOf(certificate), Quillon::CERT_VALID);
    {
        testsupport::DialogScript noDialogs({});
        const Classified c = ClassifyFor(url);
        EXPECT_TRUE(c.result);
        EXPECT_EQ(certifiedGovAgency, c.accessClass);
        // the same request again: the certificate comes from the cache
        EXPECT_TRUE(ClassifyFor(url).result);
    }
    EXPECT_EQ(1, server.Requests());
    X509* cached = nullptr;
    ASSERT_TRUE(cache->Find("localhost", cached));
    EXPECT_EQ(0, X509_cmp(cached, certificate.GetX509()));
    X509_free(cached);

    // status unknown, the user goes on: certified, not upgraded
    cache->EndSession();
    Quillon::VerifiedStore::getHandle()->Clear();
    {
        testsupport::DialogScript script({testsupport::Answer("yes", "status unknown")});
        const Classified c = ClassifyFor(url);
        EXPECT_TRUE(c.result);
        EXPECT_EQ(certified, c.accessClass);
    }
    // the user says No: the requester cannot be verified
    cache->EndSession();
    {
        DRIVE_DIALOGS(EXPECT_FALSE(ClassifyFor(url).result), testsupport::Answer("no", "status unknown"));
    }
    EXPECT_EQ(3, server.Requests());  // one probe per request, nothing posted

    // no certificate (server down, retry declined) or no HTTPS: false
    cache->EndSession();
    {
        DRIVE_DIALOGS(
            EXPECT_FALSE(ClassifyFor("https://localhost:" + std::to_string(nettest::FreePort()) + "/data").result),
            testsupport::Work<CommErrorDialog>([](CommErrorDialog*) { return static_cast<int>(wxID_NO); }, "retry"));
    }
    {
        testsupport::DialogScript noDialogs({});
        const Classified c = ClassifyFor("http://localhost/?back=https://x");
        EXPECT_FALSE(c.result);
        EXPECT_EQ(certified, c.accessClass);
    }
    cache->EndSession();
    Quillon::SetOcspNetworkHook(nullptr);
    Quillon::SetUriDownloadHook(nullptr);
    Quillon::VerifiedStore::getHandle()->Clear();
}

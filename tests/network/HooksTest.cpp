// The store's download and OCSP hooks and filigree's download callbacks over
// the HTTP facade, against an in-process server; then the store's real
// responder and CRL scenarios with the hooks installed.
#include <gtest/gtest.h>

#include "libs/base64/Base64.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/NetworkHooks.h"
#include "tests/certnet/CertTestSupport.h"
#include "tests/network/NetTestSupport.h"

using namespace Quillon;

namespace {

std::vector<unsigned char> Decoded(const std::string& base64)
{
    std::vector<unsigned char> out;
    Base64Decode(base64, out);
    return out;
}

}  // namespace

TEST(Hooks, UriDownloadPayloads)
{
    nettest::WebServer server;
    ASSERT_TRUE(server.Running());
    const std::string der("\x30\x03\x02\x01\x05", 5);
    const std::string ldapText =
        nettest::ReadFile(std::string(TESSERA_SOURCE_DIR) + "/tests/certnet/fixtures/curl-ldap-crl.txt");
    ASSERT_FALSE(ldapText.empty());
    const size_t valueAt = ldapText.find(":: ") + 3;
    const std::string ldapValue = ldapText.substr(valueAt, ldapText.find_first_of("\r\n", valueAt) - valueAt);
    server.Serve("/der", der, "Content-Type: application/pkix-crl\r\n");
    server.Serve("/mii", "MIIBtext\r\n", "");
    server.Serve("/pem", "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n", "");
    server.Serve("/ldap", ldapText, "");
    server.Serve("/ldap-text", "DN: cn=x\n\tCertificateRevocationList: " + der + "\n", "");
    server.Serve("/ldap-none", "DN: cn=x\n\tcACertificate;binary:: MIIB\n", "");
    server.Serve("/ldap-arl", "DN: cn=x\n\tauthorityRevocationList;binary:: MIIBarl\n", "");
    server.Serve("/empty", "", "");
    struct Case {
        std::string uri;
        std::vector<unsigned char> decoded;  // the result's Base64 decoded (when not text)
        std::string text;                    // or the result as text
    } cases[] = {
        {server.Url("/der"), std::vector<unsigned char>(der.begin(), der.end()), ""},
        {server.Url("/mii"), {}, "MIIBtext\r\n"},
        {server.Url("/pem"), {}, "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n"},
        {server.Url("/ldap"), Decoded(ldapValue), ""},
        {server.Url("/ldap-text"), std::vector<unsigned char>(der.begin(), der.end()), ""},
        // no certificateRevocationList value: the text from offset 3
        {server.Url("/ldap-none"), {}, " cn=x\n\tcACertificate;binary:: MIIB\n"},
        {server.Url("/ldap-arl"), {}, " cn=x\n\tauthorityRevocationList;binary:: MIIBarl\n"},
        {server.Url("/empty"), {}, ""},
        {"ftp://127.0.0.1:" + std::to_string(server.Port()) + "/der", {}, ""},
        {"HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/mii", {}, "MIIBtext\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const std::string result = UriDownloadNetworkFunction(c.uri);
        if (!c.decoded.empty()) {
            std::vector<unsigned char> bytes;
            Base64Decode(result, bytes);
            // trailing line ends after the DER do not matter to the store
            ASSERT_GE(bytes.size(), c.decoded.size());
            EXPECT_TRUE(std::equal(c.decoded.begin(), c.decoded.end(), bytes.begin()));
        } else {
            EXPECT_EQ(c.text, result);
        }
    }
}

// A CMS content reference is its body only when the server answers 2xx; an
// error page or a redirect (not followed) is never handed out as content.
TEST(Hooks, CmsReferenceTakesOnlySuccessfulAnswers)
{
    nettest::WebServer server;
    ASSERT_TRUE(server.Running());
    auto response = [](const std::string& status, const std::string& extra, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    server.ServeRaw("/ok", response("200 OK", "", "the content"));
    server.ServeRaw("/created", response("201 Created", "", "made"));
    server.ServeRaw("/empty", response("204 No Content", "", ""));
    server.ServeRaw("/missing", response("404 Not Found", "Content-Type: text/html\r\n", "<html>no such page</html>"));
    server.ServeRaw("/broken", response("500 Internal Server Error", "", "trace"));
    server.ServeRaw("/moved", response("302 Found", "Location: " + server.Url("/ok") + "\r\n", ""));
    server.ServeRaw("/moved-with-page", response("301 Moved Permanently", "Location: /ok\r\n", "<a href=/ok>here</a>"));
    const struct {
        const char* path;
        bool ok;
        const char* body;
    } cases[] = {
        {"/ok", true, "the content"},
        {"/created", true, "made"},
        {"/empty", true, ""},
        {"/missing", false, ""},
        {"/broken", false, ""},
        {"/moved", false, ""},
        {"/moved-with-page", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<unsigned char> body;
        EXPECT_EQ(CmsReferenceNetworkFunction(server.Url(c.path), body), c.ok);
        EXPECT_EQ(std::string(body.begin(), body.end()), c.body);
    }
}

TEST(Hooks, FiligreeCallbacksInOrder)
{
    nettest::WebServer server;
    ASSERT_TRUE(server.Running());
    server.Serve("/doc", "<a/>", "Content-Type: text/plain\r\ncontent-type: text/xml; charset=UTF-8\r\n");
    server.Serve("/untyped", "<a/>", "");

    // init, web call, buffer, content type, free
    void* handle = NetFuncInit();
    ASSERT_NE(nullptr, handle);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(1);
    uint32_t length = 7;
    EXPECT_TRUE(NetFuncGetBuffer(handle, &data, &length));  // before the call: empty
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, length);
    ASSERT_TRUE(NetFuncWebCall(handle, server.Url("/doc").c_str()));
    ASSERT_TRUE(NetFuncGetBuffer(handle, &data, &length));
    EXPECT_EQ("<a/>", std::string(reinterpret_cast<const char*>(data), length));
    const char* type = nullptr;
    ASSERT_TRUE(NetFuncGetContentType(handle, &type, &length));
    EXPECT_EQ("text/xml; charset=UTF-8", std::string(type, length));  // the last header line
    NetFuncFree(handle);

    // no Content-Type, an error status, a refused scheme: false, handle empty
    for (const std::string& url : std::vector<std::string>{server.Url("/untyped"), server.Url("/404"), "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        void* h = NetFuncInit();
        EXPECT_FALSE(NetFuncWebCall(h, url.c_str()));
        ASSERT_TRUE(NetFuncGetBuffer(h, &data, &length));
        EXPECT_EQ(nullptr, data);
        NetFuncFree(h);
    }
    EXPECT_FALSE(NetFuncWebCall(nullptr, server.Url("/doc").c_str()));
    EXPECT_FALSE(NetFuncGetBuffer(nullptr, &data, &length));
    EXPECT_FALSE(NetFuncGetContentType(nullptr, &type, &length));
    NetFuncFree(nullptr);
}

// The store's scenarios with real servers, the downloads and OCSP requests
// going through the hooks.
TEST(Hooks, StoreScenariosThroughTheHooks)
{
    const certtest::Pki& pki = certtest::TestPki();
    certtest::FillStore();
    // loopback servers: the settings store's proxy choice must not matter
    SettingsStore::getHandle()->UseSystemProxy = true;
    certtest::ServerProcess http;
    ASSERT_TRUE(http.Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", pki.servedDir,
                            std::to_string(pki.httpPort)},
                           pki.httpPort));
    certtest::WriteFile(pki.servedDir + "/crl/inter.crl", certtest::ReadFile(certtest::PkiPath("inter.crl.der")));
    SetUriDownloadHook(UriDownloadNetworkFunction);
    SetOcspNetworkHook(OcspNetworkFunction);
    const slCertificate good = certtest::LoadCert("good");
    const slCertificate revoked = certtest::LoadCert("revoked");

    // responder down: the CRL decides
    VerifiedStore::getHandle()->Clear();
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));
    EXPECT_EQ(CERT_REVOKED, VerifyCertificate(&revoked));

    // responder up: OCSP through the facade
    certtest::ServerProcess ocsp;
    ASSERT_TRUE(ocsp.Start({"openssl", "ocsp", "-index", certtest::PkiPath("ca_inter/index.txt"), "-port",
                            std::to_string(pki.ocspPort), "-rsigner", certtest::PkiPath("responder"), "-rkey",
                            certtest::PkiPath("responder.key"), "-CA", certtest::PkiPath("inter"), "-nmin", "10", "-ignore_err"},
                           pki.ocspPort));
    EXPECT_EQ(1, CheckOcsp(good));
    EXPECT_EQ(0, CheckOcsp(revoked));
    SetUriDownloadHook(nullptr);
    SetOcspNetworkHook(nullptr);
    VerifiedStore::getHandle()->Clear();
}

// The store's LDAP scenario with the hooks set: the CRL of an slapd entry
// comes through UriDownloadNetworkFunction (the facade's LDAP client and
// libcurl's attribute text), and the store takes it as when it downloads
// itself.
TEST(Hooks, LdapScenarioThroughTheHooks)
{
    if (!certtest::HaveSlapd())
        GTEST_SKIP() << "slapd is not installed (scripts/setup installs it)";
    const certtest::Pki& pki = certtest::TestPki();
    certtest::FillStore();
    const std::string dir = nettest::TempDir() + "/hooks-ldap";
    certtest::Slapd slapd;
    ASSERT_TRUE(slapd.Start(pki.ldapPort, dir));
    certtest::WriteFile(dir + "/big.bin", std::string(16 * 1024 * 1024, '\x01'));
    ASSERT_TRUE(slapd.Add("dn: dc=test\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: test\n\n"
                          "dn: cn=Test Intermediate,dc=test\nobjectClass: applicationProcess\nobjectClass: pkiCA\n"
                          "cn: Test Intermediate\n"
                          "certificateRevocationList;binary:< file://" + certtest::PkiPath("inter.crl.der") + "\n"
                          "authorityRevocationList;binary:< file://" + certtest::PkiPath("inter.crl.der") + "\n\n"
                          "dn: cn=big,dc=test\nobjectClass: person\ncn: big\nsn: big\n"
                          "userPassword:< file://" + dir + "/big.bin\n",
                          dir));
    SettingsStore::getHandle()->UseSystemProxy = true;
    SetUriDownloadHook(UriDownloadNetworkFunction);
    const std::string crlDer = certtest::ReadFile(certtest::PkiPath("inter.crl.der"));
    const std::string path = "/cn=Test%20Intermediate,dc=test?certificateRevocationList;binary";
    const std::string host = "127.0.0.1:" + std::to_string(pki.ldapPort);

    // the attribute's value (openssl's DER file) whatever the scheme's case
    for (const std::string scheme : {"ldap://", "LDAP://"}) {
        SCOPED_TRACE(scheme);
        const std::vector<unsigned char> value = Decoded(UriDownloadNetworkFunction(scheme + host + path));
        EXPECT_EQ(crlDer, std::string(value.begin(), value.end()));
        const std::vector<unsigned char> stored = Decoded(DownloadUri(scheme + host + path));
        EXPECT_EQ(crlDer, std::string(stored.begin(), stored.end()));
    }
    // a distribution point naming the entry's authorityRevocationList serves too
    for (const std::string attribute : {"certificateRevocationList", "authorityRevocationList"}) {
        SCOPED_TRACE(attribute);
        X509_CRL* crl = DownloadCrl("ldap://" + host + "/cn=Test%20Intermediate,dc=test?" + attribute + ";binary");
        ASSERT_NE(nullptr, crl);
        EXPECT_TRUE(VerifyCrl(crl));
        X509_CRL_free(crl);
    }
    // a missing entry and a value over 20 MiB give nothing
    EXPECT_EQ(nullptr, DownloadCrl("ldap://" + host + "/cn=none,dc=test?certificateRevocationList;binary"));
    EXPECT_EQ("", UriDownloadNetworkFunction("ldap://" + host + "/cn=big,dc=test?userPassword"));
    SetUriDownloadHook(nullptr);
}

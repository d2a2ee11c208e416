// Server-certificate checks: the status and name decision with its dialogs
// (answered through the toolkit's modal hooks), the wildcard rule, and the
// per-request certificate cache with the retry dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/certnet/HTTPClient.h"
#include <wx/msgdlg.h>

#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/network/NetTestSupport.h"

using Quillon::slCertificate;
using Quillon::VerifiedStore;

namespace {

// A self-signed certificate with this commonName and these DNS names (raw
// bytes: a NUL stays in), valid from now+from to now+to seconds.
// ocspUrl, when given, goes into an authority-information-access extension.
slCertificate MakeCert(const std::string& cn, const std::vector<std::string>& dns, long from = -3600,
                       long to = 86400, const std::string& ocspUrl = std::string())
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_NAME* name = X509_get_subject_name(x);
    if (!cn.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (!dns.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const std::string& d : dns) {
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            ASN1_STRING_set(text, d.data(), static_cast<int>(d.size()));
            GENERAL_NAME* g = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(g, GEN_DNS, text);
            sk_GENERAL_NAME_push(names, g);
        }
        X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, 0);
        GENERAL_NAMES_free(names);
    }
    if (!ocspUrl.empty()) {
        X509_EXTENSION* aia = X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, ("OCSP;URI:" + ocspUrl).c_str());
        X509_add_ext(x, aia, -1);
        X509_EXTENSION_free(aia);
    }
    X509_sign(x, key, EVP_sha256());
    slCertificate out(x);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// Expected dialogs in order: a piece of the text and the answer.
struct Dialog {
    const char* text;
    int answer;
};

class DomainChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        Quillon::SetOcspNetworkHook([](const std::string&, const std::string&) { return std::string(); });
        Quillon::SetUriDownloadHook([](const std::string&) { return std::string(); });
        VerifiedStore::getHandle()->Clear();
    }
    void TearDown() override
    {
        SettingsStore::getHandle()->ssl_cant_verify_action = 2;
        SettingsStore::getHandle()->ssl_domain_action = 2;
        Quillon::SetOcspNetworkHook(nullptr);
        Quillon::SetUriDownloadHook(nullptr);
        VerifiedStore::getHandle()->Clear();
    }
    // Runs DomainCheck answering exactly the expected dialogs.
    bool Run(const std::string& host, const slCertificate& cert, const std::vector<Dialog>& dialogs,
             bool* validAndHostMatched)
    {
        std::vector<testsupport::DialogStep> steps;
        for (const Dialog& d : dialogs) {
            const std::string piece = d.text;
            const int answer = d.answer;
            steps.push_back(testsupport::AnswerBy([piece, answer](wxDialog* dialog) {
                auto* box = static_cast<wxMessageDialog*>(dialog);
                EXPECT_NE(std::string::npos, std::string(box->GetMessage().utf8_str()).find(piece))
                    << box->GetMessage().utf8_str().data();
                return answer;
            }));
        }
        bool result = false;
        {
            testsupport::DialogScript script(std::move(steps));
            result = DomainCheck(host, &cert, validAndHostMatched);
        }
        return result;
    }
};

const char* kR1 = "invalid server certificate";
const char* kQ1 = "could not be determined";
const char* kQ2 = "does not match the domain name of the website.";
const char* kR2 = "therefore data cannot be transmitted";

}  // namespace

TEST_F(DomainChecks, StatusSettingsAnswersAndNames)
{
    // kUndetermined: the certificate is its own trusted root, and its OCSP
    // responder does not answer.
    enum Status { kValid, kRevoked, kNoChain, kExpired, kNotYet, kUndetermined };
    struct Case {
        const char* name;
        Status status;
        int cantVerify;
        int domainAction;
        std::string cn;
        std::vector<std::string> dns;
        std::string host;
        std::vector<Dialog> dialogs;
        bool result;
        // status valid and a name matched without a setting or an answer
        bool validAndHostMatched = false;
    } cases[] = {
        {"valid, name in SAN", kValid, 2, 2, "x", {"other.example", "www.example.at"}, "www.example.at", {}, true,
         true},
        {"valid, commonName only, other case", kValid, 2, 2, "WWW.Example.AT", {}, "www.example.at", {}, true, true},
        {"valid, wildcard", kValid, 2, 2, "x", {"*.example.at"}, "a.b.example.at", {}, true, true},
        {"valid, wildcard of two labels", kValid, 2, 0, "x", {"*.at"}, "example.at", {{kR2, wxID_OK}}, false},
        {"revoked ignores the settings", kRevoked, 1, 1, "h", {}, "h", {{kR1, wxID_OK}}, false},
        {"expired, no question", kExpired, 0, 2, "h.example", {}, "h.example", {}, true},
        {"expired, No refuses before the names", kExpired, 2, 0, "h.example", {}, "other", {{kQ1, wxID_NO}}, false},
        {"not yet valid, Yes then names", kNotYet, 2, 2, "h.example", {}, "h.example", {{kQ1, wxID_YES}}, true},
        {"no chain, Yes, mismatch asked, Yes", kNoChain, 2, 2, "a.example", {}, "b.example",
         {{kQ1, wxID_YES}, {kQ2, wxID_YES}}, true},
        {"mismatch, No in Q2 refuses with R2", kValid, 2, 2, "a.example", {}, "b.example",
         {{kQ2, wxID_NO}, {kR2, wxID_OK}}, false},
        {"mismatch accepted silently", kValid, 2, 1, "a.example", {}, "b.example", {}, true},
        {"mismatch refused", kValid, 2, 3, "a.example", {}, "b.example", {{kR2, wxID_OK}}, false},
        {"undetermined, no question", kUndetermined, 0, 2, "u.example", {}, "u.example", {}, true},
        {"undetermined, No refuses", kUndetermined, 2, 2, "u.example", {}, "u.example", {{kQ1, wxID_NO}}, false},
        {"undetermined, Yes, name matched", kUndetermined, 2, 2, "u.example", {}, "u.example", {{kQ1, wxID_YES}},
         true},
        {"DNS name hiding a NUL", kValid, 2, 0, "x", {std::string("bank.example\0.evil.example", 26)}, "bank.example",
         {{kR2, wxID_OK}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsStore::getHandle()->ssl_cant_verify_action = c.cantVerify;
        SettingsStore::getHandle()->ssl_domain_action = c.domainAction;
        const long from = c.status == kNotYet ? 3600 : c.status == kExpired ? -7200 : -3600;
        const long to = c.status == kExpired ? -3600 : 86400;
        const slCertificate cert =
            MakeCert(c.cn, c.dns, from, to, c.status == kUndetermined ? "http://127.0.0.1:1/ocsp" : "");
        const std::string key = VerifiedStore::KeyOf(cert);
        if (c.status == kUndetermined) {
            Quillon::slCertificateStore::getHandle()->AddCertificate(cert);
            ASSERT_EQ(Quillon::CERT_UNDETERMINED, Quillon::VerifyCertificate(&cert));
        }
        // The status comes from the verification cache: a stored valid result
        // (the validity period is still checked), a stored revocation, or
        // nothing (no chain in the empty store).
        if (c.status == kRevoked)
            VerifiedStore::getHandle()->Add(key, Quillon::CERT_REVOKED);
        else if (c.status != kNoChain && c.status != kUndetermined)
            VerifiedStore::getHandle()->Add(key, Quillon::CERT_VALID);
        bool validAndHostMatched = !c.validAndHostMatched;
        EXPECT_EQ(c.result, Run(c.host, cert, c.dialogs, &validAndHostMatched));
        EXPECT_EQ(c.validAndHostMatched, validAndHostMatched);
    }
    // no certificate: nothing to check
    EXPECT_TRUE(DomainCheck("h", nullptr));
}

TEST(Wildcard, Patterns)
{
    struct Case {
        const char* pattern;
        const char* host;
        bool match;
    } cases[] = {
        {"*.example.at", "www.example.at", true},  {"*.example.at", "a.b.example.at", true},
        {"*.example.at", "example.at", false},      {"*.example.at", "WWW.EXAMPLE.AT", true},
        {"*.at", "example.at", false},              {"*.at", "a.b.at", false},
        {"*.example.at", "www.example.at.evil", false}, {"*..example", "a.b.example", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.host)) << c.pattern << " " << c.host;
}

TEST(Session, CacheRetryAndLoopback)
{
    const std::string both = nettest::TempDir() + "/dc.both";
    ASSERT_TRUE(nettest::Shell("cd " + nettest::TempDir() +
                               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                               " -keyout dc.key -out dc.pem -subj /CN=localhost -days 2"
                               " && cat dc.key dc.pem > dc.both"));
    SessionCache* cache = SessionCache::getHandle();
    cache->StartSession();
    // 127.0.0.1: none, without network access or dialog
    {
        testsupport::DialogScript noDialogs({});
        EXPECT_EQ(nullptr, LoadServerCertificate("https://127.0.0.1:1/x", "127.0.0.1"));
    }
    std::string url;
    {
        nettest::WebServer server(both);
        ASSERT_TRUE(server.Running());
        url = server.Url("/echo", "localhost");
        X509* first = LoadServerCertificate(url, "localhost");
        ASSERT_NE(nullptr, first);
        X509_free(first);
    }
    // the server is gone: the same request still has the certificate
    X509* again = LoadServerCertificate(url, "localhost");
    ASSERT_NE(nullptr, again);
    X509_free(again);
    // a new request fetches again: the retry dialog, retried once, then cancelled
    cache->EndSession();
    {
        int shown = 0;
        DRIVE_DIALOGS(EXPECT_EQ(nullptr, LoadServerCertificate(url, "localhost")),
                      testsupport::Work<CommErrorDialog>([&shown](CommErrorDialog*) { return ++shown, wxID_YES; }),
                      testsupport::Work<CommErrorDialog>([&shown](CommErrorDialog*) { return ++shown, wxID_NO; }));
        EXPECT_EQ(2, shown);
    }
    cache->EndSession();
}

// The probe's retry, which the user asks for in its dialog, reaches the server
// though the request's time for transfers was spent before (by a fetch from
// a server that never answers): the first probe is refused at once, the retry
// fetches the certificate. Without the dialog's yes the time stays spent.
TEST(Session, RetryOfTheProbeRenewsTheRequestsTime)
{
    const std::string both = nettest::TempDir() + "/dc.both";
    ASSERT_TRUE(nettest::Shell("cd " + nettest::TempDir() +
                               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                               " -keyout dc.key -out dc.pem -subj /CN=localhost -days 2"
                               " && cat dc.key dc.pem > dc.both"));
    nettest::WebServer server(both);
    ASSERT_TRUE(server.Running());
    const std::string url = server.Url("/echo", "localhost");
    // Listens, never answers: fetches from it spend the request's time.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 64), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silentUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    SessionCache* cache = SessionCache::getHandle();
    struct Case {
        const char* name;
        int answer;  // to the retry dialog
        bool fetched;
    } cases[] = {{"retried", wxID_YES, true}, {"cancelled", wxID_NO, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache->StartSession();
        // The retry gets this time again: enough for a fetch from the local
        // server on a busy machine, as the request's own time is.
        StartRequestTransfers(testsupport::Scaled(std::chrono::milliseconds(300)).count());
        // A silent fetch ends at the settings' idle time, which may come before
        // a scaled request time is gone: fetch again until nothing is left.
        for (int fetch = 0; fetch < 64 && RequestTransferTimeLeftMs() != 0; ++fetch) {
            HTTPClient client;
            client.SetUrl(silentUrl);
            std::string header, body;
            EXPECT_FALSE(client.GetString(header, body));
        }
        ASSERT_EQ(RequestTransferTimeLeftMs(), 0) << "the request's time is spent";
        int shown = 0;
        X509* certificate = nullptr;
        DRIVE_DIALOGS(certificate = LoadServerCertificate(url, "localhost"),
                      testsupport::Work<CommErrorDialog>([&](CommErrorDialog*) { return ++shown, c.answer; }),
                      testsupport::Optional(testsupport::Work<CommErrorDialog>(
                          [&](CommErrorDialog*) { return ++shown, wxID_NO; })));
        EXPECT_EQ(certificate != nullptr, c.fetched);
        EXPECT_EQ(shown, 1) << "one dialog, for the probe the spent time refused";
        X509_free(certificate);
        EndRequestTransfers();
        cache->EndSession();
    }
    close(silent);
}

// The requester classification: one table over the pass (step), the kind
// group, the DataURL and the URL the request came from; the government-agency
// upgrade with certificates made by openssl for this run; and GetReferer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "tests/access/AccessTestSupport.h"

namespace {

using access_test::TestLog;

// The program's own local URLs. A request that brings no usable DataURL is identified by the one
// it came in on.
const std::string kLocal = OWN_URL_HTTP;
const std::string kLocalTls = OWN_URL_HTTPS;

// What _BefehlsEinstufung gave back: the class and identification it wrote, its result, and each
// certificate check it asked for.
struct Classified {
    // -1 so that a call which never writes the class shows up as a mismatch.
    int cls = -1;
    std::string identification;
    bool result = false;
    // Each check is stored as "url host", so one string says both what was asked and for which
    // host.
    std::vector<std::string> checked;  // URLs whose server certificate was asked for
};

// Builds a request for one pass and kind, wraps the check so each call is recorded before it is
// answered, and runs the classification.
Classified Classify(int step, int kind, const std::string& dataUrl, const std::string& ownUrl,
                    const ServerCertificateCheck& check)
{
    RequestData data;
    data.step = step;
    data.kind = kind;
    data.dataUrl = dataUrl;
    data.ownUrl = ownUrl;
    // The head has a Host line but no Referer, so only dataUrl and ownUrl can decide the class.
    data.head = "POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1:3495\r\n";
    Classified out;
    // Captures out and check by reference, so it is valid only during this call.
    ServerCertificateCheck recording = [&](const std::string& url, const std::string& host) {
        out.checked.push_back(url + " " + host);
        return check(url, host);
    };
    out.result = _BefehlsEinstufung(data, out.cls, out.identification, recording);
    return out;
}

TEST(Classification, ByStepKindDataUrlAndOrigin)
{
    // The grouping of the kinds drives the table. In step 1 a DataURL counts only for
    // response-protected kinds; the execution-protected kind and the card channel keep the local
    // URL.
    const int response = NullOperationRequest;  // response-protected
    const int read = InfoboxReadRequest;        // response-protected
    const int execution = InfoboxUpdateRequest; // execution-protected
    const int neither = CardChannelRequest;
    struct Case {
        const char* name;
        int step;
        int kind;
        std::string dataUrl;
        std::string ownUrl;
        int cls;
        std::string identification;
        bool result;
        std::string checked;  // "" when no certificate is asked for
    };
    // NoServerCertificate answers every check, so any row that asks for a certificate expects
    // result false with the class still certified. Example: "abcd" has four characters and is
    // taken as the DataURL, giving pseudoanonym and "abcd". "abc" has three and is ignored,
    // leaving anonym and kLocal.
    const std::vector<Case> cases = {
        {"local page, no DataURL", 1, response, "", kLocal, anonym, kLocal, true, ""},
        {"3-character DataURL counts as none", 1, read, "abc", kLocal, anonym, kLocal, true, ""},
        {"4-character DataURL counts", 1, read, "abcd", kLocal, pseudoanonym, "abcd", true, ""},
        {"http DataURL", 1, response, "http://data.example/cb", kLocal, pseudoanonym, "http://data.example/cb", true, ""},
        {"https DataURL without certificate fails closed", 1, read, "https://data.example/cb", kLocal, certified,
         "https://data.example/cb", false, "https://data.example/cb data.example"},
        {"http DataURL with https:// in its query", 1, response, "http://data.example/cb?next=https://x.example",
         kLocal, certified, "http://data.example/cb?next=https://x.example", false, ""},
        {"execution-protected kind ignores the DataURL in step 1", 1, execution, "http://data.example/cb", kLocal,
         anonym, kLocal, true, ""},
        {"card channel ignores the DataURL", 1, neither, "https://data.example/cb", kLocal, anonym, kLocal, true, ""},
        {"over the local HTTPS server in step 1", 1, response, "", kLocalTls, anonym, kLocalTls, true, ""},
        {"step 2 from an HTTPS server", 2, neither, "", "https://srv.example/x", certified, "https://srv.example/x",
         false, "https://srv.example/x srv.example"},
        {"step 2 execution-protected from plain HTTP", 2, execution, "", "http://srv.example/x", pseudoanonym,
         "http://srv.example/x", true, ""},
        {"step 2 response to an https DataURL", 2, response, "https://data.example/cb", "http://srv.example/x",
         certified, "https://data.example/cb", false, "https://data.example/cb data.example"},
        {"step 2 response to an http DataURL", 2, response, "http://data.example/cb", "http://srv.example/x",
         pseudoanonym, "http://data.example/cb", true, ""},
        {"step 2 from HTTPS, response to plain HTTP: the DataURL is checked", 2, response, "http://data.example/cb",
         "https://srv.example/x", certified, "http://data.example/cb", false, ""},
        {"step 2 card channel from plain HTTP", 2, neither, "", "http://srv.example/x", anonym, "http://srv.example/x",
         true, ""},
        {"any other step", 3, response, "https://data.example/cb", "https://srv.example/x", anonym,
         "https://data.example/cb", true, ""},
    };
    for (const Case& c : cases) {
        const Classified out = Classify(c.step, c.kind, c.dataUrl, c.ownUrl, NoServerCertificate);
        EXPECT_EQ(out.cls, c.cls) << c.name;
        EXPECT_EQ(out.identification, c.identification) << c.name;
        EXPECT_EQ(out.result, c.result) << c.name;
        // The whole list is compared, so a second check, or a check on a row that expects none,
        // fails the row.
        EXPECT_EQ(out.checked, c.checked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.checked})
            << c.name;
    }
}

// Referer and Origin point to another host, yet the request still classifies from its own local
// URL.
TEST(Classification, LogsTheFlagsTheClassAndTheRequestUrl)
{
    TestLog log;
    RequestData data;
    data.step = 1;
    data.kind = NullOperationRequest;
    data.ownUrl = kLocal;
    data.head = "POST / HTTP/1.1\r\nReferer: http://elsewhere.example/page\r\nOrigin: http://elsewhere.example\r\n";
    int cls = -1;
    std::string identification;
    log.Mark();
    // ASSERT here ends the test on failure, so the class and the log are only checked after a
    // successful classification.
    ASSERT_TRUE(_BefehlsEinstufung(data, cls, identification, NoServerCertificate));
    // Origin and Referer change neither class nor identification.
    EXPECT_EQ(cls, anonym);
    EXPECT_EQ(identification, kLocal);
    // Messages() yields each message text on its own line. The identification URL follows its
    // label as a separate message, which is why kLocal ends the expected list.
    std::vector<std::string> lines = log.Messages();
    // The flags in the order they are logged. The lists are compared whole, so an added, missing
    // or reordered line fails.
    const std::vector<std::string> expected = {"Befehlseinstufung::Entry Start", "hasDataUrl false",
                                               "AntwortSchutz true",              "AusfuehrungSchutz false",
                                               "hasHttpReferer true",             "UrsprungIsSSL false",
                                               "DestinationIsSSL false",          "Zugriffsschutz: anonym",
                                               "IdentificationsURL:",             kLocal};
    EXPECT_EQ(lines, expected);
}

// Certificates of this run, made with openssl.
class Certificates : public ::testing::Test {
protected:
    // Makes every certificate once for the suite, in a private folder; the tests only load them
    // through Result.
    static void SetUpTestSuite()
    {
        dir = testsupport::MakeFolder("certs");
        Make("plain", "/CN=www.outside.example", "subjectAltName=DNS:www.outside.example", "");
        // These two add a marker extension to an otherwise plain certificate. The cases expect
        // either one to make a valid, host-matched server an agency.
        Make("administration", "/CN=www.outside.example", "subjectAltName=DNS:www.outside.example",
             "1.2.40.0.10.1.1.1=DER:05:00");
        Make("serviceprovider", "/CN=www.outside.example", "subjectAltName=DNS:www.outside.example",
             "1.2.40.0.10.1.1.2=DER:05:00");
        Make("portal", "/CN=portal.gv.at", "subjectAltName=DNS:portal.gv.at", "");
        // gv.at appears inside the host but not at its end, and the cases expect that not to
        // count.
        Make("lookalike", "/CN=www.gv.at.attacker.example", "subjectAltName=DNS:www.gv.at.attacker.example", "");
        // The government name is only in the subject CN, with no subjectAltName; the cases still
        // expect it to count when valid.
        Make("cnonly", "/CN=amt.gv.at", "", "");
    }
    // Writes name.key and name.pem with openssl, valid for two days, with each extension added
    // only when given. The ASSERT returns only from Make, so a failure still lets SetUpTestSuite
    // go on to the remaining certificates.
    static void Make(const std::string& name, const std::string& subject, const std::string& san,
                     const std::string& oid)
    {
        std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '" +
                              subject + "' -keyout '" + dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem'";
        if (!san.empty())
            command += " -addext '" + san + "'";
        if (!oid.empty())
            command += " -addext '" + oid + "'";
        command += " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // hasCertificate is whether the PEM file loaded. The other two flags are taken as given, so a
    // test can pair any certificate with any status.
    static ServerCertificateResult Result(const std::string& name, bool validAndHostMatched, bool domainCheck = true)
    {
        ServerCertificateResult result;
        result.hasCertificate = result.certificate.LoadPEMFile(dir + "/" + name + ".pem");
        result.validAndHostMatched = validAndHostMatched;
        result.domainCheckPassed = domainCheck;
        return result;
    }
    static inline std::string dir;
};

TEST_F(Certificates, OnlyAVerifiedGovernmentServerBecomesAnAgency)
{
    struct Case {
        const char* certificate;
        std::string host;
        int whenValid;     // valid status, a name matched the host
        int whenAccepted;  // the user accepted it
    };
    // Each certificate is tried both as valid and host-matched, and as merely accepted by the
    // user. Only the valid form may upgrade to certifiedGovAgency; an accepted one always stays
    // certified.
    const std::vector<Case> cases = {
        {"plain", "www.outside.example", certified, certified},
        {"administration", "www.outside.example", certifiedGovAgency, certified},
        {"serviceprovider", "www.outside.example", certifiedGovAgency, certified},
        {"portal", "portal.gv.at", certifiedGovAgency, certified},
        {"cnonly", "amt.gv.at", certifiedGovAgency, certified},
        {"lookalike", "www.gv.at.attacker.example", certified, certified},
        // A government name that is not the host does not count.
        {"portal", "www.outside.example", certified, certified},
    };
    for (const Case& c : cases) {
        for (bool valid : {true, false}) {
            // The query in the URL checks that the identification keeps the whole DataURL while
            // the check gets only the host.
            const std::string url = "https://" + c.host + "/callback?x=1";
            const Classified out =
                Classify(1, InfoboxReadRequest, url, kLocal, [&](const std::string&, const std::string&) {
                    return Result(c.certificate, valid);
                });
            // Both valid and accepted certificates must let the classification succeed.
            ASSERT_TRUE(out.result) << c.certificate;
            EXPECT_EQ(out.cls, valid ? c.whenValid : c.whenAccepted) << c.certificate << " on " << c.host
                                                                     << (valid ? " valid" : " accepted");
            EXPECT_EQ(out.identification, url);
            // Exactly one check per classification, with the full DataURL and its host.
            EXPECT_EQ(out.checked, std::vector<std::string>{url + " " + c.host});
        }
    }
    // A certificate the domain check refused: the request fails.
    const Classified refused = Classify(1, InfoboxReadRequest, "https://www.outside.example/cb", kLocal,
                                        [](const std::string&, const std::string&) { return Result("plain", false, false); });
    // A failed domain check fails the request, but the class written is still certified.
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.cls, certified);
}

// GetReferer finds the header name in any case and accepts LF as well as CRLF line ends. It stops
// at a blank or the end of the head, and gives "" when there is no header or no head.
TEST(Referer, IsTheHeaderValueUpToTheLineEndOrABlank)
{
    struct Case {
        std::string head;
        std::string referer;
    };
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nReferer: http://a.example/p?q=1\r\nHost: x\r\n", "http://a.example/p?q=1"},
        {"POST / HTTP/1.1\r\nHost: x\r\n", ""},
        {"POST / HTTP/1.1\r\nREFERER: http://b.example/\r\nHost: x", "http://b.example/"},
        {"POST / HTTP/1.1\nreferer: http://c.example/ more\nHost: x", "http://c.example/"},
        {"POST / HTTP/1.1\r\nHost: x\r\nReferer: http://d.example/last", "http://d.example/last"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetReferer(c.head), c.referer) << c.head;
}

}  // namespace

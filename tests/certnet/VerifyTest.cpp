// VerifyCertificate and CheckOcsp with the test clock and stub network hooks:
// the cache, CRL decisions, and OCSP answers built with OpenSSL's API,
// including answers no real responder sends.
#include <gtest/gtest.h>

#include <map>

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libs/base64/Base64.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "tests/certnet/CertTestSupport.h"

using namespace Quillon;
using certtest::LoadCert;
using certtest::TestPki;

namespace {

// Each value selects one way StubOcsp builds or damages its response. A test sets g_answer before
// calling code that reaches the OCSP hook.
enum class Answer {
    Good, GoodDelegated, GoodByKey, Revoked, Unknown, Stale, NextUpdatePassed, FutureThisUpdate, OldNoNextUpdate,
    OtherNonce, NoNonce, TwoSingles, OtherCaId, Sha256Id, Rogue, Empty, Garbage, TryLater, Truncated,
};

// State shared between the stub hooks and the tests. SetUp resets all of it, so no count or served
// answer carries over between tests.
Answer g_answer = Answer::Good;
int g_ocspCalls = 0;
// StubDownload answers from this map; a URI that is not in it gets an empty string.
std::map<std::string, std::string> g_served;  // URI -> hook answer
int g_downloads = 0;

// Reads the PEM private key <name>.key from the PKI folder. The caller releases it with
// EVP_PKEY_free.
EVP_PKEY* LoadKey(const std::string& name)
{
    FILE* f = fopen(certtest::PkiPath(name + ".key").c_str(), "rb");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

std::string Encode(const unsigned char* der, int length)
{
    std::string text;
    Base64Encode(std::vector<unsigned char>(der, der + length), text);
    return text;
}

// Stands in for the OCSP network call. It ignores the URI and counts every call, including the
// ones that return early. Empty, Garbage and TryLater answer before the request is parsed. Every
// other answer decodes the base64 request and answers its first single request with a basic
// response built from g_answer. The result is the base64 text of the response DER.
std::string StubOcsp(const std::string&, const std::string& requestBase64)
{
    ++g_ocspCalls;
    if (g_answer == Answer::Empty)
        return std::string();
    if (g_answer == Answer::Garbage)
        return "bm90IGFuIE9DU1AgYW5zd2Vy";
    if (g_answer == Answer::TryLater) {
        OCSP_RESPONSE* r = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
        unsigned char* der = nullptr;
        const int n = i2d_OCSP_RESPONSE(r, &der);
        std::string text = Encode(der, n);
        OPENSSL_free(der);
        OCSP_RESPONSE_free(r);
        return text;
    }
    std::vector<unsigned char> bytes;
    Base64Decode(requestBase64, bytes);
    const unsigned char* p = bytes.data();
    OCSP_REQUEST* req = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(bytes.size()));
    // Only the first single request is answered. Its CertID is duplicated so that the two branches
    // below can swap it for another and the end can free it apart from req.
    OCSP_CERTID* id = OCSP_CERTID_dup(OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, 0)));
    // Keeps the request's serial but builds the id with SHA-1 from the name and key of the other
    // CA. Only the issuer part of the id changes.
    if (g_answer == Answer::OtherCaId) {
        ASN1_INTEGER* serial = nullptr;
        OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
        const slCertificate other = LoadCert("other");
        OCSP_CERTID* otherId = OCSP_cert_id_new(EVP_sha1(), X509_get_subject_name(other.GetX509()),
                                                X509_get0_pubkey_bitstr(other.GetX509()), serial);
        OCSP_CERTID_free(id);
        id = otherId;
    }
    // Keeps the intermediate and the serial but hashes them with SHA-256. The table expects this
    // id to count as unequal to the request's id.
    if (g_answer == Answer::Sha256Id) {
        ASN1_INTEGER* serial = nullptr;
        OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
        const slCertificate inter = LoadCert("inter");
        OCSP_CERTID* other = OCSP_cert_id_new(EVP_sha256(), X509_get_subject_name(inter.GetX509()),
                                              X509_get0_pubkey_bitstr(inter.GetX509()), serial);
        OCSP_CERTID_free(id);
        id = other;
    }
    // All times derive from slCertNow, so SetClockOffset moves the responses along with the
    // checks. By default thisUpdate is 60 s ago and nextUpdate an hour ahead. Stale is two days to
    // one day ago. NextUpdatePassed ends 301 s ago. FutureThisUpdate starts 301 s ahead.
    // OldNoNextUpdate starts 30 days ago with no nextUpdate, and the table still expects code 1.
    const time_t now = static_cast<time_t>(slCertNow());
    long thisOffset = -60, nextOffset = 3600;
    switch (g_answer) {
    case Answer::Stale: thisOffset = -2 * 86400; nextOffset = -86400; break;
    case Answer::NextUpdatePassed: nextOffset = -301; break;
    case Answer::FutureThisUpdate: thisOffset = 301; break;
    case Answer::OldNoNextUpdate: thisOffset = -30 * 86400; break;
    default: break;
    }
    ASN1_TIME* thisUpdate = ASN1_TIME_adj(nullptr, now, 0, thisOffset);
    ASN1_TIME* nextUpdate = g_answer == Answer::OldNoNextUpdate ? nullptr : ASN1_TIME_adj(nullptr, now, 0, nextOffset);
    // Passed for every status; OpenSSL uses the reason and time only when the status is revoked.
    ASN1_TIME* revokedAt = ASN1_TIME_adj(nullptr, now, 0, -3600);
    int status = V_OCSP_CERTSTATUS_GOOD;
    if (g_answer == Answer::Revoked)
        status = V_OCSP_CERTSTATUS_REVOKED;
    if (g_answer == Answer::Unknown)
        status = V_OCSP_CERTSTATUS_UNKNOWN;
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    OCSP_basic_add1_status(bs, id, status, OCSP_REVOKED_STATUS_KEYCOMPROMISE, revokedAt, thisUpdate, nextUpdate);
    // A second single response for the same id, which must be rejected as more than one.
    if (g_answer == Answer::TwoSingles)
        OCSP_basic_add1_status(bs, id, status, 0, nullptr, thisUpdate, nextUpdate);
    // OtherNonce puts in a fixed 16-byte nonce that cannot match the request. NoNonce leaves the
    // nonce out. Every other answer copies the request's nonce.
    if (g_answer == Answer::OtherNonce)
        OCSP_basic_add1_nonce(bs, reinterpret_cast<unsigned char*>(const_cast<char*>("0123456789abcdef")), 16);
    else if (g_answer != Answer::NoNonce)
        OCSP_copy_nonce(bs, req);
    // By default the issuing intermediate signs. GoodDelegated uses the responder certificate,
    // Rogue a key no CA vouches for, and OtherCaId the other CA. The key file matches the signer's
    // name.
    std::string signer = "inter";
    if (g_answer == Answer::GoodDelegated)
        signer = "responder";
    if (g_answer == Answer::Rogue)
        signer = "rogue";
    if (g_answer == Answer::OtherCaId)
        signer = "other";  // a trusted CA answering for its own certificate with that serial
    const slCertificate signerCert = LoadCert(signer);
    EVP_PKEY* key = LoadKey(signer);
    // GoodByKey names the responder by a hash of its key instead of by its subject name.
    const unsigned long flags = g_answer == Answer::GoodByKey ? OCSP_RESPID_KEY : 0;
    OCSP_basic_sign(bs, signerCert.GetX509(), key, EVP_sha256(), nullptr, flags);
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    unsigned char* der = nullptr;
    int n = i2d_OCSP_RESPONSE(resp, &der);
    // Halving the length leaves DER that cannot be parsed, which the table expects to report as a
    // null response.
    if (g_answer == Answer::Truncated)
        n /= 2;
    std::string text = Encode(der, n);
    OPENSSL_free(der);
    OCSP_RESPONSE_free(resp);
    OCSP_BASICRESP_free(bs);
    EVP_PKEY_free(key);
    ASN1_TIME_free(thisUpdate);
    ASN1_TIME_free(nextUpdate);
    ASN1_TIME_free(revokedAt);
    OCSP_CERTID_free(id);
    OCSP_REQUEST_free(req);
    return text;
}

// Stands in for URI downloads. It counts every call and returns the text served for the URI, or an
// empty string for a URI with nothing served.
std::string StubDownload(const std::string& uri)
{
    ++g_downloads;
    const auto found = g_served.find(uri);
    return found == g_served.end() ? std::string() : found->second;
}

// Base64 of a DER file from the PKI folder, the form in which most table rows serve a CRL.
std::string DerFileAsBase64(const std::string& name)
{
    const std::string der = certtest::ReadFile(certtest::PkiPath(name));
    return Encode(reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
}

// SetUp clears the verified-result cache and resets the clock offset. It installs both stubs and
// zeroes the counters, the served map and the log, so each test starts with nothing cached.
// TearDown removes the hooks and resets the clock, so later tests neither reach the stubs nor see
// a shifted time.
class Verify : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestPki();
        VerifiedStore::getHandle()->Clear();
        certtest::SetClockOffset(0);
        SetOcspNetworkHook(StubOcsp);
        SetUriDownloadHook(StubDownload);
        g_answer = Answer::Good;
        g_ocspCalls = 0;
        g_downloads = 0;
        g_served.clear();
        certtest::LogLines().clear();
    }
    void TearDown() override
    {
        SetOcspNetworkHook(nullptr);
        SetUriDownloadHook(nullptr);
        certtest::SetClockOffset(0);
    }
};

}  // namespace

// CheckOcsp returns 1 for good, 0 for revoked and 2 for unknown. Every rejected response gives 3,
// and for those the log must hold the reason. Delegated and key-identified responders are
// accepted, as is a missing nonce, but a wrong nonce is not. Empty, Garbage and Truncated all end
// in the same null-response message.
TEST_F(Verify, OcspAnswersTable)
{
    struct Case {
        Answer answer;
        int code;
        const char* logged;
    } cases[] = {
        {Answer::Good, 1, nullptr},
        {Answer::GoodDelegated, 1, nullptr},
        {Answer::GoodByKey, 1, nullptr},
        {Answer::Revoked, 0, nullptr},
        {Answer::Unknown, 2, nullptr},
        {Answer::NoNonce, 1, nullptr},
        {Answer::OldNoNextUpdate, 1, nullptr},
        {Answer::Stale, 3, "error ocsp response is not current"},
        {Answer::NextUpdatePassed, 3, "error ocsp response is not current"},
        {Answer::FutureThisUpdate, 3, "error ocsp response is not current"},
        {Answer::OtherNonce, 3, "VerifyOCSP: ocsp response nonce missmatch"},
        {Answer::TwoSingles, 3, "VerifyOCSP: ocsp response contains more than one single response"},
        {Answer::OtherCaId, 3, "error response certificate id not equal to request certificate id"},
        {Answer::Sha256Id, 3, "error response certificate id not equal to request certificate id"},
        {Answer::Rogue, 3, "error verify ocsp response"},
        {Answer::Empty, 3, "error response is null"},
        {Answer::Garbage, 3, "error response is null"},
        {Answer::Truncated, 3, "error response is null"},
        {Answer::TryLater, 3, "error OCSP_response_status != success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        g_answer = c.answer;
        certtest::LogLines().clear();
        EXPECT_EQ(c.code, CheckOcsp(LoadCert("good")));
        if (c.logged != nullptr) {
            EXPECT_TRUE(certtest::Logged(c.logged)) << c.logged;
        }
    }
    // A leaf without any OCSP address gives 4.
    EXPECT_EQ(4, CheckOcsp(LoadCert("nodp")));
    EXPECT_EQ(3, CheckOcsp(LoadCert("forged")));  // no chain
}

// The first verification asks OCSP once. At +1800 s the result comes from the cache without a
// network call. At 1800 + 1801 s a second OCSP call is made.
TEST_F(Verify, CacheLifetimeAndValidity)
{
    const slCertificate good = LoadCert("good");
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));
    EXPECT_EQ(1, g_ocspCalls);
    certtest::SetClockOffset(1800);
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));  // from the cache, stored again
    EXPECT_EQ(1, g_ocspCalls);
    certtest::SetClockOffset(1800 + 1801);
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));
    EXPECT_EQ(2, g_ocspCalls);

    // a forged certificate with the same serial and issuer name misses the cache
    const slCertificate forged = LoadCert("forged");
    // forged matches good in serial and issuer name, yet gets CERT_NO_CHAIN instead of the cached
    // CERT_VALID. So the cache matches on more than those two fields.
    EXPECT_EQ(good.GetSerialNumber(), forged.GetSerialNumber());
    EXPECT_EQ(good.GetIssuerOneline(), forged.GetIssuerOneline());
    EXPECT_EQ(CERT_NO_CHAIN, VerifyCertificate(&forged));

    // expired while in the cache: 4
    VerifiedStore::getHandle()->Clear();
    const int64_t notAfter = Asn1TimeToTime(X509_get0_notAfter(good.GetX509()));
    // The offset is notAfter less ClockBase less 100, which puts the test clock 100 s before the
    // leaf's notAfter.
    certtest::SetClockOffset(notAfter - certtest::ClockBase() - 100);
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));
    const int calls = g_ocspCalls;
    // 200 s later the clock is 100 s past notAfter. The result is CERT_EXPIRED without another
    // OCSP call, so expiry is decided before any lookup.
    certtest::SetClockOffset(certtest::ClockOffset() + 200);
    EXPECT_EQ(CERT_EXPIRED, VerifyCertificate(&good));
    EXPECT_EQ(calls, g_ocspCalls);

    EXPECT_EQ(CERT_UNDETERMINED, VerifyCertificate(nullptr));
}

// Shows how VerifyCertificate combines the OCSP answer with the CRL served at the PKI's CRL
// address. A revoked OCSP answer decides at once. An unknown or failed OCSP answer leaves the
// decision to the CRL. A CRL from another CA, an expired CRL or a PEM-armoured CRL gives
// undetermined, while the .b64 text is accepted. A leaf with neither source is valid. An expired
// leaf and a leaf without a chain are reported before revocation.
TEST_F(Verify, StatusTable)
{
    const std::string crl = DerFileAsBase64("inter.crl.der");
    const certtest::Pki& pki = TestPki();
    struct Case {
        const char* leaf;
        Answer answer;
        std::map<std::string, std::string> served;
        int status;
    } cases[] = {
        {"good", Answer::Revoked, {}, CERT_REVOKED},
        {"good", Answer::Unknown, {{pki.crlUrl, crl}}, CERT_VALID},
        {"revoked", Answer::Empty, {{pki.crlUrl, crl}}, CERT_REVOKED},
        {"good", Answer::Empty, {}, CERT_UNDETERMINED},
        // first distribution point revokes, the second is down
        {"twodp", Answer::Empty, {{pki.crlUrl, crl}}, CERT_REVOKED},
        // another CA's current CRL proves nothing
        {"crlonly", Answer::Empty, {{pki.crlUrl, DerFileAsBase64("other.crl.der")}}, CERT_UNDETERMINED},
        {"crlonly", Answer::Empty, {{pki.crlUrl, DerFileAsBase64("inter_expired.crl.der")}}, CERT_UNDETERMINED},
        {"crlonly", Answer::Empty, {{pki.crlUrl, certtest::ReadFile(certtest::PkiPath("inter.crl.pem"))}},
         CERT_UNDETERMINED},
        {"crlonly", Answer::Empty, {{pki.crlUrl, certtest::ReadFile(certtest::PkiPath("inter.crl.b64"))}},
         CERT_VALID},
        {"nodp", Answer::Empty, {}, CERT_VALID},  // neither OCSP nor distribution point
        {"expired", Answer::Good, {}, CERT_EXPIRED},
        {"orphan", Answer::Good, {}, CERT_NO_CHAIN},
        {"cyc_leaf", Answer::Good, {}, CERT_NO_CHAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        // The cache is cleared on every row so that no status is reused from an earlier leaf.
        VerifiedStore::getHandle()->Clear();
        g_answer = c.answer;
        g_served = c.served;
        const slCertificate cert = LoadCert(c.leaf);
        EXPECT_EQ(c.status, VerifyCertificate(&cert));
    }
    // the expired certificate caused no network traffic
    g_ocspCalls = 0;
    g_downloads = 0;
    const slCertificate expired = LoadCert("expired");
    VerifyCertificate(&expired);
    EXPECT_EQ(0, g_ocspCalls + g_downloads);
}

// A revoked result is not undone by an answer that decides nothing, though OCSP is still asked
// again (2 calls). A later good answer replaces it with CERT_VALID.
TEST_F(Verify, RevokedStaysRevokedUntilValid)
{
    const slCertificate good = LoadCert("good");
    g_answer = Answer::Revoked;
    EXPECT_EQ(CERT_REVOKED, VerifyCertificate(&good));
    g_answer = Answer::Empty;
    EXPECT_EQ(CERT_REVOKED, VerifyCertificate(&good));  // undetermined does not undo it
    EXPECT_EQ(2, g_ocspCalls);                           // but it is checked again
    g_answer = Answer::Good;
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));
}

// CheckCrl returns 1 when the serial is not listed and 0 when it is. An expired CRL gives 8, a CRL
// not yet valid gives 6 and another CA's CRL gives 4. An empty, garbage or cut-off download gives
// 3. A leaf without a distribution point gives 2. twodp is revoked by its first point even though
// the second serves nothing.
TEST_F(Verify, CrlCodes)
{
    const certtest::Pki& pki = TestPki();
    struct Case {
        const char* leaf;
        std::string served;
        int code;
    } cases[] = {
        {"crlonly", DerFileAsBase64("inter.crl.der"), 1},
        {"revoked", DerFileAsBase64("inter.crl.der"), 0},
        {"crlonly", DerFileAsBase64("inter_expired.crl.der"), 8},
        {"crlonly", DerFileAsBase64("inter_future.crl.der"), 6},
        {"crlonly", DerFileAsBase64("other.crl.der"), 4},
        {"crlonly", "", 3},
        {"crlonly", "MIIgarbage", 3},
        {"crlonly", DerFileAsBase64("inter.crl.der").substr(0, 40), 3},
        {"nodp", "", 2},
        {"twodp", DerFileAsBase64("inter.crl.der"), 0},
    };
    for (const Case& c : cases) {
        // The trace joins the leaf with the first 12 characters of the served text, so rows that
        // share a leaf can be told apart.
        SCOPED_TRACE(c.leaf + std::string(" ") + c.served.substr(0, 12));
        g_served = {{pki.crlUrl, c.served}};
        EXPECT_EQ(c.code, CheckCrl(LoadCert(c.leaf)));
    }
}

// The value under certificateRevocationList is picked even when another binary attribute comes
// first. The name matches in any case and with or without ;binary, and CRLF line ends work. An
// entry with no attributes, or text that stops after "DN: ", gives an empty string.
TEST(LdapText, AttributeByName)
{
    struct Case {
        std::string text;
        std::string value;
    } cases[] = {
        {"DN: cn=CA,dc=test\n\tcertificateRevocationList;binary:: MIIBAA==\n\n", "MIIBAA=="},
        {"DN: cn=CA,dc=test\n\tcACertificate;binary:: MIICCC==\n\tcertificateRevocationList;binary:: "
         "MIIBAA==\n\n",
         "MIIBAA=="},
        {"DN: cn=CA,dc=test\r\n\tCERTIFICATEREVOCATIONLIST:: MIIBAA==\r\n\r\n", "MIIBAA=="},
        {"DN: cn=CA,dc=test\n\tcn: CA\n\n", "Q0E="},
        {"DN: cn=CA,dc=test\n\n", ""},
        {"DN: ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, ExtractLdapValue(c.text)) << c.text;
}

// With no network hook installed, an OCSP address using https must not be contacted over plain
// TCP. CheckOcsp returns 3 and logs the TLS error before any connect error can appear.
TEST_F(Verify, HttpsResponderWithoutHookIsNotAskedOverPlainTcp)
{
    // good, with its OCSP URL changed to https and signed again by the intermediate
    X509* x = X509_dup(LoadCert("good").GetX509());
    // The leaf's existing authority information access extension is removed and freed, then
    // replaced by one whose only OCSP address is the https one.
    X509_EXTENSION_free(X509_delete_ext(x, X509_get_ext_by_NID(x, NID_info_access, -1)));
    X509_EXTENSION* aia = X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, "OCSP;URI:https://127.0.0.1:9/");
    X509_add_ext(x, aia, -1);
    X509_EXTENSION_free(aia);
    EVP_PKEY* key = LoadKey("inter");
    // The copy is signed again with the intermediate's key after the edit, so the leaf still
    // chains.
    X509_sign(x, key, EVP_sha256());
    EVP_PKEY_free(key);
    const slCertificate https(x);
    X509_free(x);
    // Confirms the new address is what the certificate reports before CheckOcsp reads it.
    ASSERT_EQ((std::vector<std::string>{"https://127.0.0.1:9/"}), https.GetOcspUrls());
    // Removes the stub, so CheckOcsp has to handle the address without the hook.
    SetOcspNetworkHook(nullptr);
    EXPECT_EQ(3, CheckOcsp(https));
    EXPECT_TRUE(certtest::Logged("error ocsp url needs tls"));
    EXPECT_FALSE(certtest::Logged("error BIO_do_connect"));
}

namespace {

// A CRL of the intermediate built with OpenSSL's API: one entry for serial
// with the given reason (-1: no reason), nextUpdate only when hasNext.
std::string InterCrl(const ASN1_INTEGER* serial, int reason, bool hasNext)
{
    // The CRL carries the intermediate's name and is signed by its key, so it matches the crlonly
    // leaf's issuer. lastUpdate is 60 s before the test clock and nextUpdate one day after it. The
    // revocation date equals lastUpdate.
    const slCertificate inter = LoadCert("inter");
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(inter.GetX509()));
    ASN1_TIME* last = ASN1_TIME_adj(nullptr, static_cast<time_t>(slCertNow()), 0, -60);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, static_cast<time_t>(slCertNow()), 1, 0);
    X509_CRL_set1_lastUpdate(crl, last);
    if (hasNext)
        X509_CRL_set1_nextUpdate(crl, next);
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, const_cast<ASN1_INTEGER*>(serial));
    X509_REVOKED_set_revocationDate(entry, last);
    // Reason -1 leaves the reason extension out entirely. Other values are stored as a CRL reason
    // code, and the OCSP reason constants share the CRL numbering.
    if (reason >= 0) {
        ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(code, reason);
        X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, code, 0, 0);
        ASN1_ENUMERATED_free(code);
    }
    // The add0 call passes ownership of entry to crl, so entry is freed together with the CRL.
    X509_CRL_add0_revoked(crl, entry);
    EVP_PKEY* key = LoadKey("inter");
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    std::string text = Encode(der, n);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return text;
}

}  // namespace

// A listed serial is revoked (0) without a reason and with keyCompromise. With removeFromCRL it is
// not revoked (1). Without nextUpdate the result is 7 even though the serial is listed.
TEST_F(Verify, CrlEntriesAndMissingNextUpdate)
{
    const certtest::Pki& pki = TestPki();
    const slCertificate leaf = LoadCert("crlonly");
    const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.GetX509());
    struct Case {
        int reason;
        bool hasNext;
        int code;
    } cases[] = {
        {-1, true, 0},
        {OCSP_REVOKED_STATUS_KEYCOMPROMISE, true, 0},
        {OCSP_REVOKED_STATUS_REMOVEFROMCRL, true, 1},  // removeFromCRL: not revoked
        {-1, false, 7},                                // no nextUpdate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        g_served = {{pki.crlUrl, InterCrl(serial, c.reason, c.hasNext)}};
        EXPECT_EQ(c.code, CheckCrl(leaf));
    }
}

// Real servers on loopback, started by the tests: openssl ocsp as the OCSP
// responder, python3 http.server for CRLs, slapd for LDAP. The library runs
// without network hooks (its own libcurl download and OCSP connection), and
// openssl verify / openssl ocsp on the same files are the oracles.
#include <gtest/gtest.h>

#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/base64/Base64.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/certnet/CURL_HTTPClient.h"
#include "tests/certnet/CertTestSupport.h"
#include "tests/support/Deadline.h"

using namespace Quillon;
using certtest::LoadCert;
using certtest::PkiPath;
using certtest::TestPki;
namespace fs = std::filesystem;

namespace {

// Writes root followed by inter as one PEM file for openssl's -CAfile. It is rewritten on every
// call, so no test depends on another having made it.
std::string Bundle()
{
    const std::string path = PkiPath("bundle.pem");
    certtest::WriteFile(path, certtest::ReadFile(PkiPath("root")) + certtest::ReadFile(PkiPath("inter")));
    return path;
}

// Copies a PKI file to crl/inter.crl in the served folder, the file crlUrl points at. The suite's
// http.server answers the next download with it, and each call replaces the previous content.
void Serve(const std::string& pkiFile)
{
    const certtest::Pki& pki = TestPki();
    certtest::WriteFile(pki.servedDir + "/crl/inter.crl", certtest::ReadFile(PkiPath(pkiFile)));
}

// One http.server runs for the whole suite, started in SetUpTestSuite. SetUp resets the library's
// hooks, verified store and clock before each test. A test that needs an OCSP responder starts its
// own, which stops when its ServerProcess leaves scope.
class Servers : public ::testing::Test {
protected:
    // TestPki builds the PKI, including servedDir, before the HTTP server is pointed at that
    // folder.
    static void SetUpTestSuite()
    {
        const certtest::Pki& pki = TestPki();
        http = new certtest::ServerProcess();
        ASSERT_TRUE(http->Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", pki.servedDir,
                                 std::to_string(pki.httpPort)},
                                pki.httpPort));
    }
    static void TearDownTestSuite()
    {
        // Deleting the object stops the server through ServerProcess's destructor.
        delete http;
        http = nullptr;
    }
    void SetUp() override
    {
        // Null hooks make the library use its own OCSP connection and libcurl download, which is
        // what this suite exercises.
        SetOcspNetworkHook(nullptr);
        SetUriDownloadHook(nullptr);
        // Empties VerifiedStore so that nothing left by an earlier test carries over.
        VerifiedStore::getHandle()->Clear();
        certtest::SetClockOffset(0);
        // A responder that answers gets the library's limit scaled like
        // every other deadline of a test.
        SetOcspConnectionTimeout(static_cast<int>(testsupport::ScaledSeconds(kOcspConnectionTimeout)));
    }
    // Resets the limit that SetUp or the test set, so it does not carry into tests outside this
    // suite.
    void TearDown() override { SetOcspConnectionTimeout(0); }
    // openssl ocsp answers from the intermediate CA's index.txt and signs with the responder key.
    // -nmin 10 puts each answer's next update ten minutes ahead, and -ignore_err keeps the
    // responder running after a malformed request.
    bool StartOcsp(certtest::ServerProcess& ocsp)
    {
        const certtest::Pki& pki = TestPki();
        return ocsp.Start({"openssl", "ocsp", "-index", PkiPath("ca_inter/index.txt"), "-port",
                           std::to_string(pki.ocspPort), "-rsigner", PkiPath("responder"), "-rkey",
                           PkiPath("responder.key"), "-CA", PkiPath("inter"), "-nmin", "10", "-ignore_err"},
                          pki.ocspPort);
    }
    // A pointer, so the server outlives single tests and is deleted only in TearDownTestSuite.
    static certtest::ServerProcess* http;
};

certtest::ServerProcess* Servers::http = nullptr;

}  // namespace

// Each leaf is checked twice: by the library's CheckOcsp code and by openssl's client output,
// whose line is the leaf's path followed by its status. The expected codes pair 1 with good, 0
// with revoked and 2 with unknown.
TEST_F(Servers, OcspResponderAgreesWithOpensslOcsp)
{
    certtest::ServerProcess ocsp;
    ASSERT_TRUE(StartOcsp(ocsp));
    const certtest::Pki& pki = TestPki();
    const std::string bundle = Bundle();
    struct Case {
        const char* leaf;
        int code;
        const char* oracle;
    } cases[] = {{"good", 1, ": good"}, {"revoked", 0, ": revoked"}, {"unknown", 2, ": unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        EXPECT_EQ(c.code, CheckOcsp(LoadCert(c.leaf)));
        std::string out;
        certtest::RunCommand({"openssl", "ocsp", "-issuer", PkiPath("inter"), "-cert", PkiPath(c.leaf), "-url",
                              pki.ocspUrl, "-CAfile", bundle},
                             &out);
        // Matching the leaf's full path means another leaf's status line cannot satisfy the check.
        EXPECT_NE(std::string::npos, out.find(PkiPath(c.leaf) + c.oracle)) << out;
    }
    // the status of the whole verification, answered by OCSP
    const slCertificate good = LoadCert("good");
    const slCertificate revoked = LoadCert("revoked");
    // With OCSP answering, the whole verification must give CERT_VALID for good and CERT_REVOKED
    // for revoked.
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));
    EXPECT_EQ(CERT_REVOKED, VerifyCertificate(&revoked));
}

TEST_F(Servers, CrlsDecideWhenResponderIsDown)
{
    // Nothing listens on the OCSP port. The library's own connection tries
    // a refused connection again until its limit: a short one, the outcome
    // is the same.
    SetOcspConnectionTimeout(2);
    const std::string bundle = Bundle();
    // The library downloads the DER CRL over HTTP, while openssl verify reads the PEM form of the
    // same CRL from disk.
    Serve("inter.crl.der");
    struct Case {
        const char* leaf;
        int status;
    } cases[] = {{"good", CERT_VALID}, {"revoked", CERT_REVOKED}, {"expired", CERT_EXPIRED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        const slCertificate cert = LoadCert(c.leaf);
        EXPECT_EQ(c.status, VerifyCertificate(&cert));
        std::string out;
        const int rc = certtest::RunCommand({"openssl", "verify", "-crl_check", "-CAfile", bundle, "-CRLfile",
                                             PkiPath("inter.crl.pem"), PkiPath(c.leaf)},
                                            &out);
        // Turns openssl's exit code and message into the library's statuses. Any other message
        // gives -1, which no case expects, so an unexpected oracle result fails the test.
        const int oracle = rc == 0 ? CERT_VALID
                           : out.find("certificate revoked") != std::string::npos ? CERT_REVOKED
                           : out.find("certificate has expired") != std::string::npos ? CERT_EXPIRED
                                                                                      : -1;
        EXPECT_EQ(c.status, oracle) << out;
    }
}

TEST_F(Servers, SilentResponderTimesOutAndCrlsDecide)
{
    // The responder port accepts connections (the kernel completes them) and
    // never answers: the library's own connection gives up at its deadline.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    // SO_REUSEADDR lets bind succeed even if a responder from an earlier test has just released
    // this port.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(TestPki().ocspPort));
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // With a backlog, the kernel completes the handshake without any accept call, so the library
    // connects and then receives nothing.
    ASSERT_EQ(0, listen(listener, 8));
    SetOcspConnectionTimeout(2);
    Serve("inter.crl.der");
    const slCertificate good = LoadCert("good");
    const slCertificate revoked = LoadCert("revoked");
    // 3 is the code expected from a responder that connects but never answers; the served CRL then
    // decides both verifications.
    EXPECT_EQ(3, CheckOcsp(good));
    EXPECT_EQ(CERT_VALID, VerifyCertificate(&good));
    EXPECT_EQ(CERT_REVOKED, VerifyCertificate(&revoked));
    // Closed only after the library has given up, so the connection stays silent, not refused, for
    // the whole test.
    close(listener);
}

// Serves each form of the CRL to the crlonly leaf and expects a fixed CheckCrl code: 1 for DER and
// base64, 3 for PEM, 8 for inter_expired, 6 for inter_future and 4 for other.
TEST_F(Servers, CrlFormsAndTimesOverHttp)
{
    struct Case {
        const char* file;
        int code;
    } cases[] = {
        {"inter.crl.der", 1},         {"inter.crl.b64", 1},     {"inter.crl.pem", 3},
        {"inter_expired.crl.der", 8}, {"inter_future.crl.der", 6}, {"other.crl.der", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Serve(c.file);
        EXPECT_EQ(c.code, CheckCrl(LoadCert("crlonly")));
    }
    Serve("inter.crl.der");
    // With the DER CRL served, the revoked leaf must give 0.
    EXPECT_EQ(0, CheckCrl(LoadCert("revoked")));
    // malformed and huge answers: a code, no crash
    const certtest::Pki& pki = TestPki();
    // A malformed eight-byte answer must give 3, the same code the PEM answer gave above.
    certtest::WriteFile(pki.servedDir + "/crl/inter.crl", std::string("\x30\x84\x7f\xff\xff\xff\x02\x01", 8));
    EXPECT_EQ(3, CheckCrl(LoadCert("crlonly")));
    // Ten bytes over kMaxDownloadBytes: DownloadUri returns an empty string, and CheckCrl falls
    // back to 3.
    certtest::WriteFile(pki.servedDir + "/crl/inter.crl", std::string(kMaxDownloadBytes + 10, '\x30'));
    EXPECT_EQ("", DownloadUri(pki.crlUrl));
    EXPECT_EQ(3, CheckCrl(LoadCert("crlonly")));
    // DER keeps a last byte that is a line feed; text loses one or two
    certtest::WriteFile(pki.servedDir + "/crl/inter.crl", std::string("\x30\x03\x02\x01\x0a", 5));
    // The binary answer comes back base64-encoded with its last byte kept. The text answer that
    // follows is that same string plus two line feeds, which are dropped, so both give one result.
    EXPECT_EQ("MAMCAQo=", DownloadUri(pki.crlUrl));
    certtest::WriteFile(pki.servedDir + "/crl/inter.crl", "MAMCAQo=\n\n");
    EXPECT_EQ("MAMCAQo=", DownloadUri(pki.crlUrl));
    // only http, https and ldap
    EXPECT_EQ("", DownloadUri("file://" + PkiPath("inter.crl.der")));
    EXPECT_EQ("", DownloadUri("ftp://127.0.0.1/x.crl"));
}

// Skipped, not failed, when slapd is absent. The ldap folder sits beside pki under the temporary
// root, so TestPki's exit cleanup removes it as well.
TEST(Ldap, CrlFromSlapdThroughLibcurl)
{
    if (!certtest::HaveSlapd())
        GTEST_SKIP() << "slapd is not installed (scripts/setup installs it)";
    const certtest::Pki& pki = TestPki();
    const std::string dir = fs::path(pki.dir).parent_path().string() + "/ldap";
    certtest::Slapd slapd;
    ASSERT_TRUE(slapd.Start(pki.ldapPort, dir));
    const std::string interDer = dir + "/inter.der";
    {
        const std::vector<unsigned char> der = LoadCert("inter").ToDER();
        certtest::WriteFile(interDer, std::string(der.begin(), der.end()));
    }
    // The add for this value needs the sockbuf_max_incoming_auth limit that Slapd::Start raises
    // for the root bind.
    certtest::WriteFile(dir + "/big.bin", std::string(16 * 1024 * 1024, '\x01'));
    ASSERT_TRUE(slapd.Add("dn: dc=test\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: test\n\n"
                          "dn: cn=Test Intermediate,dc=test\nobjectClass: applicationProcess\nobjectClass: pkiCA\n"
                          "cn: Test Intermediate\n"
                          "certificateRevocationList;binary:< file://" + PkiPath("inter.crl.der") + "\n"
                          "cACertificate;binary:< file://" + interDer + "\n\n"
                          "dn: cn=big,dc=test\nobjectClass: person\ncn: big\nsn: big\n"
                          "userPassword:< file://" + dir + "/big.bin\n",
                          dir));

    // %20 encodes the space of the DN inside the LDAP URL.
    const std::string entry = slapd.url + "/cn=Test%20Intermediate,dc=test";
    const std::string crlDer = certtest::ReadFile(PkiPath("inter.crl.der"));

    // the LDAP client of the facade; a configured HTTP proxy (nothing
    // listens there) is not used for LDAP, only the LDAP proxy would be
    NetworkSettings settings;
    settings.UseHTTPProxy = true;
    settings.http_addr = "127.0.0.1";
    settings.http_port = certtest::FreePort();
    CURL_HTTPClient client;
    client.settings = &settings;
    client.SetUrl(entry + "?certificateRevocationList;binary");
    std::string header;
    std::vector<unsigned char> body;
    ASSERT_TRUE(client.GetWithoutHeaders(header, body));
    // LDAP answers carry no header.
    EXPECT_EQ("", header);
    const std::string text(body.begin(), body.end());
    // rfind at position 0 is a prefix test: the DN line comes first, then the tab-indented
    // attribute with its base64 value after "::".
    ASSERT_EQ(0u, text.rfind("DN: cn=Test Intermediate,dc=test\n\tcertificateRevocationList;binary:: MI", 0)) << text;
    // libcurl's LDAP text, kept for the hooks of the network layer
    fs::create_directories(std::string(TESSERA_BUILD_DIR) + "/tests/fixtures");
    certtest::WriteFile(std::string(TESSERA_BUILD_DIR) + "/tests/fixtures/curl-ldap-crl.txt", text);

    // Same settings plus an LDAP proxy on the dead port; this request must fail, which shows the
    // LDAP proxy is used.
    NetworkSettings ldapProxy = settings;
    ldapProxy.UseLdapProxy = true;
    ldapProxy.ldap_addr = "127.0.0.1";
    ldapProxy.ldap_port = settings.http_port;
    CURL_HTTPClient viaProxy;
    viaProxy.settings = &ldapProxy;
    viaProxy.SetUrl(entry + "?certificateRevocationList;binary");
    std::vector<unsigned char> unused;
    EXPECT_FALSE(viaProxy.GetWithoutHeaders(header, unused));

    // the library's own download, both attributes in one answer
    std::vector<unsigned char> decoded;
    // Two attributes are asked for at once, yet the decoded result must equal the CRL's DER alone.
    Base64Decode(DownloadUri(entry + "?cACertificate;binary,certificateRevocationList;binary"), decoded);
    EXPECT_EQ(crlDer, std::string(decoded.begin(), decoded.end()));
    // DownloadCrl hands back an X509_CRL that the caller frees.
    X509_CRL* crl = DownloadCrl(entry + "?certificateRevocationList;binary");
    ASSERT_NE(nullptr, crl);
    EXPECT_TRUE(VerifyCrl(crl));
    X509_CRL_free(crl);

    // a value over 20 MiB: refused, no crash
    const std::string big = slapd.url + "/cn=big,dc=test?userPassword";
    CURL_HTTPClient bigClient;
    bigClient.SetUrl(big);
    body.clear();
    // The facade and DownloadUri must both refuse the value and leave no body.
    EXPECT_FALSE(bigClient.GetWithoutHeaders(header, body));
    EXPECT_TRUE(body.empty());
    EXPECT_EQ("", DownloadUri(big));
    // an entry that does not exist
    body.clear();
    CURL_HTTPClient missing;
    missing.SetUrl(slapd.url + "/cn=none,dc=test?certificateRevocationList;binary");
    // The result is not asserted; whatever body comes back for a missing DN must not parse as a
    // CRL.
    missing.GetWithoutHeaders(header, body);
    EXPECT_EQ(nullptr, ParseCrl(std::string(body.begin(), body.end())));
}

// Exercises CURL_HTTPClient in HTTP mode: a header appended to the caller's string, a large body
// spilled to a file, an oversize body refused, a non-HTTP scheme refused, and the peer certificate
// read from a TLS server.
TEST_F(Servers, CurlClientHttpModeAndServerCertificate)
{
    const certtest::Pki& pki = TestPki();
    const std::string base = "http://127.0.0.1:" + std::to_string(pki.httpPort);
    certtest::WriteFile(pki.servedDir + "/small.bin", "0123456789");
    certtest::WriteFile(pki.servedDir + "/spill.bin", std::string(1536 * 1024, 'x'));
    certtest::WriteFile(pki.servedDir + "/huge.bin", std::string(kMaxDownloadBytes + 1, 'x'));

    CURL_HTTPClient small;
    small.SetUrl(base + "/small.bin");
    // A custom header and a Host value; the test only requires that the request still succeeds and
    // returns the body.
    small.headers = {{"X-Test", "1"}, {"Host", "ignored"}};
    std::string header = "kept:";
    std::vector<unsigned char> body;
    ASSERT_TRUE(small.Get(header, body));
    // header started as "kept:", so this prefix test shows the response header is appended to it,
    // not written over it.
    EXPECT_EQ(0u, header.rfind("kept:HTTP/1.", 0)) << header;
    EXPECT_NE(std::string::npos, header.find("Content-Length: 10\r\n"));
    EXPECT_EQ("0123456789", std::string(body.begin(), body.end()));

    // 1.5 MiB announced: to a spill file whose name is the body
    CURL_HTTPClient spill;
    spill.SetUrl(base + "/spill.bin");
    bool isFile = false;
    // Get2 sets isFile when the body went to disk; body then holds the file's path, and the test
    // deletes that file itself.
    ASSERT_TRUE(spill.Get2(header, body, isFile));
    ASSERT_TRUE(isFile);
    const std::string spilled(body.begin(), body.end());
    EXPECT_EQ(1536u * 1024u, fs::file_size(spilled));
    fs::remove(spilled);

    // more than 20 MiB announced: refused, no body
    CURL_HTTPClient huge;
    huge.SetUrl(base + "/huge.bin");
    EXPECT_FALSE(huge.Get(header, body));
    EXPECT_TRUE(body.empty());

    // only http and https in HTTP mode
    CURL_HTTPClient file;
    file.SetUrl("file://" + PkiPath("root"));
    EXPECT_FALSE(file.Get(header, body));

    // the server's own certificate from the chain libcurl reports
    const int tlsPort = certtest::FreePort();
    certtest::ServerProcess tls;
    // With -www, s_server answers a GET with a status page. -cert_chain sends inter along with the
    // good leaf, so libcurl reports a chain of more than one certificate.
    ASSERT_TRUE(tls.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tlsPort), "-cert",
                           PkiPath("good"), "-key", PkiPath("good.key"), "-cert_chain", PkiPath("inter"), "-www",
                           "-quiet"},
                          tlsPort));
    CURL_HTTPClient server;
    server.SetUrl("https://127.0.0.1:" + std::to_string(tlsPort) + "/");
    // The caller frees the returned X509. Comparing DER shows the server's own leaf was picked
    // from the chain, not inter.
    X509* received = server.GetServerCertificate();
    ASSERT_NE(nullptr, received);
    EXPECT_EQ(LoadCert("good").ToDER(), slCertificate(received).ToDER());
    X509_free(received);
}

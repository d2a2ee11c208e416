// The HTTP facade and its libcurl client against in-process CivetWeb servers
// (HTTP and HTTPS), openssl s_server for an old protocol version, and a
// recording proxy. Certificates come from openssl at run time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "libs/common/Constants.h"
#include "securityLayer/app/TerminalServer.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/WinINET_HTTPClient.h"
#include "tests/certnet/CertTestSupport.h"
#include "tests/network/NetTestSupport.h"
#include "tests/support/LogCapture.h"

using nettest::Seen;
using nettest::WebServer;

namespace {

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Certs {
    std::string caPem, serverPem, serverBoth, selfPem, selfKey, selfBoth, expiredBoth, goodBoth;
};

// A test CA with a server certificate for localhost, a self-signed one, and
// the expired and good leaves of the certificate tests (other names).
const Certs& TestCerts()
{
    static Certs c = [] {
        Certs out;
        const std::string d = nettest::TempDir();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        nettest::WriteTemp("ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        const bool ok =
            nettest::Shell("cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -subj '/CN=Net Test CA' -days 2"
                           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign") &&
            nettest::Shell("cd " + d + " && openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=localhost") &&
            nettest::Shell("cd " + d + " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                           " -out srv.pem -days 2 -extfile ext.cnf") &&
            nettest::Shell("cd " + d + " && openssl req -x509" + ec + "-keyout self.key -out self.pem -subj /CN=localhost"
                           " -days 2 -addext subjectAltName=DNS:localhost");
        EXPECT_TRUE(ok);
        out.caPem = d + "/ca.pem";
        out.serverPem = d + "/srv.pem";
        out.serverBoth = nettest::WriteTemp("srv.both", nettest::ReadFile(d + "/srv.key") + nettest::ReadFile(out.serverPem));
        out.selfPem = d + "/self.pem";
        out.selfKey = d + "/self.key";
        out.selfBoth = nettest::WriteTemp("self.both", nettest::ReadFile(out.selfKey) + nettest::ReadFile(out.selfPem));
        out.expiredBoth = nettest::WriteTemp(
            "expired.both", nettest::ReadFile(certtest::PkiPath("expired.key")) + nettest::ReadFile(certtest::PkiPath("expired")));
        out.goodBoth = nettest::WriteTemp(
            "good.both", nettest::ReadFile(certtest::PkiPath("good.key")) + nettest::ReadFile(certtest::PkiPath("good")));
        return out;
    }();
    return c;
}

X509* LoadPem(const std::string& path)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), std::fclose);
    return f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr;
}

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool StopAfterFirst(int32_t, int32_t, void* user)
{
    ++*static_cast<int*>(user);
    return false;
}

}  // namespace

TEST(HttpClient, ResponsesAsTheServerSentThem)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    struct Case {
        const char* path;
        const char* statusLine;
        const char* body;
        const char* absent;  // not in the header block
    } cases[] = {
        {"/404", "HTTP/1.1 404 Not Found\r\n", "missing", nullptr},
        {"/302", "HTTP/1.1 302 Found\r\n", "moved", nullptr},  // not followed
        {"/continue", "HTTP/1.1 200 OK\r\n", "ok", "100 Continue"},  // last block only
        {"/trailer", "HTTP/1.1 200 OK\r\n", "ok", "X-Digest: 4711"},  // trailer lines are no header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HTTPClient client;
        client.SetUrl(server.Url(c.path));
        std::string header;
        std::vector<unsigned char> body;
        ASSERT_TRUE(client.Get(header, body));
        EXPECT_EQ(0u, header.find(c.statusLine)) << header;
        EXPECT_EQ(c.body, Text(body));
        // the block ends at its first empty line
        EXPECT_EQ(header.size() - 4, header.find("\r\n\r\n")) << header;
        if (c.absent != nullptr) {
            EXPECT_EQ(std::string::npos, header.find(c.absent));
        }
    }
    EXPECT_EQ(4, server.Requests());  // the redirect target was never asked
}

TEST(HttpClient, RequestLineHeadersAndUserAgent)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    HTTPClient client;
    client.SetUrl(server.Url("/echo?a=1"));
    client.AddHeader("X-One", "first");
    client.AddHeader("X-One", "second");
    client.AddHeader("USER-Agent", "forged/1.0");
    client.AddHeader("Host", "elsewhere.example");
    client.AddHeader("Content-Length", "99");
    std::string header;
    std::vector<unsigned char> body;
    const std::string payload = std::string("a\0b\r\nc", 6);
    ASSERT_TRUE(client.PostString(payload, header, body));
    const Seen seen = server.Last();
    EXPECT_EQ("POST", seen.method);
    EXPECT_EQ("1.1", seen.version);
    EXPECT_EQ(SERVER_IDENTIFICATION, seen.Header("User-Agent"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(server.Port()), seen.Header("Host"));
    EXPECT_EQ("6", seen.Header("Content-Length"));
    EXPECT_EQ(payload, seen.body);
    EXPECT_FALSE(seen.Has("Expect"));
    EXPECT_FALSE(seen.Has("Cookie"));
    EXPECT_NE(std::string::npos, Text(body).find("X-One: first\nX-One: second\n"));

    // GetString appends to what the caller holds
    std::string text = "kept:";
    client.FreeHeaders();
    ASSERT_TRUE(client.GetString(header, text));
    EXPECT_EQ(0u, text.find("kept:GET 1.1\n"));
}

TEST(HttpClient, BrokenHeaderSendsNothing)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    const std::pair<std::string, std::string> broken[] = {
        {"X-A", "v\r\nInjected: 1"}, {"X-B\nInjected", "v"}, {"X-C", std::string("v\0w", 3)}, {"", "v"}};
    for (const auto& h : broken) {
        HTTPClient client;
        client.SetUrl(server.Url("/echo"));
        client.AddHeader("X-Fine", "1");
        client.AddHeader(h.first, h.second);
        std::string header;
        std::vector<unsigned char> body;
        EXPECT_FALSE(client.Get(header, body));
        EXPECT_TRUE(body.empty());
    }
    EXPECT_EQ(0, server.Requests());
}

TEST(HttpClient, SizeLimitsAndSpillFile)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    // the settings' long timeouts: the limits are counted in bytes, and a
    // busy machine may take longer than the short defaults for 20 MiB
    const NetworkSettings patient;
    struct Case {
        const char* path;
        bool ok;
        size_t size;
    } cases[] = {
        {"/len?n=20971520", true, 20971520},
        {"/len?n=20971521", false, 0},
        {"/chunked?n=22020096", false, 0},  // 21 MiB without a length
        {"/chunked?n=1000", true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HTTPClient client;
        client.settings = &patient;
        client.SetUrl(server.Url(c.path));
        std::string header;
        std::vector<unsigned char> body;
        EXPECT_EQ(c.ok, client.Get(header, body));
        EXPECT_EQ(c.size, body.size());
    }
    // Get2: from 1 MiB on the body goes to a file whose name is returned
    for (long n : {1048575L, 1048576L}) {
        SCOPED_TRACE(n);
        HTTPClient client;
        client.settings = &patient;
        client.SetUrl(server.Url("/len?n=" + std::to_string(n)));
        std::string header;
        std::vector<unsigned char> body;
        bool isFile = true;
        ASSERT_TRUE(client.Get2(header, body, isFile));
        if (n < 1048576) {
            EXPECT_FALSE(isFile);
            EXPECT_EQ(static_cast<size_t>(n), body.size());
        } else {
            ASSERT_TRUE(isFile);
            const std::string path = Text(body);
            EXPECT_EQ(static_cast<uintmax_t>(n), std::filesystem::file_size(path));
            std::filesystem::remove(path);
        }
    }
    // a spill file counts against the 20 MiB too
    HTTPClient client;
    client.settings = &patient;
    client.SetUrl(server.Url("/chunked?n=22020096"));
    std::string header;
    std::vector<unsigned char> body;
    bool isFile = false;
    EXPECT_FALSE(client.Get2(header, body, isFile));
    EXPECT_TRUE(body.empty());
}

TEST(HttpClient, DownloadFileAndItsCallback)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    const std::string path = nettest::TempDir() + "/download.bin";
    HTTPClient client;
    client.SetUrl(server.Url("/len?n=3000000"));
    ASSERT_TRUE(client.DownloadFile(path, nullptr, nullptr));
    EXPECT_EQ(3000000u, std::filesystem::file_size(path));

    int calls = 0;
    EXPECT_FALSE(client.DownloadFile(path, StopAfterFirst, &calls));
    EXPECT_EQ(1, calls);
    EXPECT_LT(std::filesystem::file_size(path), 3000000u);  // what came before the stop

    // a one-character path writes no file
    std::filesystem::remove("x");
    EXPECT_TRUE(client.DownloadFile("x", nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(HttpClient, OtherSchemesFailBeforeConnecting)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    const std::string port = std::to_string(server.Port());
    for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/x", "gopher://127.0.0.1:" + port,
                                  "ldap://127.0.0.1:" + port, "127.0.0.1:" + port + "/echo"}) {
        SCOPED_TRACE(url);
        HTTPClient client;
        client.SetUrl(url);
        std::string header;
        std::vector<unsigned char> body;
        EXPECT_FALSE(client.Get(header, body));
        EXPECT_TRUE(body.empty());
    }
    EXPECT_EQ(0, server.Requests());
}

TEST(HttpClient, ProbeReturnsWhateverCertificateTheServerShows)
{
    const Certs& c = TestCerts();
    struct Case {
        const char* name;
        std::string both;
        std::string pem;
    } cases[] = {{"self-signed", c.selfBoth, c.selfPem},
                 {"expired", c.expiredBoth, certtest::PkiPath("expired")},
                 {"other name", c.goodBoth, certtest::PkiPath("good")}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WebServer server(k.both);
        ASSERT_TRUE(server.Running());
        HTTPClient client;
        client.SetUrl(server.Url("/echo?x=1", "localhost"));
        X509Ptr got(client.GetServerCertificate());
        X509Ptr expected(LoadPem(k.pem));
        ASSERT_TRUE(got && expected);
        EXPECT_EQ(0, X509_cmp(got.get(), expected.get()));
    }
    // plain HTTP has none
    WebServer plain;
    HTTPClient client;
    client.SetUrl(plain.Url("/echo"));
    EXPECT_EQ(nullptr, client.GetServerCertificate());
}

TEST(HttpClient, PinnedKeyAndVerifiedTransfers)
{
    const Certs& c = TestCerts();
    WebServer server(c.serverBoth);
    ASSERT_TRUE(server.Running());
    X509Ptr serverCert(LoadPem(c.serverPem));
    X509Ptr otherCert(LoadPem(c.selfPem));
    const std::vector<unsigned char> data = {'d', 'a', 't', 'a'};
    std::string header;
    std::vector<unsigned char> body;

    // another key: refused before a byte of the request is sent
    HTTPClient pinnedOther;
    pinnedOther.SetUrl(server.Url("/echo", "localhost"));
    pinnedOther.pinnedCertificate = otherCert.get();
    EXPECT_FALSE(pinnedOther.Post(data, header, body));
    EXPECT_EQ(0, server.Requests());

    // the unknown test CA: refused, then accepted with the CA given
    HTTPClient verified;
    verified.SetUrl(server.Url("/echo", "localhost"));
    EXPECT_FALSE(verified.Post(data, header, body));
    EXPECT_EQ(0, server.Requests());
    SetHTTPClientCAFile(c.caPem);
    EXPECT_TRUE(verified.Post(data, header, body));
    SetHTTPClientCAFile("");
    EXPECT_EQ(1, server.Requests());

    // the checked key: posted although no trusted CA issued it
    HTTPClient pinned;
    pinned.SetUrl(server.Url("/echo", "localhost"));
    pinned.pinnedCertificate = serverCert.get();
    EXPECT_TRUE(pinned.Post(data, header, body));
    EXPECT_EQ("data", server.Last().body);

    // 127.0.0.1 is not checked
    WebServer self(c.selfBoth);
    HTTPClient loopback;
    loopback.SetUrl(self.Url("/echo"));
    EXPECT_TRUE(loopback.Post(data, header, body));
    EXPECT_EQ(1, self.Requests());
}

TEST(HttpClient, OldProtocolVersionRefused)
{
    const Certs& c = TestCerts();
    const int port = nettest::FreePort();
    certtest::ServerProcess server;
    ASSERT_TRUE(server.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", c.selfPem,
                              "-key", c.selfKey, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www", "-quiet"},
                             port));
    HTTPClient client;
    client.SetUrl("https://127.0.0.1:" + std::to_string(port) + "/");
    std::string header;
    std::vector<unsigned char> body;
    EXPECT_FALSE(client.Get(header, body));
    EXPECT_EQ(nullptr, client.GetServerCertificate());
}

TEST(HttpClient, ProxyCredentialsGoToTheProxyOnly)
{
    WebServer origin;
    ASSERT_TRUE(origin.Running());
    nettest::RecordingProxy proxy;
    NetworkSettings settings;
    settings.UseSystemProxy = false;
    settings.UseHTTPProxy = true;
    settings.http_addr = "127.0.0.1";
    settings.http_port = proxy.Port();
    settings.http_user = "proxyuser";
    settings.http_pwd = "secret";
    HTTPClient client;
    client.settings = &settings;
    client.SetUrl(origin.Url("/echo"));
    std::string header;
    std::vector<unsigned char> body;
    ASSERT_TRUE(client.Get(header, body));
    EXPECT_EQ("proxied", Text(body));
    const auto heads = proxy.Heads();
    ASSERT_FALSE(heads.empty());
    // "proxyuser:secret" in Base64
    EXPECT_NE(std::string::npos, heads.back().find("Proxy-Authorization: Basic cHJveHl1c2VyOnNlY3JldA=="));
    EXPECT_EQ(0, origin.Requests());

    // direct with the same credentials: the server never sees them
    settings.UseHTTPProxy = false;
    ASSERT_TRUE(client.Get(header, body));
    EXPECT_FALSE(origin.Last().Has("Authorization"));
    EXPECT_FALSE(origin.Last().Has("Proxy-Authorization"));
}

TEST(HttpClient, NoSettingsIsDirectDespiteTheEnvironment)
{
    WebServer origin;
    ASSERT_TRUE(origin.Running());
    nettest::RecordingProxy proxy;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    setenv("http_proxy", proxyUrl.c_str(), 1);
    setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
    HTTPClient client;
    client.SetUrl(origin.Url("/echo"));
    std::string header;
    std::vector<unsigned char> body;
    EXPECT_TRUE(client.Get(header, body));
    // the system proxy does not serve loopback addresses either
    NetworkSettings system;
    system.UseSystemProxy = true;
    client.settings = &system;
    EXPECT_TRUE(client.Get(header, body));
    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
    EXPECT_EQ(2, origin.Requests());
    EXPECT_TRUE(proxy.Heads().empty());
}

TEST(HttpClient, SilentBrokerFailsAtTheDefaultDeadline)
{
    // accepts (the kernel completes the connection) and never answers
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    EXPECT_FALSE(BrokerHttpGet("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x"));
    close(listener);
}

namespace {

// A listening socket on a free loopback port; the port goes to port.
int ListenOnLoopback(int& port)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    listen(listener, 8);
    return listener;
}

// A TLS server on loopback that requires a client certificate: it counts the
// connections whose handshake it began, and whether any request got through.
class ClientCertificateServer {
public:
    ClientCertificateServer(const Certs& c, int maxVersion)
    {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
        SSL_CTX_use_certificate_file(m_ctx, c.selfPem.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_ctx, c.selfKey.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(m_ctx, c.caPem.c_str(), nullptr);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        m_listener = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ClientCertificateServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
        SSL_CTX_free(m_ctx);
    }
    int Port() const { return m_port; }
    int Handshakes() const { return m_handshakes.load(); }
    int Accepted() const { return m_accepted.load(); }

private:
    void Run()
    {
        while (!m_stop) {
            timeval wait{0, 100000};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(m_listener, &set);
            if (select(m_listener + 1, &set, nullptr, nullptr, &wait) <= 0)
                continue;
            const int connection = accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            timeval limit{5, 0};
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, connection);
            ++m_handshakes;
            if (SSL_accept(ssl) == 1)
                ++m_accepted;
            SSL_free(ssl);
            close(connection);
        }
    }
    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

}  // namespace

// A server that asks for a client certificate gets the identical request a
// second time, and only one retry; the request fails.
TEST(HttpClient, ClientCertificateRequestRetriedOnce)
{
    const Certs& c = TestCerts();
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        ClientCertificateServer server(c, version);
        HTTPClient client;
        client.SetUrl("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
        std::string header;
        std::vector<unsigned char> body;
        EXPECT_FALSE(client.Post(std::vector<unsigned char>{'x'}, header, body));
        EXPECT_TRUE(body.empty());
        // each connection is finished before the next one is accepted
        EXPECT_EQ(2, server.Handshakes());
        EXPECT_EQ(0, server.Accepted());
    }
}

namespace {

// A server that answers every request with a 200 announcing a body and then
// trickles it, one byte every 50 ms: fast enough for any low-speed limit,
// slow enough that a whole body takes ten seconds. It stops sending when the
// client hangs up.
class TrickleServer {
public:
    TrickleServer()
    {
        m_listener = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~TrickleServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int Connections() const { return m_connections.load(); }

private:
    // True once the peer has closed (or the server stops); waits at most ms.
    bool PeerGone(int connection, int ms) const
    {
        pollfd p{connection, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return m_stop.load();
        char scratch[512];
        return recv(connection, scratch, sizeof scratch, MSG_DONTWAIT) == 0 || m_stop.load();
    }
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int connection = accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            ++m_connections;
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 200\r\n\r\n";
            bool open = send(connection, start.data(), start.size(), MSG_NOSIGNAL) > 0;
            for (int i = 0; i < 200 && open; ++i)
                open = !PeerGone(connection, 50) && send(connection, "x", 1, MSG_NOSIGNAL) == 1;
            close(connection);
        }
    }
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace

namespace {

struct ClientOperation {
    const char* name;
    std::function<bool(const std::string& url)> run;
};

// The operations of the HTTP client facade that Get and the LDAP client
// leave, each against url; DownloadFile writes to file.
std::vector<ClientOperation> FacadeOperations(NetworkSettings& settings, const std::string& file)
{
    return {
        {"Get2", [&settings, file](const std::string& url) {
             HTTPClient client;
             client.settings = &settings;
             client.SetUrl(url);
             std::string header;
             std::vector<unsigned char> body;
             bool isFile = false;
             return client.Get2(header, body, isFile);
         }},
        {"Post", [&settings, file](const std::string& url) {
             HTTPClient client;
             client.settings = &settings;
             client.SetUrl(url);
             std::string header;
             std::vector<unsigned char> body;
             return client.PostString("data", header, body);
         }},
        {"OcspRequest", [&settings, file](const std::string& url) {
             HTTPClient client;
             client.settings = &settings;
             client.SetUrl(url);
             return !client.OcspRequest("MAMCAQA=").empty();
         }},
        {"DownloadFile", [&settings, file](const std::string& url) {
             HTTPClient client;
             client.settings = &settings;
             client.SetUrl(url);
             return client.DownloadFile(file, nullptr, nullptr);
         }},
    };
}

}  // namespace

// Every operation of both clients ends at the one total deadline of the
// settings, however steadily the server keeps sending: no transfer holds its
// caller for as long as a server chooses.
TEST(HttpClient, TrickleEndsAtTheTotalDeadline)
{
    NetworkSettings settings = DefaultNetworkSettings;
    settings.ConnectTimeout = 500;
    settings.ReceiveTimeout = 500;
    settings.SendTimeout = 500;
    TrickleServer server;
    const std::string file = nettest::TempDir() + "/trickle.bin";
    std::vector<ClientOperation> cases = FacadeOperations(settings, file);
    cases.insert(cases.end(), {
        {"Get", [&](const std::string& url) {
             HTTPClient client;
             client.settings = &settings;
             client.SetUrl(url);
             std::string header;
             std::vector<unsigned char> body;
             const bool ok = client.Get(header, body);
             return ok || !body.empty();
         }},
        {"LDAP client in HTTP mode", [&](const std::string& url) {
             std::unique_ptr<iHTTPClient> client(HTTPClient().CreateClient(true, url));
             client->settings = &settings;
             std::string header;
             std::vector<unsigned char> body;
             return client->Post(std::vector<unsigned char>{'x'}, header, body);
         }},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = server.Connections();
        EXPECT_FALSE(c.run(server.Url("/slow")));
        EXPECT_EQ(before + 1, server.Connections());
    }
}

namespace {

// A response whose raw header block (status line and header lines, each
// ending in CR LF, then the empty line) is length bytes long.
std::string ResponseWithHeaderBlock(size_t length)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string fixed = "Content-Length: 2\r\nConnection: close\r\n";
    const std::string name = "X-Fill: ";
    const size_t fill = length - status.size() - fixed.size() - name.size() - 2 - 2;
    return status + fixed + name + std::string(fill, 'f') + "\r\n\r\nok";
}

size_t Count(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

}  // namespace

// The raw header block is read into a buffer of 10,240 bytes: a block that
// does not fit there with its terminating zero fails the request with the
// status-code query's error and the error name, and so does a server that
// keeps sending header lines.
TEST(HttpClient, HeaderBlockPastItsBufferFails)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    server.ServeRaw("/fits", ResponseWithHeaderBlock(10239));
    server.ServeRaw("/one-more", ResponseWithHeaderBlock(10240));
    std::string many = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n";
    for (int i = 0; i < 2000; ++i)
        many += "X-Line-" + std::to_string(i) + ": value\r\n";
    server.ServeRaw("/many-lines", many + "\r\nok");
    const std::filesystem::path folder = nettest::TempDir() + "/header-block-logs";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    testsupport::LogCapture log(folder.string());
    const struct {
        const char* path;
        bool ok;
    } cases[] = {{"/fits", true}, {"/one-more", false}, {"/many-lines", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        log.Mark();
        HTTPClient client;
        client.SetUrl(server.Url(c.path));
        std::string header;
        std::vector<unsigned char> body;
        EXPECT_EQ(c.ok, client.Get(header, body));
        const std::vector<std::string> errors = log.Texts("ERROR");
        if (c.ok) {
            EXPECT_EQ(10239u, header.size());
            EXPECT_EQ("ok", Text(body));
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
        } else {
            EXPECT_TRUE(header.empty());
            EXPECT_TRUE(body.empty());
            EXPECT_EQ(errors, std::vector<std::string>({"HttpQueryInfo HTTP_QUERY_STATUS_CODE error",
                                                        "ERROR_INSUFFICIENT_BUFFER"}));
        }
    }
}

// Every HTTPS answer has the server's certificate read ("Read SSL server
// cert" at debug level), not only the probe's; a plain HTTP answer has none.
// Only the probe keeps the certificate and the chain: the other answers leave
// the client's chain as it was.
TEST(HttpClient, EveryHttpsAnswerReadsTheServerCertificate)
{
    const Certs& c = TestCerts();
    WebServer tls(c.selfBoth);
    WebServer plain;
    ASSERT_TRUE(tls.Running() && plain.Running());
    const std::filesystem::path folder = nettest::TempDir() + "/server-cert-logs";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    testsupport::LogCapture log(folder.string());
    const struct {
        const char* name;
        std::string url;
        size_t reads;
        std::function<bool(HTTPClient&)> run;
    } cases[] = {
        {"HTTPS GET", tls.Url("/echo"), 1,
         [](HTTPClient& client) {
             std::string header;
             std::vector<unsigned char> body;
             return client.Get(header, body);
         }},
        {"HTTPS POST", tls.Url("/echo"), 1,
         [](HTTPClient& client) {
             std::string header;
             std::vector<unsigned char> body;
             return client.PostString("x", header, body);
         }},
        {"HTTPS probe", tls.Url("/echo", "localhost"), 1,
         [&c](HTTPClient& client) {
             X509Ptr got(client.GetServerCertificate());
             X509Ptr expected(LoadPem(c.selfPem));
             return got && expected && X509_cmp(got.get(), expected.get()) == 0 && client.serverChain.size() == 1;
         }},
        {"HTTP GET", plain.Url("/echo"), 0,
         [](HTTPClient& client) {
             std::string header;
             std::vector<unsigned char> body;
             return client.Get(header, body);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        log.Mark();
        HTTPClient client;
        client.SetUrl(k.url);
        EXPECT_TRUE(k.run(client));
        EXPECT_EQ(k.reads, Count(log.Texts("DEBUG"), "Read SSL server cert"));
        EXPECT_EQ(0u, Count(log.Texts("ERROR"), "error parsing cert chain context"));
    }
    std::unique_ptr<iHTTPClient> client(HTTPClient().CreateClient(false, tls.Url("/echo")));
    ASSERT_TRUE(client);
    std::string header;
    std::vector<unsigned char> body;
    EXPECT_TRUE(client->Get(header, body));
    EXPECT_TRUE(client->Post({'x'}, header, body));
    EXPECT_TRUE(client->serverChain.empty());
    X509Ptr probed(client->GetServerCertificate());
    EXPECT_TRUE(probed);
    EXPECT_EQ(1u, client->serverChain.size());
}

// DownloadFile's file is made, or emptied, only once a response has arrived:
// a server that cannot be reached, or an answer that fails before its body,
// leaves an existing file as it was.
TEST(HttpClient, DownloadFileIsMadeOnlyOnceAResponseArrived)
{
    WebServer server;
    ASSERT_TRUE(server.Running());
    server.ServeRaw("/too-long", ResponseWithHeaderBlock(12000));
    const std::string path = nettest::WriteTemp("kept.bin", "kept");
    const std::string closed = "http://127.0.0.1:" + std::to_string(nettest::FreePort()) + "/x";
    for (const std::string& url : {closed, server.Url("/too-long")}) {
        SCOPED_TRACE(url);
        HTTPClient client;
        client.SetUrl(url);
        EXPECT_FALSE(client.DownloadFile(path, nullptr, nullptr));
        EXPECT_EQ("kept", nettest::ReadFile(path));
    }
    // any answer is a response: a 404's body, or none, becomes the file
    const struct {
        std::string path;
        std::string content;
    } answers[] = {{"/404", "missing"}, {"/len?n=0", ""}, {"/len?n=10", std::string(10, 'x')}};
    for (const auto& a : answers) {
        SCOPED_TRACE(a.path);
        nettest::WriteTemp("kept.bin", "kept");
        HTTPClient client;
        client.SetUrl(server.Url(a.path));
        EXPECT_TRUE(client.DownloadFile(path, nullptr, nullptr));
        EXPECT_EQ(a.content, nettest::ReadFile(path));
    }
    // nor is a file made for a response that never came
    std::filesystem::remove(path);
    HTTPClient client;
    client.SetUrl(closed);
    EXPECT_FALSE(client.DownloadFile(path, nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Settings whose transfers have a total deadline of 1.5 s.
NetworkSettings QuickSettings()
{
    NetworkSettings settings = DefaultNetworkSettings;
    settings.ConnectTimeout = 500;
    settings.ReceiveTimeout = 1000;
    settings.SendTimeout = 1000;
    return settings;
}

// A GET of url with settings; true when it succeeded.
bool Fetch(const NetworkSettings& settings, const std::string& url)
{
    HTTPClient client;
    client.settings = &settings;
    client.SetUrl(url);
    std::string header;
    std::vector<unsigned char> body;
    return client.Get(header, body);
}

// All the outgoing transfers of one request share one deadline: each ends at
// the earlier of its own total deadline and the time left to the request,
// which runs only while a transfer runs; once nothing is left, every
// operation of both clients fails at once without connecting. Outside a
// request, and under an OwnTransferDeadline, a transfer has its own deadline
// only; a new request has a new deadline.
TEST(HttpClient, TransfersOfOneRequestShareOneDeadline)
{
    NetworkSettings settings = QuickSettings();
    ASSERT_EQ(1500, TransferDeadlineMs(settings));
    TrickleServer trickle;
    WebServer fast;
    ASSERT_TRUE(fast.Running());
    const std::string file = nettest::TempDir() + "/request-deadline.bin";
    auto get = [&](const std::string& url) { return Fetch(settings, url); };
    EXPECT_EQ(-1, RequestTransferTimeLeftMs());
    StartRequestTransfers(1000);
    EXPECT_EQ(1000, RequestTransferTimeLeftMs());
    EXPECT_EQ(1000, TransferLimitMs(settings));
    // the request's time runs out before the transfer's own deadline
    EXPECT_FALSE(get(trickle.Url("/slow")));
    EXPECT_EQ(1, trickle.Connections());
    EXPECT_EQ(0, RequestTransferTimeLeftMs());
    EXPECT_EQ(0, TransferLimitMs(settings));

    std::vector<ClientOperation> operations = FacadeOperations(settings, file);
    operations.insert(operations.end(), {
        {"Get", get},
        {"LDAP client in HTTP mode", [&](const std::string& url) {
             std::unique_ptr<iHTTPClient> client(HTTPClient().CreateClient(true, url));
             client->settings = &settings;
             std::string header;
             std::vector<unsigned char> body;
             return client->Get(header, body);
         }},
    });
    for (const auto& o : operations) {
        SCOPED_TRACE(o.name);
        EXPECT_FALSE(o.run(fast.Url("/echo")));
    }
    EXPECT_EQ(0, fast.Requests());
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        // the DataURL delivery's transfers have their own deadline
        const OwnTransferDeadline delivery;
        EXPECT_EQ(-1, RequestTransferTimeLeftMs());
        EXPECT_EQ(1500, TransferLimitMs(settings));
        for (const auto& o : operations) {
            SCOPED_TRACE(o.name);
            EXPECT_TRUE(o.run(fast.Url("/len?n=10")));
        }
    }
    EXPECT_EQ(static_cast<int>(std::size(operations)), fast.Requests());
    EXPECT_EQ(0, RequestTransferTimeLeftMs());
    EndRequestTransfers();
    EXPECT_EQ(-1, RequestTransferTimeLeftMs());
    EXPECT_TRUE(get(fast.Url("/echo")));

    // the time a transfer takes is counted; a new request starts afresh
    StartRequestTransfers(60000);
    EXPECT_TRUE(get(fast.Url("/echo")));
    const long left = RequestTransferTimeLeftMs();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 60000);
    EndRequestTransfers();
    std::filesystem::remove(file);
}

// The DataURL deliveries of one request share a second clock of the request's
// figure, apart from its fetches: the first delivery has at least one full
// transfer deadline, what a delivery takes is gone for the next, and once the
// clock is used up a delivery fails at once without connecting, while the
// fetches keep their own time. A new request starts both clocks afresh.
TEST(HttpClient, DeliveriesOfOneRequestShareOneClock)
{
    const NetworkSettings settings = QuickSettings();
    ASSERT_EQ(1500, TransferDeadlineMs(settings));
    TrickleServer trickle;
    WebServer fast;
    ASSERT_TRUE(fast.Running());
    auto get = [&](const std::string& url) { return Fetch(settings, url); };
    EXPECT_EQ(-1, DeliveryTimeLeftMs());

    // a quick first delivery leaves the rest of the clock to the next one
    StartRequestTransfers(1000);
    EXPECT_EQ(1000, DeliveryTimeLeftMs());
    {
        const OwnTransferDeadline first;
        EXPECT_EQ(1500, TransferLimitMs(settings)) << "a full transfer deadline for the first delivery";
        EXPECT_TRUE(get(fast.Url("/echo")));
    }
    const long afterFirst = DeliveryTimeLeftMs();
    EXPECT_GT(afterFirst, 0);
    EXPECT_LT(afterFirst, 1500);
    EXPECT_EQ(1000, RequestTransferTimeLeftMs()) << "deliveries do not spend the fetches' time";
    {
        const OwnTransferDeadline second;
        EXPECT_EQ(afterFirst, TransferLimitMs(settings));
    }
    EndRequestTransfers();
    EXPECT_EQ(-1, DeliveryTimeLeftMs());

    // a slow server takes the whole clock in the first delivery: the next
    // ones of the request fail at once, its fetches still run
    StartRequestTransfers(1000);
    {
        const OwnTransferDeadline first;
        EXPECT_FALSE(get(trickle.Url("/slow")));
    }
    EXPECT_EQ(1, trickle.Connections());
    EXPECT_EQ(0, DeliveryTimeLeftMs());
    const int served = fast.Requests();
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        const OwnTransferDeadline next;
        EXPECT_EQ(0, TransferLimitMs(settings));
        EXPECT_FALSE(get(fast.Url("/echo")));
    }
    EXPECT_EQ(served, fast.Requests());
    EXPECT_EQ(1000, RequestTransferTimeLeftMs());
    EXPECT_TRUE(get(fast.Url("/echo")));
    // the user asks to try a failed delivery again: it has its time again
    {
        const OwnTransferDeadline retried;
        RenewDeliveryTime();
        EXPECT_EQ(1500, DeliveryTimeLeftMs()) << "the first delivery's full transfer deadline";
        EXPECT_TRUE(get(fast.Url("/echo")));
    }
    EndRequestTransfers();

    // a new request delivers again
    StartRequestTransfers(1000);
    EXPECT_EQ(1000, DeliveryTimeLeftMs());
    {
        const OwnTransferDeadline first;
        EXPECT_TRUE(get(fast.Url("/echo")));
    }
    EndRequestTransfers();
    EXPECT_EQ(served + 3, fast.Requests());
}

// The HTTPS server: the TLS shim makes CivetWeb's TLS usable, TLS 1.2 and
// 1.3 are accepted and older protocols refused (by the head gate, which runs
// every handshake), and a connection whose handshake and head the gate took
// goes on whole to CivetWeb.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <civetweb.h>

#include "securityLayer/app/CivetTls.h"
#include "securityLayer/app/FixedContentHandlers.h"
#include "securityLayer/app/WebServer.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"

using namespace servertest;

namespace {

// A background openssl s_server that accepts only TLS 1.1 with weak
// settings; proves that the client below can speak TLS 1.1 at all.
class LegacyTlsServer {
public:
    explicit LegacyTlsServer(int port)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            std::string accept = "127.0.0.1:" + std::to_string(port);
            execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", Certificate().cert.c_str(),
                   "-key", Certificate().key.c_str(), "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Wait for its "ACCEPT" line.
        std::string text;
        const testsupport::Deadline deadline(std::chrono::seconds(10));
        char buf[256];
        while (text.find("ACCEPT") == std::string::npos && !deadline.Passed()) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        ready = text.find("ACCEPT") != std::string::npos;
        outFd = fds[0];
    }
    ~LegacyTlsServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (outFd >= 0) close(outFd);
    }
    bool ready = false;

private:
    pid_t pid = -1;
    int outFd = -1;
};

// Connects with openssl s_client; true when the handshake succeeded.
bool Handshake(int port, const std::vector<std::string>& protocolOptions, std::string* output)
{
    std::vector<std::string> argv = {"openssl", "s_client", "-brief", "-connect", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), protocolOptions.begin(), protocolOptions.end());
    std::string text;
    int rc = RunCommand(argv, &text, 20);
    if (output) *output = text;
    return rc == 0 && text.find("CONNECTION ESTABLISHED") != std::string::npos;
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = std::make_unique<WebServer>(nullptr);
        ASSERT_TRUE(server->Configure(-1, Certificate().keyAndCert));
        ASSERT_TRUE(server->Start());
    }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<WebServer> server;
};

std::unique_ptr<WebServer> TlsTest::server;

TEST(CivetTls, ShimIsFoundNextToTheProgramAndTlsIsUsable)
{
    std::string shim = FindSslShim();
    ASSERT_FALSE(shim.empty());
    EXPECT_NE(shim.find("libtessera_sslshim.so"), std::string::npos);
    EXPECT_TRUE(InitCivetTls());
}

TEST_F(TlsTest, AnswersOverTls12AndTls13)
{
    for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(protocol);
        std::string out;
        EXPECT_TRUE(Handshake(server->port, {protocol}, &out)) << out;
        EXPECT_NE(out.find(std::string("Protocol version: TLSv1.") + protocol[6]), std::string::npos) << out;
    }
    HttpReply reply = HttpRequest("https://127.0.0.1:" + std::to_string(server->port) + "/favicon.ico");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 200);
}

TEST_F(TlsTest, RefusesTls11AndTls10)
{
    int legacyPort = WebServer::FindFreePort();
    ASSERT_GT(legacyPort, 0);
    LegacyTlsServer legacy(legacyPort);
    ASSERT_TRUE(legacy.ready);
    const std::vector<std::string> weakClient = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"};
    std::string out;
    ASSERT_TRUE(Handshake(legacyPort, weakClient, &out)) << "the client cannot speak TLS 1.1 at all:\n" << out;

    EXPECT_FALSE(Handshake(server->port, weakClient, &out)) << out;
    EXPECT_FALSE(Handshake(server->port, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, &out)) << out;
}

// The head comes in three records, and a second request follows it in the
// last one: the gate reads the head, CivetWeb gets it and what came after it
// first, then the connection itself. A connection carries one request: the
// first is answered and the connection closed, the second left unanswered.
TEST_F(TlsTest, AHeadInSeveralRecordsIsAnsweredAndTheConnectionClosed)
{
    Client client(server->port, true);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /favicon.ico HTTP/1.1\r\n"));
    ASSERT_TRUE(client.Send("Host: 127.0.0.1\r\n"));
    ASSERT_TRUE(client.Send("\r\nGET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answers = client.ReceiveAll();
    const std::string one = "HTTP/1.1 200 OK\r\n";
    ASSERT_EQ(answers.rfind(one, 0), 0u) << answers.substr(0, 200);
    EXPECT_EQ(answers.find(one, 1), std::string::npos) << answers.size() << " bytes";
    EXPECT_EQ(answers.substr(answers.size() - FavIconBytes().size()), FavIconBytes());
    EXPECT_TRUE(client.ClosedByPeer());
}

// The hand-over rests on CivetWeb's order of TLS calls on an accepted
// socket: a new TLS object, SSL_set_fd (where the shim finds the gate's
// connection), then SSL_accept. Were that order to change, CivetWeb's
// handshake calls would reach objects without the gate's connection.
TEST_F(TlsTest, CivetWebTiesTheSocketBeforeItsHandshakeAsTheHandOverExpects)
{
    using Counts = void (*)(unsigned long*, unsigned long*);
    const auto counts = reinterpret_cast<Counts>(dlsym(RTLD_DEFAULT, "tessera_sslshim_accepts"));
    ASSERT_NE(counts, nullptr) << "the shim is loaded";
    unsigned long handedOver = 0;
    unsigned long own = 0;
    counts(&handedOver, &own);
    constexpr int REQUESTS = 3;
    for (int i = 0; i < REQUESTS; ++i)
        ASSERT_EQ(HttpRequest("https://127.0.0.1:" + std::to_string(server->port) + "/favicon.ico").status, 200);
    unsigned long handedOverAfter = 0;
    unsigned long ownAfter = 0;
    counts(&handedOverAfter, &ownAfter);
    EXPECT_EQ(handedOverAfter - handedOver, static_cast<unsigned long>(REQUESTS));
    EXPECT_EQ(ownAfter, own);
}

// The hand-over is made for one CivetWeb: with any other the HTTPS server
// does not start (and the log says why).
TEST(CivetTls, TheHandOverTakesOnlyTheCivetWebItIsMadeFor)
{
    EXPECT_TRUE(CivetVersionTakesHandOver(mg_version()));
    for (const char* other : {"1.14", "1.16", "1.15.1", "2.15", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(CivetVersionTakesHandOver(other));
    }
}

}  // namespace

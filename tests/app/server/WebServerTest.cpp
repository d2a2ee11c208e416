// The web server itself: options, port choice, start and stop, path matching
// and the loopback-only binding.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "libs/common/Constants.h"
#include "securityLayer/app/FixedContentHandlers.h"
#include "securityLayer/app/WebServer.h"
#include "tests/app/server/ServerTestSupport.h"

using namespace servertest;

namespace {

std::string Url(const WebServer& server, const std::string& path)
{
    return std::string(server.IsSsl() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port) + path;
}

// A socket bound and listening on 127.0.0.1 (holds a port taken).
struct PortHolder {
    int fd = -1;
    int port = -1;
    PortHolder()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0) {
            socklen_t len = sizeof addr;
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        }
    }
    ~PortHolder() { close(fd); }
};

class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        OpenTestLog();
        StartServers(http, https, nullptr);
    }
    static void TearDownTestSuite()
    {
        http.reset();
        https.reset();
    }
    static std::unique_ptr<WebServer> http;
    static std::unique_ptr<WebServer> https;
};

std::unique_ptr<WebServer> WebServerTest::http;
std::unique_ptr<WebServer> WebServerTest::https;

TEST_F(WebServerTest, OptionsListenOnLoopbackOnlyAndHttpsRequiresTls12)
{
    const std::string p = std::to_string(http->port);
    // The figure itself, not the constant: a change of the worker count
    // must show here (and in ARCHITECTURE.md).
    const std::string workers = "400";
    EXPECT_EQ(http->GetOptions(), (std::vector<std::string>{
                                      "listening_ports", "127.0.0.1:" + p, "enable_auth_domain_check", "no",
                                      "enable_keep_alive", "yes", "keep_alive_timeout_ms", "500", "decode_url", "no",
                                      "request_timeout_ms", "3000", "num_threads", workers}));
    const std::string s = std::to_string(https->port);
    EXPECT_EQ(https->GetOptions(),
              (std::vector<std::string>{"ssl_certificate", Certificate().keyAndCert, "ssl_protocol_version", "4",
                                        "listening_ports", "127.0.0.1:" + s + "s", "enable_auth_domain_check", "no",
                                        "enable_keep_alive", "yes", "keep_alive_timeout_ms", "500", "decode_url",
                                        "no", "request_timeout_ms", "3000", "num_threads", workers}));
    EXPECT_FALSE(http->IsSsl());
    EXPECT_TRUE(https->IsSsl());
    EXPECT_NE(http->port, https->port);
}

TEST_F(WebServerTest, FavIconAnswersOverHttpAndHttps)
{
    for (WebServer* server : {http.get(), https.get()}) {
        SCOPED_TRACE(Url(*server, "/favicon.ico"));
        HttpReply reply = HttpRequest(Url(*server, "/favicon.ico"));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "image/x-icon");
        EXPECT_EQ(reply.Header("Content-Length"), "1406");
        EXPECT_EQ(reply.Header("Server"), SERVER_IDENTIFICATION);
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.Header("Connection"), "close");
        EXPECT_EQ(reply.body, FavIconBytes());
    }
}

TEST(FavIcon, IsAWellFormedSixteenPixelIcon)
{
    const std::string& icon = FavIconBytes();
    ASSERT_EQ(icon.size(), 1406u);
    auto u16 = [&](size_t at) { return static_cast<unsigned char>(icon[at]) | static_cast<unsigned char>(icon[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return static_cast<unsigned>(u16(at)) | static_cast<unsigned>(u16(at + 2)) << 16; };
    EXPECT_EQ(u16(0), 0);     // reserved
    EXPECT_EQ(u16(2), 1);     // icon
    EXPECT_EQ(u16(4), 1);     // one image
    EXPECT_EQ(icon[6], 16);   // width
    EXPECT_EQ(icon[7], 16);   // height
    EXPECT_EQ(u32(14), 1384u);  // image bytes
    EXPECT_EQ(u32(18), 22u);    // image offset
    EXPECT_EQ(u32(22), 40u);    // bitmap header size
    EXPECT_EQ(u32(26), 16u);
    EXPECT_EQ(u32(30), 32u);    // colour and mask halves
    EXPECT_EQ(u16(36), 8);      // bits per pixel
}

TEST_F(WebServerTest, PathsMatchExactlyOrAsPrefixFollowedBySlash)
{
    struct Case {
        const char* method;
        const char* path;
        long status;
    } cases[] = {
        {"GET", "/favicon.ico", 200},
        {"GET", "/favicon.ico/x", 200},
        {"GET", "/favicon.icox", 404},
        {"POST", "/favicon.ico", 404},
        {"HEAD", "/favicon.ico", 404},
        {"GET", "/", 404},
        {"GET", "/unknown", 404},
        {"GET", "/secureviewer", 404},
        {"GET", "/ipc", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpOptions options;
        options.method = c.method;
        HttpReply reply = HttpRequest(Url(*http, c.path), options);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, c.status);
    }
}

TEST_F(WebServerTest, IsNotReachableOnOtherInterfaces)
{
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::string other;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) {
            other = text;
            break;
        }
    }
    freeifaddrs(list);
    if (other.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    HttpOptions options;
    options.timeoutMs = 3000;
    HttpReply reply = HttpRequest("http://" + other + ":" + std::to_string(http->port) + "/favicon.ico", options);
    EXPECT_FALSE(reply.ok) << "reached the server on " << other;
}

TEST(WebServerLifecycle, StartFailsThreeTimesWhenThePortIsTaken)
{
    OpenTestLog();
    PortHolder taken;
    ASSERT_GT(taken.port, 0);
    WebServer server(nullptr);
    ASSERT_TRUE(server.Configure(taken.port, ""));
    LogMark();
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(server.IsRunning());
    std::string log = LogSinceMark();
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(log.find("error starting webserver (ssl = 0) #" + std::to_string(n)), std::string::npos) << log;
    EXPECT_EQ(log.find("#4"), std::string::npos);
}

TEST(WebServerLifecycle, HttpsWithAMissingCertificateDoesNotStart)
{
    WebServer server(nullptr);
    ASSERT_TRUE(server.Configure(-1, Root() + "/no-such-keyandcert.pem"));
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(server.IsRunning());
}

TEST(WebServerLifecycle, StartAfterStopServesTheSamePortAgain)
{
    WebServer server(nullptr);
    ASSERT_TRUE(server.Configure(-1, ""));
    const int port = server.port;
    ASSERT_GT(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/favicon.ico";
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(HttpRequest(url).status, 200);
    server.Stop();
    EXPECT_FALSE(server.IsRunning());
    EXPECT_EQ(server.port, port);
    EXPECT_FALSE(HttpRequest(url).ok);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.port, port);
    EXPECT_EQ(HttpRequest(url).status, 200);
}

TEST(WebServerLifecycle, FindFreePortGivesABindablePort)
{
    int port = WebServer::FindFreePort();
    ASSERT_GT(port, 0);
    WebServer server(nullptr);
    ASSERT_TRUE(server.Configure(port, ""));
    EXPECT_EQ(server.port, port);
    EXPECT_TRUE(server.Start());
}

}  // namespace

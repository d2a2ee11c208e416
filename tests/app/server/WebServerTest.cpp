// The web server itself: options, port choice, start and stop, path matching
// and the loopback-only binding; its head gate: connections hold a worker
// only once their request head (and TLS handshake) has come.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "libs/common/Constants.h"
#include "platform/HeadGate.h"
#include "securityLayer/app/FixedContentHandlers.h"
#include "securityLayer/app/WebServer.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"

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
                                      "enable_keep_alive", "no", "decode_url", "no", "request_timeout_ms", "60000", "num_threads", workers}));
    const std::string s = std::to_string(https->port);
    EXPECT_EQ(https->GetOptions(),
              (std::vector<std::string>{"ssl_certificate", Certificate().keyAndCert, "ssl_protocol_version", "4",
                                        "listening_ports", "127.0.0.1:" + s + "s", "enable_auth_domain_check", "no",
                                        "enable_keep_alive", "no", "decode_url", "no",
                                        "request_timeout_ms", "60000", "num_threads", workers}));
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

// The first bytes a TLS client sends: its ClientHello.
std::string ClientHello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // waits for the server's answer
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Reads one answer (head and Content-Length bytes) from client.
std::string ReceiveAnswer(Client& client)
{
    std::string answer;
    for (;;) {
        const size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos) {
            HttpReply reply;
            reply.headers = answer.substr(0, end);
            const size_t length = std::stoul("0" + reply.Header("Content-Length"));
            if (answer.size() >= end + 4 + length)
                return answer;
        }
        const std::string more = client.Receive(1);
        if (more.empty())
            return answer;
        answer += more;
    }
}

// Every way a head may fail to come, on the server it concerns: with two
// workers each, connections that held a worker until their head came (or
// their handshake ended) would keep a page's request out for many seconds.
// They wait in the gate instead, and are closed once the head timeout has
// passed.
TEST(HeadGate, ConnectionsWithoutTheirHeadHoldNoWorker)
{
    OpenTestLog();
    auto http = StartServer("", nullptr, 2);
    auto https = StartServer(Certificate().keyAndCert, nullptr, 2);
    ASSERT_TRUE(http && https);
    const std::string hello = ClientHello();
    ASSERT_GT(hello.size(), 11u);
    const struct {
        const char* name;
        bool tls;
        std::function<std::unique_ptr<Client>(int port)> open;
    } stalls[] = {
        {"one byte", false, [](int port) {
             auto c = std::make_unique<Client>(port, false);
             c->Send("G");
             return c;
         }},
        {"a head without its empty line", false, [](int port) {
             auto c = std::make_unique<Client>(port, false);
             c->Send("GET /favicon.ico HTTP/1.1\r\nHost: h\r\n");
             return c;
         }},
        {"one byte of a ClientHello", true, [&hello](int port) {
             auto c = std::make_unique<Client>(port, false);
             c->Send(hello.substr(0, 1));
             return c;
         }},
        {"11 bytes of a ClientHello", true, [&hello](int port) {
             auto c = std::make_unique<Client>(port, false);
             c->Send(hello.substr(0, 11));
             return c;
         }},
        {"a whole ClientHello", true, [&hello](int port) {
             auto c = std::make_unique<Client>(port, false);
             c->Send(hello);
             return c;
         }},
        {"a handshake and no head", true, [](int port) { return std::make_unique<Client>(port, true); }},
        {"a handshake and part of a head", true, [](int port) {
             auto c = std::make_unique<Client>(port, true);
             c->Send("GET /favicon.ico HTTP/1.1\r\n");
             return c;
         }},
    };
    constexpr size_t EACH = 10;
    std::vector<std::unique_ptr<Client>> stalled;
    size_t onHttp = 0;
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.name);
        for (size_t i = 0; i < EACH; ++i) {
            stalled.push_back(stall.open(stall.tls ? https->port : http->port));
            ASSERT_TRUE(stalled.back()->Connected());
        }
        onHttp += stall.tls ? 0 : EACH;
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            return http->GetHeadGate()->Waiting() == onHttp && https->GetHeadGate()->Waiting() == stalled.size() - onHttp;
        },
        std::chrono::seconds(10)))
        << http->GetHeadGate()->Waiting() << " and " << https->GetHeadGate()->Waiting() << " waiting";

    for (WebServer* server : {http.get(), https.get()}) {
        SCOPED_TRACE(Url(*server, "/favicon.ico"));
        const HttpReply reply = HttpRequest(Url(*server, "/favicon.ico"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, FavIconBytes());
    }

    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            return std::all_of(stalled.begin(), stalled.end(), [](auto& c) { return c->ClosedByPeer(); });
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(http->GetHeadGate()->Waiting() + https->GetHeadGate()->Waiting(), 0u);
    EXPECT_EQ(http->GetHeadGate()->ClosedLate(), onHttp);
    EXPECT_EQ(https->GetHeadGate()->ClosedLate(), stalled.size() - onHttp);
}

// What a client that sends its connection's bytes in pieces saw.
struct Trickled {
    std::string answer;             // the server's answer (empty: none)
    bool closed = false;            // the server ended the connection
    std::chrono::steady_clock::duration connectedFor{};  // from connecting to the end
    std::chrono::steady_clock::duration sendingFor{};    // from connecting to the last piece sent
    std::chrono::steady_clock::duration silentFor{};     // from the last piece to the end
};

// Connects to port and sends what the connection carries (over TLS the
// handshake's flights, then head as a record; else head) in pieces of at
// most `piece` bytes, one every `step`, the first `pieces` of them at most
// (then nothing more), until the server ends the connection or `giveUp`.
Trickled Trickle(int port, bool tls, const std::string& head, std::size_t piece, std::size_t pieces,
                 std::chrono::milliseconds step, std::chrono::milliseconds giveUp)
{
    using Clock = std::chrono::steady_clock;
    Trickled result;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return result;
    }
    SSL_CTX* context = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    SSL* ssl = context ? SSL_new(context) : nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    if (ssl) {
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + giveUp;
    Clock::time_point lastSent = start;
    Clock::time_point nextSend = start;
    std::string outbox = tls ? std::string() : head;
    bool headWritten = !tls;
    std::size_t sent = 0;
    while (Clock::now() < end) {
        if (ssl) {
            if (!SSL_is_init_finished(ssl)) {
                SSL_do_handshake(ssl);
            } else if (!headWritten) {
                headWritten = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
            }
            char* data = nullptr;
            const long size = BIO_get_mem_data(out, &data);
            if (size > 0) {
                outbox.append(data, static_cast<std::size_t>(size));
                (void)BIO_reset(out);
            }
            char plain[4096];
            int n = 0;
            while (SSL_is_init_finished(ssl) && (n = SSL_read(ssl, plain, sizeof plain)) > 0)
                result.answer.append(plain, static_cast<std::size_t>(n));
        }
        const Clock::time_point now = Clock::now();
        if (!outbox.empty() && sent < pieces && now >= nextSend) {
            const std::size_t size = std::min(piece, outbox.size());
            // Taken before the bytes go: the server cannot see them earlier.
            const Clock::time_point sending = Clock::now();
            if (send(fd, outbox.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
                break;
            outbox.erase(0, size);
            ++sent;
            lastSent = sending;
            nextSend = sending + step;
            continue;
        }
        // Nothing to send before the next piece is due: what the server
        // sends, or its end, meanwhile.
        const Clock::time_point wake = !outbox.empty() && sent < pieces ? std::min(nextSend, end) : end;
        pollfd readable{fd, POLLIN, 0};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - std::min(wake, Clock::now()));
        if (poll(&readable, 1, static_cast<int>(wait.count())) <= 0)
            continue;
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            result.closed = true;
            break;
        }
        if (ssl)
            BIO_write(in, buffer, static_cast<int>(n));
        else
            result.answer.append(buffer, static_cast<std::size_t>(n));
    }
    const Clock::time_point finished = Clock::now();
    result.connectedFor = finished - start;
    result.sendingFor = lastSent - start;
    result.silentFor = finished - lastSent;
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return result;
}

// A head's deadline counts from the last bytes that came, of the head or of
// its TLS handshake, and is bounded in all: a client on a slow machine whose
// handshake and head make progress (a piece every half second) is answered
// however long they take within the bound; one that stops is cut once no
// byte has come for the head timeout; one that trickles on for ever is cut
// at the bound. Each case runs beside the others.
TEST(HeadGate, AHeadsDeadlineCountsFromItsLastProgressWithinABound)
{
    OpenTestLog();
    auto http = StartServer("", nullptr, 2);
    auto https = StartServer(Certificate().keyAndCert, nullptr, 2);
    ASSERT_TRUE(http && https);
    const auto idle = WebServer::HEAD_TIMEOUT;
    const auto total = WebServer::HEAD_TOTAL;
    // Well below the head timeout: a loaded machine may stretch it.
    const std::chrono::milliseconds step(500);
    const std::string favicon = "GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string endless = "GET /favicon.ico HTTP/1.1\r\nX: " + std::string(4096, 'a');
    enum class Outcome { Answered, CutWhenSilent, CutAtTheBound };
    const struct {
        const char* name;
        bool tls;
        std::string head;
        std::size_t piece;
        std::size_t pieces;
        Outcome outcome;
    } cases[] = {
        {"a head in pieces", false, favicon, 3, SIZE_MAX, Outcome::Answered},
        {"a handshake and a head in pieces", true, favicon, 48, SIZE_MAX, Outcome::Answered},
        {"a head that stops", false, favicon, 3, 8, Outcome::CutWhenSilent},
        {"a handshake that stops", true, favicon, 16, 8, Outcome::CutWhenSilent},
        {"a head that trickles on", false, endless, 1, SIZE_MAX, Outcome::CutAtTheBound},
        {"a handshake that trickles on", true, favicon, 1, SIZE_MAX, Outcome::CutAtTheBound},
    };
    std::vector<std::future<Trickled>> runs;
    const auto giveUp = total + testsupport::Scaled(std::chrono::milliseconds(30000));
    for (const auto& c : cases) {
        const int port = c.tls ? https->port : http->port;
        runs.push_back(std::async(std::launch::async, Trickle, port, c.tls, c.head, c.piece, c.pieces, step, giveUp));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const Trickled seen = runs[i].get();
        const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
        const std::string times = "sending " + std::to_string(seconds(seen.sendingFor)) + " s, connected " +
                                  std::to_string(seconds(seen.connectedFor)) + " s, silent " +
                                  std::to_string(seconds(seen.silentFor)) + " s";
        ASSERT_TRUE(seen.closed) << times;
        switch (c.outcome) {
        case Outcome::Answered:
            // It went on for longer than the head timeout.
            EXPECT_GT(seen.sendingFor, idle) << times;
            EXPECT_EQ(seen.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.answer.substr(0, 200) << times;
            break;
        case Outcome::CutWhenSilent:
            EXPECT_GE(seen.silentFor, idle) << times;
            EXPECT_LT(seen.connectedFor, total) << times;
            EXPECT_GT(seen.sendingFor, idle / 2) << times;
            EXPECT_EQ(seen.answer, "");
            break;
        case Outcome::CutAtTheBound:
            EXPECT_GE(seen.connectedFor, total) << times;
            EXPECT_LT(seen.silentFor, idle) << "it never stopped sending: " << times;
            EXPECT_EQ(seen.answer, "");
            break;
        }
    }
}

// Heads the library refuses at once go on to it at once: a control
// character, or a head as long as the library takes without its end. A head
// that ends with two bare line feeds is a head.
TEST_F(WebServerTest, HeadsTheLibraryJudgesGoOnAtOnce)
{
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"bare line feeds", "GET /favicon.ico HTTP/1.0\n\n", " 200 "},
        {"a control character", "GET /favicon.ico HTTP/1.1\r\nX: a\x01", " 400 "},
        {"no end within 16384 bytes", "GET /favicon.ico HTTP/1.1\r\nX: " + std::string(16384, 'a'), " 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = RawExchange(http->port, c.request, 10000, true);
        EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
        EXPECT_EQ(answer.find(c.status), 8u) << answer;
    }
}

TEST(HeadGate, FindsTheEndOfAHeadAsTheLibraryDoes)
{
    const struct {
        std::string data;
        std::size_t seen;
        long end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 27},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\nXMLRequest=", 0, 27},
        {"GET / HTTP/1.1\n\n", 0, 16},
        {"GET / HTTP/1.1\r\n\n", 0, 17},
        {"GET / HTTP/1.1\n\r\n", 0, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r", 0, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\n", 0, 0},
        {"GET /\xc3\xa4 HTTP/1.1\r\n\r\n", 0, 20},
        {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", 0, -1},
        {"GET /\x7f HTTP/1.1\r\n\r\n", 0, -1},
        {std::string("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 24), 0, -1},
        // The empty line split between two looks.
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 25, 27},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 26, 27},
        {"GET / HTTP/1.1\n\n", 15, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(platform::HeadGate::HeadEnd(c.data.data(), c.data.size(), c.seen), c.end);
    }
}

// A head whose bytes came in time is not cut because the gate was busy
// with another connection meanwhile (a loaded machine's many handshakes at
// once): bytes waiting unread count as progress, up to the head's whole
// limit; a head that really stalls is still cut. The gate's clock is the
// test's: one connection's stream moves it on while the gate serves it.
TEST(HeadGate, BytesThatCameWhileTheGateWasBusyAreNotLate)
{
    using namespace std::chrono;
    // Long enough that no head is late before the gate is busy, however
    // slow the machine; the busy stream moves the clock past it.
    const milliseconds timeout = testsupport::Scaled(seconds(30));
    std::atomic<long long> offset{0};
    std::mutex lock;
    std::condition_variable changed;
    bool busy = false, release = false;
    // Takes the bytes of the head; a connection that begins with 'S' keeps
    // the gate busy until the test releases it, and the clock goes on past
    // the head timeout meanwhile.
    class Stream : public platform::HeadGate::Stream {
    public:
        explicit Stream(std::function<void()> busy_) : busy(std::move(busy_)) {}
        Progress Advance(int fd) override
        {
            char chunk[256];
            for (;;) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n == 0)
                    return Progress::Failed;
                if (n < 0)
                    return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::Waiting : Progress::Failed;
                head.append(chunk, static_cast<std::size_t>(n));
                if (head[0] == 'S') {
                    busy();
                    return Progress::Failed;
                }
                if (head.find("\r\n\r\n") != std::string::npos)
                    return Progress::HeadComplete;
            }
        }
        std::uint64_t Arrived() const override { return head.size(); }

    private:
        std::function<void()> busy;
        std::string head;
    };
    PortHolder listening;
    ASSERT_GT(listening.port, 0);
    platform::HeadGate::Settings settings;
    settings.headTimeout = timeout;
    settings.headTotal = 10 * timeout;
    settings.deferAcceptSeconds = 0;
    settings.clock = [&offset] { return steady_clock::now() + milliseconds(offset.load()); };
    settings.streams = [&](int) {
        return std::make_unique<Stream>([&] {
            std::unique_lock<std::mutex> held(lock);
            busy = true;
            changed.notify_all();
            changed.wait(held, [&] { return release; });
            offset += 2 * timeout.count();
        });
    };
    platform::HeadGate gate(settings);
    ASSERT_TRUE(gate.TakeOver(listening.port));
    const auto connect = [&listening] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(listening.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const auto send = [](int fd, const std::string& bytes) {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    };
    // In time, and then the rest of its head while the gate is busy.
    const int inTime = connect();
    // Stalls: its head never ends.
    const int stalled = connect();
    send(inTime, "GET / HTTP/1.1\r\n");
    send(stalled, "GET / HTTP/1.1\r\n");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.Waiting() == 2; }, seconds(10)));
    const int busyOne = connect();
    send(busyOne, "S");
    {
        std::unique_lock<std::mutex> held(lock);
        ASSERT_TRUE(changed.wait_for(held, testsupport::Scaled(seconds(10)), [&] { return busy; }));
    }
    send(inTime, "\r\n");
    {
        const std::lock_guard<std::mutex> held(lock);
        release = true;
    }
    changed.notify_all();
    // Both heads are judged once the gate has served the busy one: the one
    // in time goes on to the library, the stalled one is cut. The gate may
    // have let go of a connection a moment before the library can accept
    // it, so the wait ends on the connection itself, or on both heads cut.
    int passed = -1;
    testsupport::WaitUntil(
        [&] {
            if (passed < 0)
                passed = ::accept(listening.fd, nullptr, nullptr);
            return passed >= 0 || gate.ClosedLate() >= 2;
        },
        seconds(10));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.ClosedLate() >= 1 && gate.Waiting() == 0; }, seconds(10)));
    EXPECT_GE(passed, 0) << "the head that came in time was cut";
    EXPECT_EQ(gate.ClosedLate(), 1u) << "only the stalled head is cut";
    ::close(passed);
    gate.Close();
    gate.Release();
    for (int fd : {inTime, stalled, busyOne})
        ::close(fd);
}

// A connection carries one request: after its answer the server closes it,
// also with more requests pipelined behind the first and a client that
// reads none of its answers, so the only worker is free for a page's
// request at once (it waited for a next head before).
TEST(HeadGate, AConnectionCarriesOneRequest)
{
    OpenTestLog();
    auto server = StartServer("", nullptr, 1);
    ASSERT_TRUE(server);
    for (const bool readsItsAnswer : {true, false}) {
        SCOPED_TRACE(readsItsAnswer ? "reads its answer" : "reads nothing");
        Client kept(server->port, false);
        std::string pipelined;
        for (int i = 0; i < 200; ++i)
            pipelined += "GET /favicon.ico HTTP/1.1\r\nHost: h\r\n\r\n";
        ASSERT_TRUE(kept.Send(pipelined));
        if (readsItsAnswer) {
            const std::string first = ReceiveAnswer(kept);
            ASSERT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
            EXPECT_NE(first.find("Connection: close\r\n"), std::string::npos) << first;
        }
        const HttpReply reply = HttpRequest(Url(*server, "/favicon.ico"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return kept.ClosedByPeer(); }, std::chrono::seconds(10)));
    }
}

// A gate holds no more connections than its share of the descriptors the
// process may open (a quarter of 1024): beyond, the oldest without its head
// gives way to a new one, and the server goes on answering.
TEST(HeadGate, HoldsNoMoreConnectionsThanItsShareOfTheDescriptors)
{
    OpenTestLog();
    struct Limit {
        Limit()
        {
            getrlimit(RLIMIT_NOFILE, &saved);
            rlimit low = saved;
            low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
            setrlimit(RLIMIT_NOFILE, &low);
        }
        ~Limit() { setrlimit(RLIMIT_NOFILE, &saved); }
        rlimit saved{};
    } limit;
    auto server = StartServer("", nullptr);
    ASSERT_TRUE(server);
    constexpr size_t SHARE = 256;
    constexpr size_t STALLED = 300;
    std::vector<std::unique_ptr<Client>> stalled;
    size_t most = 0;
    for (size_t i = 0; i < STALLED; ++i) {
        stalled.push_back(std::make_unique<Client>(server->port, false));
        stalled.back()->Send("G");
        most = std::max(most, server->GetHeadGate()->Waiting());
    }
    EXPECT_EQ(HttpRequest(Url(*server, "/favicon.ico")).status, 200);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            most = std::max(most, server->GetHeadGate()->Waiting());
            return std::all_of(stalled.begin(), stalled.end(), [](auto& c) { return c->ClosedByPeer(); });
        },
        std::chrono::seconds(10)));
    EXPECT_LE(most, SHARE);
    EXPECT_GE(STALLED - server->GetHeadGate()->ClosedLate(), STALLED - SHARE) << "gave way to newer ones";
}

// Stopping a server closes the connections still waiting for their head;
// the server starts again on its port.
TEST(HeadGate, StoppingTheServerClosesTheConnectionsWaitingInIt)
{
    OpenTestLog();
    auto server = StartServer("", nullptr);
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<Client>(server->port, false));
        waiting.back()->Send("GET /favicon.ico HTTP/1.1\r\n");
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server->GetHeadGate()->Waiting() == 5; }, std::chrono::seconds(10)));
    server->Stop();
    EXPECT_EQ(server->GetHeadGate(), nullptr);
    EXPECT_TRUE(std::all_of(waiting.begin(), waiting.end(), [](auto& c) {
        return testsupport::WaitUntil([&] { return c->ClosedByPeer(); }, std::chrono::seconds(10));
    }));
    ASSERT_TRUE(server->Start());
    EXPECT_EQ(HttpRequest(Url(*server, "/favicon.ico")).status, 200);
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

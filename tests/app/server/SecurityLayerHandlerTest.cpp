// The hand-over of Security Layer requests: the handler queues the request,
// posts event 5002, waits for the answer and writes it. A test thread plays
// the GUI-thread request worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "platform/HeadGate.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/app/SecurityLayerRequestHandler.h"
#include "securityLayer/app/WebServer.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"

using namespace servertest;

namespace {

// A complete answer head announcing five bytes, the length of "<ok/>". Workers store it with that
// body, and the handler writes it unchanged, so a reply can be compared with RAW_HEAD plus the
// body.
const std::string RAW_HEAD = "HTTP/1.1 200 OK\r\nServer: test\r\nContent-Length: 5\r\n"
                             "Content-Type: text/xml;charset=utf-8\r\nConnection: close\r\n\r\n";

// Both servers and the event recorder are shared by the whole suite. Tests that shorten the wait
// timeout or lower the body cap rely on TearDown to restore the defaults for the next test.
class HandoverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        OpenTestLog();
        // The recorder is passed to StartServers and deleted in TearDownTestSuite only after both
        // servers have been reset.
        recorder = new EventRecorder;
        // Up to 200 of the test's threads make their handshakes at once.
        StartServers(http, https, recorder, HeadLimits::Scaled);
    }
    static void TearDownTestSuite()
    {
        http.reset();
        https.reset();
        delete recorder;
    }
    void TearDown() override
    {
        http->GetSecurityLayerHandler().SetWaitTimeout(EventQueue::kResponseTimeout);
        http->SetMaxRequestBody(SecurityLayerRequestHandler::DEFAULT_MAX_BODY);
    }

    // The scheme is chosen from IsSsl, so one helper addresses either server.
    static std::string Url(const WebServer& server, const std::string& path)
    {
        return std::string(server.IsSsl() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port) + path;
    }

    static EventRecorder* recorder;
    static std::unique_ptr<WebServer> http;
    static std::unique_ptr<WebServer> https;
};

EventRecorder* HandoverTest::recorder = nullptr;
std::unique_ptr<WebServer> HandoverTest::http;
std::unique_ptr<WebServer> HandoverTest::https;

// FakeWorker answers every queued request with RAW_HEAD and "<ok/>". This covers GET and POST,
// plain and chunked bodies, and both servers. Each request must reach the queue with its head,
// method, TLS flag and body as received, and must post exactly one socket event.
TEST_F(HandoverTest, GetAndPostReachTheQueueAsReceived)
{
    FakeWorker worker([](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, RAW_HEAD, "<ok/>"); });
    const int eventsBefore = recorder->Count(ID_SOCKET_EVENT);

    std::string raw = RawExchange(http->port, "GET /http-security-layer-request?a=1&b=%41 HTTP/1.1\r\n"
                                              "Host: 127.0.0.1\r\nX-One: eins\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw, RAW_HEAD + "<ok/>");
    // A bare '?' with an empty query is dropped from the queued head, as seen[1] checks.
    RawExchange(http->port, "GET /https-security-layer-request? HTTP/1.0\r\nHost: h\r\n\r\n");

    std::string body;
    // The body is 2500 bytes cycling through a to z, with a NUL at offset 100. It therefore has to
    // travel with its length, not as a C string.
    for (int i = 0; i < 2500; ++i) body.push_back(static_cast<char>('a' + i % 26));
    body[100] = '\0';
    HttpOptions post;
    post.method = "POST";
    post.body = body;
    post.headers = {"Content-Type: application/x-www-form-urlencoded"};
    // This is posted over TLS to the http path, while the next request goes over plain TCP to the
    // https path. isSsl follows the connection, not the path.
    EXPECT_EQ(HttpRequest(Url(*https, "/http-security-layer-request"), post).body, "<ok/>");

    // Chunked bodies arrive whole as well.
    post.headers.push_back("Transfer-Encoding: chunked");
    EXPECT_EQ(HttpRequest(Url(*http, "/https-security-layer-request"), post).body, "<ok/>");

    std::vector<EventQueueRequest> seen = worker.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].head, "GET /http-security-layer-request?a=1&b=%41 HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\nX-One: eins\r\nConnection: close\r\n");
    EXPECT_FALSE(seen[0].isPost);
    EXPECT_FALSE(seen[0].isSsl);
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_EQ(seen[0].kind, QUEUED_SECURITY_LAYER);
    EXPECT_EQ(seen[1].head, "GET /https-security-layer-request HTTP/1.0\r\nHost: h\r\n");

    EXPECT_TRUE(seen[2].isPost);
    EXPECT_TRUE(seen[2].isSsl);
    EXPECT_EQ(std::string(seen[2].body.begin(), seen[2].body.end()), body);
    // Only the request line and the Content-Length are pinned, since the client adds headers of
    // its own.
    EXPECT_EQ(seen[2].head.rfind("POST /http-security-layer-request HTTP/1.1\r\n", 0), 0u) << seen[2].head;
    EXPECT_NE(seen[2].head.find("Content-Length: 2500\r\n"), std::string::npos);
    EXPECT_EQ(std::string(seen[3].body.begin(), seen[3].body.end()), body);

    // One socket event per queued request. The count is taken as a difference because the recorder
    // lives across tests.
    EXPECT_EQ(recorder->Count(ID_SOCKET_EVENT) - eventsBefore, 4);
}

TEST_F(HandoverTest, AnswersAreWrittenAsStored)
{
    struct Case {
        const char* name;
        int status;
        std::string text;
        std::string content;
        std::string expected;
    } cases[] = {
        {"raw answer, byte for byte, no header added", EventQueueResponse::Raw,
         "HTTP/1.1 200 OK\r\nX-Odd:value\r\n\r\n", std::string("a\0b\xff", 4),
         std::string("HTTP/1.1 200 OK\r\nX-Odd:value\r\n\r\na\0b\xff", 36)},
        {"redirect", EventQueueResponse::Redirect, "https://example.org/done?x=1", "",
         "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: https://example.org/done?x=1\r\nServer: " +
             std::string(SERVER_IDENTIFICATION) +
             "\r\nCalyxClient: 0.0.0.0\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda captures the case by reference. Each case's worker is destroyed at the end of
        // its iteration, before the next one starts.
        FakeWorker worker([&c](const EventQueueRequest& r) {
            if (c.status == EventQueueResponse::Redirect)
                EventQueue::getHandle()->SetRedirect(r.id, c.text);
            else
                EventQueue::getHandle()->SetResponse(r.id, c.text, c.content);
        });
        EXPECT_EQ(RawExchange(http->port, "GET /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                                          "Connection: close\r\n\r\n"),
                  c.expected);
    }
}

// At level 4 the stored head and body are written to the log as hex dumps. At levels 3 and 1 they
// are not. The level is process-wide and is set back after the loop.
TEST_F(HandoverTest, AnswerDumpsAreLoggedOnlyWithDebugLines)
{
    // The dumps show the stored bytes in hexadecimal: the status line, and the body "ab" as 61 62.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        int level;
        bool dumped;
    } cases[] = {
        {"debug lines on", 4, true},
        {"messages only", 3, false},
        {"errors only", 1, false},
    };
    Logger* log = Logger::getHandle();
    const int oldLevel = log->level;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->level = c.level;
        LogMark();
        {
            // The worker lives only in this block, so it is gone before the log is read and before
            // the next case installs its own.
            FakeWorker worker(
                [&head](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, head, "ab"); });
            EXPECT_EQ(RawExchange(http->port, "GET /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                                              "Connection: close\r\n\r\n"),
                      head + "ab");
        }
        const std::string text = LogSinceMark();
        EXPECT_EQ(text.find("Response Header:") != std::string::npos, c.dumped) << text;
        EXPECT_EQ(text.find("48 54 54 50 2F 31 2E 31 20 32 30 30 20 4F 4B") != std::string::npos, c.dumped) << text;
        EXPECT_EQ(text.find("Response Content:\n---BEGIN BINARY---\n61 62 \n") != std::string::npos, c.dumped)
            << text;
    }
    log->level = oldLevel;
}

// A registry-format file holding a version value is written at the path given by
// TESSERA_MACHINE_HIVE. The redirect must carry that value in its version header. The file is
// removed right after the request, before the checks, so no later test sees it.
TEST_F(HandoverTest, RedirectNamesTheInstalledCardMiddlewareVersion)
{
    const std::string hive = std::getenv("TESSERA_MACHINE_HIVE");
    WriteFile(hive, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\calyx Client]\r\n"
                    "\"Version\"=\"1.3.2.11\"\r\n");
    FakeWorker worker([](const EventQueueRequest& r) { EventQueue::getHandle()->SetRedirect(r.id, "http://example.org/"); });
    HttpReply reply = HttpRequest(Url(*http, "/http-security-layer-request"));
    std::remove(hive.c_str());
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.Header("Location"), "http://example.org/");
    EXPECT_EQ(reply.Header("CalyxClient"), "1.3.2.11");
}

// A redirect target with CR, LF or a control byte, a non-http scheme, or no scheme at all is never
// sent. The client gets 200 with SL error 2003 in the body and a matching Content-Length, and the
// log names the refusal.
TEST_F(HandoverTest, UnsafeRedirectIsAnsweredWithError2003)
{
    const std::string urls[] = {
        "https://example.org/\r\nSet-Cookie: a=b",
        "https://example.org/\nX: y",
        "https://example.org/\x01",
        "javascript:alert(1)",
        "file:///etc/passwd",
        "//example.org/",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        FakeWorker worker([&url](const EventQueueRequest& r) { EventQueue::getHandle()->SetRedirect(r.id, url); });
        LogMark();
        HttpReply reply = HttpRequest(Url(*http, "/http-security-layer-request"));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, 200);
        EXPECT_FALSE(reply.HasHeader("Location"));
        EXPECT_FALSE(reply.HasHeader("Set-Cookie"));
        EXPECT_EQ(reply.body, std::string("<?xml version='1.0' encoding='UTF-8'?><sl:ErrorResponse xmlns:sl='") +
                                  ns::SL12 + "'><sl:ErrorCode>2003</sl:ErrorCode><sl:Info>HTTP/HTTPS binding: "
                                             "RedirectURL cannot be resolved.</sl:Info></sl:ErrorResponse>");
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_NE(LogSinceMark().find("refused redirect URL"), std::string::npos);
    }
}

// The files of this process that were unlinked from folder (the link of an
// open, nameless file reads "<folder>/#<inode> (deleted)" or, made with a
// name and removed, "<folder>/<name> (deleted)").
std::vector<std::string> UnlinkedFilesIn(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    // Each entry in /proc/self/fd links to what the descriptor holds. If the folder cannot be
    // listed, the loop is empty. An entry whose link cannot be read is skipped, because error is
    // set.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(folder + "/", 0) == 0 && target.find(" (deleted)") != std::string::npos)
            found.push_back(target);
    }
    return found;
}

// A body past a small size waits in an unlinked file of the private temporary
// folder while its request is queued, not in memory, and reaches the request
// worker whole when it takes the request; the file is gone with the request.
TEST_F(HandoverTest, ALargeBodyWaitsInAFileUntilTheWorkerTakesIt)
{
    const std::string folder = Paths::getHandle()->TempDir;
    ASSERT_FALSE(folder.empty());
    // The body is 3 MiB plus 17 bytes. Its pattern shifts every 4096 bytes, so a lost, repeated or
    // swapped block would not compare equal.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const struct {
        WebServer* server;
        bool chunked;
    } cases[] = {{http.get(), false}, {https.get(), false}, {http.get(), true}, {https.get(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server->IsSsl() ? "https" : "http") + (c.chunked ? " chunked" : ""));
        HttpOptions post;
        post.method = "POST";
        post.body = body;
        post.headers = {"Content-Type: application/x-www-form-urlencoded"};
        if (c.chunked)
            post.headers.push_back("Transfer-Encoding: chunked");
        // The request runs on a thread of its own, since it blocks until this thread, playing the
        // worker, takes and answers it.
        auto reply = std::async(std::launch::async, [&] {
            return HttpRequest(Url(*c.server, "/http-security-layer-request"), post);
        });
        ASSERT_TRUE(testsupport::WaitUntil([] { return EventQueue::getHandle()->PendingRequests() == 1; },
                                           std::chrono::seconds(20)));
        // While the request waits in the queue, its body sits in exactly one unlinked file in
        // TempDir.
        EXPECT_EQ(UnlinkedFilesIn(folder).size(), 1u);
        EventQueueRequest request;
        // Once taken, the body is in memory: bodyFile is unset and the file is already gone.
        ASSERT_TRUE(EventQueue::getHandle()->TakeRequest(request));
        EXPECT_FALSE(request.bodyFile);
        EXPECT_TRUE(std::string(request.body.begin(), request.body.end()) == body) << request.body.size();
        EXPECT_TRUE(UnlinkedFilesIn(folder).empty());
        EventQueue::getHandle()->SetResponse(request.id, RAW_HEAD, "<ok/>");
        EXPECT_EQ(reply.get().body, "<ok/>");
    }
    // The budget of every body has to be given back after all four cases are answered.
    EXPECT_TRUE(testsupport::WaitUntil([] { return BodyWatch::BudgetInUse() == 0; }, std::chrono::seconds(10)));
}

TEST_F(HandoverTest, BodyOverTheCapIsRefusedUnread)
{
    // The cap is inclusive. 1000 bytes pass, while 1001 bytes give 413, whether sent with a length
    // or chunked.
    http->SetMaxRequestBody(1000);
    FakeWorker worker([](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, RAW_HEAD, "<ok/>"); });
    HttpOptions post;
    post.method = "POST";
    post.body = std::string(1000, 'x');
    EXPECT_EQ(HttpRequest(Url(*http, "/http-security-layer-request"), post).body, "<ok/>");
    post.body = std::string(1001, 'x');
    HttpReply reply = HttpRequest(Url(*http, "/http-security-layer-request"), post);
    EXPECT_EQ(reply.status, 413);
    // This replaces all headers, so the chunked request goes without a Content-Type.
    post.headers = {"Transfer-Encoding: chunked"};
    EXPECT_EQ(HttpRequest(Url(*http, "/http-security-layer-request"), post).status, 413);

    // An announced 1 GB body is refused at once, without waiting for it: the
    // body never comes, so only a refusal that does not wait for it arrives.
    std::string answer = RawExchange(http->port, "POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                                                 "Content-Length: 1073741824\r\n\r\nXMLRequest=",
                                     10000, true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    // Only the 1000-byte request reached the worker.
    EXPECT_EQ(worker.Seen().size(), 1u) << "refused bodies are never queued";
}

// A client that goes away before the announced body is complete leaves no
// request behind: the part that arrived is never processed as the whole.
TEST_F(HandoverTest, BodyCutOffBeforeItsLengthIsNeverQueued)
{
    FakeWorker worker([](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, RAW_HEAD, "<ok/>"); });
    LogMark();
    {
        RawConnection client(http->port);
        ASSERT_TRUE(client.Connected());
        // The head announces 100 bytes, but fewer follow before the connection is closed at the
        // end of the block.
        client.Send("POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n"
                    "XMLRequest=%3Csl:NullOperationRequest");
    }
    std::string log;
    // The log is polled because the handler notices the cut only after the close. The WaitUntil
    // result is not checked, so the next EXPECT reports the failure with the log.
    testsupport::WaitUntil([&] { return (log = LogSinceMark()).find("request body incomplete") != std::string::npos; },
                           std::chrono::seconds(10));
    EXPECT_NE(log.find("request body incomplete"), std::string::npos) << log;
    EXPECT_TRUE(worker.Seen().empty()) << "a cut-off body was queued";
}

TEST_F(HandoverTest, NoAnswerInTimeIsAnswered503AndTheLateAnswerDropped)
{
    // The limit is 300 ms. The silent worker hands the queued id out through the promise and never
    // answers, so the handler gives up with 503.
    http->GetSecurityLayerHandler().SetWaitTimeout(std::chrono::milliseconds(300));
    std::promise<int> queued;
    auto queuedId = queued.get_future();
    {
        FakeWorker silent([&queued](const EventQueueRequest& r) { queued.set_value(r.id); });
        LogMark();
        HttpReply reply = HttpRequest(Url(*http, "/http-security-layer-request"));
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "no answer within the time limit\r\n");
        EXPECT_NE(LogSinceMark().find("timeout in TCP connection"), std::string::npos);
    }
    int id = queuedId.get();
    // SetResponse returns false once the waiting handler has gone, so the late answer is dropped.
    EXPECT_FALSE(EventQueue::getHandle()->SetResponse(id, RAW_HEAD, "late!")) << "nobody waits for it any more";
}

// 200 concurrent requests alternate between the two servers. Each comes from a different Origin,
// so no page's waiting limit is reached.
TEST_F(HandoverTest, ManyConcurrentRequestsEachGetTheirOwnAnswer)
{
    // Each answer echoes the request's own marker, so a mix-up shows.
    FakeWorker worker([](const EventQueueRequest& r) {
        size_t at = r.head.find("n=");
        // The marker runs from after "n=" to the next space, the one before the protocol. "?n=17
        // HTTP/1.1" gives 17.
        std::string marker = r.head.substr(at + 2, r.head.find(' ', at) - at - 2);
        std::string body = "<n>" + marker + "</n>";
        EventQueue::getHandle()->SetResponse(
            r.id, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
            body);
    });
    // Each from a page of its own: one page may only have a few requests
    // waiting.
    constexpr int REQUESTS = 200;
    // The two gates' ClosedLate counts are summed before the requests are sent. A failure can then
    // report how many connections were closed late during this test.
    const std::uint64_t lateBefore = http->GetHeadGate()->ClosedLate() + https->GetHeadGate()->ClosedLate();
    LogMark();
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < REQUESTS; ++i)
        replies.push_back(std::async(std::launch::async, [this, i] {
            const WebServer& server = (i % 2) ? *http : *https;
            HttpOptions get;
            get.headers = {"Origin: https://page-" + std::to_string(i) + ".example"};
            return HttpRequest(Url(server, "/http-security-layer-request?n=" + std::to_string(i)), get);
        }));
    bool all = true;
    for (int i = 0; i < REQUESTS; ++i) {
        const HttpReply reply = replies[i].get();
        EXPECT_EQ(reply.body, "<n>" + std::to_string(i) + "</n>")
            << "over " << ((i % 2) ? "HTTP" : "HTTPS") << ": " << (reply.ok ? "status " : "no answer, status ")
            << reply.status << "\n" << reply.headers;
        all = all && reply.body == "<n>" + std::to_string(i) + "</n>";
    }
    // After any mismatch, one extra failure reports that count and the server's log since the
    // mark.
    if (!all)
        ADD_FAILURE() << "the gates closed "
                      << http->GetHeadGate()->ClosedLate() + https->GetHeadGate()->ClosedLate() - lateBefore
                      << " connections as late; the server's log:\n"
                      << LogSinceMark();
}

// RequesterOf lower-cases scheme and host and drops the default port (443 for https, 80 for http)
// while keeping any other. It also drops user info, path, query and fragment. Origin is preferred
// to Referer, and an Origin of "null" falls back to the Referer. When neither yields a host, the
// peer address is the requester.
TEST_F(HandoverTest, TheRequesterIsThePagesOrigin)
{
    const struct {
        const char* origin;
        const char* referer;
        const char* peer;
        const char* requester;
    } cases[] = {
        {"https://bank.example", "https://other.example/x", "127.0.0.1", "https://bank.example"},
        {"HTTPS://Bank.Example:443", nullptr, "127.0.0.1", "https://bank.example"},
        {"http://a.example:8080", nullptr, "127.0.0.1", "http://a.example:8080"},
        {"https://[::1]:443", nullptr, "127.0.0.1", "https://[::1]"},
        {"null", "https://shop.example/cart?x=1#y", "127.0.0.1", "https://shop.example"},
        {nullptr, "http://user:pw@a.example:80/p/q", "127.0.0.1", "http://a.example"},
        {nullptr, "https://a.example?q=1", "127.0.0.1", "https://a.example"},
        {"not an origin", nullptr, "127.0.0.1", "127.0.0.1"},
        {nullptr, "/relative/page", "127.0.0.2", "127.0.0.2"},
        {nullptr, "https:///no-host", "127.0.0.2", "127.0.0.2"},
        {"", "", "127.0.0.2", "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " / " + (c.referer ? c.referer : "(none)"));
        EXPECT_EQ(EventQueue::RequesterOf(c.origin, c.referer, c.peer), c.requester);
    }
}

// One page's requests wait their turn: a page with its share of requests
// waiting (four besides the one that runs first) gets 503 at once for one
// more, named in the log; another page is not refused, and the worker takes
// the pages in turns.
TEST_F(HandoverTest, APageWithItsShareWaitingIsRefusedAndPagesTakeTurns)
{
    const auto request = [this](const std::string& marker, const std::string& header) {
        HttpOptions get;
        get.headers = {header};
        return HttpRequest(Url(*http, "/http-security-layer-request?n=" + marker), get);
    };
    // Nobody takes the requests yet: they wait in the queue.
    std::vector<std::future<HttpReply>> waiting;
    // Each request waits until the queue count rises before the next is sent, so a1 to a5 are
    // queued in that order.
    for (const char* marker : {"a1", "a2", "a3", "a4", "a5"}) {
        const std::string m = marker;
        waiting.push_back(std::async(std::launch::async, [&, m] { return request(m, "Origin: https://a.example"); }));
        const std::size_t queued = waiting.size();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return EventQueue::getHandle()->PendingRequests() == queued; },
                                           std::chrono::seconds(30)));
    }
    waiting.push_back(std::async(std::launch::async, [&] { return request("b1", "Referer: https://b.example/page"); }));
    ASSERT_TRUE(testsupport::WaitUntil([] { return EventQueue::getHandle()->PendingRequests() == 6; },
                                       std::chrono::seconds(30)));

    LogMark();
    // With five of a's requests waiting, a6 is answered 503 at once without any worker, and the
    // queue stays at 6.
    const HttpReply refused = request("a6", "Origin: https://a.example");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many requests of this requester are waiting\r\n");
    EXPECT_NE(LogSinceMark().find("request refused: its requester https://a.example has 5 requests waiting for "
                                  "the worker (GET /http-security-layer-request)"),
              std::string::npos)
        << LogSinceMark();
    EXPECT_EQ(EventQueue::getHandle()->PendingRequests(), 6u);

    FakeWorker worker([](const EventQueueRequest& r) {
        const size_t at = r.head.find("n=");
        // The body is the two characters after "n=", the marker itself.
        const std::string body = r.head.substr(at + 2, 2);
        EventQueue::getHandle()->SetResponse(
            r.id, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", body);
    });
    const char* expected[] = {"a1", "a2", "a3", "a4", "a5", "b1"};
    for (size_t i = 0; i < waiting.size(); ++i)
        EXPECT_EQ(waiting[i].get().body, expected[i]);
    std::vector<std::string> order;
    for (const EventQueueRequest& r : worker.Seen())
        order.push_back(r.head.substr(r.head.find("n=") + 2, 2) + " " + r.requester);
    // After a1, b's only request is taken before a2. The worker switches between requesters that
    // have requests waiting.
    EXPECT_EQ(order, (std::vector<std::string>{"a1 https://a.example", "b1 https://b.example", "a2 https://a.example",
                                               "a3 https://a.example", "a4 https://a.example",
                                               "a5 https://a.example"}));
}

TEST_F(HandoverTest, StalledClientsDoNotBlockOthers)
{
    FakeWorker worker([](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, RAW_HEAD, "<ok/>"); });
    // Half a request line, a head without its end, a body announced but never
    // sent, and an announced 1 GB body, each holding a connection open.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    // Ten of each of the four kinds gives 40 stalled connections, all held open while the quick
    // requests are made.
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(http->port));
        stalled.back()->Send("GET /http-secur");
        stalled.push_back(std::make_unique<RawConnection>(http->port));
        stalled.back()->Send("POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n");
        stalled.push_back(std::make_unique<RawConnection>(http->port));
        stalled.back()->Send("POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nab");
        stalled.push_back(std::make_unique<RawConnection>(http->port));
        stalled.back()->Send("POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                             "Content-Length: 1073741824\r\n\r\nab");
    }
    for (auto& c : stalled) ASSERT_TRUE(c->Connected());
    HttpOptions quick;
    quick.timeoutMs = 10000;
    // Five queued requests and a plain file request must each be answered within the 10 s client
    // timeout, despite the stalled connections.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(HttpRequest(Url(*http, "/http-security-layer-request"), quick).body, "<ok/>");
    EXPECT_EQ(HttpRequest(Url(*http, "/favicon.ico"), quick).status, 200);
}

// Bodies beyond the body watch's rules are answered 503 on both servers and
// never queued: one that stalls below the least rate, and one whose buffer
// would take the budget of all bodies being received beyond its limit. The
// budget taken is given back.
TEST_F(HandoverTest, BodiesBeyondTheWatchAreAnswered503)
{
    FakeWorker worker([](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, RAW_HEAD, "<ok/>"); });
    struct Rules {
        // The server's watch rules are saved and tightened: 200 ms of grace, a least rate of 1 MiB
        // per second, no trial, and a 40 KiB budget for all bodies. The destructor restores the
        // saved rules and the default budget, even when a case fails.
        explicit Rules(WebServer& server) : watch(server.GetSecurityLayerHandler().GetBodyWatch()), saved(watch.GetRules())
        {
            BodyWatch::Rules strict = saved;
            strict.grace = std::chrono::milliseconds(200);
            strict.leastRate = 1024 * 1024;
            strict.trial = std::chrono::milliseconds(0);
            watch.SetRules(strict);
            BodyWatch::SetBudget(40 * 1024);
        }
        ~Rules()
        {
            watch.SetRules(saved);
            BodyWatch::SetBudget(BodyWatch::DEFAULT_BUDGET);
        }
        BodyWatch& watch;
        const BodyWatch::Rules saved;
    };
    const std::string head = "POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\nContent-Length: ";
    const struct {
        const char* name;
        std::string request;
        const char* logged;
    } cases[] = {
        {"stalled body", head + "1000\r\n\r\nXMLRequest=", "request body dropped: it arrived too slowly"},
        {"body over the budget", head + "100000\r\n\r\n" + std::string(100000, 'x'), "take all the room allowed"},
    };
    for (WebServer* server : {http.get(), https.get()}) {
        // The rules are per server, so each server's watch is tightened here and restored before
        // the next server.
        const Rules strict(*server);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (server->IsSsl() ? " over TLS" : ""));
            LogMark();
            const std::string answer = server->IsSsl() ? TlsExchange(server->port, c.request, 10000)
                                                       : RawExchange(server->port, c.request, 10000);
            EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
            EXPECT_NE(LogSinceMark().find(c.logged), std::string::npos);
        }
    }
    EXPECT_TRUE(worker.Seen().empty()) << "refused bodies are never queued";
    EXPECT_TRUE(testsupport::WaitUntil([] { return BodyWatch::BudgetInUse() == 0; }, std::chrono::seconds(10)));
}

// A body that stalls while it holds more than its part of the budget gives
// way to a body that needs the budget, on the same server or the other one:
// the stalled body is answered 503, the other is queued and answered.
TEST_F(HandoverTest, AStalledBodyGivesItsBudgetToAnotherOnEitherServer)
{
    FakeWorker worker([](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, RAW_HEAD, "<ok/>"); });
    // 64 KiB is the buffer the stalled body ends up holding, so it takes the whole budget.
    constexpr std::size_t BUDGET = 64 * 1024;
    struct SmallBudget {
        SmallBudget() { BodyWatch::SetBudget(BUDGET); }
        ~SmallBudget() { BodyWatch::SetBudget(BodyWatch::DEFAULT_BUDGET); }
    } small;
    // 40,000 bytes of 100,000 take a buffer of 64 KiB, all the budget.
    const std::string stalledRequest = "POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                                       "Content-Length: 100000\r\n\r\n" + std::string(40000, 'x');
    // Past the first room every body gets, so that it needs the budget.
    HttpOptions post;
    post.method = "POST";
    post.body = "XMLRequest=x&Padding=" + std::string(BodyWatch::FIRST_ROOM, 'p');
    post.headers = {"Content-Type: application/x-www-form-urlencoded"};
    post.timeoutMs = 10000;
    const struct {
        WebServer* stalledOn;
        WebServer* postedTo;
    } cases[] = {{http.get(), https.get()}, {https.get(), http.get()}, {http.get(), http.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("stalled over ") + (c.stalledOn->IsSsl() ? "TLS" : "TCP") + ", posted over " +
                     (c.postedTo->IsSsl() ? "TLS" : "TCP"));
        LogMark();
        auto stalled = std::async(std::launch::async, [&] {
            return c.stalledOn->IsSsl() ? TlsExchange(c.stalledOn->port, stalledRequest, 10000)
                                        : RawExchange(c.stalledOn->port, stalledRequest, 10000);
        });
        // The post is sent only once the stalled body holds the whole budget, so the post has to
        // take it from the stalled body.
        ASSERT_TRUE(testsupport::WaitUntil([] { return BodyWatch::BudgetInUse() == BUDGET; }, std::chrono::seconds(10)));
        const HttpReply reply = HttpRequest(Url(*c.postedTo, "/http-security-layer-request"), post);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "<ok/>");
        const std::string answer = stalled.get();
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
        EXPECT_NE(LogSinceMark().find("request body dropped: another body needed the room it held"),
                  std::string::npos);
        EXPECT_TRUE(testsupport::WaitUntil([] { return BodyWatch::BudgetInUse() == 0; }, std::chrono::seconds(10)));
    }
    // Three cases give three queued requests, one per posted body. The stalled bodies never reach
    // the worker.
    EXPECT_EQ(worker.Seen().size(), std::size(cases)) << "only the bodies given way to are queued";
}

// A body the handler does not keep (announced beyond the largest body, or
// beyond the budget) is never read on: its client, which goes on sending,
// finds the connection closed soon after the refusal, instead of the server
// reading the rest of the body into nowhere with a worker that other
// requests wait for.
TEST_F(HandoverTest, ARefusedBodyIsNotReadOnWhileItsClientGoesOnSending)
{
    struct SmallBudget {
        SmallBudget() { BodyWatch::SetBudget(40 * 1024); }
        ~SmallBudget() { BodyWatch::SetBudget(BodyWatch::DEFAULT_BUDGET); }
    } small;
    const struct {
        const char* announced;
        const char* status;
    } cases[] = {{"1000000000", "HTTP/1.1 413 "}, {"10000000", "HTTP/1.1 503 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        // A bare socket is used because the loop must keep sending and reading at the same time
        // without blocking.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(http->port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string head = std::string("POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                                             "Content-Length: ") + c.announced + "\r\n\r\n";
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        const std::string chunk(4096, 'x');
        std::string answer;
        bool closed = false;
        const testsupport::Deadline deadline(std::chrono::seconds(20));
        while (!closed && !deadline.Passed()) {
            // Each round waits up to 100 ms, collects any answer and sends another 4 KiB while the
            // socket is writable. A send error other than EAGAIN means the server closed the
            // connection. MSG_NOSIGNAL keeps that error from raising SIGPIPE.
            pollfd ready{fd, POLLIN | POLLOUT, 0};
            ::poll(&ready, 1, 100);
            if (ready.revents & POLLIN) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    answer.append(buffer, static_cast<size_t>(n));
            }
            if ((ready.revents & POLLOUT) &&
                ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                closed = true;  // the server closed the connection
        }
        // The answer may have come in the same moment the connection closed.
        for (;;) {
            // Whatever answer bytes are still buffered after the close are drained here.
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        EXPECT_TRUE(closed) << "the server went on reading the refused body";
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    }
}

// When the runtime folder cannot take a large body it goes on in memory, if
// the memory budget has room for it, and is answered as ever; else it is
// refused.
std::optional<std::size_t> FullFolder(const std::string&)
{
    // Reports no room in any folder, so every body that would go to a file has to stay in memory
    // instead.
    return 0;
}

TEST_F(HandoverTest, ALargeBodyGoesOnInMemoryWhenTheFolderIsFull)
{
    // Installs FullFolder for the test. The destructor clears it and restores the default memory
    // budget.
    struct Full {
        Full() { BodyWatch::SetFolderRoom(&FullFolder); }
        ~Full()
        {
            BodyWatch::SetFolderRoom(nullptr);
            BodyWatch::SetMemoryBudget(BodyWatch::DEFAULT_MEMORY_BUDGET);
        }
    } full;
    const std::string folder = Paths::getHandle()->TempDir;
    const std::string body(3 * 1024 * 1024, 'm');
    const struct {
        const char* name;
        std::size_t memory;
        long status;
    } cases[] = {{"memory has room", BodyWatch::DEFAULT_MEMORY_BUDGET, 200}, {"memory is short", 2 * 1024 * 1024, 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyWatch::SetMemoryBudget(c.memory);
        LogMark();
        std::vector<size_t> filesSeen;
        FakeWorker worker([&](const EventQueueRequest& r) {
            // Counts the unlinked files while the worker holds the request. A zero shows the body
            // never went to a file; the list holds one zero for 200 and nothing for 503.
            filesSeen.push_back(UnlinkedFilesIn(folder).size());
            EXPECT_FALSE(r.bodyFile);
            EXPECT_TRUE(std::string(r.body.begin(), r.body.end()) == body) << r.body.size();
            EventQueue::getHandle()->SetResponse(r.id, RAW_HEAD, "<ok/>");
        });
        HttpOptions post;
        post.method = "POST";
        post.body = body;
        const HttpReply reply = HttpRequest(Url(*http, "/http-security-layer-request"), post);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(worker.Seen().size(), c.status == 200 ? 1u : 0u);
        EXPECT_EQ(filesSeen, std::vector<size_t>(c.status == 200 ? 1 : 0, 0u)) << "it waited in a file";
        if (c.status == 503) {
            EXPECT_NE(LogSinceMark().find("take all the room allowed"), std::string::npos);
        }
    }
    EXPECT_TRUE(testsupport::WaitUntil([] { return BodyWatch::BudgetInUse() == 0; }, std::chrono::seconds(10)));
}

TEST_F(HandoverTest, QueueShutdownWakesWaitingHandlersAtOnce)
{
    // Nobody answers; the wait would last an hour.
    http->GetSecurityLayerHandler().SetWaitTimeout(std::chrono::hours(1));
    std::vector<std::future<HttpReply>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [] { return HttpRequest(Url(*http, "/http-security-layer-request")); }));
    // The WaitUntil result is not checked, so the ASSERT below reports a queue that never reached
    // three.
    testsupport::WaitUntil([] { return EventQueue::getHandle()->PendingRequests() >= 3; }, std::chrono::seconds(30));
    ASSERT_EQ(EventQueue::getHandle()->PendingRequests(), 3u) << "the requests were not queued";
    // Shutdown must wake all three waiting handlers, each answering 503 with the shutdown text,
    // well before the hour.
    EventQueue::getHandle()->Shutdown();
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(testsupport::Scaled(std::chrono::seconds(30))), std::future_status::ready)
            << "a waiting handler was not woken by the shutdown";
        HttpReply reply = w.get();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "the program is shutting down\r\n");
    }
    // Stopping the servers does not hang on the handlers either.
    http->Stop();
    https->Stop();
    EventQueue::Destroy();
    ASSERT_TRUE(http->Start());
    ASSERT_TRUE(https->Start());
}

}  // namespace

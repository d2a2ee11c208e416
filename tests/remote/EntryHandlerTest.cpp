// The browser's entry into remote card sessions under "/quillonbku": the
// identification, the redirect call and the session start, checked with the
// curl tool (curl -i shows the response head as received).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/remote/QuillonBkuRequestHandler.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"

using namespace servertest;

namespace {

// Every answer under "/quillonbku" ends with these headers in this order, closed by the blank line
// that ends the head. Each expected answer below is built as the status line, then per-case
// headers, then these, so any change to the server's header order or values fails every test here.
const std::string FIXED_HEADERS = "Connection: close\r\n"
                                  "Access-Control-Allow-Origin: *\r\n"
                                  "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                                  "Pragma: no-cache\r\n"
                                  "Expires: 0\r\n"
                                  "Server: citizen-card-environment/1.2 calyxSecurityLayer/1.6.0\r\n\r\n";

// Each test runs against a plain server and a TLS server that are started once for the whole suite
// and share one event recorder.
class EntryHandlerTest : public ::testing::Test {
protected:
    // The log is opened before the servers start, so their start-up is logged. The recorder is
    // handed to StartServers and must outlive both servers.
    static void SetUpTestSuite()
    {
        OpenTestLog();
        recorder = new EventRecorder;
        StartServers(http, https, recorder);
    }
    static void TearDownTestSuite()
    {
        // The servers are reset first and the recorder deleted last, because the servers hold the
        // recorder pointer.
        http.reset();
        https.reset();
        delete recorder;
    }
    // Some tests shorten a handler's wait. Restoring the default after every test keeps later
    // tests from depending on the order the tests run in.
    void TearDown() override
    {
        http->GetQuillonBkuHandler().SetWaitTimeout(EventQueue::kResponseTimeout);
        https->GetQuillonBkuHandler().SetWaitTimeout(EventQueue::kResponseTimeout);
    }

    // The whole answer as curl -i prints it (head and body); "" when curl failed.
    // headers: more request headers ("Name: value"). maxSeconds scales with the run.
    static std::string Curl(const WebServer& server, const std::string& path, int maxSeconds = 20,
                            const std::vector<std::string>& headers = {})
    {
        // Always targets the loopback address on the server's own port, with the scheme taken from
        // whether the server uses TLS.
        const std::string url =
            std::string(server.IsSsl() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port) + path;
        // maxSeconds is scaled once, and both curl's --max-time and the outer process limit come
        // from it. The outer limit adds 10 seconds so curl normally hits its own limit first; for
        // example, 20 unscaled gives --max-time 20 and an outer limit of 30.
        const long limit = testsupport::ScaledSeconds(maxSeconds);
        // -k accepts the test server's certificate, --noproxy "*" stops any proxy in the
        // environment from taking loopback traffic, and --path-as-is sends paths such as
        // "/quillonbku/quillonbku" without normalising them.
        std::vector<std::string> command = {"curl", "-s", "-i", "-k", "--noproxy", "*", "--path-as-is",
                                            "--max-time", std::to_string(limit)};
        for (const std::string& header : headers) {
            command.push_back("-H");
            command.push_back(header);
        }
        command.push_back(url);
        std::string out;
        int rc = RunCommand(command, &out, static_cast<int>(limit) + 10);
        // Any nonzero exit becomes "", so a failed connection shows up as a mismatch against the
        // expected text.
        return rc == 0 ? out : "";
    }

    static EventRecorder* recorder;
    static std::unique_ptr<WebServer> http;
    static std::unique_ptr<WebServer> https;
};

EventRecorder* EntryHandlerTest::recorder = nullptr;
std::unique_ptr<WebServer> EntryHandlerTest::http;
std::unique_ptr<WebServer> EntryHandlerTest::https;

TEST_F(EntryHandlerTest, IdentificationIsAnsweredByteForByteOnBothServers)
{
    // Content-Length is computed from the body, so the expected head stays consistent with it.
    const std::string body = "{ \"client\": \"Quillon Client\", \"version\": \"1.6.0.1\"}";
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + FIXED_HEADERS + body;
    // Three paths are checked on both servers: the bare prefix, the prefix in other letter case
    // with a trailing slash, and the prefix repeated; each must get the identification unchanged.
    for (WebServer* server : {http.get(), https.get()})
        for (const char* path : {"/quillonbku", "/QuillonBKU/", "/quillonbku/quillonbku"})
            EXPECT_EQ(Curl(*server, path), expected) << path << " ssl " << server->IsSsl();
}

TEST_F(EntryHandlerTest, RedirectTable)
{
    struct Case {
        const char* query;
        const char* status;
        const char* location;  // "" for none
    };
    // The rows cover: a percent-encoded https target decoded into Location; a mixed-case
    // "Redirect" and "HTTPS" scheme where the later url parameter is used; refusals for plain
    // http, an encoded blank, brackets, CR/LF, a control byte, a missing url and no query; and 404
    // for an unknown subpath or a path below "start".
    const Case cases[] = {
        {"/quillonbku/redirect?url=https%3A%2F%2Fa.example%2Fdone%3Fx%3D1", "307 Temporary Redirect",
         "https://a.example/done?x=1"},
        {"/quillonbku/Redirect?url=HTTPS://a.example/&url=https://b.example/", "307 Temporary Redirect",
         "https://b.example/"},
        {"/quillonbku/redirect?url=http%3A%2F%2Fa.example%2F", "400 Bad Request", ""},
        {"/quillonbku/redirect?url=https%3A%2F%2Fa.example%2Fa%20b", "400 Bad Request", ""},
        {"/quillonbku/redirect?url=https%3A%2F%2Fa.example%2F%5B1%5D", "400 Bad Request", ""},
        {"/quillonbku/redirect?url=https%3A%2F%2Fa.example%2F%0D%0ASet-Cookie:%20x=1", "400 Bad Request", ""},
        {"/quillonbku/redirect?url=https%3A%2F%2Fa.example%2F%01", "400 Bad Request", ""},
        {"/quillonbku/redirect?other=1", "400 Bad Request", ""},
        {"/quillonbku/redirect", "400 Bad Request", ""},
        {"/quillonbku/nothing", "404 Not Found", ""},
        {"/quillonbku/start/more?sessionid=1&cmdurl=https%3A%2F%2F127.0.0.1%2F", "404 Not Found", ""},
    };
    for (const Case& c : cases) {
        std::string expected = std::string("HTTP/1.1 ") + c.status + "\r\n";
        // A Location header is expected only when the row's location is non-empty, and it sits
        // between the status line and Content-Length.
        if (*c.location) expected += std::string("Location: ") + c.location + "\r\n";
        expected += "Content-Length: 0\r\n" + FIXED_HEADERS;
        EXPECT_EQ(Curl(*http, c.query), expected) << c.query;
    }
    // None of these requests, redirects and refusals alike, may raise a socket event.
    EXPECT_EQ(recorder->Count(ID_SOCKET_EVENT), 0);
}

TEST_F(EntryHandlerTest, StartWithoutSessionOrHttpsCommandUrlIsRefused)
{
    // The refused starts are: sessionid missing, sessionid empty, cmdurl plain http, and cmdurl
    // missing.
    for (const char* query : {"/quillonbku/start?cmdurl=https%3A%2F%2F127.0.0.1%2Fcmd",
                              "/quillonbku/start?sessionid=&cmdurl=https%3A%2F%2F127.0.0.1%2Fcmd",
                              "/quillonbku/start?sessionid=abc&cmdurl=http%3A%2F%2F127.0.0.1%2Fcmd",
                              "/quillonbku/start?sessionid=abc"}) {
        EXPECT_EQ(Curl(*http, query), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n" + FIXED_HEADERS) << query;
    }
    // A refused start must leave nothing behind in the event queue.
    EXPECT_EQ(EventQueue::getHandle()->PendingRequests(), 0u);
}

TEST_F(EntryHandlerTest, StartQueuesASessionRequestAndWritesTheWorkersRedirect)
{
    // The worker answers by storing a redirect whose query echoes the request head, so the
    // Location shows which session id reached it.
    FakeWorker worker([](const EventQueueRequest& request) {
        EventQueue::getHandle()->SetRedirect(request.id, "https://127.0.0.1:1/next?s=" + request.head);
    });
    // "s%2B1" decodes to "s+1": an encoded plus stays a plus. The command URL keeps its uppercase
    // scheme as it was sent.
    const std::string answer =
        Curl(*https, "/quillonbku/start?sessionid=s%2B1&cmdurl=HTTPS%3A%2F%2F127.0.0.1%3A9%2Fcmd%3Fa%3D1");
    EXPECT_EQ(answer, "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://127.0.0.1:1/next?s=s+1\r\n"
                      "Content-Length: 0\r\n" +
                          FIXED_HEADERS);
    std::vector<EventQueueRequest> seen = worker.Seen();
    ASSERT_EQ(seen.size(), 1u);
    // The queued request carries the session id as its head, the decoded command URL as its body
    // bytes, the TLS flag of the server it arrived on, and GET rather than POST.
    EXPECT_EQ(seen[0].kind, QUEUED_QBIF);
    EXPECT_EQ(seen[0].head, "s+1");
    EXPECT_EQ(std::string(seen[0].body.begin(), seen[0].body.end()), "HTTPS://127.0.0.1:9/cmd?a=1");
    EXPECT_TRUE(seen[0].isSsl);
    EXPECT_FALSE(seen[0].isPost);
}

// A session start waits in its page's lane of the queue, named as every
// request is (Origin, else Referer's origin, else the client's address); a
// page whose lane is full is answered 503 at once, and the log names it.
TEST_F(EntryHandlerTest, AStartWaitsInItsPagesLaneAndAFullLaneIsRefused)
{
    // Origin is lowercased and loses the default port 443; Referer is cut to its origin; "Origin:
    // null" falls through to Referer, which keeps its non-default port; and with no headers the
    // client's address is used.
    const std::string start = "/quillonbku/start?sessionid=1&cmdurl=https%3A%2F%2F127.0.0.1%2F";
    const struct {
        std::vector<std::string> headers;
        const char* requester;
    } cases[] = {
        {{"Origin: https://Bank.Example:443"}, "https://bank.example"},
        {{"Referer: https://shop.example/cart?x=1"}, "https://shop.example"},
        {{"Origin: null", "Referer: http://a.example:8080/p"}, "http://a.example:8080"},
        {{}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requester);
        FakeWorker worker([](const EventQueueRequest& request) {
            EventQueue::getHandle()->SetRedirect(request.id, "https://a.example/done");
        });
        // Only the status-line prefix is checked here; this case is about the requester, not the
        // Location.
        EXPECT_EQ(Curl(*http, start, 20, c.headers).rfind("HTTP/1.1 307 ", 0), 0u);
        const std::vector<EventQueueRequest> seen = worker.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].requester, c.requester);
    }

    // Nobody takes requests: the page's lane fills up. Were the start queued
    // all the same, it would wait for the (shortened) wait and write nothing.
    http->GetQuillonBkuHandler().SetWaitTimeout(std::chrono::milliseconds(300));
    EventQueue& queue = *EventQueue::getHandle();
    std::vector<int> queued;
    for (size_t i = 0; i <= queue.GetWaitingPerRequester(); ++i) {
        queued.push_back(queue.AddRequest("s", std::string_view("https://127.0.0.1/"), false, false, QUEUED_QBIF,
                                          "https://busy.example"));
        ASSERT_GT(queued.back(), 0);
    }
    // LogSinceMark reads only from this mark onward, so the search below sees just the refused
    // start.
    LogMark();
    EXPECT_EQ(Curl(*http, start, 20, {"Origin: https://busy.example"}),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n" + FIXED_HEADERS);
    EXPECT_NE(LogSinceMark().find("requester https://busy.example has"), std::string::npos);
    // The refused start added nothing, so the queue holds exactly the requests added by hand.
    EXPECT_EQ(queue.PendingRequests(), queued.size());
    // The hand-made requests are cleared and abandoned so that later tests start with an empty
    // queue.
    queue.ClearRequests();
    for (int id : queued)
        queue.Abandon(id);
}

TEST_F(EntryHandlerTest, TheWorkersRedirectIsWrittenOnlyAsAnHttpOrHttpsAddressThatFitsAHeader)
{
    struct Case {
        std::string url;
        std::string location;  // "" when refused
    };
    const Case cases[] = {
        {"https://a.example/done", "https://a.example/done"},
        {"http://127.0.0.1:8080/done?x=1", "http://127.0.0.1:8080/done?x=1"},
        // every address a URL may spell; blanks and bytes beyond ASCII
        // percent-encoded for the header
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"https://a.example/a(b)/{c}<d>", "https://a.example/a(b)/{c}<d>"},
        {"https://a.example/a b", "https://a.example/a%20b"},
        {"https://a.example/gr\xC3\xBC\xC3\x9F", "https://a.example/gr%C3%BC%C3%9F"},
        {"https://a.example/\r\nSet-Cookie: x=1", ""},
        {"javascript:alert(1)", ""},
        {"data:text/html,x", ""},
    };
    for (const Case& c : cases) {
        // Each row gets its own worker, which is destroyed at the end of the iteration.
        FakeWorker worker(
            [url = c.url](const EventQueueRequest& request) { EventQueue::getHandle()->SetRedirect(request.id, url); });
        const std::string expected = !c.location.empty()
                                         ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + c.location +
                                               "\r\nContent-Length: 0\r\n" + FIXED_HEADERS
                                         : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n" + FIXED_HEADERS;
        EXPECT_EQ(Curl(*http, "/quillonbku/start?sessionid=1&cmdurl=https%3A%2F%2F127.0.0.1%2F"), expected) << c.url;
    }
}

// The worker's stored answer goes out as it is, its header and its content
// dumped to the debug log, an empty content too.
TEST_F(EntryHandlerTest, AStoredAnswerIsWrittenAndDumped)
{
    for (const std::string content : {"", "<p>x</p>"}) {
        const std::string head = "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(content.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        // head and content are captured by reference, so the worker must not outlive this
        // iteration; as a local of the loop body, it does not.
        FakeWorker worker([&head, &content](const EventQueueRequest& request) {
            EventQueue::getHandle()->SetResponse(request.id, head, content);
        });
        LogMark();
        EXPECT_EQ(Curl(*http, "/quillonbku/start?sessionid=1&cmdurl=https%3A%2F%2F127.0.0.1%2F"), head + content);
        const std::string log = LogSinceMark();
        size_t dumps = 0;
        // Counts every "Response Content:" after the mark, moving one byte past each hit so it is
        // not found again.
        for (size_t at = log.find("Response Content:"); at != std::string::npos;
             at = log.find("Response Content:", at + 1))
            ++dumps;
        // Two content dumps are expected for each answer, even when the content is empty.
        EXPECT_EQ(dumps, 2u) << content << log;
        EXPECT_NE(log.find("Response Header:"), std::string::npos) << log;
    }
}

TEST_F(EntryHandlerTest, AShortenedWaitWritesNothing)
{
    // The worker below takes the request but never answers, so the handler's 300 ms wait runs out.
    http->GetQuillonBkuHandler().SetWaitTimeout(std::chrono::milliseconds(300));
    FakeWorker worker([](const EventQueueRequest&) {});
    LogMark();
    std::string out;
    // curl is run directly because Curl turns every nonzero exit into "" and would hide which code
    // curl returned. The outer limit of 30 scaled seconds exceeds curl's 20, so curl reports its
    // own code.
    int rc = RunCommand({"curl", "-s", "-i", "--noproxy", "*", "--max-time",
                         std::to_string(testsupport::ScaledSeconds(20)),
                         "http://127.0.0.1:" + std::to_string(http->port) +
                             "/quillonbku/start?sessionid=1&cmdurl=https%3A%2F%2F127.0.0.1%2F"},
                        &out, static_cast<int>(testsupport::ScaledSeconds(30)));
    // The server closed without a reply (curl's 52), not curl's own limit (28).
    EXPECT_EQ(rc, 52);
    EXPECT_EQ(out, "");
    // The handler writes this text to the log when the wait expires.
    EXPECT_NE(LogSinceMark().find("timeout in TCP connection"), std::string::npos);
}

}  // namespace

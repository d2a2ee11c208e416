// Answers and bodies are not cut by a client's pause: the head timeout is the
// head's alone, and a body read or an answer write ends only after the
// servers' pause setting without progress; the log then says what was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "securityLayer/app/WebServer.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/base/SettingsStore.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"

using namespace servertest;

namespace {

const std::string GET = "GET /http-security-layer-request HTTP/1.1\r\nHost: h\r\n\r\n";

// size bytes that a client can check in order.
std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i + i / 4093) % 26);
    return text;
}

std::string AnswerHead(size_t contentLength)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
}

using AnswerDeliveryTest = ServerSuite;

// The client's receive buffer: set, so that it does not grow to take in
// the whole answer during the pause.
constexpr int CLIENT_BUFFER = 256 * 1024;

// The most a TCP socket's buffer for sending may grow to on this system.
size_t LargestSendBuffer()
{
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, usual = 0, most = 0;
    in >> least >> usual >> most;
    return most;
}

// A signature answer of 13 MB, and at least twice what the server's send
// buffer and the client's receive buffer (which the system doubles) can hold
// (so that the server's write waits through the pause), whose client stops
// reading for 5 s after the first megabyte arrives whole, over HTTP and
// HTTPS.
TEST_F(AnswerDeliveryTest, ALargeAnswerReadAfterAPauseArrivesWhole)
{
    const std::string content =
        Pattern(std::max<size_t>(13 * 1000 * 1000, 2 * (LargestSendBuffer() + 2 * CLIENT_BUFFER)));
    const std::string head = AnswerHead(content.size());
    FakeWorker worker([&](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, head, content); });
    for (WebServer* server : {http.get(), https.get()}) {
        SCOPED_TRACE(server->IsSsl() ? "HTTPS" : "HTTP");
        Client client(server->port, server->IsSsl(), CLIENT_BUFFER);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(GET));
        std::string answer = client.Receive(1000 * 1000);
        ASSERT_EQ(answer.size(), 1000u * 1000u);
        // The client's own pause, longer than the head timeout.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        answer += client.ReceiveAll();
        EXPECT_EQ(answer.size(), head.size() + content.size());
        EXPECT_TRUE(answer == head + content) << "the answer arrived changed";
    }
}

// A chunked body that pauses for 4 s between its chunks is read on.
TEST_F(AnswerDeliveryTest, AChunkedBodyThatPausesIsReadOn)
{
    FakeWorker worker([](const EventQueueRequest& r) {
        EventQueue::getHandle()->SetResponse(r.id, AnswerHead(5), "<ok/>");
    });
    Client client(http->port, false);
    ASSERT_TRUE(client.Send("POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nXMLRe\r\n"));
    // The client's own pause, longer than the head timeout.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(client.Send("6\r\nquest=\r\n1\r\nx\r\n0\r\n\r\n"));
    const std::string answer = client.ReceiveAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    const std::vector<EventQueueRequest> seen = worker.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::string(seen[0].body.begin(), seen[0].body.end()), "XMLRequest=x");
}

// With the pause setting at one second: an answer that its client does not
// read ends, and the log names the request and what was written; a body with
// a length and a chunked body that stop are answered 400 and not queued.
TEST_F(AnswerDeliveryTest, PastThePauseSettingAnAnswerOrABodyEnds)
{
    SettingsStore* settings = SettingsStore::getHandle();
    const int saved = settings->LocalServerPauseTimeout;
    settings->LocalServerPauseTimeout = 1000;
    auto server = StartServer("", recorder);
    settings->LocalServerPauseTimeout = saved;
    ASSERT_TRUE(server);
    // More than the connection's buffers on both sides take.
    const std::string content = Pattern(40 * 1000 * 1000);
    const std::string head = AnswerHead(content.size());
    FakeWorker worker([&](const EventQueueRequest& r) { EventQueue::getHandle()->SetResponse(r.id, head, content); });

    LogMark();
    Client reader(server->port, false);
    ASSERT_TRUE(reader.Send(GET));
    std::smatch found;
    const std::regex line("answer not delivered: request [0-9]+ \\(GET /http-security-layer-request\\), "
                          "([0-9]+) of ([0-9]+) bytes written");
    std::string log;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return std::regex_search(log = LogSinceMark(), found, line); },
                                       std::chrono::seconds(30)))
        << log;
    EXPECT_EQ(std::stoull(found[2]), head.size() + content.size());
    EXPECT_LT(std::stoull(found[1]), head.size() + content.size());
    EXPECT_GT(std::stoull(found[1]), 0u);

    const std::string post = "POST /http-security-layer-request HTTP/1.1\r\nHost: h\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    const struct {
        const char* name;
        std::string sent;
    } bodies[] = {
        {"a body with a length", post + "Content-Length: 100\r\n\r\nXMLRequest="},
        {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nXMLRe\r\n"},
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        Client client(server->port, false);
        ASSERT_TRUE(client.Send(body.sent));
        const std::string answer = client.ReceiveAll();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    }
    EXPECT_EQ(worker.Seen().size(), 1u) << "only the answered GET was queued";
}

}  // namespace

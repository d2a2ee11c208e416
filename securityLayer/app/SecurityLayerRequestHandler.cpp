#include "securityLayer/app/SecurityLayerRequestHandler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CommandEvents.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/EventQueue.h"
#include "libs/common/HttpHelpers.h"
#include "securityLayer/slcore/ErrorResponse.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/token/binding/ClientVersion.h"

namespace {

constexpr size_t REQUEST_LINK_SIZE = 2048;
constexpr size_t READ_CHUNK = 16384;  // first size of a body without a length

void WriteAll(mg_connection* conn, const std::string& message)
{
    mg_write(conn, message.data(), message.size());
}

// The answer sent when a stored redirect cannot be written into a header:
// error 2003 with its standard text, as the browser answer of a request.
std::string RedirectRefusedAnswer()
{
    const std::string body = DoErrorResponse(SL_VERSION_12, 2003, GetErrorCodeMessageId(2003));
    return BuildBrowserResponseHead(body.size()) + body;
}

// True when the log takes debug lines. The hexadecimal dumps of an answer
// are made only then: with the log off they would cost more than the rest of
// a small request's way through the handler.
bool DebugLinesWritten()
{
    const Logger* logger = Logger::getHandle();
    return logger->level >= 4 && logger->enabled && logger->IsOpen();
}

void WriteResponse(mg_connection* conn, const EventQueueResponse& answer)
{
    if (answer.status == EventQueueResponse::Redirect) {
        std::string message;
        if (!SecurityLayerRequestHandler::BuildRedirect(answer.text, message)) {
            Logger::getHandle()->Error("refused redirect URL that cannot go into a Location header");
            message = RedirectRefusedAnswer();
        }
        WriteAll(conn, message);
        return;
    }
    if (answer.status == EventQueueResponse::Raw) {
        std::string message = answer.text;
        message.append(reinterpret_cast<const char*>(answer.content.data()), answer.content.size());
        if (DebugLinesWritten()) {
            LogDebugBinary("Response Header:", reinterpret_cast<const unsigned char*>(answer.text.data()),
                           answer.text.size());
            if (!answer.content.empty())
                LogDebugBinary("Response Content:", answer.content.data(), answer.content.size());
            LogDebugBinary("Response Content:", reinterpret_cast<const unsigned char*>(message.data()),
                           message.size());
        }
        WriteAll(conn, message);
    }
}

}  // namespace

namespace {

// The answer wait a handler starts with: the default, or for the end-to-end
// tests of very large requests the whole number of seconds (1 to 86400) in
// TESSERA_TEST_REQUEST_WAIT_SECONDS. Anything else keeps the default.
std::chrono::milliseconds InitialWait()
{
    const char* text = std::getenv("TESSERA_TEST_REQUEST_WAIT_SECONDS");
    if (text == nullptr || *text == '\0')
        return SecurityLayerRequestHandler::DEFAULT_WAIT;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 86400)
        return SecurityLayerRequestHandler::DEFAULT_WAIT;
    return std::chrono::seconds(seconds);
}

}  // namespace

SecurityLayerRequestHandler::SecurityLayerRequestHandler(wxEvtHandler* owner_) : owner(owner_), waitTimeout(InitialWait()) {}

std::string SecurityLayerRequestHandler::BuildRequestText(const mg_request_info* info)
{
    std::string head;
    if (!info) return head;
    head += info->request_method ? info->request_method : "";
    head += ' ';
    head += info->request_uri ? info->request_uri : "";
    if (info->query_string && *info->query_string) {
        head += '?';
        head += info->query_string;
    }
    head += " HTTP/";
    head += info->http_version ? info->http_version : "";
    head += "\r\n";
    for (int i = 0; i < info->num_headers; ++i) {
        head += info->http_headers[i].name ? info->http_headers[i].name : "";
        head += ": ";
        head += info->http_headers[i].value ? info->http_headers[i].value : "";
        head += "\r\n";
    }
    return head;
}

bool SecurityLayerRequestHandler::BuildRedirect(const std::string& url, std::string& out)
{
    out.clear();
    if (!IsAcceptableRedirectUrl(url)) return false;

    Quillon::ClientVersion version;
    version.Read();
    out = BuildResponseHead("302 Found", {{"Content-Length", "0"},
                                          {"Location", url},
                                          {"Server", SERVER_IDENTIFICATION},
                                          {"CalyxClient", version.ToString()},
                                          {"Access-Control-Allow-Origin", "*"},
                                          {"Connection", "close"}});
    return true;
}

namespace {

// Handler calls under way (WaitUntilHandlersReturned).
std::atomic<int> handlersUnderWay{0};

struct HandlerCall {
    HandlerCall() { ++handlersUnderWay; }
    ~HandlerCall() { --handlersUnderWay; }
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;
};

}  // namespace

bool SecurityLayerRequestHandler::WaitUntilHandlersReturned(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (handlersUnderWay.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool SecurityLayerRequestHandler::handleGet(CivetServer*, mg_connection* conn)
{
    const HandlerCall call;
    if (!conn) return false;
    const mg_request_info* info = mg_get_request_info(conn);
    if (!info) return false;
    std::string head = BuildRequestText(info);
    bool isSsl = info->is_ssl == 1;
    int id = SendEvent({}, head, isSsl, false);
    return HTTPWaitForEventQueue(id, conn);
}

bool SecurityLayerRequestHandler::handlePost(CivetServer*, mg_connection* conn)
{
    const HandlerCall call;
    if (!conn) return false;
    char link[REQUEST_LINK_SIZE];
    if (mg_get_request_link(conn, link, sizeof link) < 0) return false;
    const mg_request_info* info = mg_get_request_info(conn);
    if (!info) return false;

    const size_t limit = maxBody.load();
    auto refuseTooLarge = [conn] {
        Logger::getHandle()->Error("request body too large");
        WriteAll(conn, BuildResponseHead("413 Payload Too Large", {{"Content-Length", "0"},
                                                                   {"Server", SERVER_IDENTIFICATION},
                                                                   {"Connection", "close"}}));
        return true;
    };
    // An announced body over the cap is refused before anything is read.
    if (info->content_length > 0 && static_cast<unsigned long long>(info->content_length) > limit)
        return refuseTooLarge();

    std::string head = BuildRequestText(info);
    // The body is read straight into the buffer that the queue takes over:
    // a post may be tens of megabytes and is held once.
    const size_t announced = info->content_length > 0 ? static_cast<size_t>(info->content_length) : 0;
    std::vector<unsigned char> body(announced);
    size_t used = 0;
    int n = 0;
    for (;;) {
        if (announced > 0 && used == announced)
            break;
        if (used == body.size()) {
            // A body without a length (chunked) grows while it arrives and
            // is checked against the cap as it does.
            if (used > limit) return refuseTooLarge();
            body.resize(std::min(std::max<size_t>(2 * used, READ_CHUNK), limit + 1));
        }
        n = mg_read(conn, body.data() + used, body.size() - used);
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        if (used > limit) return refuseTooLarge();
    }
    body.resize(used);
    // A body that broke off (the client went away, a read failed) is no
    // request: a part of it must never be processed as the whole.
    if (n < 0 || used < announced) {
        Logger::getHandle()->Error("request body incomplete: " + std::to_string(used) + " bytes read");
        WriteAll(conn, BuildResponseHead("400 Bad Request", {{"Content-Length", "0"},
                                                             {"Server", SERVER_IDENTIFICATION},
                                                             {"Connection", "close"}}));
        return true;
    }
    bool isSsl = info->is_ssl == 1;
    int id = SendEvent(std::move(body), head, isSsl, true);
    return HTTPWaitForEventQueue(id, conn);
}

int SecurityLayerRequestHandler::SendEvent(std::vector<unsigned char>&& body, const std::string& head,
                                           bool isSsl, bool isPost)
{
    int id = EventQueue::getHandle()->AddRequest(head, std::move(body), isSsl, isPost, QUEUED_SECURITY_LAYER);
    PostCommandEvent(owner, ID_SOCKET_EVENT);
    Logger::getHandle()->Message("SendEvent");
    return id;
}

bool SecurityLayerRequestHandler::HTTPWaitForEventQueue(int id, mg_connection* conn)
{
    EventQueueResponse answer = EventQueue::getHandle()->WaitForResponse(id, waitTimeout.load());
    if (answer.status == EventQueueResponse::None) {
        // The client is told that no answer came, instead of the web
        // server's "not found" for a request that nobody handled.
        const bool shuttingDown = EventQueue::getHandle()->IsShutDown();
        if (shuttingDown)
            Logger::getHandle()->Error("request abandoned: shutting down");
        else
            Logger::getHandle()->Error("timeout in TCP connection");
        const std::string text = shuttingDown ? "the program is shutting down\r\n"
                                              : "no answer within the time limit\r\n";
        WriteAll(conn, BuildResponseHead("503 Service Unavailable",
                                         {{"Server", SERVER_IDENTIFICATION},
                                          {"Content-Type", "text/plain;charset=utf-8"},
                                          {"Content-Length", std::to_string(text.size())},
                                          {"Connection", "close"},
                                          {"Cache-Control", "no-cache"}}) +
                           text);
        return true;
    }
    Logger::getHandle()->Debug("response available");
    WriteResponse(conn, answer);
    Logger::getHandle()->Debug("leave HTTPWaitForEventQueue loop");
    return true;
}

bool SecurityLayerRequestHandler::CheckSessionAndResponse(int id, mg_connection* conn)
{
    EventQueue* queue = EventQueue::getHandle();
    if (!queue->HasResponse(id)) {
        Logger::getHandle()->Error("CheckSessionAndResponse called, but no or invalid response");
        return false;
    }
    WriteResponse(conn, queue->TakeResponse(id));
    return true;
}

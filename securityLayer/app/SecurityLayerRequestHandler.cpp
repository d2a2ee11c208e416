#include "securityLayer/app/SecurityLayerRequestHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
// The most one read asks for, so that the watch sees a body's progress.
constexpr size_t READ_CHUNK = 16384;
// A read that returns nothing after this long waited in a client's pause.
constexpr std::chrono::milliseconds PAUSE_SEEN{1000};

void WriteAll(mg_connection* conn, const std::string& message)
{
    mg_write(conn, message.data(), message.size());
}

// A refusal without a body that ends the connection.
void Refuse(mg_connection* conn, const std::string& status)
{
    WriteAll(conn, BuildResponseHead(status, {{"Content-Length", "0"},
                                              {"Server", SERVER_IDENTIFICATION},
                                              {"Connection", "close"}}));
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

    std::string head = BuildRequestText(info);
    std::vector<unsigned char> body;
    switch (ReadBody(conn, info, body)) {
    case BodyRead::Complete:
        break;
    case BodyRead::TooLarge:
        Logger::getHandle()->Error("request body too large");
        Refuse(conn, "413 Payload Too Large");
        return true;
    case BodyRead::Broken:
        // A body that broke off (the client went away, a read failed) is no
        // request: a part of it must never be processed as the whole.
        Logger::getHandle()->Error("request body incomplete: " + std::to_string(body.size()) + " bytes read");
        Refuse(conn, "400 Bad Request");
        return true;
    case BodyRead::OverBudget:
        Logger::getHandle()->Error("request body refused: the bodies being received take all memory allowed");
        Refuse(conn, "503 Service Unavailable");
        return true;
    case BodyRead::Dropped:
        Logger::getHandle()->Error("request body dropped: it arrived too slowly");
        Refuse(conn, "503 Service Unavailable");
        return true;
    case BodyRead::GaveWay:
        Logger::getHandle()->Error("request body dropped: another body needed its part of the memory allowed");
        Refuse(conn, "503 Service Unavailable");
        return true;
    }
    bool isSsl = info->is_ssl == 1;
    int id = SendEvent(std::move(body), head, isSsl, true);
    return HTTPWaitForEventQueue(id, conn);
}

SecurityLayerRequestHandler::BodyRead SecurityLayerRequestHandler::ReadBody(mg_connection* conn,
                                                                         const mg_request_info* info,
                                                                         std::vector<unsigned char>& body)
{
    const size_t limit = maxBody.load();
    body.clear();
    // An announced body over the cap is refused before anything is read.
    if (info->content_length > 0 && static_cast<unsigned long long>(info->content_length) > limit)
        return BodyRead::TooLarge;
    const size_t announced = info->content_length > 0 ? static_cast<size_t>(info->content_length) : 0;

    // The buffer (which the queue takes over, so that a post of tens of
    // megabytes is held once) grows as the bytes arrive, never ahead of
    // them on an announced length alone; its growth is taken from the
    // budget of all bodies being received.
    BodyWatch::Reading reading(bodyWatch, info->server_port, info->remote_port);
    auto droppedAs = [&reading] { return reading.DroppedForBudget() ? BodyRead::GaveWay : BodyRead::Dropped; };
    size_t used = 0;
    for (;;) {
        if (announced > 0 && used == announced)
            break;
        if (used == body.size()) {
            size_t grown = std::max(2 * used, READ_CHUNK);
            grown = announced > 0 ? std::min(grown, announced) : std::min(grown, limit + 1);
            if (!reading.Reserve(grown - body.size()))
                return reading.Dropped() ? droppedAs() : BodyRead::OverBudget;
            body.resize(grown);
        }
        const auto before = std::chrono::steady_clock::now();
        const int n = mg_read(conn, body.data() + used, std::min(body.size() - used, READ_CHUNK));
        if (reading.Dropped())
            return droppedAs();
        if (n < 0) {
            body.resize(used);
            return BodyRead::Broken;
        }
        if (n == 0) {
            // With bytes still to come, 0 is the server's read timeout
            // passing in a pause of the client: the watch bounds the wait.
            // A body without a length ends here.
            if (used < announced && std::chrono::steady_clock::now() - before >= PAUSE_SEEN)
                continue;
            break;
        }
        used += static_cast<size_t>(n);
        reading.Received(used);
        if (used > limit)
            return BodyRead::TooLarge;
    }
    body.resize(used);
    return used < announced ? BodyRead::Broken : BodyRead::Complete;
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

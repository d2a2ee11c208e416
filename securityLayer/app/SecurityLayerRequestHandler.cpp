#include "securityLayer/app/SecurityLayerRequestHandler.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "libs/logging/LibLogging.h"
#include "platform/UnlinkedFile.h"
#include "securityLayer/base/CommandEvents.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/base/Paths.h"
#include "libs/common/HttpHelpers.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/ErrorResponse.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/token/binding/ClientVersion.h"

namespace {

constexpr size_t REQUEST_LINK_SIZE = 2048;
// The most one read asks for, so that the watch sees a body's progress.
constexpr size_t READ_CHUNK = 16384;
// A body is read into memory up to this size; a larger one goes on in an
// unlinked file of the private temporary folder, which the request worker
// reads back when it takes the request. So what bodies hold while they
// arrive and wait is not the program's memory, and is given back to the
// system in full when they end. When the folder cannot take a body, it goes
// on in memory, within the memory budget of the body watch.
constexpr size_t IN_MEMORY_UP_TO = 1024 * 1024;
// Writes message; the bytes written (fewer when the client went away, or
// read nothing for the server's request timeout, the pause of
// LocalServerPauseTimeout).
long long WriteAll(mg_connection* conn, const std::string& message)
{
    const int written = mg_write(conn, message.data(), message.size());
    return written > 0 ? written : 0;
}

// The request on conn for the log: method and path, without the query.
std::string RequestForLog(mg_connection* conn)
{
    const mg_request_info* info = mg_get_request_info(conn);
    if (info == nullptr)
        return "?";
    return std::string(info->request_method ? info->request_method : "?") + " " +
           (info->local_uri ? info->local_uri : (info->request_uri ? info->request_uri : "?"));
}

// Writes the answer to request id; when it cannot be delivered whole, the
// log says so, with how much of it was written.
void Deliver(mg_connection* conn, int id, const std::string& message)
{
    const long long written = WriteAll(conn, message);
    if (written < static_cast<long long>(message.size()))
        Logger::getHandle()->Error("answer not delivered: request " + std::to_string(id) + " (" +
                                   RequestForLog(conn) + "), " + std::to_string(written) + " of " +
                                   std::to_string(message.size()) + " bytes written");
}

// A refusal without a body that ends the connection.
void Refuse(mg_connection* conn, const std::string& status)
{
    WriteAll(conn, BuildRefusal(status));
}

// A 503 answer with a short text that says why.
std::string Unavailable(const std::string& text)
{
    return BuildResponseHead("503 Service Unavailable", {{"Server", SERVER_IDENTIFICATION},
                                                         {"Content-Type", "text/plain;charset=utf-8"},
                                                         {"Content-Length", std::to_string(text.size())},
                                                         {"Connection", "close"},
                                                         {"Cache-Control", "no-cache"}}) +
           text;
}

// The answer to a request whose requester already has its share of requests
// waiting for the worker: 503 at once, and the log names the requester.
void RefuseForItsRequester(mg_connection* conn, const std::string& requester)
{
    Logger::getHandle()->Error("request refused: its requester " + EventQueue::RequesterForLog(requester) + " has " +
                               std::to_string(EventQueue::getHandle()->GetWaitingPerRequester() + 1) +
                               " requests waiting for the worker (" + RequestForLog(conn) + ")");
    WriteAll(conn, Unavailable("too many requests of this requester are waiting\r\n"));
}

// Whom the request on conn comes from (EventQueue::RequesterOf); the
// library finds its headers whatever their case.
std::string RequesterOfRequest(mg_connection* conn, const mg_request_info* info)
{
    return EventQueue::RequesterOf(mg_get_header(conn, "Origin"), mg_get_header(conn, "Referer"), info->remote_addr);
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

void WriteResponse(mg_connection* conn, int id, const EventQueueResponse& answer)
{
    if (answer.status == EventQueueResponse::Redirect) {
        std::string message;
        if (!SecurityLayerRequestHandler::BuildRedirect(answer.text, message)) {
            Logger::getHandle()->Error("refused redirect URL that cannot go into a Location header");
            message = RedirectRefusedAnswer();
        }
        Deliver(conn, id, message);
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
        Deliver(conn, id, message);
    }
}

}  // namespace

SecurityLayerRequestHandler::SecurityLayerRequestHandler(wxEvtHandler* owner_) : owner(owner_), waitTimeout(DEFAULT_WAIT) {}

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
    const std::string requester = RequesterOfRequest(conn, info);
    int id = SendEvent({}, head, isSsl, false, requester);
    if (id == EventQueue::kRequesterFull) {
        RefuseForItsRequester(conn, requester);
        return true;
    }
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
    std::unique_ptr<platform::UnlinkedFile> bodyFile;
    std::size_t received = 0;
    const BodyRead read = ReadBody(conn, info, body, bodyFile, received);
    // Which body a refusal is about: its request, its client's port, what it
    // announced and what was read of it.
    const auto refused = [&](const std::string& why) {
        Logger::getHandle()->Error(why + " (" + RequestForLog(conn) + " from port " +
                                   std::to_string(info->remote_port) + ", " +
                                   std::to_string(info->content_length) + " bytes announced, " +
                                   std::to_string(received) + " read)");
    };
    switch (read) {
    case BodyRead::Complete:
        break;
    case BodyRead::TooLarge:
        refused("request body too large");
        Refuse(conn, "413 Payload Too Large");
        return true;
    case BodyRead::Broken:
        // A body that broke off (the client went away, a read failed) is no
        // request: a part of it must never be processed as the whole.
        refused("request body incomplete");
        Refuse(conn, "400 Bad Request");
        return true;
    case BodyRead::OverBudget:
        refused("request body refused: the bodies being received take all the room allowed");
        Refuse(conn, "503 Service Unavailable");
        return true;
    case BodyRead::NoRoom:
        refused("request body refused: its file cannot take it");
        Refuse(conn, "503 Service Unavailable");
        return true;
    case BodyRead::Dropped:
        refused("request body dropped: it arrived too slowly");
        Refuse(conn, "503 Service Unavailable");
        return true;
    case BodyRead::GaveWay:
        refused("request body dropped: another body needed the room it held");
        Refuse(conn, "503 Service Unavailable");
        return true;
    }
    bool isSsl = info->is_ssl == 1;
    const std::string requester = RequesterOfRequest(conn, info);
    int id = 0;
    if (bodyFile)
        id = EventQueue::getHandle()->AddRequest(head, std::move(bodyFile), isSsl, true, QUEUED_SECURITY_LAYER,
                                                 requester);
    else
        id = EventQueue::getHandle()->AddRequest(head, std::move(body), isSsl, true, QUEUED_SECURITY_LAYER,
                                                 requester);
    if (id == EventQueue::kRequesterFull) {
        RefuseForItsRequester(conn, requester);
        return true;
    }
    PostCommandEvent(owner, ID_SOCKET_EVENT);
    Logger::getHandle()->Message("SendEvent");
    return HTTPWaitForEventQueue(id, conn);
}

SecurityLayerRequestHandler::BodyRead SecurityLayerRequestHandler::ReadBody(
    mg_connection* conn, const mg_request_info* info, std::vector<unsigned char>& body,
    std::unique_ptr<platform::UnlinkedFile>& file, std::size_t& received)
{
    using Place = BodyWatch::Place;
    const size_t limit = maxBody.load();
    body.clear();
    file.reset();
    received = 0;
    // An announced body over the cap is refused before anything is read, and
    // never read after.
    if (info->content_length > 0 && static_cast<unsigned long long>(info->content_length) > limit) {
        BodyWatch::ShutReading(info->server_port, platform::PeerOf(info->remote_addr, info->remote_port));
        return BodyRead::TooLarge;
    }
    const size_t announced = info->content_length > 0 ? static_cast<size_t>(info->content_length) : 0;
    const std::string folder = Paths::getHandle()->TempDir;

    // The room a body holds grows as its bytes arrive (by doubling), never
    // ahead of them on an announced length alone, and is taken from the
    // budget of all bodies being received, in memory or in the folder. The
    // bytes go into a buffer (which the queue takes over, so that a post is
    // held once) or into a file, where the watch gave the room.
    BodyWatch::Reading reading(bodyWatch, info->server_port, platform::PeerOf(info->remote_addr, info->remote_port),
                               announced);
    // Declared after the reading, so that on every way out but success the
    // file is closed before the reading gives its room back: the folder's
    // room is free again when the bodies that wait for it are told.
    std::unique_ptr<platform::UnlinkedFile> spill;
    auto droppedAs = [&reading] { return reading.DroppedForBudget() ? BodyRead::GaveWay : BodyRead::Dropped; };
    size_t used = 0;
    size_t room = 0;
    // The body's bytes into a buffer of capacity bytes (out of its file, if
    // it was in one); false when its file cannot be read.
    auto toMemory = [&](size_t capacity) {
        if (spill) {
            if (!spill->ReadAll(body))
                return false;
            spill.reset();
        }
        body.resize(capacity);
        return true;
    };
    // The body's bytes into a new file; false (the body left in memory) when
    // no file can be made or take them.
    auto toFile = [&] {
        if (spill)
            return true;
        spill = platform::UnlinkedFile::Create(folder);
        if (!spill || !spill->Append(body.data(), used)) {
            spill.reset();
            return false;
        }
        std::vector<unsigned char>().swap(body);
        return true;
    };
    // Where the folder cannot take the body after all, it goes on in memory
    // if the memory budget has room for it.
    auto inMemoryInstead = [&](size_t capacity) {
        return reading.Grow(capacity, Place::Memory, false, folder) == Place::Memory && toMemory(capacity);
    };
    // A body that is not kept is never read on: the reading side of its
    // socket is shut, so that a client that goes on sending does not hold
    // the worker while the server closes the connection.
    const BodyRead result = [&] {
        unsigned char staging[READ_CHUNK];
        for (;;) {
            if (announced > 0 && used == announced)
                break;
            if (used == room) {
                size_t grown = std::max(2 * used, READ_CHUNK);
                grown = announced > 0 ? std::min(grown, announced) : std::min(grown, limit + 1);
                const Place where =
                    reading.Grow(grown, grown <= IN_MEMORY_UP_TO ? Place::Memory : Place::File, true, folder);
                if (where == Place::None)
                    return reading.Dropped() ? droppedAs() : BodyRead::OverBudget;
                if (where == Place::File ? !toFile() && !inMemoryInstead(grown) : !toMemory(grown))
                    return BodyRead::NoRoom;
                room = grown;
            }
            unsigned char* into = spill ? staging : body.data() + used;
            reading.Reads();
            const int n = mg_read(conn, into, std::min(room - used, READ_CHUNK));
            if (reading.Dropped())
                return droppedAs();
            if (n < 0)
                return BodyRead::Broken;
            if (n == 0) {
                // The end of a body without a length; with bytes still to
                // come, a pause of the client longer than the server's
                // request timeout (LocalServerPauseTimeout): the body broke
                // off.
                break;
            }
            if (spill && !spill->Append(staging, static_cast<size_t>(n))) {
                if (!inMemoryInstead(room))
                    return BodyRead::NoRoom;
                std::copy(staging, staging + n, body.begin() + static_cast<std::ptrdiff_t>(used));
            }
            used += static_cast<size_t>(n);
            reading.Received(used);
            if (used > limit)
                return BodyRead::TooLarge;
        }
        if (used < announced)
            return BodyRead::Broken;
        if (spill)
            file = std::move(spill);
        else
            body.resize(used);
        return BodyRead::Complete;
    }();
    received = used;
    if (result != BodyRead::Complete)
        reading.Refused();
    return result;
}

int SecurityLayerRequestHandler::SendEvent(std::vector<unsigned char>&& body, const std::string& head,
                                           bool isSsl, bool isPost, const std::string& requester)
{
    int id = EventQueue::getHandle()->AddRequest(head, std::move(body), isSsl, isPost, QUEUED_SECURITY_LAYER,
                                                 requester);
    if (id == EventQueue::kRequesterFull)
        return id;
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
        Deliver(conn, id, Unavailable(text));
        return true;
    }
    Logger::getHandle()->Debug("response available");
    WriteResponse(conn, id, answer);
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
    WriteResponse(conn, id, queue->TakeResponse(id));
    return true;
}

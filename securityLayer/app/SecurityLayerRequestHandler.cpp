#include "securityLayer/app/SecurityLayerRequestHandler.h"

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CommandEvents.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/EventQueue.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/token/ClientVersion.h"

namespace {

constexpr size_t REQUEST_LINK_SIZE = 2048;
constexpr size_t READ_CHUNK = 1024;

void WriteAll(mg_connection* conn, const std::string& message)
{
    mg_write(conn, message.data(), message.size());
}

// The answer sent when a stored redirect cannot be written into a header.
std::string RedirectRefusedAnswer()
{
    std::string body = std::string("<?xml version='1.0' encoding='UTF-8'?>") +
                       "<sl:ErrorResponse xmlns:sl='" + ns::SL12 + "'>" +
                       "<sl:ErrorCode>2003</sl:ErrorCode>" +
                       "<sl:Info>HTTP/HTTPS binding: RedirectURL cannot be resolved.</sl:Info>" +
                       "</sl:ErrorResponse>";
    return std::string("HTTP/1.1 200 OK\r\n") + "Server: " + SERVER_IDENTIFICATION + "\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n" +
           "Content-Type: text/xml;charset=utf-8\r\n" + "Connection: close\r\n" +
           "Cache-Control: no-cache\r\n" + "\r\n" + body;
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
        LogDebugBinary("Response Header:", reinterpret_cast<const unsigned char*>(answer.text.data()),
                       answer.text.size());
        if (!answer.content.empty())
            LogDebugBinary("Response Content:", answer.content.data(), answer.content.size());
        LogDebugBinary("Response Content:", reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        WriteAll(conn, message);
    }
}

}  // namespace

SecurityLayerRequestHandler::SecurityLayerRequestHandler(wxEvtHandler* owner_) : owner(owner_) {}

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
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    if (!StrStartsWithNoCase(url, "http://") && !StrStartsWithNoCase(url, "https://")) return false;

    Quillon::ClientVersion version;
    version.Read();
    out = "HTTP/1.1 302 Found\r\n"
          "Content-Length: 0\r\n"
          "Location: " + url + "\r\n" +
          "Server: " + SERVER_IDENTIFICATION + "\r\n" +
          "CalyxClient: " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
          std::to_string(version.build) + "." + std::to_string(version.revision) + "\r\n" +
          "Access-Control-Allow-Origin: *\r\n"
          "Connection: close\r\n"
          "\r\n";
    return true;
}

bool SecurityLayerRequestHandler::handleGet(CivetServer*, mg_connection* conn)
{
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
    if (!conn) return false;
    char link[REQUEST_LINK_SIZE];
    if (mg_get_request_link(conn, link, sizeof link) < 0) return false;
    const mg_request_info* info = mg_get_request_info(conn);
    if (!info) return false;

    const size_t limit = maxBody.load();
    auto refuseTooLarge = [conn] {
        Logger::getHandle()->Error("request body too large");
        WriteAll(conn, std::string("HTTP/1.1 413 Payload Too Large\r\n") + "Content-Length: 0\r\n" +
                           "Server: " + SERVER_IDENTIFICATION + "\r\n" + "Connection: close\r\n\r\n");
        return true;
    };
    // An announced body over the cap is refused before anything is read.
    if (info->content_length > 0 && static_cast<unsigned long long>(info->content_length) > limit)
        return refuseTooLarge();

    std::string head = BuildRequestText(info);
    std::vector<unsigned char> body;
    if (info->content_length > 0) body.reserve(static_cast<size_t>(info->content_length));
    unsigned char chunk[READ_CHUNK];
    int n = 0;
    for (;;) {
        n = mg_read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        // A body without a length (chunked) is checked while it arrives.
        if (body.size() + static_cast<size_t>(n) > limit) return refuseTooLarge();
        body.insert(body.end(), chunk, chunk + n);
    }
    // A body that broke off (the client went away, a read failed) is no
    // request: a part of it must never be processed as the whole.
    if (n < 0 || (info->content_length > 0 && body.size() < static_cast<size_t>(info->content_length))) {
        Logger::getHandle()->Error("request body incomplete: " + std::to_string(body.size()) + " bytes read");
        WriteAll(conn, std::string("HTTP/1.1 400 Bad Request\r\n") + "Content-Length: 0\r\n" +
                           "Server: " + SERVER_IDENTIFICATION + "\r\n" + "Connection: close\r\n\r\n");
        return true;
    }
    bool isSsl = info->is_ssl == 1;
    int id = SendEvent(body, head, isSsl, true);
    return HTTPWaitForEventQueue(id, conn);
}

int SecurityLayerRequestHandler::SendEvent(const std::vector<unsigned char>& body, const std::string& head,
                                           bool isSsl, bool isPost)
{
    int id = EventQueue::getHandle()->AddRequest(head, body, isSsl, isPost, QUEUED_SECURITY_LAYER);
    PostCommandEvent(owner, ID_SOCKET_EVENT);
    Logger::getHandle()->Message("SendEvent");
    return id;
}

bool SecurityLayerRequestHandler::HTTPWaitForEventQueue(int id, mg_connection* conn)
{
    EventQueueResponse answer = EventQueue::getHandle()->WaitForResponse(id, waitTimeout.load());
    if (answer.status == EventQueueResponse::None) {
        if (EventQueue::getHandle()->IsShutDown())
            Logger::getHandle()->Error("request abandoned: shutting down");
        else
            Logger::getHandle()->Error("timeout in TCP connection");
        return false;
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

/*
 * Serves the local HTTP entry of a remote card session. handleGet drops the link up to the last
 * path word and answers three calls: an empty remainder gets the client's identification JSON,
 * "redirect" gets a 307 to an HTTPS address from the query, and "start" queues a session request.
 * For "start", this server thread then blocks until the worker answers or the wait runs out. Every
 * answer goes through BuildQbifResponse, so every answer carries Connection: close, no-cache
 * headers and an open CORS origin. A redirect target passes the call's own HTTPS and character
 * tests, then IsAcceptableQbifRedirect, then percent-encoding before it reaches Location.
 */
#include "securityLayer/remote/QuillonBkuRequestHandler.h"

#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CommandEvents.h"
#include "securityLayer/base/EventQueue.h"

namespace {

constexpr size_t REQUEST_LINK_SIZE = 5012;
const char* const IDENTIFICATION_BODY = "{ \"client\": \"Quillon Client\", \"version\": \"1.6.0.1\"}";
// HasForbiddenChars also refuses every control byte. Refusing blanks and brackets means an HTTPS
// address with an IPv6 literal host cannot pass the redirect call.
const char* const FORBIDDEN_URL_CHARS = "\r\n\t <>{}[]()";

bool StartsWithHttps(const std::string& url)
{
    return url.size() >= 8 && StrCompareNoCase(url.substr(0, 8), "https://", 0) == 0;
}

bool HasForbiddenChars(const std::string& url)
{
    // Bytes are read unsigned, so UTF-8 bytes above 0x7f pass this loop. Only bytes below 0x20 and
    // DEL fail it.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return true;
    return url.find_first_of(FORBIDDEN_URL_CHARS) != std::string::npos;
}

// text with the bytes that encode says so written as "%" and two hex digits.
std::string PercentEncodeWhere(const std::string& text, bool (*encode)(unsigned char))
{
    // Each encoded byte becomes three characters, high nibble first. For example, byte 0x0A gives
    // "%0A" and 0xC3 gives "%C3".
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (encode(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A missing name and an empty value both give an empty string, and the start call treats both as
// absent.
std::string ValueOf(const std::map<std::string, std::string>& query, const std::string& name)
{
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// Whom the request on conn comes from (EventQueue::RequesterOf); the
// library finds its headers whatever their case.
std::string RequesterOfRequest(mg_connection* conn, const mg_request_info* info)
{
    // mg_get_header gives null for a missing header, and RequesterOf receives that null as it is.
    return EventQueue::RequesterOf(mg_get_header(conn, "Origin"), mg_get_header(conn, "Referer"), info->remote_addr);
}

}  // namespace

QuillonBkuRequestHandler::QuillonBkuRequestHandler(wxEvtHandler* owner_, std::string pathWord_)
    : owner(owner_), pathWord(std::move(pathWord_))
{
}

// Example: "a=1&b&a=x=y" gives a mapped to "x=y" and b mapped to "".
std::map<std::string, std::string> QuillonBkuRequestHandler::ParseQueryString(const std::string& query)
{
    std::map<std::string, std::string> result;
    for (const std::string& piece : StrSplit(query, "&")) {
        size_t eq = piece.find('=');
        if (eq == std::string::npos)
            result[piece] = "";
        else
            result[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
    return result;
}

// extraHeaders is written only when longer than two characters, so an empty text or a bare CRLF
// adds nothing. Each extra line must end in its own CRLF, and Content-Length is the byte size of
// body.
std::string QuillonBkuRequestHandler::BuildQbifResponse(const std::string& status, const std::string& extraHeaders,
                                                        const std::string& body)
{
    std::string out = "HTTP/1.1 " + status + "\r\n";
    if (extraHeaders.size() > 2) out += extraHeaders;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n";
    out += "Access-Control-Allow-Origin: *\r\n";
    out += "Cache-Control: no-cache, no-store, must-revalidate\r\n";
    out += "Pragma: no-cache\r\n";
    out += "Expires: 0\r\n";
    out += std::string("Server: ") + SERVER_IDENTIFICATION + "\r\n\r\n";
    out += body;
    return out;
}

bool QuillonBkuRequestHandler::IsAcceptableQbifRedirect(const std::string& url)
{
    // HTTP or HTTPS without control characters; any other scheme
    // (javascript:, data:, file:) is refused.
    return IsAcceptableRedirectUrl(url);
}

std::string QuillonBkuRequestHandler::LocationValue(const std::string& url)
{
    // Encodes bytes at or below 0x20 and at or above 0x7f, so a blank becomes "%20" and CR or LF
    // cannot end the header line. "%" itself is left alone, so existing escapes are not encoded
    // twice.
    return PercentEncodeWhere(url, [](unsigned char c) { return c <= 0x20 || c >= 0x7f; });
}

std::string QuillonBkuRequestHandler::LoggableAddress(const std::string& url)
{
    // Unlike LocationValue, this keeps blanks and non-ASCII bytes and encodes only control bytes.
    // That keeps a logged address on one line.
    return PercentEncodeWhere(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void QuillonBkuRequestHandler::WriteQbifResponse(mg_connection* conn, const std::string& status,
                                                 const std::string& extraHeaders, const std::string& body)
{
    const std::string message = BuildQbifResponse(status, extraHeaders, body);
    mg_write(conn, message.data(), message.size());
}

void QuillonBkuRequestHandler::WriteQbifRedirect(mg_connection* conn, const std::string& url)
{
    // Only an address that cannot break the header block goes into Location.
    if (!IsAcceptableQbifRedirect(url)) {
        Logger::getHandle()->Error("refused redirect URL that cannot go into a Location header");
        WriteQbifResponse(conn, "400 Bad Request", "", "");
        return;
    }
    // The header line carries its own CRLF, as BuildQbifResponse expects of extra headers.
    WriteQbifResponse(conn, "307 Temporary Redirect", "Location: " + LocationValue(url) + "\r\n", "");
}

bool QuillonBkuRequestHandler::handleGet(CivetServer*, mg_connection* conn)
{
    // Returning false on a missing connection, request info or link leaves the request to the
    // server. Every path after the link is read returns true.
    if (!conn) return false;
    const mg_request_info* info = mg_get_request_info(conn);
    if (!info) return false;
    char link[REQUEST_LINK_SIZE];
    if (mg_get_request_link(conn, link, sizeof link) < 0) return false;

    // Searching from the end makes the last match count: for ".../quillonbku/x/quillonbku/start"
    // only "start" remains. If the word is absent, all parts remain and usually reach the 404
    // branch.
    std::vector<std::string> parts = StrSplit(link, "/");
    // Parts after the last occurrence of the path word (ignoring case).
    for (size_t i = parts.size(); i-- > 0;) {
        if (StrCompareNoCase(parts[i], pathWord, 0) == 0) {
            parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
        }
    }
    std::map<std::string, std::string> query;
    if (info->query_string && *info->query_string) query = ParseQueryString(info->query_string);

    // An empty remainder means the link ended at the path word.
    if (parts.empty()) {
        WriteQbifResponse(conn, "200 OK", "Content-Type: application/json\r\n", IDENTIFICATION_BODY);
    } else if (parts.size() == 1 && StrCompareNoCase(parts[0], "redirect", 0) == 0) {
        if (query.find("url") == query.end()) {
            WriteQbifResponse(conn, "400 Bad Request", "", "");
            return true;
        }
        // The value is decoded only after the query was split, so an encoded "&" or "=" inside the
        // address survives. Both checks run on the decoded address.
        const std::string url = UrlDecode(query["url"]);
        if (!StartsWithHttps(url)) {
            Logger::getHandle()->Error("ignoring url for redirect command, because it isn't https");
            WriteQbifResponse(conn, "400 Bad Request", "", "");
        } else if (HasForbiddenChars(url)) {
            Logger::getHandle()->Error("ignoring url for redirect command, because it has invalid chars");
            WriteQbifResponse(conn, "400 Bad Request", "", "");
        } else {
            WriteQbifRedirect(conn, url);
        }
    } else if (parts.size() == 1 && StrCompareNoCase(parts[0], "start", 0) == 0) {
        // A non-HTTPS command URL is logged and cleared, so it fails the same emptiness test as a
        // missing one and gets a 400.
        const std::string sessionId = UrlDecode(ValueOf(query, "sessionid"));
        std::string commandUrl = UrlDecode(ValueOf(query, "cmdurl"));
        if (!commandUrl.empty() && !StartsWithHttps(commandUrl)) {
            Logger::getHandle()->Error("ignoring url for start command, because it isn't https");
            commandUrl.clear();
        }
        if (sessionId.empty() || commandUrl.empty()) {
            WriteQbifResponse(conn, "400 Bad Request", "", "");
            return true;
        }
        // In its page's lane, as every request: a page that starts sessions
        // one after another waits its turns like any other.
        const std::string requester = RequesterOfRequest(conn, info);
        // The request records whether the browser came over TLS. kRequesterFull means this
        // requester already has its allowed number of requests waiting, and the browser gets a
        // 503.
        const int id = EventQueue::getHandle()->AddRequest(sessionId, std::string_view(commandUrl),
                                                           info->is_ssl != 0, false, QUEUED_QBIF, requester);
        if (id == EventQueue::kRequesterFull) {
            Logger::getHandle()->Error("remote card session refused: its requester " +
                                       EventQueue::RequesterForLog(requester) + " has " +
                                       std::to_string(EventQueue::getHandle()->GetWaitingPerRequester() + 1) +
                                       " requests waiting for the worker");
            WriteQbifResponse(conn, "503 Service Unavailable", "", "");
            return true;
        }
        if (id == 0) {
            Logger::getHandle()->Error("no free request id for the remote card session");
            return true;
        }
        // The event wakes the GUI thread to take the queued request. This thread then blocks in
        // WaitForQbifResponse, so the browser's request stays open for the whole session.
        PostCommandEvent(owner, ID_SOCKET_EVENT);
        Logger::getHandle()->Message("SendEvent");
        WaitForQbifResponse(id, conn);
    } else {
        WriteQbifResponse(conn, "404 Not Found", "", "");
    }
    return true;
}

void QuillonBkuRequestHandler::WaitForQbifResponse(int id, mg_connection* conn)
{
    // The timeout is read once per call, so a SetWaitTimeout from another thread only affects
    // later waits.
    EventQueueResponse answer = EventQueue::getHandle()->WaitForResponse(id, waitTimeout.load());
    // A raw answer is a complete HTTP message: the header text with zero bytes trimmed, then the
    // content bytes, written unchanged. A redirect answer goes through WriteQbifRedirect's check
    // and encoding. On a timeout, nothing is written to the browser.
    if (answer.status == EventQueueResponse::Raw) {
        std::vector<char> head(answer.text.begin(), answer.text.end());
        TrimZeroBytes(head);
        std::string message(head.begin(), head.end());
        LogDebugBinary("Response Header:", reinterpret_cast<const unsigned char*>(message.data()), message.size());
        LogDebugBinary("Response Content:", answer.content.data(), answer.content.size());
        message.append(reinterpret_cast<const char*>(answer.content.data()), answer.content.size());
        LogDebugBinary("Response Content:", reinterpret_cast<const unsigned char*>(message.data()), message.size());
        mg_write(conn, message.data(), message.size());
    } else if (answer.status == EventQueueResponse::Redirect) {
        WriteQbifRedirect(conn, answer.text);
    } else {
        Logger::getHandle()->Error("timeout in TCP connection");
    }
}

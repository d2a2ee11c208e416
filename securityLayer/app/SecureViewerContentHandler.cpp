#include "securityLayer/app/SecureViewerContentHandler.h"

#include <cstdlib>

#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"

namespace {

constexpr size_t REQUEST_LINK_SIZE = 2048;

}  // namespace

bool SecureViewerHandler::ParseUrl(const std::string& link, std::string& token, int& item)
{
    item = -1;
    token.clear();
    const std::string marker = "/secureviewer/";
    size_t at = link.find(marker);
    if (at == std::string::npos) return false;
    std::string rest = link.substr(at + marker.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    token = rest.substr(0, slash);
    item = std::atoi(rest.c_str() + slash + 1);
    return true;
}

bool SecureViewerHandler::handleGet(CivetServer*, mg_connection* conn)
{
    if (!conn) return false;
    char link[REQUEST_LINK_SIZE];
    if (mg_get_request_link(conn, link, sizeof link) < 0) return false;
    std::string token;
    int number = -1;
    if (!ParseUrl(link, token, number)) return false;

    // The answer shares the stored bytes: a viewer that closes meanwhile
    // does not take them away from this request.
    const SecureViewerAnswer answer = SecureViewerDataStore::getHandle()->FindAnswer(token, number);
    if (!answer.item) return false;
    const SecureViewerItem& item = *answer.item;

    if (item.isRedirect) {
        Logger::getHandle()->Message("ResponseWithSecureViewerData: It's a File - Redirect");
        std::string location(item.data.begin(), item.data.end());
        if (!IsAcceptableRedirectUrl(location)) {
            Logger::getHandle()->Error("refused secure viewer file address that cannot go into a Location header");
            return false;
        }
        std::string message = BuildResponseHead("302 Found", {{"Content-Length", "0"},
                                                              {"Location", location},
                                                              {"Server", SERVER_IDENTIFICATION},
                                                              {"Connection", "close"}});
        mg_write(conn, message.data(), message.size());
        return true;
    }

    // Content the view cannot show as it is gets the page made for it.
    const std::vector<unsigned char>* body = answer.shown ? &answer.shown->body : answer.body.get();
    const std::string mimeType = answer.shown ? answer.shown->mimeType : ContentTypeToMime(item.contentType);
    // The content comes from the request being signed: it is shown as a
    // sandboxed document that loads nothing beyond data: images, applies
    // only the viewer's own stylesheets, is not readable by other origins
    // and is kept in no cache.
    const std::string head = BuildResponseHead(
        "200 OK", {{"Content-Type", mimeType + "; charset=utf-8"},
                   {"Server", SERVER_IDENTIFICATION},
                   {"Content-Length", std::to_string(body->size())},
                   {"Content-Security-Policy",
                    secureviewer::ContentSecurityPolicy(answer.shown ? answer.shown->styleSources : std::string())},
                   {"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"}});
    mg_write(conn, head.data(), head.size());
    if (!body->empty())
        mg_write(conn, body->data(), body->size());
    return true;
}

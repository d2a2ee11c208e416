// Serves the secure viewer's displayed content items under
// "/secureviewer/<session token>/<item number>".
#pragma once

#include <string>

#include <CivetServer.h>

class SecureViewerHandler : public CivetHandler {
public:
    // Sent with every content answer.
    static constexpr const char* CONTENT_SECURITY_POLICY =
        "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";

    bool handleGet(CivetServer* server, mg_connection* conn) override;
    // Splits a link at "/secureviewer/" into the session token and the item
    // number (read like atoi). False when the link has no token and "/".
    static bool ParseUrl(const std::string& link, std::string& token, int& item);
};

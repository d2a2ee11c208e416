// Serves the secure viewer's displayed content items under
// "/secureviewer/<session token>/<item number>".
#pragma once

#include <string>

#include <CivetServer.h>

class SecureViewerHandler : public CivetHandler {
public:
    bool handleGet(CivetServer* server, mg_connection* conn) override;
    // Splits a link at "/secureviewer/" into the session token and the item
    // number (read like atoi). False when the link has no token and "/".
    static bool ParseUrl(const std::string& link, std::string& token, int& item);
};

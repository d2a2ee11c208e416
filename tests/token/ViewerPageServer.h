// The local server the viewer's pages come from in the viewer tests, as in
// the program: on a free port, which the data store hands the viewer.
#pragma once

#include <memory>

#include "securityLayer/app/WebServer.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"

namespace viewertest {

// The server started for owner (may be null) with its port in the data
// store; null when it did not start.
inline std::unique_ptr<WebServer> StartPageServer(wxEvtHandler* owner)
{
    auto server = std::make_unique<WebServer>(owner);
    if (!server->Configure(-1, "") || !server->Start())
        return nullptr;
    SecureViewerDataStore::getHandle()->SetHttpPort(server->GetPort());
    return server;
}

}  // namespace viewertest

// The steps of a pass that reach outside servers, provided by the network
// subsystem: start-up registers them (RegisterNetworkSteps) before the
// engine is installed. Until then no server certificates are collected (a
// certified requester cannot be verified), and a response with a DataURL goes
// on to the browser as without one. Both the processing loop and the
// response delivery read them from here.
#pragma once

#include <functional>
#include <string>

#include "securityLayer/slcore/AccessControl.h"

class RequestData;

struct NetworkSteps {
    std::function<void()> startServerCertificateSession;
    std::function<void()> endServerCertificateSession;
    // Opens and ends the one deadline that all outgoing transfers of a
    // request share (references, LocRefContent, environments, images,
    // stylesheets, the requester's server certificate; not the DataURL
    // delivery, which has its own).
    std::function<void()> startRequestTransfers;
    std::function<void()> endRequestTransfers;
    // Posts the response to the request's DataURL (the delivery's DataURL step).
    std::function<bool(RequestData&, std::string&)> deliverToDataUrl;
    // Fetches and checks an outside server's certificate for the
    // classification (empty: NoServerCertificate).
    ServerCertificateCheck checkServerCertificate;
};
void RegisterNetworkSteps(NetworkSteps steps);
// The registered steps (empty ones where nothing was registered).
NetworkSteps CurrentNetworkSteps();

// The seam between the GUI-thread request worker and the engines that answer
// queued requests. The worker hands every Security Layer request (kind 0) to
// the installed Security Layer processor and every remote card session request
// (kind 1) to the installed remote-session processor; each stores its answer in
// the EventQueue under the request's id itself.
#pragma once

#include <memory>

#include "securityLayer/base/EngineHost.h"

struct EventQueueRequest;

class iRequestProcessor {
public:
    virtual ~iRequestProcessor() = default;
    // Runs on the GUI thread, one request at a time.
    // The processor may take the request's body over (it is not used afterwards).
    virtual void Process(EngineHost& main, EventQueueRequest& request) = 0;
};

// Installed at start-up (and by tests); null restores the built-in stand-in.
void SetSecurityLayerProcessor(std::shared_ptr<iRequestProcessor> processor);
std::shared_ptr<iRequestProcessor> GetSecurityLayerProcessor();
void SetRemoteSessionProcessor(std::shared_ptr<iRequestProcessor> processor);
std::shared_ptr<iRequestProcessor> GetRemoteSessionProcessor();

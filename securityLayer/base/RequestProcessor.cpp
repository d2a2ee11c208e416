/*
 * Keeps the two installed request processors behind one mutex and supplies a fallback when none is
 * installed. Each getter returns a shared_ptr copy taken under the lock, so a processor stays
 * alive for the whole call even if a setter replaces it meanwhile. A null installed pointer yields
 * a built-in UnavailableProcessor, which answers every request with a 503 text, so a queued
 * request still gets a response.
 */
#include "securityLayer/base/RequestProcessor.h"

#include <mutex>
#include <string>

#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "securityLayer/base/EventQueue.h"

namespace {

// Answers a request with "503 Service Unavailable" and a short text, so that
// its waiting handler is answered at once.
class UnavailableProcessor : public iRequestProcessor {
public:
    explicit UnavailableProcessor(std::string what) : text(std::move(what)) {}

    void Process(EngineHost&, EventQueueRequest& request) override
    {
        Logger::getHandle()->Error(text + " (request " + std::to_string(request.id) + ")");
        // The body ends in CR LF, and Content-Length counts those two bytes: a 40-character text
        // gives 42.
        const std::string body = text + "\r\n";
        const std::string head = BuildResponseHead("503 Service Unavailable",
                                                   {{"Server", SERVER_IDENTIFICATION},
                                                    {"Content-Type", "text/plain;charset=utf-8"},
                                                    {"Content-Length", std::to_string(body.size())},
                                                    {"Connection", "close"},
                                                    {"Cache-Control", "no-cache"}});
        EventQueue::getHandle()->SetResponse(request.id, head, body);
    }

private:
    const std::string text;
};

// One lock covers both pointers below. Each setter and getter holds it only for the assignment or
// the copy.
std::mutex processorLock;
std::shared_ptr<iRequestProcessor> securityLayerProcessor;
std::shared_ptr<iRequestProcessor> remoteSessionProcessor;

std::shared_ptr<iRequestProcessor> BuiltInSecurityLayerProcessor()
{
    // Function-local static: it is created once, on first use, and every later call shares it.
    static const auto processor =
        std::make_shared<UnavailableProcessor>("no Security Layer processor installed");
    return processor;
}

std::shared_ptr<iRequestProcessor> BuiltInRemoteSessionProcessor()
{
    static const auto processor =
        std::make_shared<UnavailableProcessor>("no remote card session processor installed");
    return processor;
}

}  // namespace

void SetSecurityLayerProcessor(std::shared_ptr<iRequestProcessor> processor)
{
    std::lock_guard<std::mutex> guard(processorLock);
    securityLayerProcessor = std::move(processor);
}

std::shared_ptr<iRequestProcessor> GetSecurityLayerProcessor()
{
    std::lock_guard<std::mutex> guard(processorLock);
    return securityLayerProcessor ? securityLayerProcessor : BuiltInSecurityLayerProcessor();
}

void SetRemoteSessionProcessor(std::shared_ptr<iRequestProcessor> processor)
{
    std::lock_guard<std::mutex> guard(processorLock);
    remoteSessionProcessor = std::move(processor);
}

std::shared_ptr<iRequestProcessor> GetRemoteSessionProcessor()
{
    std::lock_guard<std::mutex> guard(processorLock);
    return remoteSessionProcessor ? remoteSessionProcessor : BuiltInRemoteSessionProcessor();
}

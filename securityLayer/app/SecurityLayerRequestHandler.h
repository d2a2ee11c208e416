// The handler of "/http-security-layer-request" and
// "/https-security-layer-request": it queues each request for the GUI
// thread's request worker, waits for the answer under its id and writes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CivetServer.h>

#include "securityLayer/app/BodyWatch.h"

class wxEvtHandler;
namespace platform {
class UnlinkedFile;
}

class SecurityLayerRequestHandler : public CivetHandler {
public:
    static constexpr std::size_t DEFAULT_MAX_BODY = 64u * 1024u * 1024u;
    static constexpr std::chrono::seconds DEFAULT_WAIT{300};

    explicit SecurityLayerRequestHandler(wxEvtHandler* owner);
    ~SecurityLayerRequestHandler() override = default;

    bool handleGet(CivetServer* server, mg_connection* conn) override;
    bool handlePost(CivetServer* server, mg_connection* conn) override;

    // Request line and header lines as received, each ending with "\r\n".
    static std::string BuildRequestText(const mg_request_info* info);
    // Waits until no handler call is under way any more, at most limit: once
    // the event queue was shut down, the woken handlers still write their
    // answers, which a stopping server would drop. True when none is left.
    static bool WaitUntilHandlersReturned(std::chrono::milliseconds limit);
    // Queues the request (kind 0) in requester's lane, posts event 5002,
    // returns the request id (EventQueue::kRequesterFull: not queued, the
    // requester has its share of requests waiting).
    int SendEvent(std::vector<unsigned char>&& body, const std::string& head,
                  bool isSsl, bool isPost, const std::string& requester = {});
    // Waits for the answer under id (or the deadline) and writes it.
    bool HTTPWaitForEventQueue(int id, mg_connection* conn);
    // Takes the stored answer and writes it to the connection.
    bool CheckSessionAndResponse(int id, mg_connection* conn);

    // The redirect answer for url; false (and no text) when the url cannot go
    // into a Location header (control characters, scheme not http or https).
    static bool BuildRedirect(const std::string& url, std::string& out);

    // The watch over the bodies this handler's server receives.
    BodyWatch& GetBodyWatch() { return bodyWatch; }

    void SetMaxBodySize(std::size_t bytes) { maxBody = bytes; }
    std::size_t GetMaxBodySize() const { return maxBody; }
    // How long a handler waits for its answer (300 s; tests shorten it).
    void SetWaitTimeout(std::chrono::milliseconds timeout) { waitTimeout = timeout; }

private:
    // How a POST body's reading ended (Dropped: by the body watch as too
    // slow; GaveWay: in favour of another body that needed the budget;
    // NoRoom: neither its file nor memory could take it).
    enum class BodyRead { Complete, TooLarge, Broken, OverBudget, Dropped, GaveWay, NoRoom };
    // Reads the body of the request on conn, watched by the server's body
    // watch: into body, or past a small size into file (where the watch
    // gives it room); received: the bytes that arrived.
    BodyRead ReadBody(mg_connection* conn, const mg_request_info* info, std::vector<unsigned char>& body,
                      std::unique_ptr<platform::UnlinkedFile>& file, std::size_t& received);

    wxEvtHandler* owner;
    std::atomic<std::size_t> maxBody{DEFAULT_MAX_BODY};
    std::atomic<std::chrono::milliseconds> waitTimeout{DEFAULT_WAIT};
    BodyWatch bodyWatch;
};

// The hand-over point between the web server's worker threads and the GUI
// thread. A URL handler queues a request with AddRequest, posts command event
// ID_SOCKET_EVENT and waits with WaitForResponse; the GUI-thread request worker
// takes requests with TakeRequest; whoever answers stores the answer with
// SetResponse or SetRedirect under the request's id.
//
// The single worker is shared fairly between requesters (the page or program
// a request comes from, named by the handler that queues it). Each requester
// has a lane of its own, whose requests are taken in the order they came; the
// worker takes turns between the lanes, so that a request waits for at most
// about one request of every other requester with requests waiting, however
// many one page sends. A requester may have a few requests waiting besides
// the one the worker runs for it (SetWaitingPerRequester); AddRequest
// refuses one more. Requests queued without a requester share one lane of
// their own, without that limit.
//
// Answers only ever reach the request they were stored for: an id is "open"
// from AddRequest until its answer is taken or its waiter gives up. Answers for
// ids that are not open are dropped, a waiter that gives up closes its id, and
// reusing an id (ids run 1..2001 and wrap) discards anything left under it.
// Ids with a waiter still waiting, and ids of requests still queued or being
// processed, are skipped when ids wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class UnlinkedFile;
}

// One queued request (copied into and out of the queue).
struct EventQueueRequest {
    std::string head;                 // request line and header lines; kind 1: the session id
    bool isPost = false;
    bool isSsl = false;
    std::vector<unsigned char> body;  // POST body; kind 1: the command URL
    int id = 0;
    int kind = 0;                     // 0 Security Layer request, 1 remote card session request
    std::string requester;            // whose lane the request waits in (empty: the shared lane)
    // A large POST body waits in a file while the request is queued, outside
    // the program's memory; TakeRequest reads it into body.
    std::shared_ptr<const platform::UnlinkedFile> bodyFile;
};

// One stored answer.
struct EventQueueResponse {
    enum Status { None = 0, Raw = 1, Redirect = 2 };
    int status = None;
    std::string text;                    // Raw: response header text; Redirect: the URL
    std::vector<unsigned char> content;  // Raw: response body; Redirect: empty
};

class EventQueue {
public:
    // Highest id handed out before ids start again at 1.
    static constexpr int kMaxId = 2001;
    // How long a URL handler waits for the answer to its request.
    static constexpr std::chrono::seconds kResponseTimeout{300};
    // AddRequest's answer when the requester already has its share of
    // requests waiting: nothing was queued.
    static constexpr int kRequesterFull = -1;
    // How many requests one requester may have waiting, by default.
    static constexpr std::size_t kDefaultWaitingPerRequester = 4;

    // The process-wide queue; created on first use (and again after Destroy).
    static EventQueue* getHandle();
    // Frees the queue with everything still in it. Call only after the web
    // servers have stopped (no handler may still be waiting in it).
    static void Destroy();

    // Queues a request in requester's lane and returns its id; 0 (nothing
    // queued) when every id is still in use, kRequesterFull when requester
    // already has its share of requests waiting. The caller posts the
    // command event.
    int AddRequest(std::string_view head, const std::vector<unsigned char>& body,
                   bool isSsl, bool isPost, int kind, std::string_view requester = {});
    // The same, taking the body over without copying it (a post may be tens of
    // megabytes); body is left empty.
    int AddRequest(std::string_view head, std::vector<unsigned char>&& body,
                   bool isSsl, bool isPost, int kind, std::string_view requester = {});
    int AddRequest(std::string_view head, std::string_view body,
                   bool isSsl, bool isPost, int kind, std::string_view requester = {});
    // The same with a body that waits in a file until the request is taken.
    int AddRequest(std::string_view head, std::unique_ptr<const platform::UnlinkedFile> bodyFile,
                   bool isSsl, bool isPost, int kind, std::string_view requester = {});

    // Whom a request comes from, as the queue shares the worker between
    // requesters: the page's origin from its Origin header, or lacking one
    // (or "null"), from its Referer; else the client's address. Every URL
    // handler that queues requests names them so.
    static std::string RequesterOf(const char* origin, const char* referer, const char* peerAddress);
    // The scheme, host and port of url in the form of an Origin header
    // ("https://a.example", lower case, no default port); empty when url has
    // none.
    static std::string OriginOf(std::string_view url);
    // A requester as the log shows it: printable ASCII only, and not too
    // long (it comes from a header that the page or program chose).
    static std::string RequesterForLog(const std::string& requester);

    // How many requests one (named) requester may have waiting besides the
    // one the worker runs for it (or, while it runs none, besides the one
    // that will run first); at least 1.
    void SetWaitingPerRequester(std::size_t count);
    std::size_t GetWaitingPerRequester();

    // Stores an answer under id. The first answer for an open id wins; an
    // answer for an id that is not open (already answered and taken, given up
    // by its waiter, never handed out) is dropped. Returns whether it was stored.
    bool SetResponse(int id, std::string_view headerText, std::vector<unsigned char> content);
    bool SetResponse(int id, std::string_view headerText, std::string_view content);
    bool SetRedirect(int id, std::string_view url);

    // Returns and removes the answer stored under id (status None when there
    // is none). Taking a stored answer closes the id.
    EventQueueResponse TakeResponse(int id);

    // True when an answer is stored under id.
    bool HasResponse(int id);

    // Waits until an answer is stored under id, the timeout has passed or the
    // queue is shut down, then takes it. On timeout or shutdown the id is
    // closed (a late answer is dropped) and status None is returned.
    EventQueueResponse WaitForResponse(int id, std::chrono::milliseconds timeout = kResponseTimeout);

    // True while a handler waits in WaitForResponse for id.
    bool IsWaiting(int id);

    // Gives up on id without waiting: closes it and drops any stored answer.
    void Abandon(int id);

    // Request worker side: removes the next request into request, its body
    // in memory: the oldest of the lane whose turn it is. Lanes take turns in
    // the order they came; the requester of the request taken last (unless
    // the worker found the queue empty since) goes after every other
    // requester with requests waiting. A request whose body cannot be read
    // back from its file is never handed out: it is answered 503 (as a body
    // that could not be kept) and the next one is taken.
    bool TakeRequest(EventQueueRequest& request);
    // Discards every pending request; stored answers and the id counter stay.
    void ClearRequests();
    // Number of pending requests.
    size_t PendingRequests();

    // Wakes every waiter at once (they return status None) and makes every
    // later wait return immediately until Resume. The main window calls it
    // before it stops the web servers, so that no handler keeps a server
    // worker busy while the GUI thread waits for the server to stop.
    void Shutdown();
    // Lets waits block again (the servers are started again).
    void Resume();
    bool IsShutDown();

private:
    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    int NextIdLocked();
    // Queues request under a new id (0: none free).
    int Queue(EventQueueRequest&& request);
    // Stores the answer of an open id that has none yet (takes the lock) and
    // wakes the handler waiting for it, and only that one; false when the id
    // is not open or answered.
    bool Store(int id, EventQueueResponse&& response);

    // The requests of one requester, oldest first.
    struct Lane {
        std::string requester;
        std::deque<EventQueueRequest> requests;
    };

    std::mutex lock;  // guards everything below
    // The lanes with requests waiting, in the order of their turns.
    std::list<Lane> lanes;
    std::size_t pending = 0;  // requests in all lanes
    std::size_t waitingPerRequester = kDefaultWaitingPerRequester;
    // The requester of the request taken last, while the worker has not
    // found the queue empty since: the one whose request runs.
    std::optional<std::string> lastServed;
    std::map<int, EventQueueResponse> responses;
    std::set<int> openIds;  // ids whose answer may still be stored
    // Ids a handler is waiting for right now, each with the handler's own
    // condition variable (on its stack while it waits; signalled under the
    // lock when its answer is stored or on shutdown).
    std::map<int, std::condition_variable*> waiters;
    std::set<int> queuedIds;   // ids of the requests still in the queue
    int inProcessId = 0;       // id of the request the worker took last (0: none)
    int lastId = 0;
    bool shutDown = false;
};

#include "securityLayer/base/EventQueue.h"

#include "libs/common/HttpHelpers.h"
#include "libs/logging/LibLogging.h"
#include "platform/UnlinkedFile.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace {

std::mutex creationLock;
std::unique_ptr<EventQueue> instance;

// Moves the stored response of id out of the map; false when none is stored.
bool MoveOut(std::map<int, EventQueueResponse>& responses, int id, EventQueueResponse& result)
{
    auto found = responses.find(id);
    if (found == responses.end())
        return false;
    result = std::move(found->second);
    responses.erase(found);
    return true;
}

// A request with all but its body, which the caller adds in its own form.
EventQueueRequest RequestWithoutBody(std::string_view head, bool isSsl, bool isPost, int kind,
                                     std::string_view requester)
{
    EventQueueRequest request;
    request.head.assign(head);
    request.isSsl = isSsl;
    request.isPost = isPost;
    request.kind = kind;
    request.requester.assign(requester);
    return request;
}

}  // namespace

std::string EventQueue::RequesterForLog(const std::string& requester)
{
    constexpr size_t kShown = 200;
    std::string shown;
    for (unsigned char c : requester.substr(0, kShown))
        shown.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    if (requester.size() > kShown)
        shown += "...";
    return shown;
}

std::string EventQueue::OriginOf(std::string_view url)
{
    const auto notSpace = [](char c) { return c != ' ' && c != '\t'; };
    while (!url.empty() && !notSpace(url.front()))
        url.remove_prefix(1);
    while (!url.empty() && !notSpace(url.back()))
        url.remove_suffix(1);
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return {};
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())))
        return {};
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty())
        return {};
    std::string origin;
    for (char c : scheme)
        origin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const std::string defaultPort = origin == "http" ? ":80" : origin == "https" ? ":443" : "";
    origin += "://";
    for (char c : authority)
        origin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!defaultPort.empty() && origin.size() > defaultPort.size() &&
        origin.compare(origin.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
        origin.resize(origin.size() - defaultPort.size());
    return origin;
}

std::string EventQueue::RequesterOf(const char* origin, const char* referer, const char* peerAddress)
{
    // An opaque origin ("null": a sandboxed frame, a local file) names no
    // page; its Referer may.
    if (origin && std::string_view(origin) != "null") {
        std::string named = OriginOf(origin);
        if (!named.empty())
            return named;
    }
    if (referer) {
        std::string named = OriginOf(referer);
        if (!named.empty())
            return named;
    }
    return peerAddress && *peerAddress ? std::string(peerAddress) : std::string("unknown peer");
}

EventQueue* EventQueue::getHandle()
{
    std::lock_guard<std::mutex> guard(creationLock);
    if (!instance)
        instance.reset(new EventQueue());
    return instance.get();
}

void EventQueue::Destroy()
{
    std::lock_guard<std::mutex> guard(creationLock);
    instance.reset();
}

int EventQueue::NextIdLocked()
{
    // Ids run 1..kMaxId and wrap. An id whose handler is still waiting, or
    // whose request is still queued or being processed (its waiter may have
    // given up, but the worker will still answer it), is skipped so that no
    // two live requests share an id and no answer reaches a later request.
    // When every id is taken, 0: the request is refused rather than queued
    // under an id that another live request owns.
    for (int tries = 0; tries < kMaxId; ++tries) {
        lastId = lastId < kMaxId ? lastId + 1 : 1;
        if (!waiters.count(lastId) && !queuedIds.count(lastId) && lastId != inProcessId)
            return lastId;
    }
    return 0;
}

int EventQueue::AddRequest(std::string_view head, const std::vector<unsigned char>& body,
                           bool isSsl, bool isPost, int kind, std::string_view requester)
{
    return AddRequest(head, std::vector<unsigned char>(body), isSsl, isPost, kind, requester);
}

int EventQueue::AddRequest(std::string_view head, std::vector<unsigned char>&& body,
                           bool isSsl, bool isPost, int kind, std::string_view requester)
{
    EventQueueRequest request = RequestWithoutBody(head, isSsl, isPost, kind, requester);
    request.body = std::move(body);
    return Queue(std::move(request));
}

int EventQueue::AddRequest(std::string_view head, std::unique_ptr<const platform::UnlinkedFile> bodyFile,
                           bool isSsl, bool isPost, int kind, std::string_view requester)
{
    EventQueueRequest request = RequestWithoutBody(head, isSsl, isPost, kind, requester);
    request.bodyFile = std::move(bodyFile);
    return Queue(std::move(request));
}

int EventQueue::AddRequest(std::string_view head, std::string_view body,
                           bool isSsl, bool isPost, int kind, std::string_view requester)
{
    return AddRequest(head, std::vector<unsigned char>(body.begin(), body.end()), isSsl, isPost, kind,
                      requester);
}

void EventQueue::SetWaitingPerRequester(std::size_t count)
{
    std::lock_guard<std::mutex> guard(lock);
    waitingPerRequester = std::max<std::size_t>(count, 1);
}

std::size_t EventQueue::GetWaitingPerRequester()
{
    std::lock_guard<std::mutex> guard(lock);
    return waitingPerRequester;
}

int EventQueue::Queue(EventQueueRequest&& request)
{
    std::lock_guard<std::mutex> guard(lock);
    auto lane = std::find_if(lanes.begin(), lanes.end(),
                             [&](const Lane& l) { return l.requester == request.requester; });
    // A requester's share is counted before an id is taken, so that a
    // refused request leaves no trace in the queue. It counts the request
    // the worker runs for it too: so five requests sent at once are all
    // queued whether or not the worker has taken the first yet.
    if (!request.requester.empty()) {
        const std::size_t running = lastServed && *lastServed == request.requester ? 1 : 0;
        const std::size_t waiting = lane != lanes.end() ? lane->requests.size() : 0;
        if (waiting + running >= waitingPerRequester + 1)
            return kRequesterFull;
    }
    request.id = NextIdLocked();
    if (request.id == 0)
        return 0;
    // Whatever an earlier request with this id left behind belongs to it,
    // never to this one.
    responses.erase(request.id);
    openIds.insert(request.id);
    queuedIds.insert(request.id);
    if (lane == lanes.end())
        lane = lanes.insert(lanes.end(), Lane{request.requester, {}});
    const int id = request.id;
    lane->requests.push_back(std::move(request));
    ++pending;
    return id;
}

bool EventQueue::Store(int id, EventQueueResponse&& response)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!openIds.count(id) || responses.count(id))
        return false;
    responses.emplace(id, std::move(response));
    // Signalled under the lock: the waiter's condition variable lives only
    // as long as it waits, which needs the lock to end.
    auto waiter = waiters.find(id);
    if (waiter != waiters.end())
        waiter->second->notify_one();
    return true;
}

bool EventQueue::SetResponse(int id, std::string_view headerText, std::vector<unsigned char> content)
{
    EventQueueResponse response;
    response.status = EventQueueResponse::Raw;
    response.text.assign(headerText);
    response.content = std::move(content);  // an answer of many megabytes is stored without another copy
    return Store(id, std::move(response));
}

bool EventQueue::SetResponse(int id, std::string_view headerText, std::string_view content)
{
    return SetResponse(id, headerText, std::vector<unsigned char>(content.begin(), content.end()));
}

bool EventQueue::SetRedirect(int id, std::string_view url)
{
    EventQueueResponse response;
    response.status = EventQueueResponse::Redirect;
    response.text.assign(url);
    return Store(id, std::move(response));
}

EventQueueResponse EventQueue::TakeResponse(int id)
{
    std::lock_guard<std::mutex> guard(lock);
    EventQueueResponse result;
    if (MoveOut(responses, id, result))
        openIds.erase(id);
    return result;
}

bool EventQueue::HasResponse(int id)
{
    std::lock_guard<std::mutex> guard(lock);
    return responses.count(id) != 0;
}

EventQueueResponse EventQueue::WaitForResponse(int id, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> guard(lock);
    EventQueueResponse result;
    if (!openIds.count(id) && !responses.count(id))
        return result;
    std::condition_variable answered;
    waiters[id] = &answered;
    answered.wait_until(guard, deadline, [&] { return shutDown || responses.count(id) != 0; });
    waiters.erase(id);
    MoveOut(responses, id, result);
    openIds.erase(id);
    return result;
}

bool EventQueue::IsWaiting(int id)
{
    std::lock_guard<std::mutex> guard(lock);
    return waiters.count(id) != 0;
}

void EventQueue::Abandon(int id)
{
    std::lock_guard<std::mutex> guard(lock);
    responses.erase(id);
    openIds.erase(id);
}

bool EventQueue::TakeRequest(EventQueueRequest& request)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The worker drains the queue one request at a time: taking the
            // next one (or finding none) means the previous one is finished.
            if (lanes.empty()) {
                inProcessId = 0;
                lastServed.reset();
                return false;
            }
            // The requester served last has had its turn: where others wait,
            // its lane goes after theirs, also when it was made anew (its
            // lane ran empty when its last request was taken, and it sent
            // more while that request ran).
            if (lanes.size() > 1 && lastServed && lanes.front().requester == *lastServed)
                lanes.splice(lanes.end(), lanes, lanes.begin());
            Lane& lane = lanes.front();
            request = std::move(lane.requests.front());
            lane.requests.pop_front();
            --pending;
            lastServed = lane.requester;
            // A lane with requests left waits for its next turn behind the
            // others.
            if (lane.requests.empty())
                lanes.pop_front();
            else
                lanes.splice(lanes.end(), lanes, lanes.begin());
            queuedIds.erase(request.id);
            inProcessId = request.id;
        }
        if (!request.bodyFile)
            return true;
        // Outside the lock: the handlers go on queueing meanwhile.
        const bool readBack = request.bodyFile->ReadAll(request.body);
        request.bodyFile.reset();
        if (readBack)
            return true;
        // A part of a body must never be processed as the whole: the request
        // is answered as one whose body could not be kept, and the worker
        // goes on with the next.
        Logger::getHandle()->Error("request " + std::to_string(request.id) +
                                   " refused: its body could not be read back from its file");
        EventQueueResponse refusal;
        refusal.status = EventQueueResponse::Raw;
        refusal.text = BuildRefusal("503 Service Unavailable");
        Store(request.id, std::move(refusal));
    }
}

void EventQueue::ClearRequests()
{
    std::lock_guard<std::mutex> guard(lock);
    lanes.clear();
    pending = 0;
    queuedIds.clear();
}

size_t EventQueue::PendingRequests()
{
    std::lock_guard<std::mutex> guard(lock);
    return pending;
}

void EventQueue::Shutdown()
{
    std::lock_guard<std::mutex> guard(lock);
    shutDown = true;
    for (auto& waiter : waiters)
        waiter.second->notify_one();
}

void EventQueue::Resume()
{
    std::lock_guard<std::mutex> guard(lock);
    shutDown = false;
}

bool EventQueue::IsShutDown()
{
    std::lock_guard<std::mutex> guard(lock);
    return shutDown;
}

// The hand-over queue between server threads and the GUI thread: id order,
// first answer wins, every waiter gets exactly its own answer, and shutdown
// releases waiters at once.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/UnlinkedFile.h"
#include "securityLayer/base/EventQueue.h"
#include "tests/support/Deadline.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

// A liveness bound for waits that must end long before their own deadline;
// only a hang reaches it.
const auto kHang = testsupport::Scaled(60s);

class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EventQueue::Destroy();
        queue = EventQueue::getHandle();
    }
    void TearDown() override { EventQueue::Destroy(); }

    // Adds and immediately drops requests until the next id handed out is id.
    void AdvanceTo(int id)
    {
        EventQueueRequest taken;
        for (;;) {
            const int next = queue->AddRequest("GET / HTTP/1.1\r\n\r\n", "", false, false, 0);
            ASSERT_TRUE(queue->TakeRequest(taken));
            queue->Abandon(next);
            if (next % EventQueue::kMaxId + 1 == id)
                return;
        }
    }

    EventQueue* queue = nullptr;
};

std::string Text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(EventQueueTest, IdsRunFromOneTo2001AndWrap)
{
    EventQueueRequest taken;
    for (int expected = 1; expected <= EventQueue::kMaxId; ++expected) {
        ASSERT_EQ(queue->AddRequest("h", "", false, false, 0), expected);
        ASSERT_TRUE(queue->TakeRequest(taken));
    }
    EXPECT_EQ(queue->AddRequest("h", "", false, false, 0), 1);

    EventQueue::Destroy();
    queue = EventQueue::getHandle();
    EXPECT_EQ(queue->AddRequest("h", "", false, false, 0), 1);
}

TEST_F(EventQueueTest, RequestsAreTakenOldestFirstWithTheirFields)
{
    const std::vector<unsigned char> body = {'a', 0, 0xff, 'z'};
    const int first = queue->AddRequest("POST /x HTTP/1.1\r\n\r\n", body, true, true, 0);
    const int second = queue->AddRequest("session-7", "https://cmd.example/q", false, false, 1);

    EventQueueRequest taken;
    ASSERT_TRUE(queue->TakeRequest(taken));
    EXPECT_EQ(taken.id, first);
    EXPECT_EQ(taken.head, "POST /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(taken.body, body);
    EXPECT_TRUE(taken.isSsl);
    EXPECT_TRUE(taken.isPost);
    EXPECT_EQ(taken.kind, 0);

    ASSERT_TRUE(queue->TakeRequest(taken));
    EXPECT_EQ(taken.id, second);
    EXPECT_EQ(taken.head, "session-7");
    EXPECT_EQ(Text(taken.body), "https://cmd.example/q");
    EXPECT_EQ(taken.kind, 1);
    EXPECT_FALSE(queue->TakeRequest(taken));
}

// The worker is shared between requesters. A script of steps: a letter
// queues a request of that requester ("_": one without a requester), "-"
// takes one request, "!" takes until the queue is empty. Each request is
// named by its requester and its number within that requester's requests
// ("A3": the third A queued or refused).
TEST_F(EventQueueTest, RequestersTakeTurnsAndEachHasASmallShare)
{
    const struct {
        const char* name;
        std::size_t share;
        const char* script;
        const char* taken;
        const char* refused;
    } cases[] = {
        {"one requester's requests keep their order", 4, "A A A A !", "A1 A2 A3 A4", ""},
        {"two requesters take turns", 4, "A A A B B !", "A1 B1 A2 B2 A3", ""},
        {"a requester whose request runs waits behind one that came later", 4, "A - A A A A B !",
         "A1 B1 A2 A3 A4 A5", ""},
        {"three requesters in the order they came", 4, "A A B B C C !", "A1 B1 C1 A2 B2 C2", ""},
        {"requesters that come later take no turn before one waiting", 4, "A B B - C - D - !",
         "A1 B1 C1 B2 D1", ""},
        {"the turn passes once the worker was idle", 4, "A ! A B !", "A1 A2 B1", ""},
        {"five at once are all queued, the sixth is refused", 4, "A A A A A A B !", "A1 B1 A2 A3 A4 A5", "A6"},
        {"the sixth is refused while the first runs", 4, "A - A A A A A !", "A1 A2 A3 A4 A5", "A6"},
        {"eight at once while one runs", 4, "A - A A A A A A A !", "A1 A2 A3 A4 A5", "A6 A7 A8"},
        {"a place is free again once its request ends", 4, "A - A A A A A - A !", "A1 A2 A3 A4 A5 A7", "A6"},
        {"the running request keeps its place until it ends", 4, "A A A A A A - A ! A !",
         "A1 A2 A3 A4 A5 A8", "A6 A7"},
        {"the share is each requester's own", 4, "A A A A A B B B B B !", "A1 B1 A2 B2 A3 B3 A4 B4 A5 B5", ""},
        {"a share of one", 1, "A A A B B B !", "A1 B1 A2 B2", "A3 B3"},
        {"requests without a requester share a lane without a limit", 4, "_ _ _ _ _ _ A !",
         "_1 A1 _2 _3 _4 _5 _6", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueue::Destroy();
        queue = EventQueue::getHandle();
        queue->SetWaitingPerRequester(c.share);
        std::map<char, int> counts;
        std::string taken;
        std::string refused;
        const auto append = [](std::string& list, const std::string& name) {
            list += (list.empty() ? "" : " ") + name;
        };
        const auto take = [&] {
            EventQueueRequest request;
            if (!queue->TakeRequest(request))
                return false;
            append(taken, request.head);
            return true;
        };
        for (const char step : std::string(c.script)) {
            if (step == ' ')
                continue;
            if (step == '-') {
                ASSERT_TRUE(take());
            } else if (step == '!') {
                while (take()) {
                }
            } else {
                const std::string name = std::string(1, step) + std::to_string(++counts[step]);
                const std::string requester = step == '_' ? "" : "https://" + std::string(1, step) + ".example";
                const std::size_t before = queue->PendingRequests();
                const int id = queue->AddRequest(name, "", false, true, 0, requester);
                if (id == EventQueue::kRequesterFull) {
                    append(refused, name);
                    EXPECT_EQ(queue->PendingRequests(), before);
                } else {
                    EXPECT_GT(id, 0);
                }
            }
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(queue->PendingRequests(), 0u);
    }
}

// A refused request takes no id, and the requester is kept with its request.
TEST_F(EventQueueTest, ARefusedRequestLeavesNoTrace)
{
    queue->SetWaitingPerRequester(1);
    EXPECT_EQ(queue->AddRequest("first", "", false, true, 0, "https://a.example"), 1);
    EXPECT_EQ(queue->AddRequest("second", "", false, true, 0, "https://a.example"), 2);
    EXPECT_EQ(queue->AddRequest("third", "", false, true, 0, "https://a.example"), EventQueue::kRequesterFull);
    EXPECT_EQ(queue->AddRequest("other", "", false, true, 0, "https://b.example"), 3);
    EventQueueRequest taken;
    ASSERT_TRUE(queue->TakeRequest(taken));
    EXPECT_EQ(taken.head, "first");
    EXPECT_EQ(taken.requester, "https://a.example");
    queue->SetWaitingPerRequester(0);
    EXPECT_EQ(queue->GetWaitingPerRequester(), 1u) << "a requester may always have one request waiting";
}

TEST_F(EventQueueTest, ClearRequestsKeepsAnswersAndIds)
{
    const int id = queue->AddRequest("h", "", false, false, 0);
    ASSERT_TRUE(queue->SetResponse(id, "HTTP/1.1 200 OK\r\n\r\n", "x"));
    queue->AddRequest("h", "", false, false, 0);
    queue->ClearRequests();

    EventQueueRequest taken;
    EXPECT_FALSE(queue->TakeRequest(taken));
    EXPECT_EQ(queue->TakeResponse(id).status, EventQueueResponse::Raw);
    EXPECT_EQ(queue->AddRequest("h", "", false, false, 0), 3);
}

TEST_F(EventQueueTest, FirstAnswerWinsAndTakingEmptiesTheSlot)
{
    const int id = queue->AddRequest("h", "", false, false, 0);
    EXPECT_TRUE(queue->SetRedirect(id, "https://app.example/done"));
    EXPECT_FALSE(queue->SetResponse(id, "HTTP/1.1 200 OK\r\n\r\n", "late"));

    EventQueueResponse answer = queue->TakeResponse(id);
    EXPECT_EQ(answer.status, EventQueueResponse::Redirect);
    EXPECT_EQ(answer.text, "https://app.example/done");
    EXPECT_TRUE(answer.content.empty());

    // Once taken, the id is closed: nothing more is stored or returned for it.
    EXPECT_FALSE(queue->SetRedirect(id, "https://app.example/again"));
    answer = queue->TakeResponse(id);
    EXPECT_EQ(answer.status, EventQueueResponse::None);
    EXPECT_TRUE(answer.text.empty());
    EXPECT_TRUE(answer.content.empty());

    // Ids never handed out take nothing and store nothing.
    EXPECT_EQ(queue->TakeResponse(1999).status, EventQueueResponse::None);
    EXPECT_FALSE(queue->SetResponse(1999, "HTTP/1.1 200 OK\r\n\r\n", ""));
}

TEST_F(EventQueueTest, RawAnswerKeepsBinaryContent)
{
    const int id = queue->AddRequest("h", "", false, false, 0);
    const std::vector<unsigned char> content = {0, 1, 0x80, 0xff, 0};
    ASSERT_TRUE(queue->SetResponse(id, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", content));
    const EventQueueResponse answer = queue->WaitForResponse(id, 1s);
    EXPECT_EQ(answer.status, EventQueueResponse::Raw);
    EXPECT_EQ(answer.text, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(answer.content, content);
}

TEST_F(EventQueueTest, AnswerAfterTheWaiterGaveUpIsDropped)
{
    const int id = queue->AddRequest("h", "", false, false, 0);
    EXPECT_EQ(queue->WaitForResponse(id, 20ms).status, EventQueueResponse::None);
    EXPECT_FALSE(queue->SetResponse(id, "HTTP/1.1 200 OK\r\n\r\n", "stale"));
    EXPECT_FALSE(queue->HasResponse(id));
}

// A stale answer must never reach a later request that gets the same id after
// the ids wrapped: neither one stored after its waiter gave up nor one that
// nobody took.
TEST_F(EventQueueTest, ReusedIdNeverSeesAnOlderAnswer)
{
    const int untaken = queue->AddRequest("h", "", false, false, 0);
    ASSERT_TRUE(queue->SetResponse(untaken, "HTTP/1.1 200 OK\r\n\r\n", "for the first owner"));
    const int gaveUp = queue->AddRequest("h", "", false, false, 0);
    EXPECT_EQ(queue->WaitForResponse(gaveUp, 1ms).status, EventQueueResponse::None);
    queue->SetResponse(gaveUp, "HTTP/1.1 200 OK\r\n\r\n", "late");
    EventQueueRequest taken;
    while (queue->TakeRequest(taken)) {
    }

    AdvanceTo(untaken);
    for (const int reused : {untaken, gaveUp}) {
        SCOPED_TRACE(reused);
        ASSERT_EQ(queue->AddRequest("h", "", false, false, 0), reused);
        EXPECT_FALSE(queue->HasResponse(reused));
        EXPECT_EQ(queue->WaitForResponse(reused, 1ms).status, EventQueueResponse::None);
    }
}

TEST_F(EventQueueTest, IdOfAWaitingHandlerIsSkippedWhenIdsWrap)
{
    const int waiting = queue->AddRequest("h", "", false, false, 0);
    auto answer = std::async(std::launch::async, [&] { return queue->WaitForResponse(waiting, kHang); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return queue->IsWaiting(waiting); }, 60s));

    EventQueueRequest taken;
    ASSERT_TRUE(queue->TakeRequest(taken));
    for (int i = 0; i < EventQueue::kMaxId + 5; ++i) {
        const int id = queue->AddRequest("h", "", false, false, 0);
        ASSERT_NE(id, waiting);
        ASSERT_TRUE(queue->TakeRequest(taken));
        queue->Abandon(id);
    }
    ASSERT_TRUE(queue->SetResponse(waiting, "HTTP/1.1 200 OK\r\n\r\n", "mine"));
    ASSERT_EQ(answer.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(Text(answer.get().content), "mine");
}

// A request whose waiter gave up is still answered by the worker later; until
// then its id must not go to a new request, or that request would receive the
// old answer. With every id in use a new request is refused (id 0).
TEST_F(EventQueueTest, IdsOfRequestsStillQueuedOrInProcessAreNeverHandedOutAgain)
{
    const int slow = queue->AddRequest("h", "slow", false, false, 0);
    EventQueueRequest taken;
    ASSERT_TRUE(queue->TakeRequest(taken));  // the worker is busy with it ...
    EXPECT_EQ(queue->WaitForResponse(slow, 1ms).status, EventQueueResponse::None);  // ... its waiter gives up

    // Requests pile up behind it until every other id is in use.
    std::vector<int> queued;
    for (int i = 0; i < EventQueue::kMaxId - 1; ++i) {
        const int id = queue->AddRequest("h", "", false, false, 0);
        ASSERT_NE(id, 0);
        ASSERT_NE(id, slow);
        queued.push_back(id);
    }
    EXPECT_EQ(queue->AddRequest("h", "refused", false, false, 0), 0);
    EXPECT_EQ(queue->PendingRequests(), queued.size());

    // The late answer of the slow request reaches nobody.
    EXPECT_FALSE(queue->SetResponse(slow, "HTTP/1.1 200 OK\r\n\r\n", "late"));
    // Once the worker moves on, ids become free again.
    ASSERT_TRUE(queue->TakeRequest(taken));
    EXPECT_EQ(taken.id, queued.front());
    EXPECT_EQ(queue->AddRequest("h", "", false, false, 0), slow);
}

// Many server threads queue requests at once (more than 2001 in all, so ids
// wrap); the single consumer sees them in the order they were added and each
// waiter receives exactly the answer written for its own request.
TEST_F(EventQueueTest, ManyThreadsEachWaiterGetsItsOwnAnswer)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    std::atomic<int> wrong{0};
    std::atomic<int> done{0};
    std::vector<std::thread> handlers;
    for (int t = 0; t < kThreads; ++t) {
        handlers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string head = std::to_string(t) + ":" + std::to_string(i);
                const int id = queue->AddRequest(head, "", false, true, 0);
                const EventQueueResponse answer = queue->WaitForResponse(id, kHang);
                if (answer.status != EventQueueResponse::Raw || Text(answer.content) != head)
                    ++wrong;
            }
            ++done;
        });
    }

    std::vector<int> lastSeen(kThreads, -1);
    int previousId = 0;
    int served = 0;
    EventQueueRequest request;
    const auto giveUp = std::chrono::steady_clock::now() + kHang;
    while (served < kThreads * kPerThread && std::chrono::steady_clock::now() < giveUp) {
        if (!queue->TakeRequest(request)) {
            std::this_thread::yield();
            continue;
        }
        // Oldest first: ids come out in the order they were handed out.
        EXPECT_EQ(request.id, previousId % EventQueue::kMaxId + 1);
        previousId = request.id;
        const int t = std::stoi(request.head.substr(0, request.head.find(':')));
        const int i = std::stoi(request.head.substr(request.head.find(':') + 1));
        EXPECT_EQ(i, lastSeen[t] + 1);
        lastSeen[t] = i;
        EXPECT_TRUE(queue->SetResponse(request.id, "HTTP/1.1 200 OK\r\n\r\n", request.head));
        ++served;
    }
    for (auto& handler : handlers)
        handler.join();
    EXPECT_EQ(served, kThreads * kPerThread);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(done, kThreads);
}

TEST_F(EventQueueTest, ShutdownReleasesEveryWaiterUntilResumed)
{
    std::vector<int> ids;
    std::vector<std::future<EventQueueResponse>> waiters;
    for (int i = 0; i < 4; ++i) {
        const int id = queue->AddRequest("h", "", false, false, 0);
        ids.push_back(id);
        waiters.push_back(std::async(std::launch::async, [this, id] {
            return queue->WaitForResponse(id, EventQueue::kResponseTimeout);
        }));
    }
    for (int id : ids)
        ASSERT_TRUE(testsupport::WaitUntil([&] { return queue->IsWaiting(id); }, 60s));

    queue->Shutdown();
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(waiter.get().status, EventQueueResponse::None);
    }
    EXPECT_TRUE(queue->IsShutDown());
    // Released ids are closed: a late answer goes nowhere.
    EXPECT_FALSE(queue->SetResponse(ids[0], "HTTP/1.1 200 OK\r\n\r\n", ""));

    // While shut down a new wait returns at once; after Resume it waits again.
    const int later = queue->AddRequest("h", "", false, false, 0);
    EXPECT_EQ(queue->WaitForResponse(later, kHang).status, EventQueueResponse::None);
    queue->Resume();
    const int resumed = queue->AddRequest("h", "", false, false, 0);
    auto waiter = std::async(std::launch::async, [&] { return queue->WaitForResponse(resumed, kHang); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return queue->IsWaiting(resumed); }, 60s));
    ASSERT_TRUE(queue->SetRedirect(resumed, "https://app.example/"));
    ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(waiter.get().status, EventQueueResponse::Redirect);
}

// A private folder of a test, removed with it, with a folder for the
// bodies' files in it.
struct BodyFolder {
    BodyFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "queue-bodies-XXXXXX").string();
        if (::mkdtemp(pattern.data()) && std::filesystem::create_directory(pattern + "/bodies")) {
            path = pattern;
            bodies = pattern + "/bodies";
        }
    }
    ~BodyFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Empties every file of the bodies' folder that is still open: what a
    // body kept there is lost, as when its file is damaged.
    void LoseWhatFilesHold() const
    {
        DIR* fds = ::opendir("/proc/self/fd");
        ASSERT_NE(fds, nullptr);
        while (const dirent* entry = ::readdir(fds)) {
            const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(link, error).string();
            if (!error && target.rfind(bodies + "/", 0) == 0) {
                ASSERT_EQ(::ftruncate(std::atoi(entry->d_name), 0), 0);
            }
        }
        ::closedir(fds);
    }
    std::string path;
    std::string bodies;
};

std::unique_ptr<const platform::UnlinkedFile> BodyInFile(const std::string& folder, const std::string& bytes)
{
    std::unique_ptr<platform::UnlinkedFile> file = platform::UnlinkedFile::Create(folder);
    if (file && !file->Append(bytes.data(), bytes.size()))
        file.reset();
    return file;
}

// A body that waits in a file reaches the worker whole; one whose file can
// no longer give it back is never handed out: its handler is answered 503,
// the log says so, and the worker gets the next request.
TEST_F(EventQueueTest, ABodyThatCannotBeReadBackIsAnswered503AndNeverHandedOut)
{
    const BodyFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const testsupport::LogCapture log(folder.path);
    const std::string body(100000, 'b');
    const int whole = queue->AddRequest("POST /a HTTP/1.1\r\n", BodyInFile(folder.bodies, body), false, true, 0);
    EventQueueRequest taken;
    ASSERT_TRUE(queue->TakeRequest(taken));
    EXPECT_EQ(taken.id, whole);
    EXPECT_EQ(Text(taken.body), body);
    EXPECT_FALSE(taken.bodyFile);

    const struct {
        const char* name;
        bool followed;  // another request is queued behind it
    } cases[] = {{"alone", false}, {"followed by another", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int lost = queue->AddRequest("POST /b HTTP/1.1\r\n", BodyInFile(folder.bodies, body), false, true, 0);
        const int next = c.followed ? queue->AddRequest("GET /c HTTP/1.1\r\n", "", false, false, 0) : 0;
        auto waiter = std::async(std::launch::async, [&] { return queue->WaitForResponse(lost, kHang); });
        ASSERT_TRUE(testsupport::WaitUntil([&] { return queue->IsWaiting(lost); }, 60s));
        folder.LoseWhatFilesHold();

        EXPECT_EQ(queue->TakeRequest(taken), c.followed);
        if (c.followed) {
            EXPECT_EQ(taken.id, next);
            EXPECT_EQ(taken.head, "GET /c HTTP/1.1\r\n");
        }
        ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready);
        const EventQueueResponse answer = waiter.get();
        EXPECT_EQ(answer.status, EventQueueResponse::Raw);
        EXPECT_EQ(answer.text.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer.text;
        EXPECT_NE(answer.text.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer.text;
        EXPECT_TRUE(answer.content.empty());
        EXPECT_TRUE(log.Has("ERROR", "request " + std::to_string(lost) +
                                         " refused: its body could not be read back from its file"));
    }
    EXPECT_FALSE(queue->TakeRequest(taken));
}

}  // namespace

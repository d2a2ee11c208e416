// The body watch's rules on bodies without sockets (ports nobody uses) or on
// loopback connections nobody reads, timed by a clock of the test's own that
// moves by steps: the least rate judged over the last window, the rate judged
// by what clients sent, and the budget's fair part.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/OwnSockets.h"
#include "securityLayer/app/BodyWatch.h"
#include "tests/support/Deadline.h"

namespace {

using namespace std::chrono_literals;

std::atomic<std::chrono::steady_clock::rep> fakeTicks{0};

BodyWatch::Clock::time_point FakeNow()
{
    return BodyWatch::Clock::time_point(BodyWatch::Clock::duration(fakeTicks.load()));
}

void SetFakeTime(std::chrono::milliseconds since)
{
    fakeTicks.store(std::chrono::duration_cast<BodyWatch::Clock::duration>(1000s + since).count());
}

// A watch on the test's clock whose own thread never looks on its own (the
// tests look after each step), with the default rules otherwise.
struct SteppedWatch {
    SteppedWatch()
    {
        SetFakeTime(0ms);
        watch.SetClock(&FakeNow);
        BodyWatch::Rules rules;
        rules.tick = std::chrono::hours(1);
        watch.SetRules(rules);
    }
    BodyWatch watch;
};

// The ports of bodies without a connection.
constexpr int NO_SERVER = 1;

// A client of 127.0.0.1 on that port.
platform::Peer LocalClient(int port)
{
    return platform::Peer{platform::LoopbackAddress(), port};
}

TEST(BodyWatch, TheLeastRateIsJudgedOverTheLastWindowNotTheBodysWholeLife)
{
    // Bytes a body has received by second t of its life; whether it is
    // dropped by second 60, and if so in which seconds.
    struct Case {
        const char* name;
        std::function<std::size_t(int)> total;
        bool dropped;
        int droppedFrom;
        int droppedBy;
    };
    const std::size_t leastRate = BodyWatch::Rules{}.leastRate;
    const Case cases[] = {
        // Its whole-life average stays above the least rate for minutes;
        // it is dropped as soon as the grace time of 30 s is over.
        {"17 MB in the first second, then nothing", [](int) { return std::size_t{17000000}; }, true, 30, 30},
        {"1 byte every 5 s", [](int t) { return static_cast<std::size_t>(t / 5 + 1); }, true, 30, 30},
        {"twice the least rate", [&](int t) { return 2 * leastRate * static_cast<std::size_t>(t + 1); }, false, 0, 0},
        // The pause lies beyond the grace time.
        {"four times the least rate with a pause of 12 s after second 40",
         [&](int t) { return 4 * leastRate * static_cast<std::size_t>((t <= 40 ? t : t < 52 ? 40 : t - 11) + 1); },
         false, 0, 0},
        // Within a window of its last byte.
        {"four times the least rate until second 40, then nothing",
         [&](int t) { return 4 * leastRate * static_cast<std::size_t>((t <= 40 ? t : 40) + 1); }, true, 41, 60},
    };
    SteppedWatch stepped;
    std::vector<std::unique_ptr<BodyWatch::Reading>> bodies;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        bodies.push_back(std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, LocalClient(static_cast<int>(i) + 1)));
        bodies.back()->Reads();
    }
    std::vector<int> droppedAt(std::size(cases), -1);
    for (int second = 0; second <= 60; ++second) {
        SetFakeTime(std::chrono::seconds(second));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (!bodies[i]->Dropped())
                bodies[i]->Received(cases[i].total(second));
        }
        stepped.watch.LookNow();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (bodies[i]->Dropped() && droppedAt[i] < 0)
                droppedAt[i] = second;
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(bodies[i]->Dropped(), cases[i].dropped);
        if (cases[i].dropped) {
            EXPECT_GE(droppedAt[i], cases[i].droppedFrom);
            EXPECT_LE(droppedAt[i], cases[i].droppedBy);
        }
        EXPECT_FALSE(bodies[i]->DroppedForBudget());
    }
}

// While more bodies arrive than the watch holds, the slowest that have had
// their trial are dropped, but never one well above the least rate, nor a
// young one: the others make way for them. A body's trial begins with its
// handler's first read: before that, what came with its head may wait in
// the server while its worker waits for its turn.
TEST(BodyWatch, TooManyBodiesDropTheSlowestButNeverOneWellAboveTheLeastRate)
{
    SteppedWatch stepped;
    BodyWatch::Rules rules = stepped.watch.GetRules();
    rules.heldBodies = 1;
    stepped.watch.SetRules(rules);
    const std::size_t wellAbove = BodyWatch::WELL_ABOVE * rules.leastRate;
    const struct {
        const char* name;
        std::chrono::milliseconds begun;
        std::optional<std::chrono::milliseconds> read;  // when its handler first reads
        std::size_t received;  // by second 5
        bool dropped;
    } cases[] = {
        {"slow", 0ms, 0ms, 5 * rules.leastRate, true},
        {"just below well above", 0ms, 0ms, 5 * wellAbove - 1024, true},
        {"well above", 0ms, 0ms, 5 * wellAbove, false},
        {"far above", 0ms, 0ms, 50 * wellAbove, false},
        {"young", 4500ms, 4500ms, 0, false},
        {"not read yet", 0ms, std::nullopt, 0, false},
        {"first read late", 0ms, 4500ms, 0, false},
    };
    std::vector<std::unique_ptr<BodyWatch::Reading>> bodies;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SetFakeTime(cases[i].begun);
        bodies.push_back(std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, LocalClient(static_cast<int>(i) + 1)));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].read) {
            SetFakeTime(*cases[i].read);
            bodies[i]->Reads();
        }
    }
    SetFakeTime(5s);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        bodies[i]->Received(cases[i].received);
    stepped.watch.LookNow();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(bodies[i]->Dropped(), cases[i].dropped);
        EXPECT_FALSE(bodies[i]->DroppedForBudget());
    }
}

// Loopback connections whose bytes nobody reads: the watch judges a body by
// what its client sent, not only by what the server has read of it, so one
// the server is slow to read keeps its client's rate, and one whose client
// has sent every byte it announced is never dropped for being slow.
class Loopback {
public:
    Loopback()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 16), 0);
        port = PortOf(listener);
    }
    ~Loopback()
    {
        for (int fd : fds)
            ::close(fd);
        ::close(listener);
    }
    // A connection whose client has sent bytes that nobody read; the
    // client.
    platform::Peer Connect(std::size_t bytes)
    {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        fds.push_back(client);
        fds.push_back(::accept(listener, nullptr, nullptr));
        const std::string data(bytes, 'x');
        EXPECT_EQ(::send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        const platform::Peer peer = LocalClient(PortOf(client));
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return bytes == 0 || platform::UnreadOnPort(port)[peer] == bytes; }, 10s));
        return peer;
    }
    int port = 0;

private:
    static int PortOf(int fd)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    int listener = -1;
    std::vector<int> fds;
};

TEST(BodyWatch, BodiesAreJudgedByWhatTheirClientsSent)
{
    SteppedWatch stepped;
    BodyWatch::Rules rules = stepped.watch.GetRules();
    rules.heldBodies = 1;
    rules.leastRate = 1024;
    stepped.watch.SetRules(rules);
    const std::size_t wellAbove = BodyWatch::WELL_ABOVE * rules.leastRate;
    const struct {
        const char* name;
        std::size_t announced;
        std::size_t sent;  // by second 5, none of it read
        bool dropped;
    } cases[] = {
        {"nothing sent", 100000, 0, true},
        {"just below well above", 100000, 5 * wellAbove - 1024, true},
        {"well above", 100000, 5 * wellAbove, false},
        {"a small body sent whole", 300, 300, false},
        {"a body without a length", 0, 300, true},
    };
    Loopback loopback;
    std::vector<std::unique_ptr<BodyWatch::Reading>> bodies;
    for (const auto& c : cases) {
        bodies.push_back(std::make_unique<BodyWatch::Reading>(stepped.watch, loopback.port,
                                                              loopback.Connect(c.sent), c.announced));
        bodies.back()->Reads();
    }
    SetFakeTime(5s);
    stepped.watch.LookNow();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(bodies[i]->Dropped(), cases[i].dropped);
    }
}

class BodyBudget : public ::testing::Test {
protected:
    using Place = BodyWatch::Place;
    static constexpr std::size_t KIB = 1024;
    static constexpr std::size_t MIB = 1024 * KIB;
    void SetUp() override { BodyWatch::SetBudget(1024 * KIB); }
    void TearDown() override
    {
        bodies.clear();
        BodyWatch::SetBudget(BodyWatch::DEFAULT_BUDGET);
        BodyWatch::SetMemoryBudget(BodyWatch::DEFAULT_MEMORY_BUDGET);
        BodyWatch::SetFolderRoom(nullptr);
    }
    // A body begun now that has received bytes and holds room in memory.
    BodyWatch::Reading& Body(std::size_t room, std::size_t received = 0)
    {
        bodies.push_back(std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, LocalClient(static_cast<int>(bodies.size()) + 1)));
        if (received > 0)
            bodies.back()->Received(received);
        EXPECT_EQ(bodies.back()->Grow(room, Place::Memory, false, ""), Place::Memory);
        return *bodies.back();
    }
    // Ends the reading of body (its handler returns), giving its room back.
    void End(const BodyWatch::Reading& body)
    {
        std::erase_if(bodies, [&body](const auto& b) { return b.get() == &body; });
    }
    SteppedWatch stepped;
    std::vector<std::unique_ptr<BodyWatch::Reading>> bodies;
};

// A body that needs budget while others hold it all, and that stays within
// its part (the budget divided by the bodies being received), takes the
// place of the slowest body beyond its part; small bodies and bodies well
// above the least rate keep theirs.
TEST_F(BodyBudget, ABodyWithinItsPartTakesThePlaceOfTheSlowestBeyondIts)
{
    BodyWatch::Reading& stalled = Body(400 * KIB, 400 * KIB);
    BodyWatch::Reading& fast = Body(400 * KIB);
    BodyWatch::Reading& small = Body(100 * KIB);
    SetFakeTime(9s);
    fast.Received(4096 * KIB);
    SetFakeTime(10s);
    ASSERT_EQ(BodyWatch::BudgetInUse(), 900 * KIB);

    // Four bodies: a part is 256 KiB.
    auto newcomer = std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, LocalClient(100));
    auto taken = std::async(std::launch::async, [&newcomer] { return newcomer->Grow(200 * KIB, Place::Memory, false, ""); });
    ASSERT_TRUE(testsupport::WaitUntil([&stalled] { return stalled.Dropped(); }, 10s));
    EXPECT_TRUE(stalled.DroppedForBudget());
    stepped.watch.LookNow();  // shuts its socket (there is none)
    EXPECT_FALSE(fast.Dropped());
    EXPECT_FALSE(small.Dropped());
    // It waits for the dropped body to give its budget back.
    EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
    End(stalled);
    ASSERT_EQ(taken.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
    EXPECT_EQ(taken.get(), Place::Memory);
    EXPECT_EQ(BodyWatch::BudgetInUse(), 700 * KIB);
}

TEST_F(BodyBudget, ABodyThatWouldHoldMoreThanItsPartIsRefusedAndNobodyGivesWay)
{
    BodyWatch::Reading& stalled = Body(600 * KIB);
    Body(300 * KIB);
    SetFakeTime(10s);
    BodyWatch::Reading newcomer(stepped.watch, NO_SERVER, LocalClient(100));
    SetFakeTime(12s);  // it has had its trial, and sent nothing
    EXPECT_EQ(newcomer.Grow(400 * KIB, Place::Memory, false, ""), Place::None) << "beyond the part of 341 KiB";
    EXPECT_FALSE(stalled.Dropped());
    EXPECT_EQ(BodyWatch::BudgetInUse(), 900 * KIB);
}

// The first room of a body is never refused, however full the budget: a
// small request always gets in. Beyond it the budget holds.
TEST_F(BodyBudget, TheFirstRoomOfABodyIsNeverRefused)
{
    BodyWatch::SetBudget(0);
    BodyWatch::Reading& small = Body(BodyWatch::FIRST_ROOM);
    EXPECT_EQ(BodyWatch::BudgetInUse(), BodyWatch::FIRST_ROOM);
    SetFakeTime(2s);
    EXPECT_EQ(small.Grow(2 * BodyWatch::FIRST_ROOM, Place::Memory, false, ""), Place::None);
    EXPECT_EQ(small.Room(), BodyWatch::FIRST_ROOM);
}

// A body well above the least rate (here 1 MiB a second) takes the room it
// needs, beyond its part, from the bodies that arrive at most half as fast,
// the slowest first, and from no other: not from faster ones, nor from one
// that has not had its trial yet.
TEST_F(BodyBudget, ABodyWellAboveTheLeastRateTakesTheRoomOfBodiesAtLeastTwiceSlower)
{
    BodyWatch::Reading& slowest = Body(200 * KIB, 200 * KIB);
    BodyWatch::Reading& slow = Body(200 * KIB, 200 * KIB);
    BodyWatch::Reading& half = Body(200 * KIB);
    BodyWatch::Reading& faster = Body(200 * KIB);
    auto requester = std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, LocalClient(100));
    ASSERT_EQ(requester->Grow(BodyWatch::FIRST_ROOM, Place::Memory, false, ""), Place::Memory);
    SetFakeTime(2s);
    slow.Received(400 * KIB);
    SetFakeTime(3500ms);
    BodyWatch::Reading& young = Body(100 * KIB, 100 * KIB);
    SetFakeTime(4s);
    half.Received(2 * MIB);          // 512 KiB a second: just half
    faster.Received(2 * MIB + KIB);  // just more than half
    requester->Received(4 * MIB);    // 1 MiB a second
    ASSERT_EQ(BodyWatch::BudgetInUse(), 900 * KIB + BodyWatch::FIRST_ROOM);

    // It needs 492 KiB more than is free: the slowest bodies that may give
    // way do, until that is covered.
    auto taken = std::async(std::launch::async, [&requester] {
        return requester->Grow(600 * KIB + BodyWatch::FIRST_ROOM, Place::Memory, false, "");
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return slowest.Dropped() && half.Dropped() && slow.Dropped(); }, 10s));
    EXPECT_TRUE(slowest.DroppedForBudget());
    EXPECT_FALSE(faster.Dropped());
    EXPECT_FALSE(young.Dropped());
    End(slowest);
    End(slow);
    End(half);
    ASSERT_EQ(taken.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
    EXPECT_EQ(taken.get(), Place::Memory);
    EXPECT_EQ(BodyWatch::BudgetInUse(), 900 * KIB + BodyWatch::FIRST_ROOM);
}

// Bodies well above the least rate that wait for room at the same time are
// served in the order of what their clients sent: the body that has sent
// more gets the room of the one body that may give way; the other is
// refused once it has waited its time.
TEST_F(BodyBudget, BodiesThatWaitForRoomAreServedByWhatTheySent)
{
    BodyWatch::Reading& fast = Body(580 * KIB);
    SetFakeTime(5s);
    auto less = std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, LocalClient(101));
    auto more = std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, LocalClient(102));
    for (BodyWatch::Reading* r : {less.get(), more.get()})
        ASSERT_EQ(r->Grow(BodyWatch::FIRST_ROOM, Place::Memory, false, ""), Place::Memory);
    SetFakeTime(9900ms);
    BodyWatch::Reading& first = Body(400 * KIB);  // not yet past its trial
    SetFakeTime(10s);
    fast.Received(20 * MIB);
    less->Received(3 * MIB);
    more->Received(6 * MIB);

    auto Ask = [](BodyWatch::Reading& r) {
        return std::async(std::launch::async, [&r] { return r.Grow(400 * KIB, Place::Memory, false, ""); });
    };
    auto lessTaken = Ask(*less);
    auto moreTaken = Ask(*more);
    ASSERT_TRUE(testsupport::WaitUntil([] { return BodyWatch::WaitingForRoom() == 2; }, 10s));
    SetFakeTime(11s);
    stepped.watch.LookNow();  // wakes them: the first body may give way now
    ASSERT_TRUE(testsupport::WaitUntil([&first] { return first.Dropped(); }, 10s));
    End(first);
    ASSERT_EQ(moreTaken.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
    EXPECT_EQ(moreTaken.get(), Place::Memory);
    EXPECT_EQ(lessTaken.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(lessTaken.wait_for(testsupport::Scaled(BodyWatch::BUDGET_WAIT + 10s)), std::future_status::ready);
    EXPECT_EQ(lessTaken.get(), Place::None);
    EXPECT_FALSE(fast.Dropped());
}

// A client that connects again after a body that did not arrive whole goes
// on with that body's history: what its new body sends at once counts over
// all the time since the history began, and buys no rate to
// take the room of a steady upload of another client. The burst of a new
// client counts over its own life, as does one whose last body arrived
// whole or ended short longer than a window before, and one that begins
// while another body of its address is being received (a shared address).
TEST_F(BodyBudget, ABurstOnANewConnectionCountsOverItsClientsHistory)
{
    const platform::Peer steady{platform::LoopbackAddress(), 1};
    const platform::Peer other{htonl(0x7f000002), 2};  // 127.0.0.2
    enum class Before { Nothing, EndedShort, ArrivedWhole };
    const struct {
        const char* name;
        Before before;
        std::chrono::milliseconds gap;  // from the end of the earlier body to the new one
        bool beside;                    // another body of the address is being received
        bool takesTheRoom;
    } cases[] = {
        {"a new client", Before::Nothing, 0ms, false, true},
        {"again after a body that ended short", Before::EndedShort, 0ms, false, false},
        {"again after a body that arrived whole", Before::ArrivedWhole, 0ms, false, true},
        {"a window after a body that ended short", Before::EndedShort, 21s, false, true},
        {"beside another body of the address", Before::EndedShort, 0ms, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedWatch watch;  // with no history yet
        if (c.before != Before::Nothing) {
            BodyWatch::Reading earlier(watch.watch, NO_SERVER, other, MIB);
            SetFakeTime(20s);
            earlier.Received(c.before == Before::ArrivedWhole ? MIB : 100 * KIB);
        }
        const auto begin = 20s + c.gap;
        // An upload at 1 MiB a second that holds most of the budget.
        SetFakeTime(begin - 3s);
        auto upload = std::make_unique<BodyWatch::Reading>(watch.watch, NO_SERVER, steady);
        ASSERT_EQ(upload->Grow(600 * KIB, Place::Memory, false, ""), Place::Memory);
        const auto uploadFor = [&upload, begin](int fromTenths, int toTenths) {
            for (int tenths = fromTenths; tenths <= toTenths; tenths += 5) {
                SetFakeTime(begin - 3s + std::chrono::milliseconds(100 * tenths));
                upload->Received(static_cast<std::size_t>(tenths) * MIB / 10);
            }
        };
        uploadFor(5, 30);
        std::optional<BodyWatch::Reading> beside;
        if (c.beside)
            beside.emplace(watch.watch, NO_SERVER, platform::Peer{other.address, 3});
        // The client connects (again) and sends 4 MiB at once.
        BodyWatch::Reading burst(watch.watch, NO_SERVER, other, 60 * MIB);
        ASSERT_EQ(burst.Grow(BodyWatch::FIRST_ROOM, Place::Memory, false, ""), Place::Memory);
        burst.Received(4 * MIB);
        uploadFor(35, 45);
        // 4 MiB in 1.5 s is more than twice the upload's rate; over the 21.5 s
        // of a history it is not even well above the least rate.
        auto taken = std::async(std::launch::async, [&burst] { return burst.Grow(600 * KIB, Place::Memory, false, ""); });
        if (c.takesTheRoom) {
            ASSERT_TRUE(testsupport::WaitUntil([&] { return upload->Dropped(); }, 10s));
            upload.reset();
            ASSERT_EQ(taken.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
            EXPECT_EQ(taken.get(), Place::Memory);
        } else {
            ASSERT_EQ(taken.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
            EXPECT_EQ(taken.get(), Place::None);
            EXPECT_FALSE(upload->Dropped());
        }
    }
}

// Where a body grows: a large one in a file of the runtime folder while the
// folder's file system has room for it beside what other bodies' files
// will still take, else in memory while the memory budget has room, else
// nowhere.
std::size_t folderFree = 0;
std::optional<std::size_t> FakeFolderRoom(const std::string&)
{
    return folderFree;
}

TEST_F(BodyBudget, ALargeBodyGrowsInTheFolderWhileItHasRoomElseInMemory)
{
    BodyWatch::SetBudget(BodyWatch::DEFAULT_BUDGET);
    BodyWatch::SetFolderRoom(&FakeFolderRoom);
    const struct {
        const char* name;
        std::size_t folder;  // free in the folder's file system
        std::size_t memory;  // the memory budget
        Place expected;
    } cases[] = {
        {"the folder has room", 16 * MIB, 4 * MIB, Place::File},
        {"the folder is full", 0, 4 * MIB, Place::Memory},
        {"the folder's room is the other body's", 2 * MIB + 512 * KIB, 4 * MIB, Place::Memory},
        {"neither has room", 0, MIB + 512 * KIB, Place::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bodies.clear();
        SetFakeTime(0s);
        folderFree = 16 * MIB;
        BodyWatch::SetMemoryBudget(c.memory);
        // Another body holds 2 MiB of the folder, of which it has written 1.
        BodyWatch::Reading& other = Body(BodyWatch::FIRST_ROOM);
        other.Received(MIB);
        ASSERT_EQ(other.Grow(2 * MIB, Place::File, true, "folder"), Place::File);
        BodyWatch::Reading& body = Body(MIB);
        SetFakeTime(2s);
        folderFree = c.folder;
        EXPECT_EQ(body.Grow(2 * MIB, Place::File, true, "folder"), c.expected);
        EXPECT_EQ(body.Where(), c.expected == Place::None ? Place::Memory : c.expected);
    }
}

}  // namespace

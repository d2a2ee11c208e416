// Terminal-server support: registration at the broker, the watcher thread
// and the "/ipc" call-back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <CivetServer.h>

#include "platform/TerminalServices.h"
#include "securityLayer/app/TerminalServer.h"
#include "securityLayer/app/WebServer.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"

using namespace servertest;
using namespace std::chrono_literals;

namespace {

// Records the broker GETs instead of sending them.
struct BrokerCalls {
    // Guards urls, because the watcher thread can call the installed function while the test reads
    // Urls().
    std::mutex lock;
    std::vector<std::string> urls;
    // What each recorded GET reports back; a test sets it to false so the next registration fails,
    // and it is atomic because the watcher thread may read it at any time.
    std::atomic<bool> succeed{true};
    void Install()
    {
        // The lambda captures this, so the BrokerCalls object must outlive every call; TearDown
        // resets the function to null before the fixture and its calls member are destroyed.
        SetBrokerGetFunction([this](const std::string& url) {
            std::lock_guard<std::mutex> guard(lock);
            urls.push_back(url);
            return succeed.load();
        });
    }
    // Returns a copy taken under the lock, so a caller can compare it while the watcher keeps
    // appending.
    std::vector<std::string> Urls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return urls;
    }
};

class TerminalServerTest : public ::testing::Test {
protected:
    // The log is opened once per process so that LogSinceMark works, and the shared registration
    // flag left by an earlier test is cleared before broker GETs are routed to calls.
    void SetUp() override
    {
        OpenTestLog();
        terminalServerRegistered = false;
        calls.Install();
    }
    void TearDown() override
    {
        SetBrokerGetFunction(nullptr);
        SetBrokerBaseUrl("http://127.0.0.1:3495");
        TerminalServices::SetServiceQuery(nullptr);
        terminalServerRegistered = false;
    }
    BrokerCalls calls;
};

// Runs a watcher and always stops and joins it, also when a check fails.
class WatcherRun {
public:
    // The default -1 ports serve tests where no service runs, so no registration URL is ever built
    // from them.
    explicit WatcherRun(int httpPort = -1, int httpsPort = -1)
    {
        thread->httpPort = httpPort;
        thread->httpsPort = httpsPort;
        thread->step = 1ms;  // 5 ms between checks, 300 ms while registered
        // started is false when Run fails; Stop then only deletes the thread object, without
        // waiting for it.
        started = thread->Run() == wxTHREAD_NO_ERROR;
    }
    ~WatcherRun() { Stop(); }
    // The steps the watcher slept after the stop request.
    long Stop()
    {
        // Stop can run twice (explicitly and from the destructor); after the first call thread is
        // null and the second returns 0.
        if (!thread) return 0;
        long after = 0;
        if (started) {
            // stepsSlept is read before the request and again after Wait, so the difference counts
            // only the steps slept once the stop was asked for.
            const long before = thread->stepsSlept;
            thread->stopRequested = true;
            thread->Wait();
            after = thread->stepsSlept - before;
            started = false;
        }
        // Deleted on every path, also when Run failed.
        delete thread;
        thread = nullptr;
        return after;
    }
    bool started = false;

private:
    // Built at member initialisation, before the constructor body sets its ports and step, so
    // those settings are in place before Run.
    TerminalServerThread* thread = new TerminalServerThread;
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 20000ms)
{
    return testsupport::WaitUntil(pred, limit);
}

// The first GET succeeds and sets the flag, the second is made to fail and clears it, and
// unregistering clears a flag set by hand; the URLs are built from the default base URL that
// TearDown restores.
TEST_F(TerminalServerTest, RegistrationFollowsTheOutcomeOfTheBrokerCall)
{
    LogMark();
    RegisterAtTerminalServer(40001, 40002);
    EXPECT_TRUE(terminalServerRegistered);
    calls.succeed = false;
    RegisterAtTerminalServer(40003, 40004);
    EXPECT_FALSE(terminalServerRegistered);
    terminalServerRegistered = true;
    UnregisterAtTerminalServer();
    EXPECT_FALSE(terminalServerRegistered);
    EXPECT_EQ(calls.Urls(), (std::vector<std::string>{"http://127.0.0.1:3495/terminalserver/reg/40001/40002",
                                                      "http://127.0.0.1:3495/terminalserver/reg/40003/40004",
                                                      "http://127.0.0.1:3495/terminalserver/unreg"}));
    std::string log = LogSinceMark();
    EXPECT_NE(log.find("success register at terminal server"), std::string::npos);
    EXPECT_NE(log.find("error register at terminal server"), std::string::npos);
}

TEST_F(TerminalServerTest, StandInReportsConsoleSessionAndNoBroker)
{
    EXPECT_TRUE(TerminalServices::IsConsoleSession());
    EXPECT_FALSE(TerminalServices::IsServiceRunning(TERMINAL_SERVER_SERVICE_NAME));
    // The watcher then never calls the broker.
    {
        WatcherRun watcher;
        ASSERT_TRUE(watcher.started);
        // At 5 ms between checks, the 100 ms window gives the watcher about 20 chances to call the
        // broker.
        EXPECT_FALSE(WaitUntil([this] { return !calls.Urls().empty(); }, 100ms));
    }
    // Checked again after the block has stopped and joined the watcher, so a call made during the
    // join is caught too.
    EXPECT_TRUE(calls.Urls().empty());
    EXPECT_FALSE(terminalServerRegistered);
}

TEST_F(TerminalServerTest, WatcherRegistersWhileTheServiceRunsAndForgetsWhenItStops)
{
    std::atomic<bool> running{true};
    std::string askedFor;
    std::mutex askedLock;
    // The lambda captures locals by reference; watcher is declared after them, so it is stopped
    // and joined before they are destroyed.
    TerminalServices::SetServiceQuery([&](const std::string& name) {
        std::lock_guard<std::mutex> guard(askedLock);
        askedFor = name;
        return running.load();
    });
    WatcherRun watcher(41001, 41002);
    ASSERT_TRUE(watcher.started);

    ASSERT_TRUE(WaitUntil([] { return terminalServerRegistered.load(); }));
    EXPECT_EQ(calls.Urls(), std::vector<std::string>{"http://127.0.0.1:3495/terminalserver/reg/41001/41002"});
    {
        std::lock_guard<std::mutex> guard(askedLock);
        EXPECT_EQ(askedFor, "Quillon B\xc3\xbcrgerkartenumgebung f\xc3\xbcr Terminal Server");
    }

    // The broker withdraws the registration; the next check registers again.
    terminalServerRegistered = false;
    // The cleared flag makes the watcher send a second registration GET, so two URLs are recorded.
    ASSERT_TRUE(WaitUntil([] { return terminalServerRegistered.load(); }, 20000ms));
    EXPECT_EQ(calls.Urls().size(), 2u);

    // The service stops: the flag is cleared at the next check, nothing is sent.
    running = false;
    // With the service stopped, the flag drops without an unreg GET, so the count stays at two.
    ASSERT_TRUE(WaitUntil([] { return !terminalServerRegistered.load(); }, 20000ms));
    EXPECT_EQ(calls.Urls().size(), 2u);

    EXPECT_LE(watcher.Stop(), 1) << "a stop request is noticed within a step";
}

TEST_F(TerminalServerTest, IpcShutdownCallWithdrawsTheRegistration)
{
    // The cases show that only the path /ipc/tsshutdown, in any letter case, is handled; a suffix,
    // another name, an empty name or the bare /ipc get a 404 and leave the flag set.
    WebServer server(nullptr);
    ASSERT_TRUE(server.Configure(-1, ""));
    ASSERT_TRUE(server.Start());
    struct Case {
        const char* path;
        bool handled;
    } cases[] = {
        {"/ipc/tsshutdown", true}, {"/ipc/TSShutDown", true}, {"/ipc/tsshutdownx", false},
        {"/ipc/other", false},     {"/ipc/", false},          {"/ipc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Set again before each request, so each case shows only its own effect.
        terminalServerRegistered = true;
        // With Connection: close, the server ends the connection after its answer, so RawExchange
        // returns then instead of at its timeout.
        std::string raw = RawExchange(server.port, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        if (c.handled) {
            EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            EXPECT_FALSE(terminalServerRegistered);
        } else {
            // rfind at position 0 checks that the reply starts with the 404 status line.
            EXPECT_EQ(raw.rfind("HTTP/1.1 404", 0), 0u) << raw;
            EXPECT_TRUE(terminalServerRegistered);
        }
    }
}

// A stand-in broker: a CivetWeb server that records the paths it is asked for.
class BrokerStandIn : public CivetHandler {
public:
    // Every GET is recorded and answered with status 500.
    bool handleGet(CivetServer*, mg_connection* conn) override
    {
        const mg_request_info* info = mg_get_request_info(conn);
        {
            std::lock_guard<std::mutex> guard(lock);
            paths.push_back(info->request_uri);
        }
        // sizeof reply - 1 leaves out the array's terminating null.
        static const char reply[] = "HTTP/1.1 500 Broker Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        mg_write(conn, reply, sizeof reply - 1);
        return true;
    }
    std::mutex lock;
    std::vector<std::string> paths;
};

TEST_F(TerminalServerTest, BrokerGetUsesPlainHttpWithoutProxyAndGivesUpQuickly)
{
    SetBrokerGetFunction(nullptr);
    int port = WebServer::FindFreePort();
    ASSERT_GT(port, 0);
    BrokerStandIn broker;
    CivetServer server(std::vector<std::string>{"listening_ports", "127.0.0.1:" + std::to_string(port)});
    server.addHandler("/terminalserver", broker);
    SetBrokerBaseUrl("http://127.0.0.1:" + std::to_string(port));

    // A proxy in the environment is not used for the broker.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    RegisterAtTerminalServer(42001, 42002);
    unsetenv("http_proxy");
    EXPECT_TRUE(terminalServerRegistered) << "any completed exchange counts, whatever its status";
    UnregisterAtTerminalServer();
    {
        std::lock_guard<std::mutex> guard(broker.lock);
        EXPECT_EQ(broker.paths, (std::vector<std::string>{"/terminalserver/reg/42001/42002", "/terminalserver/unreg"}));
    }

    // A broker that accepts the connection but never answers: the call fails
    // at the transfer's deadline instead of hanging (a hang meets the test's
    // own time limit).
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left zero, so the system picks one, read back by getsockname; the socket listens
    // but never accepts or answers.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    // Expected to return false once the transfer's time limit passes, instead of hanging on the
    // silent peer.
    EXPECT_FALSE(BrokerHttpGet("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/terminalserver/unreg"));
    close(silent);
}

}  // namespace

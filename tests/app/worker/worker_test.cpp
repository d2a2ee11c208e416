// The GUI-thread request worker without web servers: queue order, routing by
// kind, re-entrancy from a dialog's nested event loop, failures, shutdown and
// a close that arrives while a request runs.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include "securityLayer/base/CommandEvents.h"
#include "platform/TerminalServices.h"
#include "securityLayer/app/MainDialog.h"
#include "securityLayer/app/TerminalServer.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/app/worker/WorkerFixture.h"

namespace {

const auto* const privateHome = testsupport::RegisterPrivateEnvironment("tessera-worker");

QuillonTimer::TimerTiming FastTimer()
{
    QuillonTimer::TimerTiming timing;
    timing.pollPeriod = boost::posix_time::milliseconds(10);
    timing.intervalUnit = boost::posix_time::milliseconds(10);
    return timing;
}

// A message box whose answer dispatches the events posted meanwhile, as the
// dialog's own event loop would, before it answers OK.
testsupport::DialogStep AnswerOkWithEvents(std::function<void()> whileShown)
{
    return testsupport::AnswerBy([whileShown = std::move(whileShown)](wxDialog*) {
        whileShown();
        return static_cast<int>(wxID_OK);
    });
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReportToolkitAssertsAsFailures();
        EventQueue::Destroy();
        main = std::make_unique<MainObject>(&app, OfflineEnvironment(), FastTimer());
        app.main = main.get();
        queue = EventQueue::getHandle();
    }
    void TearDown() override
    {
        app.main = nullptr;
        main.reset();
    }

    int Add(const std::string& head, int kind = QUEUED_SECURITY_LAYER)
    {
        return queue->AddRequest(head, "", false, true, kind);
    }

    ProcessorReset resetProcessors;
    FakeApplication app;
    std::unique_ptr<MainObject> main;
    EventQueue* queue = nullptr;
    std::vector<std::string> seen;
};

TEST_F(WorkerTest, TakesRequestsOldestFirstAndRoutesThemByKind)
{
    SetSecurityLayerProcessor(Processor([&](MainObject& m, const EventQueueRequest& r) {
        EXPECT_EQ(&m, main.get());
        EXPECT_TRUE(m.bBusy);
        seen.push_back("sl:" + r.head);
    }));
    SetRemoteSessionProcessor(Processor([&](MainObject&, const EventQueueRequest& r) {
        seen.push_back("remote:" + r.head);
    }));
    Add("a");
    Add("b", QUEUED_QBIF);
    Add("dropped", 2);
    Add("d");

    main->ProcessRequests();
    EXPECT_EQ(seen, (std::vector<std::string>{"sl:a", "remote:b", "sl:d"}));
    EXPECT_EQ(queue->PendingRequests(), 0u);
    EXPECT_FALSE(main->bBusy);
}

// While a page's request runs (its dialog's event loop dispatches the events
// posted meanwhile), that page sends its next request and another page its
// first: the other page's comes first, then the first page's in its order.
TEST_F(WorkerTest, ThePageWhoseRequestRanWaitsBehindAnotherPage)
{
    const auto add = [this](const std::string& head, const std::string& page) {
        ASSERT_GT(queue->AddRequest(head, "", false, true, QUEUED_SECURITY_LAYER, page), 0);
    };
    SetSecurityLayerProcessor(Processor([&](MainObject& m, const EventQueueRequest& r) {
        seen.push_back(r.head);
        if (r.head == "a1") {
            add("a2", "https://a.example");
            add("a3", "https://a.example");
            add("b1", "https://b.example");
            m.ProcessRequests();  // the nested call returns at once
            EXPECT_EQ(seen.size(), 1u);
        }
    }));
    add("a1", "https://a.example");
    main->ProcessRequests();
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
}

// Without an engine installed every request is still answered, so that its
// waiting handler does not wait for its deadline.
TEST_F(WorkerTest, BuiltInProcessorsAnswerEveryKind)
{
    const int sl = Add("GET /http-security-layer-request HTTP/1.1\r\n\r\n");
    const int remote = Add("session", QUEUED_QBIF);
    main->ProcessRequests();
    for (const int id : {sl, remote}) {
        const EventQueueResponse answer = queue->TakeResponse(id);
        EXPECT_EQ(answer.status, EventQueueResponse::Raw) << id;
        EXPECT_EQ(answer.text.rfind("HTTP/1.1 503 ", 0), 0u) << answer.text;
    }
}

// A request shows a modal dialog; while it is up, two more requests arrive
// with their command events. The nested worker call returns at once and the
// running call serves them afterwards, in queue order.
TEST_F(WorkerTest, NestedCallDuringAModalDialogDefersToTheRunningCall)
{
    int nestedEvents = 0;
    SetSecurityLayerProcessor(Processor([&](MainObject&, const EventQueueRequest& r) {
        seen.push_back("start " + r.head);
        if (r.head == "first") {
            Add("second");
            PostCommandEvent(&app, ID_SOCKET_EVENT);
            Add("third");
            PostCommandEvent(&app, ID_SOCKET_EVENT);
            const auto ask = [] {
                wxMessageDialog dialog(nullptr, "Signieren?", "tessera");
                return dialog.ShowModal();
            };
            int answer = wxID_NONE;
            DRIVE_DIALOGS(
                answer = ask(),
                AnswerOkWithEvents([&] {
                    ASSERT_TRUE(PumpUntil([&] { return app.socketEvents >= 2; }));
                    nestedEvents = app.socketEvents;
                }));
            EXPECT_EQ(answer, wxID_OK);
        }
        seen.push_back("end " + r.head);
    }));

    Add("first");
    main->ProcessRequests();

    EXPECT_EQ(nestedEvents, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"start first", "end first", "start second", "end second",
                                              "start third", "end third"}));
    EXPECT_FALSE(main->bBusy);
}

TEST_F(WorkerTest, FailingRequestIsAnsweredAndTheWorkerKeepsServing)
{
    SetSecurityLayerProcessor(Processor([&](MainObject&, const EventQueueRequest& r) {
        seen.push_back(r.head);
        if (r.head == "throws")
            throw std::runtime_error("broken request");
        if (r.head == "throws anything")
            throw 42;
        queue->SetResponse(r.id, "HTTP/1.1 200 OK\r\n\r\n", r.head);
    }));
    const int failing = Add("throws");
    const int odd = Add("throws anything");
    const int fine = Add("fine");
    main->ProcessRequests();

    EXPECT_EQ(seen, (std::vector<std::string>{"throws", "throws anything", "fine"}));
    EXPECT_FALSE(main->bBusy);
    for (const int id : {failing, odd})
        EXPECT_EQ(queue->TakeResponse(id).text.rfind("HTTP/1.1 500 ", 0), 0u) << id;
    EXPECT_EQ(queue->TakeResponse(fine).text, "HTTP/1.1 200 OK\r\n\r\n");

    // The worker lock was released: a later call serves the next request.
    Add("later");
    main->ProcessRequests();
    EXPECT_EQ(seen.back(), "later");
}

TEST_F(WorkerTest, ShutdownDuringARequestLeavesTheRestQueued)
{
    SetSecurityLayerProcessor(Processor([&](MainObject& m, const EventQueueRequest& r) {
        seen.push_back(r.head);
        m.SetShutdown();
    }));
    Add("running");
    Add("left");
    main->ProcessRequests();
    EXPECT_EQ(seen, std::vector<std::string>{"running"});
    EXPECT_EQ(queue->PendingRequests(), 1u);
    EXPECT_TRUE(main->bShutdown);
    EXPECT_FALSE(main->bBusy);
}

// The main window may be closed from a request's dialog; its main object must
// stay alive until the request returned to the worker.
TEST_F(WorkerTest, CloseDuringARequestWaitsUntilTheRequestReturned)
{
    int closed = 0;
    SetSecurityLayerProcessor(Processor([&](MainObject& m, const EventQueueRequest& r) {
        seen.push_back(r.head);
        m.CloseWhenIdle([&] { ++closed; });
        EXPECT_EQ(closed, 0);
        seen.push_back("still alive");
    }));
    Add("request");
    Add("not taken");
    main->ProcessRequests();
    EXPECT_EQ(seen, (std::vector<std::string>{"request", "still alive"}));
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(main->bShutdown);
    EXPECT_EQ(queue->PendingRequests(), 1u);

    main->CloseWhenIdle([&] { ++closed; });  // idle: closes at once
    EXPECT_EQ(closed, 2);
}

TEST_F(WorkerTest, PostCommandEventFromAnotherThreadRunsTheWorkerOnTheGuiThread)
{
    std::thread::id processedOn;
    SetSecurityLayerProcessor(Processor([&](MainObject&, const EventQueueRequest& r) {
        processedOn = std::this_thread::get_id();
        queue->SetResponse(r.id, "HTTP/1.1 200 OK\r\n\r\n", "done");
    }));
    std::atomic<int> answerStatus{-1};
    std::thread handler([&] {
        const int id = queue->AddRequest("h", "", false, false, QUEUED_SECURITY_LAYER);
        PostCommandEvent(&app, ID_SOCKET_EVENT);
        answerStatus = queue->WaitForResponse(id, std::chrono::seconds(60)).status;
    });
    ASSERT_TRUE(PumpUntil([&] { return answerStatus != -1; }));
    handler.join();
    EXPECT_EQ(answerStatus, EventQueueResponse::Raw);
    EXPECT_EQ(processedOn, std::this_thread::get_id());
}

// The main window's single timer event posts the update-check event once.
TEST_F(WorkerTest, UpdateCheckEventIsPostedOnceAfterTheDelay)
{
    main->timer.AddEvent(MainDialog::kUpdateCheckDelaySeconds, true, &MainDialog::CheckUpdateEvt, &app);
    ASSERT_TRUE(PumpUntil([&] { return app.updateEvents == 1 && main->timer.EventCount() == 0; }));
    // No second event follows.
    EXPECT_FALSE(PumpUntil([&] { return app.updateEvents > 1; }, std::chrono::milliseconds(100)));
    EXPECT_EQ(app.updateEvents, 1);
    EXPECT_TRUE(app.updateOnGuiThread);
}

// Terminal-server edition: the servers take free ports, register them with
// the broker, deregister on a console disconnect and register the same ports
// again on the connect, with exactly one watcher running.
class TerminalServerModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReportToolkitAssertsAsFailures();
        EventQueue::Destroy();
        SetBrokerGetFunction([this](const std::string& url) {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(url.substr(GetBrokerBaseUrl().size()));
            return true;
        });
        TerminalServices::SetServiceQuery([](const std::string&) { return false; });
    }
    void TearDown() override
    {
        SetBrokerGetFunction(nullptr);
        TerminalServices::SetServiceQuery(nullptr);
        terminalServerRegistered = false;
    }

    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

    std::mutex lock;
    std::vector<std::string> calls;
};

TEST_F(TerminalServerModeTest, ReconnectRegistersTheSamePortsWithOneWatcher)
{
    FakeApplication app;
    MainObject::Environment environment = OfflineEnvironment();
    environment.terminalServerMode = [] { return true; };
    int published = 0;
    environment.publishHttpPort = [&](int port) { published = port; };
    MainDialog* dialog = nullptr;
    DRIVE_DIALOGS(dialog = new MainDialog(&app, environment, FastTimer()),
                  testsupport::Optional(testsupport::Answer("ok")));
    MainObject& main = dialog->mainObject;
    ASSERT_TRUE(main.httpServer.IsRunning());
    const int httpPort = main.httpServer.GetPort();
    const int httpsPort = main.httpsServer.GetPort();
    EXPECT_NE(httpPort, HTTP_PORT);
    EXPECT_EQ(published, httpPort);
    const std::string registration =
        "/terminalserver/reg/" + std::to_string(httpPort) + "/" + std::to_string(httpsPort);
    EXPECT_EQ(Calls(), std::vector<std::string>{registration});
    ASSERT_NE(main.terminalServerThread, nullptr);
    EXPECT_TRUE(main.terminalServerThread->IsAlive());

    dialog->OnSessionChange(MainDialog::SESSION_CONSOLE_DISCONNECT);
    EXPECT_FALSE(main.httpServer.IsRunning());
    dialog->OnSessionChange(MainDialog::SESSION_CONSOLE_CONNECT);
    EXPECT_EQ(Calls(), (std::vector<std::string>{registration, "/terminalserver/unreg", registration}));
    EXPECT_EQ(main.httpServer.GetPort(), httpPort);
    ASSERT_NE(main.terminalServerThread, nullptr);
    EXPECT_TRUE(main.terminalServerThread->IsAlive());
    EXPECT_EQ(main.terminalServerThread->httpPort, httpPort);
    EXPECT_EQ(main.terminalServerThread->httpsPort, httpsPort);

    delete dialog;
    EXPECT_EQ(Calls().back(), "/terminalserver/unreg");
}

}  // namespace

// The main window with its real servers on the fixed local ports: requests
// travel from an HTTP client through the queue to the worker and back, the
// desktop session changes start and stop the servers, and closing the window
// releases handlers that are still waiting at once.
#include <curl/curl.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LoopbackPost.h"
#include <wx/msgdlg.h>

#include "securityLayer/app/MainDialog.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/FixedPorts.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/app/worker/WorkerFixture.h"

using namespace std::chrono_literals;

namespace {

const auto* const privateHome = testsupport::RegisterPrivateEnvironment("tessera-worker");

using Reply = testsupport::PostReply;

Reply Post(const std::string& path, const std::string& form, const std::vector<std::string>& headers = {})
{
    return testsupport::PostForm(HTTP_PORT, path, form, 120, headers);
}

std::future<Reply> PostAsync(const std::string& form, const std::vector<std::string>& headers = {})
{
    return std::async(std::launch::async,
                      [form, headers] { return Post("/http-security-layer-request", form, headers); });
}

// Answers with the request's form body, so that the client can tell its own
// answer from any other.
std::shared_ptr<iRequestProcessor> EchoProcessor(std::function<void(MainObject&)> during = nullptr)
{
    return Processor([during](MainObject& main, const EventQueueRequest& request) {
        if (during)
            during(main);
        const std::string body(request.body.begin(), request.body.end());
        EventQueue::getHandle()->SetResponse(
            request.id,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n",
            body);
    });
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReportToolkitAssertsAsFailures();
        EventQueue::Destroy();
        const std::string taken = testsupport::ForeignListeners({HTTP_PORT, HTTPS_PORT});
        ASSERT_TRUE(taken.empty()) << taken;
        // A start failure would show a message box; answer it instead of hanging.
        DRIVE_DIALOGS(dialog = new MainDialog(&app, OfflineEnvironment()),
                      testsupport::Optional(testsupport::Answer("ok")));
        app.main = &dialog->GetMainObject();
        ASSERT_TRUE(dialog->mainObject.httpServer.IsRunning());
    }
    void TearDown() override
    {
        app.main = nullptr;
        delete dialog;
    }

    ProcessorReset resetProcessors;
    FakeApplication app;
    MainDialog* dialog = nullptr;
};

TEST_F(MainWindowTest, IsAHiddenFrameNamedTessera)
{
    EXPECT_EQ(dialog->GetTitle(), "tessera");
    EXPECT_EQ(dialog->GetName(), "tessera");
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(dialog->mainObject.httpServer.GetPort(), HTTP_PORT);
}

TEST_F(MainWindowTest, ConcurrentClientsEachGetTheirOwnAnswer)
{
    SetSecurityLayerProcessor(EchoProcessor());
    std::vector<std::future<Reply>> clients;
    // Each from a page of its own: one page may only have a few requests
    // waiting.
    for (int i = 0; i < 6; ++i)
        clients.push_back(PostAsync("XMLRequest=client" + std::to_string(i),
                                    {"Origin: https://page-" + std::to_string(i) + ".example"}));
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(PumpUntil([&] { return clients[i].wait_for(0s) == std::future_status::ready; }));
        const Reply reply = clients[i].get();
        EXPECT_EQ(reply.result, CURLE_OK);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "XMLRequest=client" + std::to_string(i));
    }
}

// Starting the servers again from inside a request (a console connect that
// arrives in a dialog's event loop) must keep the request marked busy, and
// must not restart servers that run (their handlers wait for this thread).
TEST_F(MainWindowTest, StartingServersDuringARequestKeepsItBusy)
{
    bool busyAfterStart = false;
    SetSecurityLayerProcessor(EchoProcessor([&](MainObject&) {
        dialog->OnSessionChange(MainDialog::SESSION_CONSOLE_CONNECT);
        busyAfterStart = dialog->mainObject.bBusy;
    }));
    auto client = PostAsync("XMLRequest=during-connect");
    ASSERT_TRUE(PumpUntil([&] { return client.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(busyAfterStart);
    EXPECT_EQ(client.get().body, "XMLRequest=during-connect");
    EXPECT_FALSE(dialog->mainObject.bBusy);
}

TEST_F(MainWindowTest, SessionChangesStartAndStopTheServers)
{
    SetSecurityLayerProcessor(EchoProcessor());
    MainObject& main = dialog->mainObject;
    for (const int onlyLogged : {int(MainDialog::SESSION_LOCK), int(MainDialog::SESSION_UNLOCK), 99}) {
        dialog->OnSessionChange(onlyLogged);
        EXPECT_TRUE(main.httpServer.IsRunning()) << onlyLogged;
    }

    dialog->OnSessionChange(MainDialog::SESSION_CONSOLE_DISCONNECT);
    EXPECT_FALSE(main.httpServer.IsRunning());
    EXPECT_FALSE(main.httpsServer.IsRunning());
    EXPECT_NE(Post("/http-security-layer-request", "x=1").result, CURLE_OK);

    dialog->OnSessionChange(MainDialog::SESSION_CONSOLE_CONNECT);
    ASSERT_TRUE(main.httpServer.IsRunning());
    EXPECT_EQ(main.httpServer.GetPort(), HTTP_PORT);
    auto client = PostAsync("XMLRequest=after-reconnect");
    ASSERT_TRUE(PumpUntil([&] { return client.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(client.get().body, "XMLRequest=after-reconnect");
}

// Handlers still waiting for the GUI thread when the window goes away are
// released at once instead of holding the server's shutdown for minutes.
TEST_F(MainWindowTest, ClosingWithWaitingClientsFinishesPromptly)
{
    std::vector<std::future<Reply>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(PostAsync("XMLRequest=waiting"));
    // No events are dispatched: the requests stay queued and their handlers wait.
    testsupport::WaitUntil([&] { return EventQueue::getHandle()->PendingRequests() >= clients.size(); }, 60s);
    ASSERT_EQ(EventQueue::getHandle()->PendingRequests(), clients.size());

    app.main = nullptr;
    delete dialog;
    dialog = nullptr;
    for (auto& client : clients) {
        ASSERT_EQ(client.wait_for(testsupport::Scaled(60s)), std::future_status::ready);
        EXPECT_NE(client.get().status, 200);
    }
}

}  // namespace

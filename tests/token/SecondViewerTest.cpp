// A second secure viewer while one is open: two requests posted at once reach
// the processing loop, whose command stage (a test command entered in the
// command table) shows the test variant for each. The second viewer opens
// only after the first closed, with a new token; the first's addresses are
// gone, and neither view shows the other's content.
#include <curl/curl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/webview.h>

#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/app/MainDialog.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/base/RequestProcessor.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "securityLayer/slcore/SimpleCommands.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "tests/app/worker/WorkerFixture.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/FixedPorts.h"
#include "tests/support/LoopbackPost.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/token/TestViewer.h"

using namespace std::chrono_literals;

namespace {

const auto* const privateHome = testsupport::RegisterPrivateEnvironment("tessera-viewer-queue");

// What the test command saw, in the order of the requests it ran.
struct ViewerRun {
    std::string content;
    std::string token;
    std::string address;
    int result = 0;
};
std::vector<ViewerRun> runs;
int commandsRunning = 0;
int mostRunningAtOnce = 0;

// The test command: shows the test variant with a part that names the
// request's turn, and answers like NullOperation when the user signed.
class ViewerCommand : public RecordCommand {
public:
    bool Work() override
    {
        ++commandsRunning;
        mostRunningAtOnce = std::max(mostRunningAtOnce, commandsRunning);
        ViewerRun run;
        run.content = "VIEWER-CONTENT-" + std::to_string(runs.size() + 1);
        auto* viewer = new viewertest::TestViewer("http://127.0.0.1/", true, {{CONTENT_TEXT_PLAIN, run.content}});
        viewer->Frame();
        run.token = SecureViewerDataStore::getHandle()->GetSessionToken();
        run.address = viewer->partUrls.at(0);
        run.result = viewer->ShowModal();
        const int code = viewer->errorCode;
        delete viewer;
        runs.push_back(run);
        --commandsRunning;
        if (run.result != 0) {
            data->errorCode = code;
            return false;
        }
        data->response = std::string("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationResponse xmlns:sl='") +
                         ns::SL12 + "' />";
        return true;
    }
    bool Confirm(int) override { return true; }
    int NotifyDenied(int) override { return 0; }
};

iSecurityLayerCommand* CreateViewerCommand()
{
    return new ViewerCommand;
}
iSecurityLayerCommand* CreateNullOperation()
{
    return new NullOperation;
}

testsupport::PostReply PostNullOperation()
{
    const std::string xml = "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest xmlns:sl='" +
                            std::string(ns::SL12) + "'/>";
    return testsupport::PostForm(HTTP_PORT, "/http-security-layer-request", "XMLRequest=" + UrlEncode(xml));
}

class SecondViewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReportToolkitAssertsAsFailures();
        EventQueue::Destroy();
        const std::string taken = testsupport::ForeignListeners({HTTP_PORT, HTTPS_PORT});
        ASSERT_TRUE(taken.empty()) << taken;
        // The servers' start hands the HTTP port to the viewer data store,
        // as the program's own start does.
        MainObject::Environment environment = OfflineEnvironment();
        environment.publishHttpPort = [](int port) { SecureViewerDataStore::getHandle()->SetHttpPort(port); };
        DRIVE_DIALOGS(dialog = new MainDialog(&app, environment), testsupport::Optional(testsupport::Answer("ok")));
        app.main = &dialog->GetMainObject();
        ASSERT_TRUE(dialog->mainObject.httpServer.IsRunning());
        InstallSecurityLayerEngine();
        FirewallRules::Destroy();
        FirewallRules* rules = FirewallRules::getHandle();
        ASSERT_TRUE(rules->ReadIdentificationChainFromMem(
            "<Identificationchain><entry order='0' class='anonym' identification='.*' action='chain:command' "
            "interaction='none'/></Identificationchain>"));
        ASSERT_TRUE(rules->ReadCommandChainFromMem(
            "<Commandchain><entry order='0' class='anonym' identification='.*' request='.*' action='allow' "
            "interaction='none'/></Commandchain>"));
        RegisterCommandCreator(NullOperationRequest, &CreateViewerCommand);
        runs.clear();
    }
    void TearDown() override
    {
        RegisterCommandCreator(NullOperationRequest, &CreateNullOperation);
        SetSecurityLayerProcessor(nullptr);
        FirewallRules::Destroy();
        app.main = nullptr;
        delete dialog;
    }

    ProcessorReset resetProcessors;
    FakeApplication app;
    MainDialog* dialog = nullptr;
};

std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// Lets the toolkit work (inside a dialog's modal loop too) until condition
// holds or the scaled deadline passed; the condition's value.
bool WaitWithToolkit(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s)
{
    return testsupport::WaitUntil(condition, limit, [] {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(2ms);
    });
}

// The status of a GET of url (0 when the exchange failed).
int GetStatus(const std::string& url)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return static_cast<int>(status);
}

TEST_F(SecondViewer, OpensOnlyAfterTheFirstClosedWithItsOwnTokenAndContent)
{
    std::vector<std::string> shownSources;
    std::vector<std::string> shownUrls;
    int oldAddressStatus = 0;
    const auto look = [&](viewertest::TestViewer* viewer) {
        EXPECT_TRUE(WaitWithToolkit([viewer] { return viewer->LoadEnded(viewer->partUrls.at(0)); }))
            << "the part never loaded";
        shownUrls.push_back(Utf8(viewer->webView->GetCurrentURL()));
        shownSources.push_back(Utf8(viewer->webView->GetPageSource()));
        if (!runs.empty()) {
            // The first viewer has closed: its address answers nothing.
            oldAddressStatus = GetStatus(runs[0].address);
        } else {
            // The second request arrives while this viewer is open and waits.
            EXPECT_TRUE(WaitWithToolkit([] { return EventQueue::getHandle()->PendingRequests() >= 1; }))
                << "the second request never queued";
        }
        return wxID_NONE;
    };
    testsupport::DialogStep first = testsupport::Work<viewertest::TestViewer>(look, "first viewer");
    first.waitLoaded = SecureViewer::ID_WEBVIEW;
    first.press = {SecureViewer::ID_SIGN};
    testsupport::DialogStep second = first;
    second.note = "second viewer";

    std::future<testsupport::PostReply> a;
    std::future<testsupport::PostReply> b;
    {
        testsupport::DialogScript script({first, second});
        a = std::async(std::launch::async, PostNullOperation);
        b = std::async(std::launch::async, PostNullOperation);
        ASSERT_TRUE(WaitWithToolkit([&] {
            return a.wait_for(0s) == std::future_status::ready && b.wait_for(0s) == std::future_status::ready;
        }));
    }
    for (auto* reply : {&a, &b}) {
        const auto answer = reply->get();
        EXPECT_EQ(answer.result, CURLE_OK);
        EXPECT_NE(answer.body.find("NullOperationResponse"), std::string::npos) << answer.body;
    }
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(mostRunningAtOnce, 1) << "the second viewer opened while the first was open";
    EXPECT_NE(runs[0].token, runs[1].token);
    ASSERT_EQ(shownUrls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].result, 0);
        EXPECT_EQ(shownUrls[i], runs[i].address);
        // Plain text on a text page of the viewer's own.
        const secureviewer::ShownPage page = secureviewer::PlainTextPage(
            std::vector<unsigned char>(runs[i].content.begin(), runs[i].content.end()));
        EXPECT_EQ(shownSources[i], std::string(page.body.begin(), page.body.end()));
    }
    EXPECT_EQ(oldAddressStatus, 404);
}

}  // namespace

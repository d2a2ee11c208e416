// Card requests through the whole program in one process: an HTTP client
// posts to the main window's real servers on the fixed ports, the request
// worker runs the processing loop with its card stages (module loading, card
// preselection, release at the end) against the virtual card, and every
// dialog (the consent question, the card-management dialog, its cancel
// question) is answered through the toolkit's modal hooks.
#include "tests/support/DialogDriver.h"

#include <curl/curl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/FixedPorts.h"
#include "tests/support/LoopbackPost.h"
#include <wx/msgdlg.h>

#include "libs/common/Constants.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/app/MainDialog.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/base/RequestProcessor.h"
#include "securityLayer/base/SettingsStore.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/commands/CardManagement.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "tests/support/CardTestSupport.h"
#include "tests/support/CardReqSupport.h"
#include "tests/slcore/EngineTestEnv.h"
#include "tests/app/worker/WorkerFixture.h"

using namespace std::chrono_literals;

using testsupport::Answer;
using testsupport::Click;
using testsupport::DialogScript;
using testsupport::Dismiss;
using testsupport::Optional;
using testsupport::Work;

namespace {

const std::string kDecl = "<?xml version='1.0' encoding='UTF-8' ?>";
const std::string kExt11 = ns::EXT11;

using Reply = testsupport::PostReply;

Reply PostRequest(const std::string& xml)
{
    return testsupport::PostForm(HTTP_PORT, "/http-security-layer-request", "XMLRequest=" + UrlEncode(xml));
}

std::string ManagementRequest(const std::string& body)
{
    return "<slext:CardManagementRequest xmlns:slext='" + kExt11 + "'>" + body + "</slext:CardManagementRequest>";
}

std::string ChannelRequest(const std::string& script)
{
    return "<slext:CardChannelRequest xmlns:slext='" + kExt11 + "'><slext:Script>" + script +
           "</slext:Script></slext:CardChannelRequest>";
}

const std::string kChangeSignaturePin =
    ManagementRequest("<slext:CardAction Action='ChangePIN' ApplicationIdentifier='SecureSignatureApplication'/>");

int ErrorCodeOf(const std::string& text)
{
    const size_t at = text.find("<sl:ErrorCode>");
    if (at == std::string::npos || text.find("ErrorResponse") == std::string::npos)
        return -1;
    return std::atoi(text.c_str() + at + 14);
}

class CardLoop : public cardreq::CardFixture {
protected:
    void SetUp() override
    {
        cardreq::CardFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ReportToolkitAssertsAsFailures();
        SetNotificationSink([this](const NotificationData& n) { notifications.push_back(n.message.utf8_string()); });
        EventQueue::Destroy();
        const std::string taken = testsupport::ForeignListeners({HTTP_PORT, HTTPS_PORT});
        ASSERT_TRUE(taken.empty()) << taken;
        // A start failure would show a message box; answer it instead of hanging.
        DRIVE_DIALOGS(dialog = new MainDialog(&app, OfflineEnvironment()),
                      Optional(Answer("ok")));
        app.main = &dialog->GetMainObject();
        ASSERT_TRUE(dialog->mainObject.httpServer.IsRunning());
        SettingsStore::getHandle()->ClientAtLeast1254 = true;
        Quillon::RegisterCardSubsystem();
        InstallSecurityLayerEngine();
        LoadRules(kConfirmCardRequests);
    }
    void TearDown() override
    {
        SetSecurityLayerProcessor(nullptr);
        FirewallRules::Destroy();
        app.main = nullptr;
        delete dialog;
        SetNotificationSink({});
        SettingsStore::getHandle()->ClientAtLeast1254 = false;
        cardreq::CardFixture::TearDown();
    }

    // Posts from a client thread while this (the GUI) thread runs the
    // worker; dialogs shown meanwhile go to the expectations in force.
    Reply Send(const std::string& xml)
    {
        auto client = std::async(std::launch::async, [xml] { return PostRequest(xml); });
        EXPECT_TRUE(PumpUntil([&] { return client.wait_for(0s) == std::future_status::ready; }));
        Reply reply = client.get();
        EXPECT_EQ(reply.result, CURLE_OK);
        EXPECT_EQ(reply.status, 200);
        return reply;
    }

    // Rules under which card management and card channel requests of the
    // local page run after the command's confirm question, and status
    // requests without one.
    static constexpr const char* kConfirmCardRequests =
        "<Commandchain>"
        "<entry order='0' class='anonym' identification='.*' request='^Card(Management|Channel)Request$' "
        "action='allow' interaction='confirm'/>"
        "<entry order='1' class='anonym' identification='.*' request='.*' action='allow' interaction='none'/>"
        "</Commandchain>";
    void LoadRules(const char* commandChain)
    {
        FirewallRules::Destroy();
        FirewallRules* rules = FirewallRules::getHandle();
        ASSERT_TRUE(rules->ReadIdentificationChainFromMem(
            "<Identificationchain><entry order='0' class='anonym' identification='.*' action='chain:command' "
            "interaction='none'/></Identificationchain>"));
        ASSERT_TRUE(rules->ReadCommandChainFromMem(commandChain));
    }

    // The request ended with the session closed and the module finalised.
    void ExpectReleased()
    {
        const auto trace = Trace();
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[trace.size() - 2].fn, "C_CloseSession");
        EXPECT_EQ(trace.back().fn, "C_Finalize");
        EXPECT_EQ(Quillon::PKCS11Factory::getHandle(true), nullptr);
    }

    ProcessorReset resetProcessors;
    FakeApplication app;
    MainDialog* dialog = nullptr;
    std::vector<std::string> notifications;
};

TEST_F(CardLoop, ConfirmedPinChangeReachesTheCard)
{
    UseProfile("starcos-3.4", [](rapidjson::Document& d) { cardreq::SetAnswers(d, {"ok"}); });
    Reply reply;
    DRIVE_DIALOGS(reply = Send(kChangeSignaturePin),
                  Answer("yes", "consent question"),
                  Work<Quillon::CardManagementDialog>([](Quillon::CardManagementDialog* d) {
                      Click(d->Rows()[0].button);
                      EXPECT_EQ(d->Rows()[0].status->GetLabel(), "Erfolgreich!");
                      Click(d->ContinueButton());
                      return d->GetReturnCode();
                  }));
    EXPECT_EQ(reply.body, kDecl + "<slext:CardManagementResponse xmlns:slext='" + kExt11 +
                              "'><slext:Result ApplicationIdentifier='SecureSignatureApplication' "
                              "CardAction='ChangePIN' Result='OK'  /></slext:CardManagementResponse>");
    const auto changes = Trace("C_SetAttributeValue");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].label, "SK.CH.SIG");
    // The card was preselected without a selection dialog.
    EXPECT_FALSE(Trace("C_OpenSession").empty());
    ExpectReleased();
}

// The cancelled dialog fails the command without a code of its own: the
// loop answers it as any failure without a code.
TEST_F(CardLoop, PinChangeCancelledInTheDialogAnswers1000)
{
    UseProfile("starcos-3.4");
    Reply reply;
    DRIVE_DIALOGS(reply = Send(kChangeSignaturePin),
                  Answer("yes", "consent question"),
                  Work<Quillon::CardManagementDialog>([](Quillon::CardManagementDialog* d) {
                      Click(d->CancelButton());
                      return d->GetReturnCode();
                  }),
                  Answer("yes", "Wollen sie wirklich abbrechen?"));
    EXPECT_EQ(ErrorCodeOf(reply.body), 1000) << reply.body;
    EXPECT_TRUE(Trace("C_SetAttributeValue").empty());
    ExpectReleased();
}

// The program begins to shut down while the card-management dialog is open:
// the card work that was done stays done, but the request ends with 6001 and
// the card is still released.
TEST_F(CardLoop, ShutdownDuringTheCardDialogAnswers6001AndReleasesTheCard)
{
    UseProfile("starcos-3.4");
    Reply reply;
    DRIVE_DIALOGS(reply = Send(kChangeSignaturePin),
                  Answer("yes", "consent question"),
                  Work<Quillon::CardManagementDialog>([this](Quillon::CardManagementDialog* d) {
                      Click(d->Rows()[0].button);
                      dialog->mainObject.bShutdown = true;
                      Click(d->ContinueButton());
                      return d->GetReturnCode();
                  }));
    dialog->mainObject.bShutdown = false;
    EXPECT_EQ(ErrorCodeOf(reply.body), 6001) << reply.body;
    EXPECT_NE(reply.body.find("(shutdown)"), std::string::npos) << reply.body;
    EXPECT_EQ(Trace("C_SetAttributeValue").size(), 1u);
    ExpectReleased();
}

TEST_F(CardLoop, DeclinedConsentNeverOpensTheCardManagement)
{
    UseProfile("starcos-3.4");
    Reply reply;
    DRIVE_DIALOGS(reply = Send(kChangeSignaturePin),
                  Answer("no", "consent question"));
    EXPECT_NE(ErrorCodeOf(reply.body), -1) << reply.body;
    EXPECT_TRUE(Trace("C_SetAttributeValue").empty());
    ExpectReleased();
}

TEST_F(CardLoop, ConfirmedCardChannelScriptIsAnsweredWithItsResults)
{
    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        cardreq::SetString(d, cardreq::Card(d), "resetAtr", "3BDD18008131FE45");
    });
    Reply reply;
    DRIVE_DIALOGS(reply = Send(ChannelRequest(
                      "<slext:Reset cold='TRUE'/>"
                      "<slext:CommandAPDU sequence='1' of='2' expectedSW='9000'>00A4000C023F00</slext:CommandAPDU>"
                      "<slext:CommandAPDU sequence='2' of='2'>00B08200FA</slext:CommandAPDU>")),
                  Answer("yes", "consent question"));
    EXPECT_EQ(reply.body, kDecl + "<slext:CardChannelResponse xmlns:slext='" + kExt11 +
                              "'><slext:Response><slext:ATR rc='0'>3BDD18008131FE45</slext:ATR>"
                              "<slext:ResponseAPDU sequence='1' rc='0' SW='9000'></slext:ResponseAPDU>"
                              "<slext:ResponseAPDU sequence='2' rc='0' SW='9000'>5A0A00005CAC02BA95526A7D0000"
                              "</slext:ResponseAPDU></slext:Response></slext:CardChannelResponse>");
    EXPECT_EQ(Trace("C_CardTransmit").size(), 2u);
    ExpectReleased();
}

// Under the shipped rules a local page may neither run APDU scripts nor
// manage the card: both are refused with a notification before the card is
// used, and no question is asked.
TEST_F(CardLoop, ShippedRulesRefuseCardRequestsOfTheLocalPage)
{
    UseProfile("starcos-3.4");
    FirewallRules::Destroy();
    ASSERT_TRUE(FirewallRules::getHandle()->ReadIdentificationChainFromMem(BUILTIN_IDENTIFICATION_CHAIN));
    ASSERT_TRUE(FirewallRules::getHandle()->ReadCommandChainFromMem(BUILTIN_COMMAND_CHAIN));
    for (const std::string& request :
         {ChannelRequest("<slext:CommandAPDU sequence='1' of='1'>00A4000C023F00</slext:CommandAPDU>"),
          kChangeSignaturePin}) {
        ClearTrace();
        notifications.clear();
        const Reply reply = Send(request);
        EXPECT_EQ(ErrorCodeOf(reply.body), 4501) << reply.body;
        EXPECT_TRUE(Trace("C_CardTransmit").empty());
        EXPECT_TRUE(Trace("C_SetAttributeValue").empty());
        EXPECT_EQ(notifications.size(), 1u);
        ExpectReleased();
    }
}

// GetStatus loads the module itself (it is no card kind) and unloads it again.
TEST_F(CardLoop, GetStatusLoadsAndUnloadsTheModule)
{
    struct Row {
        const char* profile;
        const char* status;
    };
    for (const Row& row : {Row{"starcos-3.4", "ready"}, Row{"blank", "removed"}, Row{"no-card", "removed"}}) {
        SCOPED_TRACE(row.profile);
        UseProfile(row.profile);
        ClearTrace();
        const Reply reply = Send("<?xml version='1.0' encoding='UTF-8'?><sl:GetStatusRequest xmlns:sl='" +
                                 std::string(ns::SL12) + "'/>");
        EXPECT_EQ(reply.body, "<?xml version='1.0' encoding='UTF-8'?><sl:GetStatusResponse xmlns:sl='" +
                                  std::string(ns::SL12) + "'><sl:TokenStatus>" + row.status +
                                  "</sl:TokenStatus></sl:GetStatusResponse>");
        const auto trace = Trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.front().fn, "C_Initialize");
        EXPECT_EQ(trace.back().fn, "C_Finalize");
        EXPECT_TRUE(Trace("C_OpenSession").empty());
    }
}

TEST_F(CardLoop, GetStatusWithTheTokenCheckDisabledAsksNoCard)
{
    UseProfile("no-card");
    SettingsStore::getHandle()->DisableGetTokenCheck = true;
    const Reply reply = Send("<?xml version='1.0' encoding='UTF-8'?><sl:GetStatusRequest xmlns:sl='" +
                             std::string(ns::SL12) + "'/>");
    SettingsStore::getHandle()->DisableGetTokenCheck = false;
    EXPECT_NE(reply.body.find("<sl:TokenStatus>ready</sl:TokenStatus>"), std::string::npos) << reply.body;
    EXPECT_TRUE(Trace().empty());
}

}  // namespace

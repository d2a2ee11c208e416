// The card-management and card-channel commands driven in-process through
// the command interface (Init, Parse, preselection, Check, Work, Release, then
// the end of the request), with the dialogs answered through the modal hooks;
// the script parser, sequence check, runner and response writers.
#include <wx/msgdlg.h>

#include "libs/common/Constants.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/token/commands/CardChannel.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/commands/CardManagement.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/token/binding/CardSelectDialog.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "tests/support/CardReqSupport.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/LogCapture.h"

#include <memory>

using namespace Quillon;

using testsupport::Answer;
using testsupport::Click;
using testsupport::DialogScript;
using testsupport::Dismiss;
using testsupport::Optional;
using testsupport::Work;

namespace {

// The XML declaration that every full response writer puts in front of its root element. Expected
// responses are built by joining it to the root, so any change in its quotes or spacing breaks
// every whole-string comparison below.
const std::string kDecl = "<?xml version='1.0' encoding='UTF-8' ?>";
// The namespace is copied into a std::string so that the request and response helpers can join it
// with operator+.
const std::string kExt11 = ns::EXT11;

// Each test starts with the ClientAtLeast1254 setting switched on and a notification sink that
// stores every message as UTF-8 in `notifications`. TearDown undoes both steps in reverse order
// before the base fixture is torn down.
class Commands : public cardreq::CardFixture {
protected:
    void SetUp() override
    {
        cardreq::CardFixture::SetUp();
        // The channel command needs this flag. CardChannelRefusals shows that with the flag off
        // the command refuses with 4011 before anything is sent, so a test that runs a script
        // relies on this line.
        SettingsStore::getHandle()->ClientAtLeast1254 = true;
        // The sink captures `this`. TearDown replaces it with an empty function so that a later
        // notification cannot reach a fixture that no longer exists.
        SetNotificationSink([this](const NotificationData& n) { notifications.push_back(n.message.utf8_string()); });
    }
    void TearDown() override
    {
        SetNotificationSink({});
        // The settings store is reached through a static handle and outlives the fixture.
        // Resetting the flag here keeps one test's value from leaking into the next.
        SettingsStore::getHandle()->ClientAtLeast1254 = false;
        cardreq::CardFixture::TearDown();
    }

    // The pipeline's order for a card request; the end of the request
    // always follows. Returns the result of the last stage run.
    bool Run(int kind, const std::string& request, RequestData& data)
    {
        // The request fields are filled in before the command exists, because Init receives this
        // same object. The version is fixed to EXT_11, which is why every expected response
        // carries the kExt11 namespace.
        data.kind = kind;
        data.version = SL_VERSION_EXT_11;
        data.xmlRequest = request;
        // CreateCardCommand returns nullptr for a kind it does not handle, for example
        // GetStatusRequest. The unique_ptr owns whatever it returns.
        std::unique_ptr<iSecurityLayerCommand> command(CreateCardCommand(kind));
        // This is EXPECT rather than ASSERT so that the cleanup at the end of Run still runs when
        // no command was created.
        EXPECT_NE(command, nullptr);
        // The `&&` chain runs each stage only while the earlier ones succeeded. `ok` therefore
        // records the first failure, and the later stages of a failed request never run.
        bool ok = command && LoadCardModuleForRequest();
        ok = ok && command->Init(0, &data) && command->Parse();
        // The result of the preselection is ignored on purpose: with two cards it opens no session
        // and the command still goes on to Check and Work. Both card commands return true from
        // AllowEmptyCards.
        if (ok)
            TryInitP11SelectSlotOpenSessionWithoutUserInteraction(command->AllowEmptyCards());
        ok = ok && command->Check() && command->Work();
        // Release runs whenever a command exists, even after a failed stage. The command is then
        // destroyed before the card resources are released, which yields the C_CloseSession then
        // C_Finalize order that ExpectReleased checks.
        if (command)
            command->Release();
        command.reset();
        ReleaseCardResources();
        return ok;
    }

    // The module was finalised at the end of the request, after the session closed.
    void ExpectReleased()
    {
        // Trace() without a name returns every recorded module call, in call order.
        const auto trace = Trace();
        // This is an ASSERT so that the two index operations below never read past a trace with
        // fewer than two entries.
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[trace.size() - 2].fn, "C_CloseSession");
        EXPECT_EQ(trace.back().fn, "C_Finalize");
        // After ReleaseCardResources, asking the factory for its handle yields nullptr, so no
        // module instance is left over for the next request.
        EXPECT_EQ(PKCS11Factory::getHandle(true), nullptr);
    }

    // Holds messages in arrival order. Tests that look at it clear it themselves before the calls
    // they check.
    std::vector<std::string> notifications;
};

// Wraps `body` in the request root, with the slext prefix bound to EXT11. The body is inserted
// unescaped, so callers pass ready-made XML.
std::string ManagementRequest(const std::string& body)
{
    return "<slext:CardManagementRequest xmlns:slext='" + kExt11 + "'>" + body + "</slext:CardManagementRequest>";
}

// Puts `script` inside a Script element under the channel request root, in the same namespace as
// the management request.
std::string ChannelRequest(const std::string& script)
{
    return "<slext:CardChannelRequest xmlns:slext='" + kExt11 + "'><slext:Script>" + script +
           "</slext:Script></slext:CardChannelRequest>";
}

// Builds the full expected management response. Each Result element in the callers ends with two
// spaces before "/>", which is how the writer emits it.
std::string ManagementResponse(const std::string& body)
{
    return kDecl + "<slext:CardManagementResponse xmlns:slext='" + kExt11 + "'>" + body +
           "</slext:CardManagementResponse>";
}

// ---------------------------------------------------------------------------
// Card management

struct ChangeCase {
    const char* what;
    const char* action;  // Action attribute of the request
    const char* profile;
    // The scripted answer that SetAnswers gives to the card's one PIN operation in this case.
    const char* answer;
    // The row's status label right after its button is clicked.
    const char* rowStatus;
    // The expected Result attribute. It also decides whether the row button must still be enabled:
    // it is enabled exactly when this is not "OK".
    const char* result;
};

// GoogleTest uses this overload when it prints a parameter in a failure message, so only `what`
// appears instead of the struct's raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }

class CardManagementChange : public Commands, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(CardManagementChange, RowResultReachesTheResponse)
{
    const ChangeCase& c = GetParam();
    // UseProfile loads the named card profile and lets the lambda patch its JSON before use. Here
    // it sets one answer for the single PIN operation the dialog triggers.
    UseProfile(c.profile, [&](rapidjson::Document& d) { cardreq::SetAnswers(d, {c.answer}); });
    RequestData data;
    bool ok = false;
    const std::string action = c.action;
    // The first argument runs while the handlers that follow answer the modal dialogs it opens.
    // The CardManagementDialog handler drives the row and returns the code the dialog ends with.
    DRIVE_DIALOGS(ok = Run(::CardManagementRequest,
                           ManagementRequest("<slext:CardAction Action='" + action +
                                             "' ApplicationIdentifier='SecureSignatureApplication'/>"),
                           data),
                  Work<CardManagementDialog>([&](CardManagementDialog* d) {
                      EXPECT_EQ(d->GetTitle(), "Kartenverwaltung");
                      // Continue stays disabled until the row has been tried. It becomes enabled
                      // after a failed attempt as well as after a successful one.
                      EXPECT_FALSE(d->ContinueButton()->IsEnabled());
                      EXPECT_EQ(d->Rows()[0].button->GetLabel(), action == "ChangePIN" ? "Change PIN" : "Activate PIN");
                      EXPECT_EQ(d->Rows()[0].status->GetLabel(), "Noch zu Erledigen");
                      Click(d->Rows()[0].button);
                      EXPECT_EQ(d->Rows()[0].status->GetLabel(), c.rowStatus);
                      // Only a row that succeeded disables its button; after Error or Blocked the
                      // user can try again.
                      EXPECT_EQ(d->Rows()[0].button->IsEnabled(), std::string(c.result) != "OK");
                      EXPECT_TRUE(d->ContinueButton()->IsEnabled());
                      Click(d->ContinueButton());
                      return d->GetReturnCode();
                  }));
    // On failure, the error code and text the command left behind are printed.
    ASSERT_TRUE(ok) << data.errorCode << " " << data.errorInfo;
    EXPECT_EQ(data.response,
              ManagementResponse("<slext:Result ApplicationIdentifier='SecureSignatureApplication' "
                                 "CardAction='" + action + "' Result='" +
                                 std::string(c.result) + "'  />"));
    // In every case, including wrong, cancelled and locked answers, exactly one attribute write
    // reaches the module, and it targets the object labelled SK.CH.SIG.
    const auto calls = Trace("C_SetAttributeValue");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].label, "SK.CH.SIG");
    ExpectReleased();
}

// Note that the same answer maps differently by action: "wrong" gives Error for ChangePIN but
// Blocked for ActivatePIN, and the blocked-pin profile gives Blocked for a change but Error for an
// activation.
INSTANTIATE_TEST_SUITE_P(
    Answers, CardManagementChange,
    // An operation's answer 3 is Blocked, any other failure Error: for a change
    // 3 is a locked PIN, for an activation a wrong PIN.
    ::testing::Values(ChangeCase{"confirmed", "ChangePIN", "starcos-3.4", "ok", "Erfolgreich!", "OK"},
                      ChangeCase{"wrong_pin", "ChangePIN", "starcos-3.4", "wrong", "Fehler!", "Error"},
                      ChangeCase{"cancelled_at_prompt", "ChangePIN", "starcos-3.4", "cancel", "Fehler!", "Error"},
                      ChangeCase{"locked_pin", "ChangePIN", "blocked-pin", "ok", "Fehler!", "Blocked"},
                      ChangeCase{"activation_confirmed", "ActivatePIN", "starcos-3.4", "ok", "Erfolgreich!", "OK"},
                      ChangeCase{"activation_wrong_pin", "ActivatePIN", "starcos-3.4", "wrong", "Fehler!", "Blocked"},
                      ChangeCase{"activation_cancelled", "ActivatePIN", "starcos-3.4", "cancel", "Fehler!", "Error"},
                      ChangeCase{"activation_locked_pin", "ActivatePIN", "blocked-pin", "ok", "Fehler!", "Error"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.what); });

TEST_F(Commands, CardManagementCancelledLeavesNoErrorCode)
{
    // The "cancel" answer makes the ChangePIN row fail. The second row carries an Action value the
    // command does not know.
    UseProfile("starcos-3.4", [](rapidjson::Document& d) { cardreq::SetAnswers(d, {"cancel"}); });
    RequestData data;
    // `ok` starts as true, so the EXPECT_FALSE further down shows that Run itself returned false.
    bool ok = true;
    DRIVE_DIALOGS(ok = Run(::CardManagementRequest,
                           ManagementRequest("<slext:CardAction Action='ChangePIN' ApplicationIdentifier='CertifiedApplication'/>"
                                             "<slext:CardAction Action='RenamePIN' ApplicationIdentifier='CertifiedApplication'/>"),
                           data),
                  Work<CardManagementDialog>([](CardManagementDialog* d) {
                      // An unrecognised Action still gets a row; only its button label marks it as
                      // unknown.
                      EXPECT_EQ(d->Rows()[1].button->GetLabel(), "unknown Action");
                      Click(d->Rows()[0].button);
                      Click(d->Rows()[1].button);
                      EXPECT_EQ(d->Rows()[1].status->GetLabel(), "Fehler!");
                      // The unknown action never counts as done: only "Abbrechen" ends the dialog.
                      EXPECT_FALSE(d->ContinueButton()->IsEnabled());
                      Click(d->CancelButton());  // answered No: the dialog stays
                      // While the dialog stays open its return code is still 0.
                      EXPECT_EQ(d->GetReturnCode(), 0);
                      Click(d->CancelButton());  // answered Yes
                      return d->GetReturnCode();
                  }),
                  Answer("no", "Wollen sie wirklich abbrechen? (No)"),
                  Answer("yes", "Wollen sie wirklich abbrechen? (Yes)"));
    // The command fails without a code of its own; the pipeline answers it.
    EXPECT_FALSE(ok);
    // The error code, error text and response all keep the empty values they had before the
    // request.
    EXPECT_EQ(data.errorCode, 0);
    EXPECT_EQ(data.errorInfo, "");
    EXPECT_EQ(data.response, "");
    ExpectReleased();
}

TEST_F(Commands, CardManagementActivationWithHintsAndSoftwarePinEntry)
{
    // The client version is set before the profile is loaded. The first row's element text "abc"
    // never reaches the dialog: that row shows a hint built by the command, while the second row
    // shows its request text verbatim.
    SetClientVersion("1.3.2.11");
    UseProfile("acos-emv-a04");
    RequestData data;
    bool ok = false;
    const std::string longText = "Bitte zuerst die Transport-PIN aus dem Brief eingeben.";
    DRIVE_DIALOGS(ok = Run(::CardManagementRequest,
                           ManagementRequest("<slext:CardAction Action='ActivatePIN' "
                                             "ApplicationIdentifier='SecureSignatureApplication'>abc</slext:CardAction>"
                                             "<slext:CardAction Action='ActivatePIN' ApplicationIdentifier='CertifiedApplication' "
                                             "Name='Meine Karten-PIN'>" +
                                                 longText + "</slext:CardAction>"),
                           data),
                  Work<CardManagementDialog>([&](CardManagementDialog* d) {
                      EXPECT_EQ(d->Rows()[0].hint,
                                "To activate the PIN please enter 9,7,8,6,0,8 \nand then enter your new 6 digit PIN "
                                "twice.");
                      EXPECT_EQ(d->Rows()[1].hint, wxString::FromUTF8(longText));
                      Click(d->Rows()[0].button);
                      Click(d->Rows()[1].button);  // shows the hint box first
                      Click(d->ContinueButton());
                      return d->GetReturnCode();
                  }),
                  Answer("ok", "PIN Aktivieren"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(data.response,
              ManagementResponse("<slext:Result ApplicationIdentifier='SecureSignatureApplication' CardAction='ActivatePIN' "
                                 "Result='OK'  /><slext:Result ApplicationIdentifier='CertifiedApplication' "
                                 "CardAction='ActivatePIN' Result='OK'  />"));
    // Each trace entry lists its attributes as (type, hex value) pairs. The first activation
    // writes two attributes, both set to "01"; the second writes one attribute, set to "00".
    const auto calls = Trace("C_SetAttributeValue");
    ASSERT_EQ(calls.size(), 2u);
    using A = std::vector<std::pair<unsigned long, std::string>>;
    EXPECT_EQ(calls[0].attributes, (A{{0x200, "01"}, {0x80000002UL, "01"}}));
    EXPECT_EQ(calls[1].attributes, (A{{0x200, "00"}}));
    // The second row's CertifiedApplication maps to the object labelled SK.CH.EKEY, as
    // SecureSignatureApplication maps to SK.CH.SIG above.
    EXPECT_EQ(calls[1].label, "SK.CH.EKEY");
}

TEST_F(Commands, CardManagementReadsPinStatesWithoutDialog)
{
    struct Row {
        const char* profile;
        std::string expected;
    };
    const Row rows[] = {
        {"starcos-3.4",
         "<slext:Result ApplicationIdentifier='CertifiedApplication' CardAction='ReadPINStatus' Result='Active' "
         "RetryCount='3'  />"
         "<slext:AllPINs>"
         "<slext:Appl ApplicationIdentifier='SecureSignatureApplication' Name='Signatureanwendung' Status='Active' "
         "RetryCount='3'  />"
         "<slext:Appl ApplicationIdentifier='CertifiedApplication' Name='Geheimhaltungsanwendung' Status='Active' "
         "RetryCount='3'  />"
         "<slext:Appl ApplicationIdentifier='InfoboxApplication' Name='Personenbindungsbereich' Status='Active' "
         "RetryCount='3'  />"
         "</slext:AllPINs>"},
        {"blocked-pin",
         "<slext:Result ApplicationIdentifier='CertifiedApplication' CardAction='ReadPINStatus' Result='Active' "
         "RetryCount='3'  />"
         "<slext:AllPINs>"
         "<slext:Appl ApplicationIdentifier='SecureSignatureApplication' Name='Signatureanwendung' Status='Blocked' "
         "RetryCount='0'  />"
         "<slext:Appl ApplicationIdentifier='CertifiedApplication' Name='Geheimhaltungsanwendung' Status='Active' "
         "RetryCount='3'  />"
         "<slext:Appl ApplicationIdentifier='InfoboxApplication' Name='Personenbindungsbereich' Status='Active' "
         "RetryCount='3'  />"
         "</slext:AllPINs>"},
        {"cardos-5.3",  // no PIN status on this card type
         "<slext:Result ApplicationIdentifier='CertifiedApplication' CardAction='ReadPINStatus' Result='Error'  />"
         "<slext:AllPINs>"
         "<slext:Appl ApplicationIdentifier='SecureSignatureApplication' Name='Signatureanwendung' Status='Error'  />"
         "<slext:Appl ApplicationIdentifier='CertifiedApplication' Name='Geheimhaltungsanwendung' Status='Error'  />"
         "<slext:Appl ApplicationIdentifier='InfoboxApplication' Name='Personenbindungsbereich' Status='Error'  />"
         "</slext:AllPINs>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        // The trace is cleared for each row so that each row's calls, including the closing pair
        // that ExpectReleased reads, start fresh.
        ClearTrace();
        UseProfile(r.profile);
        RequestData data;
        // No dialog answer is scripted while reading PIN states. Both actions complete through
        // Check and Work without user interaction.
        DialogScript noDialogs({});
        // One request asks for a single ReadPINStatus and for ReadAllPINs. The response lists the
        // single Result first and then one Appl entry for each of the three applications. An entry
        // with status Error has no RetryCount attribute.
        ASSERT_TRUE(Run(::CardManagementRequest,
                        ManagementRequest("<slext:CardAction Action='ReadPINStatus' "
                                          "ApplicationIdentifier='CertifiedApplication'/><slext:ReadAllPINs/>"),
                        data));
        EXPECT_EQ(data.response, ManagementResponse(r.expected));
        ExpectReleased();
    }
}

TEST_F(Commands, CardManagementRequestParsing)
{
    // The parser is used on its own, without a command or a card.
    Quillon::CardManagementRequest parser;
    // Element and attribute names match regardless of case and prefix, and the namespace URI is
    // not checked. The Unrelated element is skipped, and readallpins is found in lower case.
    parser.parse("<x:cardmanagementrequest xmlns:x='urn:any'>"
                 "<x:cardaction x:action='changepin' applicationidentifier='INFOBOXAPPLICATION' Name='Meine PIN'/>"
                 "<CardAction Action='UnblockPIN' ApplicationIdentifier='Other'/>"
                 "<CardAction ApplicationIdentifier='SecureSignatureApplication'/>"
                 "<Unrelated/><readallpins/></x:cardmanagementrequest>");
    ASSERT_FALSE(parser.error);
    EXPECT_TRUE(parser.readAllPINs);
    ASSERT_EQ(parser.actions.size(), 3u);
    EXPECT_EQ(parser.actions[0].action, ACTION_CHANGE_PIN);
    EXPECT_EQ(parser.actions[0].application, APPLICATION_INFOBOX);
    EXPECT_EQ(parser.actions[0].name, "Meine PIN");
    EXPECT_EQ(parser.actions[1].action, ACTION_UNBLOCK_PIN);
    // An ApplicationIdentifier the parser does not know gives APPLICATION_NONE; the action is
    // still kept.
    EXPECT_EQ(parser.actions[1].application, APPLICATION_NONE);
    // An action without an Action attribute is still collected, as ACTION_NONE. It keeps the
    // defaults: not done, and a retry count of -1.
    EXPECT_EQ(parser.actions[2].action, ACTION_NONE);
    EXPECT_EQ(parser.actions[2].status, STATUS_NOT_DONE);
    EXPECT_EQ(parser.actions[2].retryCount, -1);

    // Empty text, an unclosed element, mismatched tags and a DOCTYPE that declares an external
    // entity each set `error` instead of producing actions.
    for (const char* bad : {"", "<open>", "<a><b></a>", "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>"}) {
        Quillon::CardManagementRequest broken;
        broken.parse(bad);
        EXPECT_TRUE(broken.error) << bad;
    }
}

// Text that is no XML reaches neither parser's XML or DOM exception branch:
// it is logged as the parse error of the request named.
TEST_F(Commands, MalformedRequestsAreLoggedAsParseErrors)
{
    // Mark sets the start point for Texts, so each pass sees only the ERROR entries logged since
    // that mark. That is exactly one entry per parser, management first.
    testsupport::LogCapture log(workDir);
    for (const char* bad : {"<open>", "<a><b></a>", "no markup at all"}) {
        SCOPED_TRACE(bad);
        log.Mark();
        Quillon::CardManagementRequest management;
        management.parse(bad);
        EXPECT_TRUE(management.error);
        Quillon::CardChannelRequest channel;
        channel.parse(bad);
        EXPECT_TRUE(channel.error);
        EXPECT_EQ(log.Texts("ERROR"),
                  (std::vector<std::string>{
                      "Fehler beim Parsen des XML Dokuments (CardManagementRequest::parse(std::string input))",
                      "Fehler beim Parsen des XML Dokuments (CardChannelRequest::parse(std::string input))"}));
    }
}

TEST_F(Commands, CardManagementParseErrorAnswers4000)
{
    UseProfile("starcos-3.4");
    RequestData data;
    bool ok = true;
    // "<broken" fails in Parse. The message box it opens is answered "ok"; its title is not
    // checked.
    DRIVE_DIALOGS(ok = Run(::CardManagementRequest, "<broken", data), Answer("ok"));
    EXPECT_FALSE(ok);
    // A parse failure leaves its own code and text in the request data, unlike the cancelled
    // dialog above, which left none.
    EXPECT_EQ(data.errorCode, 4000);
    EXPECT_EQ(data.errorInfo, "Fehler beim Parsen des CardManagement-Requests.");
}

// ---------------------------------------------------------------------------
// Card channel: the command

TEST_F(Commands, CardChannelRunsAScriptAfterAReset)
{
    // The patched reset ATR is what the ATR element of the response reports.
    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        cardreq::SetString(d, cardreq::Card(d), "resetAtr", "3BDD18008131FE45");
    });
    RequestData data;
    DialogScript noDialogs({});
    // A cold reset is followed by two APDUs, the second given as CDATA. Both reach the card, and
    // their results appear in document order after the ATR.
    ASSERT_TRUE(Run(::CardChannelRequest,
                    ChannelRequest("<slext:Reset cold='TRUE'/>"
                                   "<slext:CommandAPDU sequence='1' of='2' expectedSW='9000'>00A4000C023F00</slext:CommandAPDU>"
                                   "<slext:CommandAPDU sequence='2' of='2'><![CDATA[00B08200FA]]></slext:CommandAPDU>"),
                    data))
        << data.errorCode << " " << data.errorInfo;
    // The response to the first APDU carries no data, so its element is empty. The second carries
    // the card's data before the closing tag.
    EXPECT_EQ(data.response, kDecl + "<slext:CardChannelResponse xmlns:slext='" + kExt11 +
                                 "'><slext:Response><slext:ATR rc='0'>3BDD18008131FE45</slext:ATR>"
                                 "<slext:ResponseAPDU sequence='1' rc='0' SW='9000'></slext:ResponseAPDU>"
                                 "<slext:ResponseAPDU sequence='2' rc='0' SW='9000'>5A0A00005CAC02BA95526A7D0000"
                                 "</slext:ResponseAPDU></slext:Response></slext:CardChannelResponse>");
    ExpectReleased();
}

TEST_F(Commands, CardChannelRunsOnThePreselectedSessionOnly)
{
    // Two cards: the preselection opens no session, and the command asks for
    // no card of its own; the APDU fails and the script stops there.
    UseProfile("two-cards");
    RequestData data;
    bool ok = false;
    {
        DialogScript noDialogs({});
        // The script runs inside a scope so that the empty dialog script ends before the checks
        // below.
        ok = Run(::CardChannelRequest,
                 ChannelRequest("<slext:CommandAPDU sequence='1' of='2'>00A4000C022F02</slext:CommandAPDU>"
                                "<slext:CommandAPDU sequence='2' of='2'>00A4000C023F00</slext:CommandAPDU>"),
                 data);
    }
    ASSERT_TRUE(ok) << data.errorCode << " " << data.errorInfo;
    // The failed first APDU is written with rc -1, an empty SW and the self-closing form. The
    // second APDU is never reported.
    EXPECT_EQ(data.response, kDecl + "<slext:CardChannelResponse xmlns:slext='" + kExt11 +
                                 "'><slext:Response><slext:ResponseAPDU sequence='1' rc='-1' SW=''/>"
                                 "</slext:Response></slext:CardChannelResponse>");
    // Neither the preselection nor the command opened a session.
    EXPECT_TRUE(Trace("C_OpenSession").empty());
    EXPECT_TRUE(ErrorLogged("Failed C_CardTransmit, rv = "));
}

TEST_F(Commands, CardChannelRefusals)
{
    // `supported` sets ClientAtLeast1254 for the row. `box` marks the rows whose refusal shows a
    // message box that must be answered.
    struct Row {
        const char* what;
        bool supported;
        std::string request;
        int code;
        const char* info;
        bool box;
    };
    const Row rows[] = {
        {"old middleware", false, ChannelRequest("<CommandAPDU sequence='1' of='1'>00A4000C023F00</CommandAPDU>"), 4011,
         "Befehl ist nicht implementiert. (Sie benötigen eine neuere Version des calyx Clients)", false},
        {"gap in sequence", true,
         ChannelRequest("<CommandAPDU sequence='1' of='3'>00A4000C023F00</CommandAPDU>"
                        "<CommandAPDU sequence='3' of='3'>00A4000C023F00</CommandAPDU>"),
         4000, "Das CardChannel Script ist nicht korrekt", false},
        {"sequence 0", true, ChannelRequest("<CommandAPDU sequence='0' of='1'>00A4000C023F00</CommandAPDU>"), 4000,
         "Fehler beim Parsen des CardChannel-Requests.", true},
        {"no APDU text", true, ChannelRequest("<CommandAPDU sequence='1' of='1'/>"), 4000,
         "Fehler beim Parsen des CardChannel-Requests.", true},
    };
    UseProfile("starcos-3.4");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The flag is set for each row; TearDown sets it back to false afterwards.
        SettingsStore::getHandle()->ClientAtLeast1254 = r.supported;
        RequestData data;
        bool ok = true;
        if (r.box) {
            DRIVE_DIALOGS(ok = Run(::CardChannelRequest, r.request, data), Answer("ok"));
        } else {
            DialogScript noDialogs({});
            ok = Run(::CardChannelRequest, r.request, data);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(data.errorCode, r.code);
        EXPECT_EQ(data.errorInfo, r.info);
        // No refused request sends any APDU to the card.
        EXPECT_TRUE(Trace("C_CardTransmit").empty());
    }
}

TEST_F(Commands, ConsentAndRefusalOfBothCommands)
{
    // Both commands are built directly, without Init, because only their consent and notification
    // methods are exercised.
    CardManagement management;
    CardChannelReq channel;
    struct Row {
        iSecurityLayerCommand* command;
        const char* notification;
        const char* refusal;
    };
    const Row rows[] = {
        {&management, "Die Kartenverwaltung wird gestartet",
         "Ausfuehren der Kartenverwaltung wurde verhindert.\n(Grund: Zugriffsschutz)"},
        {&channel, "Zugriff auf den CardChannel", "Aufruf des CardChannels wurde verhindert.\n(Grund: Zugriffsschutz)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.notification);
        notifications.clear();
        DialogScript noDialogs({});
        // The first two levels return true without any dialog. The two confirming levels ask a
        // yes/no box and return its answer.
        EXPECT_TRUE(r.command->Confirm(INTERACTION_NONE));
        EXPECT_TRUE(r.command->Confirm(INTERACTION_INFO));
        bool yes = false, no = true;
        DRIVE_DIALOGS(yes = r.command->Confirm(INTERACTION_CONFIRM), Answer("yes"));
        DRIVE_DIALOGS(no = r.command->Confirm(INTERACTION_CONFIRM_WITH_SECRET), Answer("no"));
        EXPECT_TRUE(yes);
        EXPECT_FALSE(no);
        r.command->NotifyDenied(INTERACTION_NONE);
        r.command->NotifyDenied(INTERACTION_CONFIRM);
        // Across all calls of a row, exactly two notifications arrive: the start message first,
        // then the refusal.
        EXPECT_EQ(notifications, (std::vector<std::string>{r.notification, r.refusal}));
        EXPECT_TRUE(r.command->AllowEmptyCards());
    }
    // The factory has no card command for this kind.
    EXPECT_EQ(CreateCardCommand(GetStatusRequest), nullptr);
}

// ---------------------------------------------------------------------------
// Card channel: script, sequence check, runner and writers

std::vector<ScriptCommandAPDU> Steps(const std::vector<std::pair<int, int>>& sequenceOf)
{
    // Each step gets an empty expected SW and the APDU "00". Only `sequence` and `of` matter to
    // the sequence check.
    std::vector<ScriptCommandAPDU> steps;
    for (const auto& [sequence, of] : sequenceOf)
        steps.push_back({sequence, of, "", "00"});
    return steps;
}

TEST(CardChannelScript, SequenceCheck)
{
    // An empty script passes the check.
    EXPECT_TRUE(CheckScriptSequence({}));
    EXPECT_TRUE(CheckScriptSequence(Steps({{1, 2}, {2, 2}})));
    EXPECT_TRUE(CheckScriptSequence(Steps({{2, 2}, {1, 2}})));  // document order does not matter
    // Numbering need not start at 1, and `of` need not equal the step count: 5 and 6 are
    // consecutive from the smallest value, 5.
    EXPECT_TRUE(CheckScriptSequence(Steps({{5, 6}, {6, 6}})));  // consecutive from the smallest
    EXPECT_TRUE(CheckScriptSequence(Steps({{1, 1}, {2, 1}})));  // of below sequence only logs
    // Here 1 and 3 leave out 2, so the check fails.
    EXPECT_FALSE(CheckScriptSequence(Steps({{1, 3}, {3, 3}})));
    // A repeated sequence number fails even though no number is missing.
    EXPECT_FALSE(CheckScriptSequence(Steps({{1, 2}, {1, 2}})));
    EXPECT_FALSE(CheckScriptSequence(Steps({{1, 3}, {2, 3}, {2, 3}})));
}

TEST(CardChannelScript, ParserReadsStepsAsWritten)
{
    Quillon::CardChannelRequest request;
    // Names match regardless of case and prefix, and unknown elements are skipped. Steps are read
    // from every Script element, in document order, without sorting by sequence.
    request.parse("<r><other/><s:SCRIPT xmlns:s='urn:x'><s:reset cold='true'/><x/>"
                  "<s:commandapdu s:Sequence=' +2' OF='2' ExpectedSW='6a82'> 00A4 </s:commandapdu>"
                  "<CommandAPDU sequence='1' of='2'><!--c-->00B0</CommandAPDU>"
                  "</s:SCRIPT><Script><CommandAPDU sequence='3x' of='3'>AA</CommandAPDU></Script></r>");
    ASSERT_FALSE(request.error);
    EXPECT_TRUE(request.reset);
    EXPECT_TRUE(request.cold);
    ASSERT_EQ(request.steps.size(), 3u);
    // " +2" is read as 2. Further down, "3x" is read as 3, so leading text that forms a number is
    // taken and the rest is ignored.
    EXPECT_EQ(request.steps[0].sequence, 2);
    EXPECT_EQ(request.steps[0].of, 2);
    EXPECT_EQ(request.steps[0].expectedSW, "6a82");
    EXPECT_EQ(request.steps[0].commandAPDU, " 00A4 ");  // unchanged
    EXPECT_EQ(request.steps[1].commandAPDU, "00B0");    // first text child
    EXPECT_EQ(request.steps[2].sequence, 3);

    Quillon::CardChannelRequest plain;
    // A Reset with cold='no' still sets `reset`; only `cold` is false.
    plain.parse("<r><Script><Reset cold='no'/></Script></r>");
    EXPECT_FALSE(plain.error);
    EXPECT_TRUE(plain.reset);
    EXPECT_FALSE(plain.cold);

    Quillon::CardChannelRequest stopped;
    // The second step has of='0', which is a parse error that stops the walk. The first step is
    // kept and the third is never read.
    stopped.parse("<r><Script><CommandAPDU sequence='1' of='1'>00</CommandAPDU>"
                  "<CommandAPDU sequence='2' of='0'>00</CommandAPDU><CommandAPDU sequence='3' of='3'>00</CommandAPDU>"
                  "</Script></r>");
    EXPECT_TRUE(stopped.error);
    EXPECT_EQ(stopped.steps.size(), 1u);
}

// Nesting hidden in an entity's replacement text is nesting too: a request
// whose expanded document is deeper than the request limit is refused before
// anything walks it (the APDU text of an element child is serialised).
TEST(CardChannelScript, NestingHiddenInAnEntityIsRefused)
{
    // Builds a DOCTYPE whose internal entity expands to `depth` nested `<a>` elements inside the
    // APDU element.
    const auto request = [](int depth) {
        std::string nested;
        for (int i = 0; i < depth; ++i) nested += "<a>";
        for (int i = 0; i < depth; ++i) nested += "</a>";
        return "<!DOCTYPE r [<!ENTITY e \"" + nested + "\">]><r><Script><CommandAPDU sequence='1' of='1'>&e;"
               "</CommandAPDU></Script></r>";
    };
    Quillon::CardChannelRequest shallow;
    shallow.parse(request(3));
    ASSERT_FALSE(shallow.error);
    ASSERT_EQ(shallow.steps.size(), 1u);
    // At depth 3 the expansion is accepted and the element child is serialised into the APDU text,
    // with the innermost element written as `<a/>`.
    EXPECT_NE(shallow.steps[0].commandAPDU.find("<a><a><a/></a></a>"), std::string::npos)
        << shallow.steps[0].commandAPDU;

    Quillon::CardChannelRequest deep;
    // At depth 200000 the expanded document is too deep, so the parser reports an error and
    // collects no step.
    deep.parse(request(200000));
    EXPECT_TRUE(deep.error);
    EXPECT_TRUE(deep.steps.empty());
}

// Opens a session directly, without a command, so that the script runner and the response writers
// can be called on their own.
class Runner : public Commands {
protected:
    void Open(const std::function<void(rapidjson::Document&)>& patch = {})
    {
        UseProfile("starcos-3.4", [&](rapidjson::Document& d) {
            // Adds three APDUs to the profile. One is answered with an empty response, one fails
            // with CKR_DEVICE_ERROR, and one answers "01029000". The table below shows that answer
            // split into data "0102" and SW "9000", the last four hex digits.
            auto add = [&](const char* command, const char* response, const char* rv) {
                cardreq::AddApdu(d, command, response, rv);
            };
            add("00CA000000", "", nullptr);
            add("00CB000000", "", "CKR_DEVICE_ERROR");
            add("00CC000000", "01029000", nullptr);
            cardreq::SetString(d, cardreq::Card(d), "resetAtr", "3B00");
            if (patch)
                patch(d);
        });
        ASSERT_TRUE(LoadCardModuleForRequest());
        ASSERT_TRUE(TryInitP11SelectSlotOpenSessionWithoutUserInteraction(true));
    }
    // `of` is fixed at 9. The runner sends steps whatever their `of` values are, because only the
    // command checks the sequence.
    static ScriptCommandAPDU Step(int sequence, const char* apdu, const char* expectedSW = "")
    {
        return {sequence, 9, expectedSW, apdu};
    }
    // Returns the APDUs that reached the card, in transmit order.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> sent;
        for (const auto& e : Trace("C_CardTransmit"))
            sent.push_back(e.command);
        return sent;
    }
};

TEST_F(Runner, ScriptTable)
{
    // All rows share one open session. The trace and the results store are cleared for each row,
    // so each check sees only that row's output.
    Open();
    struct Row {
        const char* what;
        std::vector<ScriptCommandAPDU> steps;
        bool reset;
        std::string xml;
        std::vector<std::string> sent;
    };
    const Row rows[] = {
        {"success in document order", {Step(2, "00CC000000", "9000"), Step(1, "00A4000C023F00")}, false,
         "<slext:ResponseAPDU sequence='2' rc='0' SW='9000'>0102</slext:ResponseAPDU>"
         "<slext:ResponseAPDU sequence='1' rc='0' SW='9000'></slext:ResponseAPDU>",
         {"00CC000000", "00A4000C023F00"}},
        {"expected SW compared ignoring case", {Step(1, "0020000000", "6d00")}, false,
         "<slext:ResponseAPDU sequence='1' rc='0' SW='6D00'></slext:ResponseAPDU>", {"0020000000"}},
        {"bad SW stops the script", {Step(1, "0020000000", "9000"), Step(2, "00CC000000")}, false,
         "<slext:ResponseAPDU sequence='1' rc='-1' SW='6D00'/>", {"0020000000"}},
        {"two-character expected SW is not compared", {Step(1, "0020000000", "90")}, false,
         "<slext:ResponseAPDU sequence='1' rc='0' SW='6D00'></slext:ResponseAPDU>", {"0020000000"}},
        {"transmit error", {Step(1, "00CB000000"), Step(2, "00CC000000")}, false,
         "<slext:ResponseAPDU sequence='1' rc='-1' SW=''/>", {"00CB000000"}},
        {"empty response", {Step(1, "00CA000000")}, false, "<slext:ResponseAPDU sequence='1' rc='-1' SW=''/>",
         {"00CA000000"}},
        {"malformed hex is never sent", {Step(1, "00A4 000C023F00"), Step(2, "00CC000000")}, false,
         "<slext:ResponseAPDU sequence='1' rc='-1' SW=''/>", {}},
        {"non-hex is never sent", {Step(1, "0GA4000C023F00")}, false,
         "<slext:ResponseAPDU sequence='1' rc='-1' SW=''/>", {}},
        {"reset first", {Step(1, "00CC000000")}, true,
         "<slext:ATR rc='0'>3B00</slext:ATR><slext:ResponseAPDU sequence='1' rc='0' SW='9000'>0102</slext:ResponseAPDU>",
         {"00CC000000"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ClearTrace();
        CardChannelData::getHandle()->results.clear();
        // The runner returns true in every row, even when a step fails. A failure shows only as rc
        // -1 in that step's element, with the later steps dropped.
        EXPECT_TRUE(DoCardChannelCommands(r.steps, r.reset));
        // The result writer wraps the collected results in an element with the given name and
        // prefix. Passing an empty prefix, as in the last test, gives unprefixed elements.
        EXPECT_EQ(DoCardChannelResultXml("Response", "slext"), "<slext:Response>" + r.xml + "</slext:Response>");
        EXPECT_EQ(Sent(), r.sent);
    }
}

TEST_F(Runner, SecondResetReopensTheResponseAndWritersEmptyTheStore)
{
    Open();
    CardChannelData::getHandle()->results.clear();
    // Each call with reset set starts a new Response element headed by an ATR. The second call has
    // no steps, so its Response holds only the ATR.
    DoCardChannelCommands({Step(1, "00CC000000")}, true);
    DoCardChannelCommands({}, true);
    // EXT_10 selects the EXT10 namespace. Writing the response empties the results store, as the
    // next line checks.
    EXPECT_EQ(DoCardChannelResponse(SL_VERSION_EXT_10),
              kDecl + "<slext:CardChannelResponse xmlns:slext='" + ns::EXT10 +
                  "'><slext:Response><slext:ATR rc='0'>3B00</slext:ATR>"
                  "<slext:ResponseAPDU sequence='1' rc='0' SW='9000'>0102</slext:ResponseAPDU></slext:Response>"
                  "<slext:Response><slext:ATR rc='0'>3B00</slext:ATR></slext:Response></slext:CardChannelResponse>");
    EXPECT_TRUE(CardChannelData::getHandle()->results.empty());

    // Without a reset, the results start with the APDU and no ATR.
    DoCardChannelCommands({Step(4, "00CC000000")}, false);
    // The infobox read writer puts unprefixed Result content under XMLContent in the SL10
    // namespace for SL_VERSION_11, and it also empties the store.
    EXPECT_EQ(DoCardChannelInfoboxReadResponse(SL_VERSION_11),
              kDecl + "<sl:InfoboxReadResponse xmlns:sl='" + ns::SL10 +
                  "'><sl:BinaryFileData><sl:XMLContent><Result><ResponseAPDU sequence='4' rc='0' SW='9000'>0102"
                  "</ResponseAPDU></Result></sl:XMLContent></sl:BinaryFileData></sl:InfoboxReadResponse>");
    EXPECT_TRUE(CardChannelData::getHandle()->results.empty());
    // The update response carries no content. Its namespace depends only on the version: SL10 for
    // 1.1 and SL12 for 1.2.
    EXPECT_EQ(DoInfoboxUpdateResponse(SL_VERSION_11),
              kDecl + "<sl:InfoboxUpdateResponse xmlns:sl='" + ns::SL10 + "' />");
    EXPECT_EQ(DoInfoboxUpdateResponse(SL_VERSION_12),
              kDecl + "<sl:InfoboxUpdateResponse xmlns:sl='" + ns::SL12 + "' />");
}

TEST_F(Runner, FailedResetIsAnErrorAndTheScriptIsStillSent)
{
    Open([](rapidjson::Document& d) {
        // The card's "fail" object maps a module function name to the return value it should give.
        // Here the reset fails with CKR_DEVICE_ERROR.
        rapidjson::Value fail(rapidjson::kObjectType);
        fail.AddMember("C_CardAttribute:Reset", "CKR_DEVICE_ERROR", d.GetAllocator());
        cardreq::Card(d).AddMember("fail", fail, d.GetAllocator());
    });
    ClearTrace();
    CardChannelData::getHandle()->results.clear();
    // The failed reset is reported as an ATR with rc -1 and no data. The runner still returns true
    // and sends both APDUs, each of which succeeds.
    EXPECT_TRUE(DoCardChannelCommands({Step(1, "00CC000000"), Step(2, "00CC000000")}, true));
    EXPECT_EQ(DoCardChannelResultXml("Result", ""),
              "<Result><ATR rc='-1'></ATR><ResponseAPDU sequence='1' rc='0' SW='9000'>0102</ResponseAPDU>"
              "<ResponseAPDU sequence='2' rc='0' SW='9000'>0102</ResponseAPDU></Result>");
    EXPECT_EQ(Sent(), std::vector<std::string>({"00CC000000", "00CC000000"}));
}

}  // namespace

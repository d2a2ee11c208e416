// The request processing loop: the order of its stages, which failure gives
// which error code, Release on every path, the RedirectURL, the browser
// answer, the simple commands' responses and consent, and further passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "libs/common/Constants.h"
#include "libs/workbudget/WorkBudget.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/RequestProcessor.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/NetworkStartup.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/SimpleCommands.h"
#include "securityLayer/slcore/XsltTransform.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "tests/slcore/EngineLoopSupport.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/SmallWorkBudget.h"
#include "xmlsig/filigree.h"
#include "tests/slcore/EngineTestEnv.h"

namespace engine_test {
using testsupport::Answer;
using testsupport::Click;
using testsupport::DialogScript;
using testsupport::Dismiss;
using testsupport::Optional;
using testsupport::Work;

namespace {

using Calls = std::vector<std::string>;

// Stages that record what the loop asks of them; stage `failing` reports failure.
SecurityLayerStages RecordingStages(Recorder& recorder, const std::string& failing = "")
{
    SecurityLayerStages stages = DefaultSecurityLayerStages();
    stages.validateSchema = [&recorder, failing](int version, const std::string&) {
        recorder.Add("validate:" + std::to_string(version));
        return failing != "validate";
    };
    stages.loadCardModule = [&recorder, failing](RequestData&) {
        recorder.Add("load");
        return failing != "load";
    };
    stages.preselectCard = [&recorder, failing](RequestData&, bool allow) {
        recorder.Add(std::string("preselect:") + (allow ? "1" : "0"));
        return failing != "preselect";
    };
    stages.classify = [&recorder, failing](RequestData& data) {
        recorder.Add("classify:" + data.ownUrl);
        return failing != "classify";
    };
    stages.accessDecision = [&recorder](RequestData& data, iSecurityLayerCommand& command) {
        recorder.Add("access");
        return StandInAccessDecision(data, command);
    };
    return stages;
}

struct StageCase {
    const char* label;
    const char* element;      // root element of the request (1.2 namespace)
    const char* failingStage;  // a stage of the loop that fails
    const char* failAt;       // an operation of the command that fails
    int commandCode;          // the code that command sets
    const char* shutdownAt;   // the operation during which shutdown begins
    int expectedCode;         // -1: the command's response reaches the browser
    Calls expectedCalls;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.label; }

class StageOrder : public LoopTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageOrder, RunsStagesInOrderAndAlwaysReleases)
{
    const StageCase& c = GetParam();
    Recorder recorder;
    SecurityLayerStages stages = RecordingStages(recorder, c.failingStage);
    stages.createCommand = [&](int kind) -> iSecurityLayerCommand* {
        recorder.Add("create:" + std::to_string(kind));
        return new FakeCommand(recorder, c.failAt, c.commandCode, main.get(), c.shutdownAt);
    };
    const EventQueueResponse answer = Post(Form(Request(c.element)), stages);
    ASSERT_EQ(answer.status, EventQueueResponse::Raw);
    const std::string content = ContentOf(answer);
    if (c.expectedCode < 0)
        EXPECT_EQ(content, "<done/>");
    else
        EXPECT_EQ(ErrorCodeOf(content), c.expectedCode) << content;
    EXPECT_EQ(recorder.calls, c.expectedCalls);
}

const std::string kOwn = std::string("classify:") + OWN_URL_HTTP;

INSTANTIATE_TEST_SUITE_P(
    Loop, StageOrder,
    ::testing::Values(
        StageCase{"plainKindAllStages", "NullOperationRequest", "", "", 0, "", -1,
                  {"create:16", "Init:0", "Parse", "Check", kOwn, "access", "Confirm:0", "Work", "Release", "delete"}},
        StageCase{"cardKindAllStages", "CreateXMLSignatureRequest", "", "", 0, "", -1,
                  {"validate:4", "load", "create:1", "Init:0", "Parse", "AllowEmptyCards", "preselect:0", "Check", kOwn,
                   "access", "Confirm:2", "Work", "Release", "delete"}},
        StageCase{"validatedKind", "InfoboxAvailableRequest", "", "", 0, "", -1,
                  {"validate:4", "create:11", "Init:0", "Parse", "Check", kOwn, "access", "Confirm:0", "Work",
                   "Release", "delete"}},
        StageCase{"schemaRefuses", "InfoboxAvailableRequest", "validate", "", 0, "", 3002, {"validate:4"}},
        StageCase{"moduleMissing", "InfoboxReadRequest", "load", "", 0, "", 1000, {"validate:4", "load"}},
        StageCase{"initFails", "NullOperationRequest", "", "Init", 4000, "", 4000,
                  {"create:16", "Init:0", "Release", "delete"}},
        StageCase{"parseFails", "NullOperationRequest", "", "Parse", 3004, "", 3004,
                  {"create:16", "Init:0", "Parse", "Release", "delete"}},
        StageCase{"preselectFails", "CardChannelRequest", "preselect", "", 0, "", 1000,
                  {"validate:4", "load", "create:21", "Init:0", "Parse", "AllowEmptyCards", "preselect:0", "Release",
                   "delete"}},
        StageCase{"checkFails", "NullOperationRequest", "", "Check", 4010, "", 4010,
                  {"create:16", "Init:0", "Parse", "Check", "Release", "delete"}},
        StageCase{"classificationFails", "NullOperationRequest", "classify", "", 0, "", 1000,
                  {"create:16", "Init:0", "Parse", "Check", kOwn, "Release", "delete"}},
        StageCase{"consentDeclined", "GetPropertiesRequest", "", "Confirm", 0, "", 1000,
                  {"create:17", "Init:0", "Parse", "Check", kOwn, "access", "Confirm:0", "Release", "delete"}},
        StageCase{"workFails", "NullOperationRequest", "", "Work", 4007, "", 4007,
                  {"create:16", "Init:0", "Parse", "Check", kOwn, "access", "Confirm:0", "Work", "Release", "delete"}},
        StageCase{"shutdownDuringParse", "NullOperationRequest", "", "", 0, "Parse", 6001,
                  {"create:16", "Init:0", "Parse", "Release", "delete"}},
        StageCase{"shutdownDuringWork", "NullOperationRequest", "", "", 0, "Work", 6001,
                  {"create:16", "Init:0", "Parse", "Check", kOwn, "access", "Confirm:0", "Work", "Release",
                   "delete"}}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return std::string(info.param.label); });

// The real stages and commands, end to end through the loop.
struct AnswerCase {
    const char* label;
    std::string body;
    int expectedCode;          // -1: no error document
    std::string expectedText;  // the whole content, or the Info text of an error
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class Answers : public LoopTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, BrowserReceivesResponse)
{
    const AnswerCase& c = GetParam();
    const EventQueueResponse answer = Post(c.body);
    ASSERT_EQ(answer.status, EventQueueResponse::Raw);
    const std::string content = ContentOf(answer);
    EXPECT_EQ(answer.text, BuildBrowserResponseHead(content.size()));
    if (c.expectedCode < 0) {
        EXPECT_EQ(content, c.expectedText);
    } else {
        EXPECT_EQ(ErrorCodeOf(content), c.expectedCode) << content;
        EXPECT_EQ(ErrorInfoOf(content), c.expectedText);
    }
}

const std::string kDecl = "<?xml version='1.0' encoding='UTF-8'?>";

// The GetProperties answer, written out: the transform identifiers are those
// the XML signature, canonicalisation, XPath and XSLT standards define.
const std::string kPropertiesResponse =
    kDecl +
    "<GetPropertiesResponse>"
    "<ViewerMediaType>text/plain</ViewerMediaType>"
    "<ViewerMediaType>text/html</ViewerMediaType>"
    "<ViewerMediaType>text/xml</ViewerMediaType>"
    "<ViewerMediaType>text/sgml</ViewerMediaType>"
    "<ViewerMediaType>text/tab-separated-values</ViewerMediaType>"
    "<ViewerMediaType>application/xml</ViewerMediaType>"
    "<ViewerMediaType>application/xhtml+xml</ViewerMediaType>"
    "<ViewerMediaType>application/sgml</ViewerMediaType>"
    "<ViewerMediaType>message/rfc822</ViewerMediaType>"
    "<XMLSignatureTransform>http://www.w3.org/TR/2001/REC-xml-c14n-20010315</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/2001/10/xml-exc-c14n#</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/2001/10/xml-exc-c14n#WithComments</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/2000/09/xmldsig#base64</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/TR/1999/REC-xpath-19991116</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/2002/06/xmldsig-filter2</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/2000/09/xmldsig#enveloped-signature</XMLSignatureTransform>"
    "<XMLSignatureTransform>http://www.w3.org/TR/1999/REC-xslt-19991116</XMLSignatureTransform>"
    "<KeyboxIdentifier Signature=\"1\" Encryption=\"0\">SecureSignatureKeypair</KeyboxIdentifier>"
    "<KeyboxIdentifier Signature=\"1\" Encryption=\"1\">CertifiedKeypair</KeyboxIdentifier>"
    "<Binding Identifier=\"HTTP\"/>"
    "<Binding Identifier=\"HTTPS\"/>"
    "<ProtocolVersion>1.0</ProtocolVersion>"
    "<ProtocolVersion>1.1</ProtocolVersion>"
    "<ProtocolVersion>1.2</ProtocolVersion>"
    "</GetPropertiesResponse>";

INSTANTIATE_TEST_SUITE_P(
    Loop, Answers,
    ::testing::Values(
        AnswerCase{"nullOperation12", Form(Request("NullOperationRequest")), -1,
                   kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::SL12 + "' />"},
        AnswerCase{"nullOperation11", Form(Request("NullOperationRequest", ns::SL11)), -1,
                   kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::SL11 + "' />"},
        AnswerCase{"nullOperationExtension", Form(Request("NullOperationRequest", ns::EXT10)), -1,
                   kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::EXT10 + "' />"},
        AnswerCase{"infoboxAvailable11", Form(Request("InfoboxAvailableRequest", ns::SL11)), -1,
                   kDecl + "<sl:InfoboxAvailableResponse xmlns:sl='" + ns::SL10 +
                       "'><sl:InfoboxIdentifier>IdentityLink</sl:InfoboxIdentifier>"
                       "<sl:InfoboxIdentifier>CompressedIdentityLink</sl:InfoboxIdentifier>"
                       "<sl:InfoboxIdentifier>Certificates</sl:InfoboxIdentifier></sl:InfoboxAvailableResponse>"},
        AnswerCase{"getProperties11", Form(Request("GetPropertiesRequest", ns::SL11)), -1, kPropertiesResponse},
        AnswerCase{"getProperties12", Form(Request("GetPropertiesRequest")), -1, kPropertiesResponse},
        AnswerCase{"knownKindWithoutCommand", Form(Request("VerifyXMLSignatureRequest")), 4011,
                   "Der angeforderte Befehl wird von dieser B\xC3\xBCrgerkartenumgebung nicht unterst\xC3\xBCtzt."},
        AnswerCase{"unknownElement", Form(Request("SomethingElseRequest")), 3002,
                   "Fehler beim Validieren des XML Dokuments, das Dokument passt zu keinem Schema"},
        AnswerCase{"unknownNamespace", Form(Request("NullOperationRequest", ns::SL10)), 3002,
                   "Es konnte kein SecurityLayer Namespace gefunden werden."},
        AnswerCase{"noXmlRequest", "DataURL=&other=1", 3000,
                   "Fehler beim Parsen des XML Dokumentes (XML Dokument nicht WellFormed)"},
        AnswerCase{"stylesheetNotEnabled",
                   Form(Request("NullOperationRequest"), "StylesheetURL=http%3A%2F%2Fs.example%2Fa.xsl"), -1,
                   kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::SL12 + "' />"},
        AnswerCase{"oneCharacterRedirectIgnored", Form(Request("NullOperationRequest"), "RedirectURL=x"), -1,
                   kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::SL12 + "' />"},
        AnswerCase{"redirectToScriptRefused",
                   Form(Request("NullOperationRequest"), "RedirectURL=javascript%3Aalert(1)"), 2003,
                   "HTTP/HTTPS binding: RedirectURL cannot be resolved."},
        AnswerCase{"redirectWithLineBreakRefused",
                   Form(Request("NullOperationRequest"), "RedirectURL=http%3A%2F%2Fa%2F%0D%0ASet-Cookie%3A+x%3D1"),
                   2003, "HTTP/HTTPS binding: RedirectURL cannot be resolved."}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.label); });

TEST_F(LoopTest, GetCarriesTheFormInItsQuery)
{
    const std::string head = "GET /http-security-layer-request?" + Form(Request("NullOperationRequest")) +
                             " HTTP/1.1\r\nHost: 127.0.0.1:3495\r\nUser-Agent: agent HTTP/2 x";
    const EventQueueResponse answer = Run(head, "", false, DefaultSecurityLayerStages());
    EXPECT_EQ(ContentOf(answer), kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::SL12 + "' />");
}

TEST_F(LoopTest, HttpsRequestsAreKnownByTheirOwnUrl)
{
    Recorder recorder;
    const EventQueueResponse answer =
        Run(FormHead(), Form(Request("NullOperationRequest")), true, RecordingStages(recorder), true);
    EXPECT_EQ(answer.status, EventQueueResponse::Raw);
    EXPECT_EQ(recorder.calls, Calls({std::string("classify:") + OWN_URL_HTTPS, "access"}));
}

TEST_F(LoopTest, RedirectAnswersTheBrowserOnceAcrossPasses)
{
    int passes = 0;
    bool sentBeforeSecondPass = false;
    SecurityLayerStages stages = DefaultSecurityLayerStages();
    stages.delivery.dataUrl = [&](RequestData& data, std::string&) {
        if (++passes == 1) {
            data.state = statStartAtStep2;  // a reply carrying the same request again
        } else {
            sentBeforeSecondPass = data.redirectSent;
        }
        return true;
    };
    const EventQueueResponse answer = Post(
        Form(Request("NullOperationRequest"), "RedirectURL=https%3A%2F%2Fapp.example%2Fdone%3Fa%3D1"), stages);
    EXPECT_EQ(passes, 2);
    EXPECT_TRUE(sentBeforeSecondPass);
    EXPECT_EQ(answer.status, EventQueueResponse::Redirect);
    EXPECT_EQ(answer.text, "https://app.example/done?a=1");
}

TEST_F(LoopTest, DoRedirectUrlStoresOnlyTheFirstRedirect)
{
    const int id = EventQueue::getHandle()->AddRequest("", "", false, true, 0);
    SecurityLayerProcessor processor(main.get());
    processor.m_data = new RequestData();
    processor.m_data->id = id;
    EXPECT_TRUE(processor.DoRedirectURL("http://first.example/"));
    EXPECT_FALSE(processor.DoRedirectURL("http://second.example/"));
    const EventQueueResponse answer = EventQueue::getHandle()->TakeResponse(id);
    EXPECT_EQ(answer.text, "http://first.example/");
}

TEST_F(LoopTest, FormPassReadsTheNewFormAndSniffsAgain)
{
    std::vector<std::string> kinds;
    SecurityLayerStages stages = DefaultSecurityLayerStages();
    stages.delivery.dataUrl = [&](RequestData& data, std::string&) {
        kinds.push_back(std::to_string(data.kind));
        if (kinds.size() == 1) {
            data.head = FormHead();
            data.body = StringToBytes(Form(Request("GetPropertiesRequest")));
            data.xmlRequest.clear();
            data.state = statStartAtStep1;
        }
        return true;
    };
    const EventQueueResponse answer = Post(Form(Request("NullOperationRequest")), stages);
    EXPECT_EQ(kinds, std::vector<std::string>({"16", "17"}));
    EXPECT_EQ(ContentOf(answer), kPropertiesResponse);
}

TEST_F(LoopTest, EndlessPassesEndWith2007)
{
    int passes = 0;
    SecurityLayerStages stages = DefaultSecurityLayerStages();
    stages.delivery.dataUrl = [&](RequestData& data, std::string&) {
        ++passes;
        data.state = passes % 2 ? statStartAtStep2 : statStartAtStep1;
        data.head = FormHead();
        data.body = StringToBytes(Form(Request("NullOperationRequest")));
        return true;
    };
    const EventQueueResponse answer = Post(Form(Request("NullOperationRequest")), stages);
    EXPECT_EQ(passes, MAX_REQUEST_PASSES);
    EXPECT_EQ(ErrorCodeOf(ContentOf(answer)), 2007);
}

// A command that queues a call with the toolkit at each of its steps and
// notes at the next step whether that call has run.
class QueueingCommand : public iSecurityLayerCommand {
public:
    explicit QueueingCommand(std::vector<std::string>& seen) : seen(seen) {}
    bool Init(int, RequestData* record) override
    {
        data = record;
        return Step("Init");
    }
    bool Parse() override { return Step("Parse"); }
    bool Check() override { return Step("Check"); }
    bool Confirm(int) override { return Step("Confirm"); }
    bool Work() override
    {
        data->response = "<done/>";
        return Step("Work");
    }
    bool Release() override { return true; }
    int NotifyDenied(int) override { return 0; }
    bool AllowEmptyCards() override { return false; }

private:
    bool Step(const std::string& name)
    {
        if (queued > 0)
            seen.push_back(name + (*ran == queued ? ": ran" : ": waiting"));
        ++queued;
        wxTheApp->CallAfter([ran = ran] { ++*ran; });
        return true;
    }
    std::vector<std::string>& seen;
    RequestData* data = nullptr;
    std::shared_ptr<int> ran = std::make_shared<int>(0);
    int queued = 0;
};

// However quickly the steps follow each other, the toolkit gets its turn at
// every checkpoint between them.
TEST_F(LoopTest, EveryCheckpointLetsTheToolkitRun)
{
    std::vector<std::string> seen;
    SecurityLayerStages stages = DefaultSecurityLayerStages();
    stages.createCommand = [&seen](int) -> iSecurityLayerCommand* { return new QueueingCommand(seen); };
    const EventQueueResponse answer = Post(Form(Request("NullOperationRequest")), stages);
    EXPECT_EQ(ContentOf(answer), "<done/>");
    // The consent and Work follow each other without a checkpoint.
    EXPECT_EQ(seen, std::vector<std::string>({"Parse: ran", "Check: ran", "Confirm: ran", "Work: waiting"}));

    // The loop's steps may take long on a slow or loaded machine; turns taken
    // one right after the other come closer together than any pause a
    // throttled turn could wait for, and each of them lets the toolkit run.
    ASSERT_TRUE(stages.yield);
    int ran = 0;
    for (int turn = 1; turn <= 20; ++turn) {
        wxTheApp->CallAfter([&ran] { ++ran; });
        stages.yield();
        ASSERT_EQ(ran, turn) << "turn " << turn << " left the toolkit waiting";
    }
}

// A loopback port that refuses connections while the object lives (bound,
// never listening).
class RefusingPort {
public:
    RefusingPort()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(socket_); }
    int Port() const { return port_; }

private:
    int socket_ = socket(AF_INET, SOCK_STREAM, 0);
    int port_ = 0;
};

// Whatever error a pass ended with, the error the DataURL step answers
// carries its own code's text.
TEST_F(LoopTest, DataUrlErrorsCarryTheirOwnInfo)
{
    RefusingPort closed;
    ASSERT_NE(closed.Port(), 0);
    const std::string unreachable = "DataURL=" + UrlEncode("http://127.0.0.1:" + std::to_string(closed.Port()) + "/d");
    struct Case {
        const char* name;
        std::string body;
        bool postFails;  // the post is tried and the user gives up
        int code;
        const char* info;
    };
    const Case cases[] = {
        {"command not implemented, DataURL unreachable", Form(Request("CreateHashRequest"), unreachable), true, 2007,
         "HTTP/HTTPS binding: DataURL server transmits error or unexpected response."},
        {"response, DataURL unreachable", Form(Request("NullOperationRequest"), unreachable), true, 2007,
         "HTTP/HTTPS binding: DataURL server transmits error or unexpected response."},
        // The client refuses what it cannot post to: the post fails, the
        // user is asked, and the answer is 2007 as for any failed post.
        {"command not implemented, DataURL not http", Form(Request("CreateHashRequest"), "DataURL=file%3A%2F%2F%2Fetc%2Fhosts"),
         true, 2007, "HTTP/HTTPS binding: DataURL server transmits error or unexpected response."},
        {"response, DataURL without host", Form(Request("NullOperationRequest"), "DataURL=http%3A%2F%2F%2Fd"),
         true, 2007, "HTTP/HTTPS binding: DataURL server transmits error or unexpected response."},
    };
    RegisterNetworkSubsystem();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<testsupport::DialogStep> steps;
        if (c.postFails)
            steps.push_back(Work<CommErrorDialog>([](CommErrorDialog* dialog) {
                Click(dialog->buttonCancel);
                return wxID_NONE;
            }));
        EventQueueResponse answer;
        {
            DialogScript script(std::move(steps));
            answer = Post(c.body);
        }
        const std::string content = ContentOf(answer);
        EXPECT_EQ(ErrorCodeOf(content), c.code) << content;
        EXPECT_EQ(ErrorInfoOf(content), c.info);
    }
    RegisterNetworkSteps({});
}

// All the outgoing transfers of a request share one deadline: it is opened
// before the first stage and ended once, after the last pass's delivery.
TEST_F(LoopTest, OneTransferDeadlineOverAllPassesOfARequest)
{
    Recorder recorder;
    SecurityLayerStages stages = RecordingStages(recorder);
    stages.createCommand = [&](int) -> iSecurityLayerCommand* { return new FakeCommand(recorder, "", 0); };
    stages.startRequestTransfers = [&] { recorder.Add("start transfers"); };
    stages.endRequestTransfers = [&] { recorder.Add("end transfers"); };
    int passes = 0;
    stages.delivery.dataUrl = [&](RequestData& data, std::string&) {
        recorder.Add("deliver");
        if (++passes == 1)
            data.state = statStartAtStep2;  // a reply carrying a new request
        return true;
    };
    Post(Form(Request("NullOperationRequest")), stages);
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls.front(), "start transfers");
    EXPECT_EQ(recorder.calls.back(), "end transfers");
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "start transfers"), 1);
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "end transfers"), 1);
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "Work"), 2);
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "deliver"), 2);
}

// A clock for the work budget that only the test moves.
struct SteppedClock {
    static WorkBudget::Clock::time_point now;
    static WorkBudget::Clock::time_point Now() { return now; }
};
WorkBudget::Clock::time_point SteppedClock::now{};

// The engine work of all passes of a request shares one work budget, opened
// once for the request: the budget each command's
// signature handle keeps gives way to it, so what the first pass spent is
// gone for the second, and nothing of the request stays entered after it.
TEST_F(LoopTest, OneWorkBudgetOverAllPassesOfARequest)
{
    struct Seen {
        bool ownBudget = false;       // the work ran under the handle's own budget
        bool workExceeded = false;
    };
    // Like a signature handle: a budget of its own, entered for its calls.
    class SpendsBudget : public FakeCommand {
    public:
        SpendsBudget(Recorder& recorder, std::vector<Seen>& seen) : FakeCommand(recorder, "", 0), seen(seen) {}
        bool Work() override
        {
            WorkBudget::Request handleBudget;
            WorkBudget::Request::Enter working(handleBudget);
            Seen pass;
            {
                WorkBudget::Scope scope;
                pass.ownBudget = &scope.Get() == &handleBudget.Get();
                pass.workExceeded = Spend(scope.Get());
            }
            seen.push_back(pass);
            return FakeCommand::Work();
        }

    private:
        // Six tenths of the budget's time.
        static bool Spend(WorkBudget::Budget& budget)
        {
            SteppedClock::now += std::chrono::milliseconds(600);
            try {
                budget.Check();
                return false;
            } catch (const WorkBudget::Exceeded&) {
                return true;
            }
        }
        std::vector<Seen>& seen;
    };
    WorkBudget::Limits limits;
    limits.time = std::chrono::milliseconds(1000);
    limits.now = &SteppedClock::Now;
    testsupport::SmallWorkBudget small(limits);
    Recorder recorder;
    std::vector<Seen> seen;
    SecurityLayerStages stages = RecordingStages(recorder);
    stages.createCommand = [&](int) -> iSecurityLayerCommand* { return new SpendsBudget(recorder, seen); };
    int passes = 0;
    stages.delivery.dataUrl = [&](RequestData& data, std::string&) {
        if (++passes == 1)
            data.state = statStartAtStep2;  // a reply carrying a new request
        return true;
    };
    Post(Form(Request("NullOperationRequest")), stages);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& pass : seen)
        EXPECT_FALSE(pass.ownBudget);
    EXPECT_FALSE(seen[0].workExceeded);
    EXPECT_TRUE(seen[1].workExceeded) << "the second pass got a fresh work budget";
    EXPECT_EQ(WorkBudget::CurrentRequest(), nullptr);
    EXPECT_EQ(WorkBudget::Current(), nullptr);
}

// A clock for the work budget that moves one millisecond at each look, so
// that work is measured in the budget's looks, whatever the machine's speed.
struct LookingClock {
    static inline long looks = 0;
    static WorkBudget::Clock::time_point Now()
    {
        return WorkBudget::Clock::time_point(std::chrono::milliseconds(++looks));
    }
};

WorkBudget::Limits Looking(long looks)
{
    return {std::chrono::milliseconds(looks), WorkBudget::kMemoryBudget, WorkBudget::kXsltMemoryBudget,
            &LookingClock::Now, testsupport::kBeyondTheWallClock};
}

// The same through the signature library itself, linked as the program links
// it (its shared library, its own code private to it): each pass verifies a
// published signature of 27 references through the exported functions, under
// a request budget for one and a half such verifications. The first pass
// verifies; in the second the request's budget runs out, and the
// verification stops with an error.
TEST_F(LoopTest, SignatureLibraryWorksUnderTheRequestsBudget)
{
    // The library starts as with the program.
    static const bool started = [] {
        const bool ok = XMLDSIG2_Initialize() == 0;
        UseInitialisedXsltEngine();
        return ok;
    }();
    ASSERT_TRUE(started);
    const std::string xml = testfiles::ReadFile(TESSERA_SOURCE_DIR + "/tests/xmlsig/vectors/w3c/merlin-c14n-three.xml");
    ASSERT_FALSE(xml.empty());
    // True when XmlDSigVerifyA answered with a verdict.
    auto verify = [&xml] {
        XmlDSigVerifyHandle handle = XmlDSigVerifyCreate();
        NativeBuffer* signer = CreateNativeBuffer();
        bool valid = false, manifest = false, image = false;
        char text[1024] = {0};
        int length = sizeof text;
        const bool answered = XmlDSigVerifyInitializeA(handle, xml.c_str(), "") &&
                              XmlDSigVerifyA(handle, &valid, &manifest, &image, text, &length, signer);
        FreeNativeBuffer(signer);
        XmlDSigVerifyCleanUp(handle);
        return answered;
    };
    long need = 0;
    {
        testsupport::SmallWorkBudget unlimited(Looking(1000L * 1000 * 1000));
        const long before = LookingClock::looks;
        ASSERT_TRUE(verify());
        need = LookingClock::looks - before;
    }
    ASSERT_GT(need, 27) << "the library's work is measured on the limits the program set";

    class Verifies : public FakeCommand {
    public:
        Verifies(Recorder& recorder, const std::function<bool()>& verify, std::vector<bool>& answered)
            : FakeCommand(recorder, "", 0), verify(verify), answered(answered)
        {
        }
        bool Work() override
        {
            answered.push_back(verify());
            return FakeCommand::Work();
        }

    private:
        const std::function<bool()>& verify;
        std::vector<bool>& answered;
    };
    const std::function<bool()> verifyOnce = verify;
    testsupport::SmallWorkBudget limits(Looking(need * 3 / 2));
    Recorder recorder;
    std::vector<bool> answered;
    SecurityLayerStages stages = RecordingStages(recorder);
    stages.createCommand = [&](int) -> iSecurityLayerCommand* { return new Verifies(recorder, verifyOnce, answered); };
    int passes = 0;
    stages.delivery.dataUrl = [&](RequestData& data, std::string&) {
        if (++passes == 1)
            data.state = statStartAtStep2;  // a reply carrying a new request
        return true;
    };
    Post(Form(Request("NullOperationRequest")), stages);
    EXPECT_EQ(answered, (std::vector<bool>{true, false})) << "the second pass is stopped by the request's budget";
    EXPECT_EQ(WorkBudget::CurrentRequest(), nullptr);
    EXPECT_EQ(WorkBudget::Current(), nullptr);
}

// Reading a request is the request's work: a request whose root element
// the sniffer reads, whose validation runs, or whose command's parse runs
// (the signature library's, which sets no code of its own) past the
// request's work budget cannot be processed, and is answered 4000 (no fault
// of its structure: 3000 and 3002 are not), while the same request within
// the budget goes on.
TEST_F(LoopTest, ReadingARequestPastItsBudgetAnswers4000)
{
    std::string children;
    for (int i = 0; i < 20000; ++i)
        children += "<sl:a/>";
    const std::string many = "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest xmlns:sl='" +
                             std::string(ns::SL12) + "'>" + children + "</sl:NullOperationRequest>";
    const WorkBudget::Limits usual = WorkBudget::LimitsInUse();
    WorkBudget::Limits oneMiB = usual;
    oneMiB.bytes = std::size_t{1} << 20;  // less than the sniffer's nodes of 20,000 elements
    // Work that runs out of the budget, as the parsers do.
    const auto spend = [] {
        WorkBudget::Scope scope;
        try {
            scope.Get().Charge(std::size_t{1} << 40);
        } catch (const WorkBudget::Exceeded&) {
        }
        return false;
    };
    class SpendingParse : public FakeCommand {
    public:
        SpendingParse(Recorder& recorder, const std::function<bool()>& spend)
            : FakeCommand(recorder, "", 0), spend(spend)
        {
        }
        bool Parse() override { return spend(); }

    private:
        const std::function<bool()>& spend;
    };
    const std::function<bool()> spending = spend;
    Recorder recorder;
    const std::string budgetInfo = "Unclassified error while processing command. (work budget exceeded)";
    enum Spending { kNowhere, kInValidation, kInParse };
    struct Case {
        const char* label;
        std::string request;
        WorkBudget::Limits limits;
        Spending spending;
        int expectedCode;  // -1: the NullOperation's response
    } cases[] = {
        {"sniffed within the budget", many, usual, kNowhere, -1},
        {"sniffed past the memory cap", many, oneMiB, kNowhere, 4000},
        {"validated past the budget", Request("InfoboxAvailableRequest"), usual, kInValidation, 4000},
        {"parsed past the budget", Request("NullOperationRequest"), usual, kInParse, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::SmallWorkBudget limits(c.limits);
        SecurityLayerStages stages = DefaultSecurityLayerStages();
        if (c.spending == kInValidation)
            stages.validateSchema = [&spending](int, const std::string&) { return spending(); };
        if (c.spending == kInParse)
            stages.createCommand = [&](int) -> iSecurityLayerCommand* { return new SpendingParse(recorder, spending); };
        const std::string content = ContentOf(Post(Form(c.request), stages));
        if (c.expectedCode < 0) {
            EXPECT_NE(content.find("NullOperationResponse"), std::string::npos) << content;
        } else {
            EXPECT_EQ(ErrorCodeOf(content), c.expectedCode) << content;
            EXPECT_EQ(ErrorInfoOf(content), budgetInfo);
        }
        EXPECT_EQ(WorkBudget::Current(), nullptr);
    }
}

// With the network subsystem registered, the request's work runs under the
// deadline of one transfer of the process-wide settings, and the deadline
// ends with the request.
TEST_F(LoopTest, NetworkSubsystemGivesTheRequestOneTransferDeadline)
{
    class WorkSeesDeadline : public FakeCommand {
    public:
        WorkSeesDeadline(Recorder& recorder, long& left) : FakeCommand(recorder, "", 0), left(left) {}
        bool Work() override
        {
            left = RequestTransferTimeLeftMs();
            return FakeCommand::Work();
        }

    private:
        long& left;
    };
    RegisterNetworkSubsystem();
    Recorder recorder;
    long left = -2;
    SecurityLayerStages stages = DefaultSecurityLayerStages();
    stages.createCommand = [&](int) -> iSecurityLayerCommand* { return new WorkSeesDeadline(recorder, left); };
    const EventQueueResponse answer = Post(Form(Request("NullOperationRequest")), stages);
    EXPECT_EQ(ContentOf(answer), "<done/>");
    EXPECT_EQ(left, TransferDeadlineMs(*SettingsStore::getHandle()));
    EXPECT_EQ(RequestTransferTimeLeftMs(), -1);
    RegisterNetworkSteps({});
}

TEST_F(LoopTest, ShutdownBeforeTheFirstStageAnswers6001WithoutCommand)
{
    Recorder recorder;
    SecurityLayerStages stages = RecordingStages(recorder);
    stages.createCommand = [&](int) -> iSecurityLayerCommand* { return new FakeCommand(recorder, "", 0); };
    main->bShutdown = true;
    const EventQueueResponse answer = Post(Form(Request("NullOperationRequest")), stages);
    const std::string content = ContentOf(answer);
    EXPECT_EQ(ErrorCodeOf(content), 6001);
    EXPECT_EQ(ErrorInfoOf(content), "Cancelled by the citizen via the user interface. (shutdown)");
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(SecurityLayerProcessor::CheckShutdown(main.get(), nullptr));
    main->bShutdown = false;
    EXPECT_FALSE(SecurityLayerProcessor::CheckShutdown(main.get(), nullptr));
    EXPECT_FALSE(SecurityLayerProcessor::CheckShutdown(nullptr, nullptr));
}

// Under the loop tests' rules the decision asks before any kind other than the status
// and property requests runs; the simple commands word the question.
TEST_F(LoopTest, ConfirmQuestionDecidesWhetherTheCommandRuns)
{
    SecurityLayerStages stages = DefaultSecurityLayerStages();
    stages.createCommand = [](int kind) -> iSecurityLayerCommand* {
        return kind == VerifyXMLSignatureRequest ? new NullOperation() : _CommandFactory(kind);
    };
    const std::string body = Form(Request("VerifyXMLSignatureRequest"));

    EventQueueResponse answer;
    DRIVE_DIALOGS(answer = Post(body, stages), Answer("yes"));
    EXPECT_EQ(ContentOf(answer), kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::SL12 + "' />");

    DRIVE_DIALOGS(answer = Post(body, stages), Answer("no"));
    EXPECT_EQ(ErrorCodeOf(ContentOf(answer)), 1000);

    // Requests allowed without interaction show nothing (the fixture fails
    // the test on any dialog no expectation names).
    answer = Post(Form(Request("NullOperationRequest")), stages);
    EXPECT_EQ(ErrorCodeOf(ContentOf(answer)), -1);
    EXPECT_TRUE(notifications.empty());
}

TEST_F(LoopTest, SimpleCommandsNotifyForInfoAndRefusals)
{
    struct Entry {
        iSecurityLayerCommand* command;
        const CommandConsentTexts& texts;
    };
    InfoboxAvailable infobox;
    NullOperation nullOperation;
    PropertiesRequest properties;
    const Entry entries[] = {{&infobox, InfoboxAvailable::texts},
                             {&nullOperation, NullOperation::texts},
                             {&properties, PropertiesRequest::texts}};
    for (const Entry& entry : entries) {
        notifications.clear();
        EXPECT_TRUE(entry.command->Confirm(INTERACTION_NONE));
        EXPECT_TRUE(entry.command->Confirm(INTERACTION_INFO));
        entry.command->NotifyDenied(INTERACTION_NONE);
        entry.command->NotifyDenied(INTERACTION_CONFIRM);
        EXPECT_EQ(notifications, std::vector<std::string>({entry.texts.notification, entry.texts.refusal}));
        EXPECT_FALSE(entry.command->AllowEmptyCards());

        bool allowed = true;
        DRIVE_DIALOGS(allowed = entry.command->Confirm(INTERACTION_CONFIRM_WITH_SECRET),
                      Answer("no"));
        EXPECT_FALSE(allowed);
    }
}

TEST_F(LoopTest, FactoryCreatesOnlyExistingCommands)
{
    // Start-up enters the card subsystem's commands into the factory.
    Quillon::RegisterCardSubsystem();
    for (int kind = -1; kind <= 22; ++kind) {
        iSecurityLayerCommand* command = _CommandFactory(kind);
        const bool expected =
            kind == 1 || kind == 2 || kind == 11 || kind == 16 || kind == 17 || kind == 18 || kind == 20 || kind == 21;
        EXPECT_EQ(command != nullptr, expected) << kind;
        delete command;
    }
}

TEST_F(LoopTest, InstalledEngineAnswersQueuedRequests)
{
    InstallSecurityLayerEngine();
    EventQueueRequest request;
    request.head = FormHead();
    const std::string body = Form(Request("NullOperationRequest"));
    request.body.assign(body.begin(), body.end());
    request.isPost = true;
    request.id = EventQueue::getHandle()->AddRequest(request.head, request.body, false, true, 0);
    GetSecurityLayerProcessor()->Process(*main, request);
    SetSecurityLayerProcessor(nullptr);
    const EventQueueResponse answer = EventQueue::getHandle()->TakeResponse(request.id);
    EXPECT_EQ(ContentOf(answer), kDecl + "<sl:NullOperationResponse xmlns:sl='" + ns::SL12 + "' />");
}

}  // namespace
}  // namespace engine_test

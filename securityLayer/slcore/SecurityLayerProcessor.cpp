#include "securityLayer/slcore/SecurityLayerProcessor.h"

#include <exception>
#include <mutex>

#include <wx/app.h>
#include <wx/utils.h>

#include "libs/logging/LibLogging.h"
#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/EventQueue.h"
#include "libs/common/StringHelpers.h"
#include "libs/workbudget/WorkBudget.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/ErrorResponse.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

namespace {

void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }
void LogError(const std::string& text) { Logger::getHandle()->Error(text); }

// A request text logged after a parse failure is cut to this many bytes.
constexpr size_t kLoggedRequestLimit = 64 * 1024;

// A request whose work ran past its budget (a parse, a validation) cannot be
// processed: whatever it is, it is no fault of its structure.
bool AnswerSpentBudget(RequestData& data)
{
    WorkBudget::Budget* budget = WorkBudget::Current();
    if (!budget || !budget->IsExceeded())
        return false;
    LogError(std::string("the request needs more than its work budget allows (") + budget->Reason() + ")");
    data.errorCode = 4000;
    data.errorInfo = TranslateText("Unclassified error while processing command. (work budget exceeded)");
    return true;
}

// The local server waits for a request's answer longer than the work of
// several requests queued before it may take, so that a request whose work
// ran out is answered with its error, never with the server's time-out.
static_assert(EventQueue::kResponseTimeout >= 5 * WorkBudget::kWallTimeBudget,
              "the answer wait must outlast the work of several queued requests");

// A request that held this much gives the freed memory back to the system.
constexpr std::size_t kReturnMemoryAbove = std::size_t{64} * 1024 * 1024;

void SafeYield()
{
    if (wxTheApp)
        wxSafeYield(nullptr, true);
}

std::mutex cardStepsLock;

CardSteps& RegisteredCardSteps()
{
    static CardSteps steps;
    return steps;
}

CardSteps CurrentCardSteps()
{
    std::lock_guard<std::mutex> guard(cardStepsLock);
    return RegisteredCardSteps();
}

}  // namespace

bool IsCardRequestKind(int kind)
{
    switch (kind) {
    case CreateXMLSignatureRequest:
    case CreateCMSSignatureRequest:
    case InfoboxCreateRequest:
    case InfoboxDeleteRequest:
    case InfoboxReadRequest:
    case InfoboxUpdateRequest:
    case CardManagementRequest:
    case CardChannelRequest:
        return true;
    default:
        return false;
    }
}

void RegisterCardSteps(CardSteps steps)
{
    std::lock_guard<std::mutex> guard(cardStepsLock);
    RegisteredCardSteps() = std::move(steps);
}

SecurityLayerStages DefaultSecurityLayerStages()
{
    const CardSteps card = CurrentCardSteps();
    const NetworkSteps network = CurrentNetworkSteps();
    SecurityLayerStages stages;
    stages.createCommand = _CommandFactory;
    stages.validateSchema = [](int version, const std::string& xmlRequest) {
        return SchemaCache::getHandle()->CheckSecurityLayerVersion(version, xmlRequest);
    };
    stages.loadCardModule = [load = card.loadCardModule](RequestData&) { return load && load(); };
    // Only a card module that cannot be initialised fails the preselection;
    // not finding a token is no failure: the command asks for one in Work.
    stages.preselectCard = [preselect = card.preselectCard](RequestData&, bool allowEmptyCards) {
        return preselect && preselect(allowEmptyCards);
    };
    stages.checkServerCertificate =
        network.checkServerCertificate ? network.checkServerCertificate : ServerCertificateCheck(NoServerCertificate);
    stages.accessDecision = Zugriffsschutz;
    stages.startServerCertificateSession = [start = network.startServerCertificateSession] {
        if (start)
            start();
    };
    stages.endServerCertificateSession = [end = network.endServerCertificateSession] {
        if (end)
            end();
    };
    stages.startRequestTransfers = [start = network.startRequestTransfers] {
        if (start)
            start();
    };
    stages.endRequestTransfers = [end = network.endRequestTransfers] {
        if (end)
            end();
    };
    stages.releaseCardResources = [release = card.releaseCardResources] {
        if (release)
            release();
    };
    stages.yield = SafeYield;
    stages.delivery = DefaultResponseDeliverySteps();
    return stages;
}

std::string ExtractGetQuery(const std::string& head)
{
    // Only the request line carries the query; header values never do.
    std::string requestLine = head.substr(0, head.find_first_of("\r\n"));
    static const std::string marker = "-security-layer-request?";
    const size_t at = requestLine.find(marker);
    if (at == std::string::npos)
        return "";
    std::string query = requestLine.substr(at + marker.size());
    const size_t cut = query.rfind(" HTTP");
    if (cut != std::string::npos)
        query.resize(cut);
    return query;
}

SecurityLayerProcessor::SecurityLayerProcessor(EngineHost* main)
    : SecurityLayerProcessor(main, DefaultSecurityLayerStages())
{
}

SecurityLayerProcessor::SecurityLayerProcessor(EngineHost* main, SecurityLayerStages stageSet)
    : mainObject(main), stages(std::move(stageSet))
{
}

SecurityLayerProcessor::~SecurityLayerProcessor() { _finish(); }

bool SecurityLayerProcessor::CheckShutdown() { return CheckShutdown(mainObject, m_data); }

bool SecurityLayerProcessor::CheckShutdown(EngineHost* main, RequestData* data)
{
    if (!main || !main->bShutdown)
        return false;
    if (data) {
        LogError("error loading PKCS11 -> shutdown");
        data->errorCode = 6001;
        data->errorInfo = TranslateText("Cancelled by the citizen via the user interface. (shutdown)");
    }
    return true;
}

bool SecurityLayerProcessor::Checkpoint()
{
    if (stages.yield)
        stages.yield();
    return !CheckShutdown();
}

bool SecurityLayerProcessor::DoRedirectURL(const std::string& url)
{
    LogMessage("DoRedirectURL");
    if (m_data->redirectSent) {
        LogMessage("already sent Redirect to Browser");
        return false;
    }
    EventQueue::getHandle()->SetRedirect(m_data->id, url);
    m_data->redirectSent = true;
    return true;
}

bool SecurityLayerProcessor::ReadRequestNameAndNameSpace()
{
    RequestData& data = *m_data;
    std::string name;
    std::string namespaceUri;
    if (!ReadSecurityLayerXml(data.xmlRequest, name, namespaceUri)) {
        if (AnswerSpentBudget(data))
            return false;
        LogError("Fehler beim Parsen des RequestXML");
        if (data.xmlRequest.size() > kLoggedRequestLimit)
            LogError(data.xmlRequest.substr(0, kLoggedRequestLimit) + " ... (cut)");
        else
            LogError(data.xmlRequest);
        data.errorCode = 3000;
        data.errorInfo = TranslateText("Fehler beim Parsen des XML Dokumentes (XML Dokument nicht WellFormed)");
        return false;
    }
    data.kind = GetSecurityLayerRequestType(name);
    const int version = GetSecurityLayerVersion(namespaceUri);
    if (version == SL_VERSION_NONE) {
        LogError("Unbekannte Version des XML Requests");
        data.errorCode = 3002;
        data.errorInfo = TranslateText("Es konnte kein SecurityLayer Namespace gefunden werden.");
        return false;
    }
    const bool skipValidation =
        data.kind == NullOperationRequest || data.kind == GetPropertiesRequest || data.kind == GetStatusRequest;
    if (!skipValidation && stages.validateSchema && !stages.validateSchema(version, data.xmlRequest)) {
        if (AnswerSpentBudget(data))
            return false;
        data.errorCode = 3002;
        data.errorInfo =
            TranslateText("Fehler beim Validieren des XML Dokuments, das Dokument passt zu keinem Schema");
        return false;
    }
    data.version = version;
    return true;
}

void SecurityLayerProcessor::ReleaseCommand()
{
    if (!command)
        return;
    command->Release();
    delete command;
    command = nullptr;
}

bool SecurityLayerProcessor::RunStages(bool readForm)
{
    RequestData& data = *m_data;
    bool ok = true;

    if (readForm) {
        LogMessage("ReadPostData()");
        // Reading the form is the request's work, on its clocks; what it
        // copies out of the body counts while the body is held beside it.
        WorkBudget::Scope reading;
        try {
            reading.Get().Charge(data.body.size());
            ok = data.ReadPostData();
        } catch (const WorkBudget::Exceeded&) {
            AnswerSpentBudget(data);
            ok = false;
        }
        // Everything the request carries is in the record's fields now; the
        // raw body is not held beside them (a post may be tens of megabytes).
        // A pass that reads the form again is given a new body first.
        std::vector<char>().swap(data.body);
    }
    if (ok)
        ok = Checkpoint();
    if (ok && data.redirectUrl.size() >= 2) {
        if (!IsAcceptableRedirectUrl(data.redirectUrl)) {
            LogError("RedirectURL refused: not an absolute http or https URL without control characters");
            data.errorCode = 2003;
            ok = false;
        } else {
            DoRedirectURL(data.redirectUrl);
        }
    }
    if (ok) {
        WorkBudget::Scope reading;
        data.xmlRequest = ToUtf8(std::move(data.xmlRequest));
        LogMessage("ReadRequestNameAndNameSpace()");
        ok = ReadRequestNameAndNameSpace();
    }
    if (ok)
        ok = Checkpoint();
    if (ok && IsCardRequestKind(data.kind)) {
        LogMessage("Loading PKCS11");
        if (stages.loadCardModule && !stages.loadCardModule(data)) {
            LogError("error loading PKCS11 -> shutdown");
            data.errorCode = 1000;
            data.errorInfo = TranslateText("calyx Client Fehler oder kann nicht geladen werden.");
            ok = false;
        }
    }
    if (ok)
        ok = Checkpoint();
    if (ok) {
        LogMessage("_CommandFactory()");
        command = stages.createCommand ? stages.createCommand(data.kind) : nullptr;
        if (!command) {
            data.errorCode = 4011;
            data.errorInfo =
                TranslateText("Der angeforderte Befehl wird von dieser Bürgerkartenumgebung nicht unterstützt.");
            ok = false;
        }
    }
    data.state = statCommand;

    if (ok)
        ok = Checkpoint();
    if (ok)
        ok = command->Init(0, &data);
    if (ok)
        ok = Checkpoint();
    if (ok)
        ok = command->Parse();
    if (ok)
        ok = Checkpoint();
    if (ok && IsCardRequestKind(data.kind)) {
        LogMessage("TryInitP11SelectSlotOpenSessionWithoutUserInteraction");
        const bool allow = command->AllowEmptyCards();
        if (stages.preselectCard)
            ok = stages.preselectCard(data, allow);
    }
    if (ok)
        ok = Checkpoint();
    if (ok)
        ok = command->Check();
    if (ok)
        ok = Checkpoint();
    if (ok) {
        LogMessage("_BefehlsEinstufung()");
        ok = stages.classify ? stages.classify(data)
                             : _BefehlsEinstufung(data, data.accessClass, data.identificationUrl,
                                                  stages.checkServerCertificate);
    }
    if (ok)
        ok = Checkpoint();
    if (ok) {
        LogMessage("Zugriffsschutz()");
        ok = stages.accessDecision ? stages.accessDecision(data, *command) : false;
        // A question refused because the program shuts down is answered as such.
        if (!ok)
            CheckShutdown();
    }
    if (ok)
        ok = command->Work();
    if (ok)
        ok = Checkpoint();
    return ok;
}

void SecurityLayerProcessor::EndPass(bool ok)
{
    RequestData& data = *m_data;
    if (ok) {
        if (stages.yield)
            stages.yield();
        if (!CheckShutdown()) {
            data.state = statResponse;
            // The answer is handed on, not copied: nothing reads it here again.
            ThreadDoResponse(data, std::move(data.response), stages.delivery);
            return;
        }
    }
    data.state = statError;
    LogMessage("ErrorResponse");
    ThreadDoResponse(data, DoErrorResponse(data.version, data.errorCode, data.errorInfo), stages.delivery);
}

void SecurityLayerProcessor::AnswerPassLimit()
{
    RequestData& data = *m_data;
    LogError("too many passes for one request (DataURL replies), answering 2007");
    data.errorCode = 2007;
    data.state = statError;
    ThreadDoBrowserResponse(data, DoErrorResponse(data.version, 2007, ""));
}

void SecurityLayerProcessor::doit(int id, const std::string& head, std::vector<char>& body, bool isPost, bool isSsl)
{
    delete m_data;
    m_data = new RequestData();
    RequestData& data = *m_data;
    data.id = id;
    data.isPost = isPost;
    data.isSsl = isSsl;
    data.step = 1;
    data.ownUrl = isSsl ? OWN_URL_HTTPS : OWN_URL_HTTP;

    data.head = head;
    if (isPost) {
        LogMessage("POST - HTTP oder HTTPS Request");
        data.state = statRunning;
        data.body = std::move(body);
    } else {
        data.body = StringToBytes(ExtractGetQuery(head));
        data.state = statRunning;
        LogMessage("GET - HTTP oder HTTPS Request");
    }
    body.clear();

    if (stages.yield)
        stages.yield();
    bool ok = !CheckShutdown();
    if (stages.startServerCertificateSession)
        stages.startServerCertificateSession();
    // One deadline for all the request's outgoing transfers, ended with the
    // request however it ends.
    struct RequestTransfers {
        const std::function<void()>& end;
        ~RequestTransfers()
        {
            if (end)
                end();
        }
    } requestTransfers{stages.endRequestTransfers};
    if (stages.startRequestTransfers)
        stages.startRequestTransfers();
    // Likewise one work budget (and one for the debug output) for the XPath,
    // XSLT and canonicalisation work of all passes: the signature library's
    // handles, made anew for each command, work under it.
    WorkBudget::Request workBudget;
    WorkBudget::Request::Enter working(workBudget);

    bool readForm = true;
    int passes = 0;
    while (true) {
        ++passes;
        if (ok) {
            try {
                ok = RunStages(readForm);
            } catch (const std::exception& e) {
                LogError(std::string("request processing failed: ") + e.what());
                ok = false;
            } catch (...) {
                LogError("request processing failed");
                ok = false;
            }
            // A stage that stopped for the budget without a code of its own
            // (the signature library refusing the request's parse).
            if (!ok && data.errorCode == 0)
                AnswerSpentBudget(data);
        }
        try {
            ReleaseCommand();
        } catch (...) {
            command = nullptr;
            LogError("releasing the command failed");
        }
        try {
            EndPass(ok);
        } catch (const std::exception& e) {
            LogError(std::string("delivering the response failed: ") + e.what());
        }

        if (stages.yield)
            stages.yield();
        ok = !CheckShutdown();
        if (data.state == statStartAtStep2 || data.state == statStartAtStep1) {
            if (passes >= MAX_REQUEST_PASSES) {
                AnswerPassLimit();
                break;
            }
            readForm = data.state == statStartAtStep1;
            data.state = statRunning;
            continue;
        }
        break;
    }
    Logger::getHandle()->Debug("break working loop");
    if (stages.endServerCertificateSession)
        stages.endServerCertificateSession();
    // The commands and their documents are gone: what the work held goes
    // back to the system, not only to the heap.
    if (workBudget.Get().PeakHeld() > kReturnMemoryAbove)
        WorkBudget::ReturnFreedMemory();
}

void SecurityLayerProcessor::_finish()
{
    if (!command && !m_data)
        return;
    LogMessage("start _finish()");
    if (command) {
        LogMessage("command->Release();");
        command->Release();
        LogMessage("delete command;");
        delete command;
        LogMessage("command = NULL;");
        command = nullptr;
    }
    if (m_data) {
        LogMessage("m_data->Release();");
        m_data->Release();
        LogMessage("delete m_data;");
        delete m_data;
        LogMessage("m_data = NULL;");
        m_data = nullptr;
    }
    if (stages.releaseCardResources)
        stages.releaseCardResources();
    LogMessage("DestroyInfoDialog();");
    LogMessage("End Finish");
}

SecurityLayerRequestProcessor::SecurityLayerRequestProcessor(std::function<SecurityLayerStages()> make)
    : makeStages(std::move(make))
{
}

void SecurityLayerRequestProcessor::Process(EngineHost& main, EventQueueRequest& request)
{
    SecurityLayerProcessor processor(&main, makeStages ? makeStages() : DefaultSecurityLayerStages());
    // The body is held once: the queue's copy goes as soon as the engine has its own.
    std::vector<char> body(request.body.begin(), request.body.end());
    std::vector<unsigned char>().swap(request.body);
    processor.doit(request.id, request.head, body, request.isPost, request.isSsl);
    processor._finish();
}

void InstallSecurityLayerEngine()
{
    SetSecurityLayerProcessor(std::make_shared<SecurityLayerRequestProcessor>());
}

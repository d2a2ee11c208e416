// The request processing loop: carries one Security Layer request from the
// request worker to the delivery of its answer. It owns the request record,
// runs the stages of a pass in their fixed order with a checkpoint (pending
// events processed, shutdown tested) between them, and runs further passes
// when a DataURL reply carries a new request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/common/HttpHelpers.h"
#include "securityLayer/base/RequestProcessor.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/HttpBindingResponse.h"
#include "securityLayer/slcore/NetworkSteps.h"

class RequestData;
class iSecurityLayerCommand;

// The stages of a pass that other parts of the program provide. Each has a
// default; tests replace single entries.
struct SecurityLayerStages {
    // Creates the command of a request kind (default _CommandFactory).
    std::function<iSecurityLayerCommand*(int kind)> createCommand;
    // Validates a request of a known version against the schemas. Default:
    // no schema validation yet (every request passes).
    std::function<bool(int version, const std::string& xmlRequest)> validateSchema;
    // Loads the card middleware's module for a card kind (false: error 1000).
    std::function<bool(RequestData&)> loadCardModule;
    // Preselects the card without dialogs for a card kind and opens a
    // session on it; the default goes on also when no token was selected.
    std::function<bool(RequestData&, bool allowEmptyCards)> preselectCard;
    // Fetches and checks the certificate of an outside server for the
    // classification of a certified requester (default: no certificate).
    ServerCertificateCheck checkServerCertificate;
    // Classifies the requester. Empty: _BefehlsEinstufung with
    // checkServerCertificate.
    std::function<bool(RequestData&)> classify;
    // The access decision, calling the command's Confirm or NotifyDenied
    // (default Zugriffsschutz with the process-wide access rules).
    std::function<bool(RequestData&, iSecurityLayerCommand&)> accessDecision;
    // Opens and ends the per-request session of checked server certificates.
    // Default: nothing.
    std::function<void()> startServerCertificateSession;
    std::function<void()> endServerCertificateSession;
    // Opens and ends the one deadline of all outgoing transfers of the
    // request, over all its passes. Default: the network steps'.
    std::function<void()> startRequestTransfers;
    std::function<void()> endRequestTransfers;
    // Releases the card session, the module and the card-channel results of
    // the request.
    std::function<void()> releaseCardResources;
    // Lets the toolkit process pending events (default: its safe yield).
    std::function<void()> yield;
    // The delivery of each pass's response.
    ResponseDeliverySteps delivery;
};
SecurityLayerStages DefaultSecurityLayerStages();

// The card steps of a pass, provided by the card subsystem: start-up registers
// them (RegisterCardSteps) before the engine is installed, and
// DefaultSecurityLayerStages uses them. Until then a card kind's module
// cannot be loaded (error 1000), preselection finds nothing and release has
// nothing to free.
struct CardSteps {
    std::function<bool()> loadCardModule;
    // False only when the card module cannot be initialised.
    std::function<bool(bool allowEmptyCards)> preselectCard;
    std::function<void()> releaseCardResources;
};
void RegisterCardSteps(CardSteps steps);

// The card kinds: they load the card middleware's module and preselect a card.
bool IsCardRequestKind(int kind);

// The fixed URLs by which the access rules know requests of the local server.
inline constexpr const char* OWN_URL_HTTP = "http://127.0.0.1:3495/https-security-layer-request";
inline constexpr const char* OWN_URL_HTTPS = "https://127.0.0.1:3496/https-security-layer-request";

// How many passes one request may run (DataURL replies that carry a new
// request); past that the browser is answered with error 2007.
inline constexpr int MAX_REQUEST_PASSES = 32;

// The query string of a GET: the text after "-security-layer-request?" in the
// request line, up to its last " HTTP". Empty without the marker.
std::string ExtractGetQuery(const std::string& head);

// Whether a RedirectURL may be handed to the browser is decided by
// IsAcceptableRedirectUrl (libs/common/HttpHelpers.h).

class SecurityLayerProcessor {
public:
    explicit SecurityLayerProcessor(EngineHost* mainObject);
    SecurityLayerProcessor(EngineHost* mainObject, SecurityLayerStages stages);
    ~SecurityLayerProcessor();
    SecurityLayerProcessor(const SecurityLayerProcessor&) = delete;
    SecurityLayerProcessor& operator=(const SecurityLayerProcessor&) = delete;

    // Runs the request; the body's bytes are taken over and the caller's
    // vector is left empty. The answer reaches the EventQueue.
    void doit(int id, const std::string& head, std::vector<char>& body, bool isPost, bool isSsl);
    // Releases everything the request holds (also run by the destructor).
    void _finish();

    bool ReadRequestNameAndNameSpace();
    bool DoRedirectURL(const std::string& url);
    // True when the application is shutting down; with a record, the record
    // gets error 6001.
    bool CheckShutdown();
    static bool CheckShutdown(EngineHost* mainObject, RequestData* data);

    RequestData* m_data = nullptr;
    EngineHost* mainObject = nullptr;
    iSecurityLayerCommand* command = nullptr;
    SecurityLayerStages stages;

private:
    bool Checkpoint();
    bool RunStages(bool readForm);
    void ReleaseCommand();
    void EndPass(bool ok);
    void AnswerPassLimit();
};

// Runs queued Security Layer requests through the processing loop; installed
// as the request worker's Security Layer processor.
class SecurityLayerRequestProcessor : public iRequestProcessor {
public:
    SecurityLayerRequestProcessor() = default;
    explicit SecurityLayerRequestProcessor(std::function<SecurityLayerStages()> makeStages);
    void Process(EngineHost& main, EventQueueRequest& request) override;

private:
    std::function<SecurityLayerStages()> makeStages;
};

// Installs the processing loop as the request worker's Security Layer
// processor (start-up calls it once).
void InstallSecurityLayerEngine();

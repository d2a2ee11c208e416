// One remote card session: the worker checks the command server's HTTPS
// address, then exchanges JSON messages with it round by round (each post
// carries the results of the previous round's commands, each answer brings the
// next commands) and runs the commands on the card, until a Stop command, a
// failed exchange, more than 100 executed commands or shutdown ends the
// session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "securityLayer/base/RequestProcessor.h"
#include "securityLayer/remote/QbifCommands.h"

class EngineHost;
struct EventQueueRequest;

class QBIF {
public:
    explicit QBIF(EngineHost* owner);
    ~QBIF();
    QBIF(const QBIF&) = delete;
    QBIF& operator=(const QBIF&) = delete;

    // Runs the session of a queued start request (kind 1) to its end.
    void Worker(const EventQueueRequest& request);

    bool CheckCommandUrl();
    bool RequestActionFromServer(int lastResult);
    bool ServerCallWithRetry(const std::string& body, std::string& answer);
    bool ParseResponse(const std::string& text);
    // The client message of a round: statusCode, errorMsg, sessionId and the
    // results of the current commands.
    std::string BuildClientMessage(int lastResult) const;

    // Executors of the card commands; each returns its result code (0 success).
    int WorkOnResetCard(QBIF_Command_ResetCard& command);
    int WorkOnAPDUCommand(QBIF_Command_APDUCommand& command);
    int WorkOnSign(QBIF_Command_Sign& command);
    int WorkOnReadCertificate(QBIF_Command_ReadCertificate& command);
    int WorkOnReadIdLink(QBIF_Command_ReadIdLink& command);
    int WorkOnChipId(QBIF_Command_ChipId& command);

    // Whether a page address of a Sign command is one of the allowed origins
    // (machine value "QbifRefOrigins", blank-separated, or the defaults),
    // followed by nothing, "/", "?" or "#".
    static bool CheckRefUrl(const std::string& address);
    static std::vector<std::string> AllowedRefOrigins();
    // HashAlgorithm code of a hash name (ignoring case); unknown names give SHA-256.
    static int HashAlgorithmFromName(const std::string& name);
    // A JSON message with the values of "cmd", "result", "idLink" and
    // "sessionId" replaced by their lengths, for the log.
    static std::string RedactForLog(const std::string& json);

    std::string sessionId;
    std::string commandUrl;
    int requestId = 0;
    std::vector<std::shared_ptr<QBIF_Commands>> commands;

private:
    // The toolkit's turn and the shutdown test between steps; false once the
    // application is shutting down (the session then ends).
    bool Checkpoint();
    // A NullOperation's wait: the toolkit keeps processing its events, and
    // the wait ends at once when the application is shutting down.
    void Nap(std::chrono::milliseconds length);
    // Opens the card session for a card command; false: code 1.
    bool PrepareCardSession();
    // Asks the user once per session, before the session's first command.
    bool HasConsent();

    EngineHost* owner;
    X509* serverCertificate = nullptr;  // the checked key every post is pinned to
    int consent = 0;                    // 0 not asked, 1 yes, 2 no
    bool shutdownSeen = false;
};

// The remote-session processor that start-up installs with
// SetRemoteSessionProcessor: one QBIF per queued start request.
class QbifSessionProcessor : public iRequestProcessor {
public:
    void Process(EngineHost& main, EventQueueRequest& request) override;
};

// Installs QbifSessionProcessor as the remote-session processor.
void InstallRemoteSessionProcessor();

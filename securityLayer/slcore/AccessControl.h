// Who asks and whether they may: the classification of a request's
// requester (class and identification), the access decision by the rule
// chains, and the key under which a requester's remembered consents are kept.
#pragma once

#include <functional>
#include <string>

#include "libs/slcertificate/slCertificate.h"

class RequestData;
class iSecurityLayerCommand;

// What the check of an outside server's certificate found for one URL.
struct ServerCertificateResult {
    bool hasCertificate = false;
    Quillon::slCertificate certificate;
    // The verdict of the domain check (true without a certificate).
    bool domainCheckPassed = true;
    // The certificate's status was valid and one of its names matched the host,
    // without a setting or the user accepting it.
    bool validAndHostMatched = false;
};

// Fetches and checks the certificate of the server behind url (host given).
using ServerCertificateCheck = std::function<ServerCertificateResult(const std::string& url, const std::string& host)>;

// The check used while no network subsystem is registered: it never yields a
// certificate, so certified requesters fail closed.
ServerCertificateResult NoServerCertificate(const std::string& url, const std::string& host);

// Kinds whose response goes to the DataURL, and kinds whose execution is
// what the requester asks for.
bool IsResponseProtectedKind(int kind);
bool IsExecutionProtectedKind(int kind);

// Classifies the requester of the current pass: sets accessClass and
// identification (also on failure). False when a certified requester's server
// could not be verified.
bool _BefehlsEinstufung(RequestData& data, int& accessClass, std::string& identification,
                        const ServerCertificateCheck& checkServer);

// The value of the Referer header of a request head; empty without one.
std::string GetReferer(const std::string& head);

// The access decision: true lets the command run; false sets errorCode 4501
// or 4502 (or leaves the record as the command's Confirm left it).
bool Zugriffsschutz(RequestData& data, iSecurityLayerCommand& command);
bool CheckCommandChain(RequestData& data, iSecurityLayerCommand& command);

// The key under which a requester's consents are remembered: its
// identification cut at "?" for certified and government-agency requesters;
// empty for every other class (their identification names no one).
std::string ConsentKeyFor(const RequestData& data);

// Start-up: the access rules, then the remembered consents (machine-wide
// file, then the user's).
void LoadAccessRulesAndConsents();

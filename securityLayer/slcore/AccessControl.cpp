/*
 * Decides whether a Security Layer request may run. _BefehlsEinstufung gives the request an access
 * class from its kind, its step and whether its URLs use HTTPS, checks the server certificate of a
 * certified requester, and raises the class to certifiedGovAgency when that certificate shows the
 * government markers. Zugriffsschutz then looks up an identification rule for the class and
 * identification URL, and either allows the request, denies it, or hands it to CheckCommandChain's
 * command rules. The rule checks read data.accessClass and data.identificationUrl, which the
 * classification returns through its out parameters. A denial sets errorCode 4501; finding no rule
 * sets 4502.
 */
#include "securityLayer/slcore/AccessControl.h"

#include <vector>

#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/RegexCache.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/AccessDomains.h"
#include "securityLayer/slcore/DontAskAgain.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

namespace {

// Either extension alone raises a verified certified server to certifiedGovAgency.
constexpr const char* kOidServiceProvider = "1.2.40.0.10.1.1.2";
constexpr const char* kOidAdministration = "1.2.40.0.10.1.1.1";

constexpr const char* kNoRuleText = "Es gibt keine passende Regel die auf diese Art der Anfrage zutrifft.";
constexpr const char* kDeniedText = "Zugriffsschutz verhindert die Ausführung dieser Anfrage.";

void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }

// Unknown class values are logged as anonym.
const char* ClassName(int accessClass)
{
    switch (accessClass) {
    case pseudoanonym:
        return "pseudoanonym";
    case certified:
        return "certified";
    case certifiedGovAgency:
        return "certifiedGovAgency";
    default:
        return "anonym";
    }
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a certificate name covers the host: equal ignoring case, or a
// wildcard "*." standing for exactly one leftmost label.
bool NameCoversHost(const std::string& name, const std::string& host)
{
    if (StrCompareNoCase(name, host) == 0)
        return true;
    // The wildcard keeps its dot: "*.b.c" covers "a.b.c", but not "b.c" or "x.a.b.c". The dot > 0
    // test refuses a host that starts with a dot.
    if (name.size() > 2 && name.compare(0, 2, "*.") == 0) {
        const size_t dot = host.find('.');
        return dot != std::string::npos && dot > 0 && StrCompareNoCase(name.substr(1), host.substr(dot)) == 0;
    }
    return false;
}

// Every lookup without a matching rule ends here, failing with 4502 and the translated text.
bool NoRule(RequestData& data)
{
    LogMessage("Keine Firewall Rule trifft zu.");
    data.errorCode = 4502;
    data.errorInfo = TranslateText(kNoRuleText);
    return false;
}

}  // namespace

ServerCertificateResult NoServerCertificate(const std::string&, const std::string&)
{
    return ServerCertificateResult{};
}

// The response-protected kinds are one contiguous range of the kind values plus five single kinds.
// Reordering the kind enumeration changes which kinds the range covers.
bool IsResponseProtectedKind(int kind)
{
    return (kind >= CreateXMLSignatureRequest && kind <= InfoboxAvailableRequest) || kind == InfoboxReadRequest ||
           kind == NullOperationRequest || kind == GetPropertiesRequest || kind == GetStatusRequest ||
           kind == CardManagementRequest;
}

bool IsExecutionProtectedKind(int kind)
{
    return kind == InfoboxCreateRequest || kind == InfoboxDeleteRequest || kind == InfoboxUpdateRequest;
}

bool _BefehlsEinstufung(RequestData& data, int& accessClass, std::string& identification,
                        const ServerCertificateCheck& checkServer)
{
    Logger* logger = Logger::getHandle();
    logger->Message("Befehlseinstufung::Entry Start");
    accessClass = anonym;
    identification.clear();

    // A data URL under four characters counts as absent, and a Referer under three characters as
    // none. The https tests look for the scheme anywhere in the text, ignoring case.
    const bool hasDataUrl = data.dataUrl.size() >= 4;
    const bool antwortSchutz = IsResponseProtectedKind(data.kind);
    const bool ausfuehrungSchutz = IsExecutionProtectedKind(data.kind);
    const bool hasHttpReferer = GetReferer(data.head).size() >= 3;
    const bool ursprungIsSsl = StrFindNoCase(data.ownUrl, "https://") >= 0;
    const bool destinationIsSsl = hasDataUrl && StrFindNoCase(data.dataUrl, "https://") >= 0;
    if (logger->Writes(Logger::TypeDebug)) {
        LogDebugBool("hasDataUrl", hasDataUrl);
        LogDebugBool("AntwortSchutz", antwortSchutz);
        LogDebugBool("AusfuehrungSchutz", ausfuehrungSchutz);
        LogDebugBool("hasHttpReferer", hasHttpReferer);
        LogDebugBool("UrsprungIsSSL", ursprungIsSsl);
        LogDebugBool("DestinationIsSSL", destinationIsSsl);
    }

    // In step 1, only a response-protected kind with a data URL leaves anonym. Step 2 makes any
    // HTTPS origin certified before anything else is tested. Example: step 2, an http origin and
    // InfoboxCreateRequest give pseudoanonym. Every other step value stays anonym.
    int cls = anonym;
    if (data.step == 1) {
        if (antwortSchutz && hasDataUrl)
            cls = destinationIsSsl ? certified : pseudoanonym;
    } else if (data.step == 2) {
        if (ursprungIsSsl)
            cls = certified;
        else if (ausfuehrungSchutz)
            cls = pseudoanonym;
        else if (antwortSchutz && hasDataUrl)
            cls = destinationIsSsl ? certified : pseudoanonym;
    }

    // The server of a certified requester must show its certificate.
    ServerCertificateResult check;
    std::string host;
    if (cls == certified) {
        // The certificate checked belongs to the data URL for response-protected kinds and to the
        // own URL otherwise. The checker runs only for an https URL and only when one was passed
        // in.
        const std::string url = antwortSchutz ? data.dataUrl : data.ownUrl;
        host = GetHostFromUrl(url);
        if (IsHttpsUrl(url) && checkServer)
            check = checkServer(url, host);
        // Without a certificate the domain check is forced to pass, but a certified request still
        // fails, because result also demands hasCertificate for that class.
        if (!check.hasCertificate) {
            check.certificate.Clear();
            check.domainCheckPassed = true;  // the domain check passes without a certificate
            check.validAndHostMatched = false;
        }
    }
    const bool result = check.domainCheckPassed && (cls != certified || check.hasCertificate);

    // A verified government server is a government agency. The certificate
    // counts only with a valid status and a name that matched the host by
    // itself: a certificate the user accepted can carry anything.
    if (cls == certified && check.hasCertificate && check.validAndHostMatched) {
        const Quillon::slCertificate& certificate = check.certificate;
        if (certificate.HasExtension(kOidServiceProvider)) {
            logger->Debug("Dienstleistereigenschaft=true");
            cls = certifiedGovAgency;
        }
        if (certificate.HasExtension(kOidAdministration)) {
            logger->Debug("Verwaltungseigenschaft=true");
            cls = certifiedGovAgency;
        }
        // Otherwise, each DNS alternative name plus GetSubjectEntry(13) is tested. A name counts
        // only if it ends in the government suffix and also covers this host, so a government name
        // issued for another host does not raise the class.
        if (cls != certifiedGovAgency) {
            std::vector<std::string> names = certificate.GetSubjectAltNameDNS();
            names.push_back(certificate.GetSubjectEntry(13));
            for (const std::string& name : names) {
                if (EndsWith(name, GOV_DOMAIN_SUFFIX) && NameCoversHost(name, host)) {
                    logger->Debug(std::string(GOV_DOMAIN_SUFFIX) + "=true");
                    cls = certifiedGovAgency;
                }
            }
        }
    }

    accessClass = cls;
    if (logger->Writes(Logger::TypeMessage))
        logger->Message(std::string("Zugriffsschutz: ") + ClassName(cls));
    logger->Message("IdentificationsURL:");
    // The identification is the data URL when the request is response-protected and has a data
    // URL, and the own URL in every other case.
    identification = (antwortSchutz && hasDataUrl) ? data.dataUrl : data.ownUrl;
    logger->Message(data.ownUrl);
    return result;
}

// A missing or unreadable Referer header gives an empty string.
std::string GetReferer(const std::string& head)
{
    std::string value;
    if (!ScanRefererHeader(head, value))
        return "";
    return value;
}

// On allow, the command's Confirm still decides, with the rule's interaction. Any action other
// than allow or chainCommand is treated as deny, which passes the interaction to NotifyDenied and
// fails with 4501.
bool Zugriffsschutz(RequestData& data, iSecurityLayerCommand& command)
{
    RuleAction action = RuleAction::deny;
    RuleInteraction interaction = RuleInteraction::none;
    if (!FirewallRules::getHandle()->FindIdentificationRule(data.accessClass, data.identificationUrl, action,
                                                            interaction))
        return NoRule(data);
    switch (action) {
    case RuleAction::allow:
        LogMessage("Zugriffsschutz (IdentificationRule): allow");
        return command.Confirm(static_cast<int>(interaction));
    case RuleAction::chainCommand:
        LogMessage("Zugriffsschutz (IdentificationRule): jump to command chain");
        return CheckCommandChain(data, command);
    case RuleAction::deny:
    default:
        LogMessage("Zugriffsschutz (IdentificationRule): deny");
        command.NotifyDenied(static_cast<int>(interaction));
        data.errorCode = 4501;
        data.errorInfo = kDeniedText;
        return false;
    }
}

// The rule is looked up by class, identification URL, the kind's request name and the request's
// numbered parameters. Every action other than allow is handled as a deny.
bool CheckCommandChain(RequestData& data, iSecurityLayerCommand& command)
{
    RuleAction action = RuleAction::deny;
    RuleInteraction interaction = RuleInteraction::none;
    const std::map<int, std::string>& parameters = data.commandParameters;
    if (!FirewallRules::getHandle()->FindCommandRule(data.accessClass, data.identificationUrl,
                                                     GetSecurityLayerRequestName(data.kind), parameters, action,
                                                     interaction))
        return NoRule(data);
    if (action == RuleAction::allow) {
        LogMessage("Zugriffsschutz (CommandRule): allow");
        return command.Confirm(static_cast<int>(interaction));
    }
    LogMessage("Zugriffsschutz (CommandRule): deny");
    command.NotifyDenied(static_cast<int>(interaction));
    data.errorCode = 4501;
    data.errorInfo = TranslateText(kDeniedText);
    return false;
}

// Only the two certified classes get a key, namely the identification URL cut at its query. Every
// other class gets an empty key.
std::string ConsentKeyFor(const RequestData& data)
{
    if (data.accessClass != certified && data.accessClass != certifiedGovAgency)
        return "";
    return CutUrlAtQuery(data.identificationUrl);
}

// getHandle runs first so the rule store exists before loading. The common consent file is loaded
// before the second one, both into the same store.
void LoadAccessRulesAndConsents()
{
    FirewallRules::getHandle();
    LoadFirewallRules();
    Paths* paths = Paths::getHandle();
    DontAskAgain* consents = DontAskAgain::getHandle();
    consents->Load(paths->GetCommonDontAskAgainFile());
    consents->Load(paths->GetDontAskAgainFile());
}

/*
 * Implements three commands that answer without the card or the request's content. Their consent
 * dialogs and refusal notices come from each class's static texts, run through ConfirmWithTexts
 * and NotifyDeniedWithTexts. Work writes a fixed XML document into data->response and always
 * reports success. InfoboxAvailable and NullOperation bind the prefix "sl" to the namespace for
 * data->version, while PropertiesRequest writes a document with no namespace at all.
 */
#include "securityLayer/slcore/SimpleCommands.h"

#include <wx/string.h>

#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

namespace {

// TranslateText yields UTF-8, so FromUTF8 keeps the German umlauts intact in the wxString shown.
wxString Translated(const char* messageId)
{
    return wxString::FromUTF8(TranslateText(messageId));
}

// Every response built here starts with this declaration, which agrees with the UTF-8 text the
// string holds.
const char* const kXmlDeclaration = "<?xml version='1.0' encoding='UTF-8'?>";

}  // namespace

bool ConfirmWithTexts(const CommandConsentTexts& texts, int interaction)
{
    // For example, INTERACTION_INFO shows the notification and returns true without asking. Any
    // interaction not listed also returns true, with no dialog at all.
    switch (interaction) {
    case INTERACTION_INFO:
        ShowNotification(Translated(texts.notification), NOTIFICATION_INFO);
        return true;
    case INTERACTION_CONFIRM:
    case INTERACTION_CONFIRM_WITH_SECRET:
        // The secret variant asks the same Yes/No question, and no secret is requested here.
        return AskYesNo(Translated(texts.message), Translated(texts.caption));
    default:
        return true;
    }
}

void NotifyDeniedWithTexts(const CommandConsentTexts& texts, int interaction)
{
    // These are the same three interactions that ConfirmWithTexts reacts to, so a command that
    // went on silently is also refused silently.
    if (interaction == INTERACTION_INFO || interaction == INTERACTION_CONFIRM ||
        interaction == INTERACTION_CONFIRM_WITH_SECRET)
        ShowNotification(Translated(texts.refusal), NOTIFICATION_INFO);
}

// The initialisers follow the member order of CommandConsentTexts: notification, caption, message,
// refusal. Swapping the second and third strings would put the question text into the caption.
const CommandConsentTexts InfoboxAvailable::texts = {
    "Die vorhandenen Infoboxen werden ausgelesen.",
    "Auslesen der vorhandenen Infoboxen erlauben?",
    "Ein Programm oder eine Webseite versucht gerade die vorhandenen Infoboxen auszulesen.\n"
    "Wollen Sie diese Aktion zulassen?",
    "Die Überprüfung der bestehenden Infoboxen wurde verhindert. (Grund: Zugriffsschutz)",
};

const CommandConsentTexts NullOperation::texts = {
    "Es wird eine Bürgerkartenanfrage vorbereitet.",
    "NULL-Operation erlauben?",
    "Ein Programm oder eine Webseite versucht gerade eine NULL-Operation durchzuführen.\n"
    "Wollen Sie diese Aktion zulassen?",
    "Die Durchführung einer NULL Operation wurde verhindert. (Grund: Zugriffsschutz)",
};

const CommandConsentTexts PropertiesRequest::texts = {
    "Die Eigenschaften der Bürgerkartenumgebung werden ausgelesen.",
    "Auslesen der Eigenschaften erlauben?",
    "Ein Programm oder eine Webseite versucht gerade die Eigenschaften der Bürgerkartenumgebung auszulesen.\n"
    "Wollen Sie diese Aktion zulassen?",
    "Das Auslesen der Eigenschaften der Bürgerkartenumgebung wurde verhindert. (Grund: Zugriffsschutz)",
};

bool InfoboxAvailable::Work()
{
    Logger::getHandle()->Message("InfoboxAvailable");
    std::string response = kXmlDeclaration;
    // The namespace depends on the request's version, so data->version must be set before Work
    // runs.
    response += "<sl:InfoboxAvailableResponse xmlns:sl='" +
                GetSecurityLayerNamespace(data->version, InfoboxAvailableRequest) + "'>";
    // These three identifiers are written whatever card is present.
    response += "<sl:InfoboxIdentifier>IdentityLink</sl:InfoboxIdentifier>";
    response += "<sl:InfoboxIdentifier>CompressedIdentityLink</sl:InfoboxIdentifier>";
    response += "<sl:InfoboxIdentifier>Certificates</sl:InfoboxIdentifier>";
    response += "</sl:InfoboxAvailableResponse>";
    data->response = response;
    return true;
}

int InfoboxAvailable::NotifyDenied(int interaction)
{
    NotifyDeniedWithTexts(texts, interaction);
    // Returns 0 whatever the interaction.
    return 0;
}

bool NullOperation::Work()
{
    Logger::getHandle()->Message("NullOperation");
    // The response is an empty element carrying only the namespace declaration.
    data->response = std::string(kXmlDeclaration) + "<sl:NullOperationResponse xmlns:sl='" +
                     GetSecurityLayerNamespace(data->version, NullOperationRequest) + "' />";
    return true;
}

int NullOperation::NotifyDenied(int interaction)
{
    NotifyDeniedWithTexts(texts, interaction);
    return 0;
}

// Builds the document from constants alone, so every call returns the same text.
std::string BuildPropertiesResponse()
{
    // Each entry becomes one ViewerMediaType element, in this order.
    static const char* const mediaTypes[] = {
        "text/plain", "text/html", "text/xml", "text/sgml", "text/tab-separated-values",
        "application/xml", "application/xhtml+xml", "application/sgml", "message/rfc822",
    };
    static const char* const transforms[] = {
        "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
        "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
        "http://www.w3.org/2001/10/xml-exc-c14n#",
        "http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
        "http://www.w3.org/2000/09/xmldsig#base64",
        "http://www.w3.org/TR/1999/REC-xpath-19991116",
        "http://www.w3.org/2002/06/xmldsig-filter2",
        "http://www.w3.org/2000/09/xmldsig#enveloped-signature",
        "http://www.w3.org/TR/1999/REC-xslt-19991116",
    };
    std::string response = kXmlDeclaration;
    response += "<GetPropertiesResponse>";
    for (const char* type : mediaTypes)
        response += std::string("<ViewerMediaType>") + type + "</ViewerMediaType>";
    for (const char* transform : transforms)
        response += std::string("<XMLSignatureTransform>") + transform + "</XMLSignatureTransform>";
    // The attributes mark whether the keypair may sign and encrypt; here only CertifiedKeypair has
    // both set to 1.
    response += "<KeyboxIdentifier Signature=\"1\" Encryption=\"0\">SecureSignatureKeypair</KeyboxIdentifier>";
    response += "<KeyboxIdentifier Signature=\"1\" Encryption=\"1\">CertifiedKeypair</KeyboxIdentifier>";
    response += "<Binding Identifier=\"HTTP\"/>";
    response += "<Binding Identifier=\"HTTPS\"/>";
    // All three versions are listed regardless of the version of the request being answered.
    response += "<ProtocolVersion>1.0</ProtocolVersion>";
    response += "<ProtocolVersion>1.1</ProtocolVersion>";
    response += "<ProtocolVersion>1.2</ProtocolVersion>";
    response += "</GetPropertiesResponse>";
    return response;
}

bool PropertiesRequest::Work()
{
    Logger::getHandle()->Message("PropertiesRequest");
    // Unlike the other two commands, this one does not read data->version.
    data->response = BuildPropertiesResponse();
    return true;
}

int PropertiesRequest::NotifyDenied(int interaction)
{
    NotifyDeniedWithTexts(texts, interaction);
    return 0;
}

// The InfoboxRead command (request kind 14) and the registration of the
// Infobox commands.
#include <wx/msgdlg.h>

#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/infobox/InfoboxKind.h"
#include "securityLayer/infobox/commands/InfoboxCommands.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/DontAskAgain.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/token/commands/CardChannel.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

namespace Quillon {

namespace {

// Message ids are translated, then converted from UTF-8 to wxString for the dialogs and
// notifications.
wxString Tr(const char* messageId)
{
    return wxString::FromUTF8(TranslateText(messageId));
}

const char* const kParseError = "Fehler beim Parsen des Infobox-Requests.";
const char* const kCheckboxLabel = "Anfrage von dieser Seite immer akzeptieren?";

}  // namespace

void RegisterInfoboxSubsystem()
{
    // Each creator returns a new command. The four request kinds map one to one onto the four
    // classes, as in CreateInfoboxCommand.
    RegisterCommandCreator(::InfoboxCreateRequest, []() -> iSecurityLayerCommand* { return new InfoboxCreate; });
    RegisterCommandCreator(::InfoboxDeleteRequest, []() -> iSecurityLayerCommand* { return new InfoboxDelete; });
    RegisterCommandCreator(::InfoboxReadRequest, []() -> iSecurityLayerCommand* { return new InfoboxRead; });
    RegisterCommandCreator(::InfoboxUpdateRequest, []() -> iSecurityLayerCommand* { return new InfoboxUpdate; });
}

iSecurityLayerCommand* CreateInfoboxCommand(int kind)
{
    switch (kind) {
    case ::InfoboxCreateRequest: return new InfoboxCreate;
    case ::InfoboxDeleteRequest: return new InfoboxDelete;
    case ::InfoboxReadRequest: return new InfoboxRead;
    case ::InfoboxUpdateRequest: return new InfoboxUpdate;
    default: return nullptr;
    }
}

bool InfoboxCommand::Init(int initMode, RequestData* requestData)
{
    // mode is stored even when requestData is null; the false return is what stops the command.
    mode = initMode;
    if (requestData == nullptr)
        return false;
    data = requestData;
    return true;
}

bool InfoboxRead::Parse()
{
    request = std::make_unique<InfoboxReadRequest>();
    // On a parse error the request is dropped. Afterwards Work returns false, while Confirm,
    // NotifyDenied and AllowEmptyCards treat the box as kind 0.
    request->parse(data->xmlRequest);
    if (request->parseError) {
        request.reset();
        Logger::getHandle()->Message("Fehler beim Request Parsen");
        wxMessageDialog box(nullptr, Tr(kParseError), Tr("Fehler"), wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP);
        box.ShowModal();
        data->errorCode = 4000;
        data->errorInfo = TranslateText(kParseError);
        return false;
    }
    // The box identifier, and whether a derived or base identity is asked for, are left in the
    // request record for later steps to read.
    data->commandParameters[0] = request->identifier;
    data->commandParameters[1] = request->hasDomainIdentifier ? "derived" : "base";
    return true;
}

bool InfoboxRead::Check()
{
    // The card-channel box needs ClientAtLeast1254. Without it the request is refused with 4011
    // before any card is touched.
    if (request && request->infoboxKind == INFOBOX_CARD_CHANNEL && !SettingsStore::getHandle()->ClientAtLeast1254) {
        data->errorCode = 4011;
        data->errorInfo =
            TranslateText("Befehl ist nicht implementiert. (Sie benötigen eine neuere Version des calyx Clients)");
        return false;
    }
    return true;
}

bool InfoboxRead::Work()
{
    if (!request)
        return false;
    int errorCode = 0;
    std::string errorText;
    // The slot and session are opened before any box is read. Only the card-channel box may
    // proceed with an empty card here.
    if (!InitSelectSlotOpenSession(errorCode, errorText, AllowEmptyCards())) {
        data->errorCode = errorCode;
        data->errorInfo = errorText;
        return false;
    }
    // parameterKind 1 reads the associative-array boxes, and 2 reads the identity link or the card
    // channel. Any other kind returns false without setting an error code.
    switch (request->parameterKind) {
    case 1:
        return _DoAssocArrayRead();
    case 2:
        switch (request->infoboxKind) {
        case INFOBOX_IDENTITY_LINK:
        case INFOBOX_COMPRESSED_IDENTITY_LINK:
            return _DoIdentityLinkRead();
        case INFOBOX_CARD_CHANNEL:
            data->response = DoCardChannelInfoboxReadResponse(data->version);
            return true;
        default:
            data->errorCode = 4011;
            return false;
        }
    default:
        return false;
    }
}

bool InfoboxRead::_DoAssocArrayRead()
{
    // Cleared first because DoCertificatesResponse sets errorCode only on failure, and its success
    // is judged by that code.
    data->errorCode = 0;
    switch (request->infoboxKind) {
    case INFOBOX_CERTIFICATES:
        data->response = DoCertificatesResponse(*request, *data);
        return data->errorCode == 0;
    case INFOBOX_SV_PERSONENDATEN:
        // ReadKeys (selector 2) is not offered for SV-Personendaten; SvPersonendatenKeys would
        // select no key for it.
        if (request->assocSelector == 2) {
            data->errorCode = 4011;
            return false;
        }
        data->response = DoSvPersonendatenResponse(*request, *data);
        if (data->response.empty()) {
            // An object that cannot be read is no answer.
            data->errorCode = 4000;
            return false;
        }
        return true;
    case INFOBOX_QUILLON_PROPERTIES:
        data->response = DoPropertiesBoxResponse(data->version);
        return true;
    // An unknown identifier gets 4002. A known box with no associative-array reader, such as
    // IdentityLink asked with parameterKind 1, gets 4011.
    case INFOBOX_OTHER:
        data->errorCode = 4002;
        return false;
    default:
        data->errorCode = 4011;
        return false;
    }
}

bool InfoboxRead::_DoIdentityLinkRead()
{
    // The stylesheet is first looked up by file name in the xslt folder under the install
    // directory; only if that gives nothing is it fetched over HTTPS.
    const std::string folder = JoinPath(Paths::getHandle()->InstallDir, "xslt");
    InfoboxReadResponseIdentityLink response(data->version, folder);
    if (!BuildIdentityLinkResponse(*request, response))
        return false;
    Logger::getHandle()->Message("InfoboxReadResponseIdentityLink::GetResponse");
    std::string text;
    if (!response.GetResponse(text)) {
        // The stylesheet could not be had or did not transform.
        data->errorCode = 4000;
        return false;
    }
    data->response = text;
    return true;
}

bool InfoboxRead::Release()
{
    request.reset();
    return true;
}

bool InfoboxRead::AllowEmptyCards()
{
    // Only the card-channel box may run with no card present; without a parsed request the answer
    // is false.
    return request && request->infoboxKind == INFOBOX_CARD_CHANNEL;
}

bool InfoboxRead::Confirm(int interaction)
{
    // Without a parsed request the kind is 0, which picks the generic texts below.
    const int kind = request ? request->infoboxKind : 0;
    if (interaction == INTERACTION_INFO) {
        const char* notice = "Eine Infobox wird ausgelesen.";
        switch (kind) {
        case INFOBOX_IDENTITY_LINK:
        case INFOBOX_COMPRESSED_IDENTITY_LINK: notice = "Personenbindung wird ausgelesen."; break;
        case INFOBOX_CERTIFICATES: notice = "Zertifikate werden ausgelesen"; break;
        case INFOBOX_CARD_CHANNEL: notice = "CardChannel wird ausgelesen"; break;
        case INFOBOX_SV_PERSONENDATEN: notice = "SV-Personendaten werden ausgelesen"; break;
        default: break;
        }
        ShowNotification(Tr(notice), NOTIFICATION_INFO);
        return true;
    }
    // Only the two confirm interactions ask the user; any other interaction lets the request
    // through.
    if (interaction != INTERACTION_CONFIRM && interaction != INTERACTION_CONFIRM_WITH_SECRET)
        return true;
    // The identity-link and certificate consents can be remembered per requester, with both
    // identity-link kinds sharing one identifier. Card channel, SV data and other boxes are asked
    // every time.
    switch (kind) {
    case INFOBOX_IDENTITY_LINK:
    case INFOBOX_COMPRESSED_IDENTITY_LINK:
        return _ConfirmWithCheckbox(Tr("Ein Programm oder eine Webseite versucht gerade die Personenbindung von der "
                                       "Karte auszulesen.\nWollen Sie diese Aktion zulassen?"),
                                    Tr("Auslesen der Personenbindung zulassen?"), "IdentityLink");
    case INFOBOX_CERTIFICATES:
        return _ConfirmWithCheckbox(Tr("Ein Programm oder eine Webseite versucht gerade die Zertifikate der Karte "
                                       "auszulesen.\nWollen Sie diese Aktion zulassen?"),
                                    Tr("Auslesen der Zertifikate zulassen?"), "Certificates");
    case INFOBOX_CARD_CHANNEL:
        return AskYesNo(Tr("Ein Programm oder eine Webseite versucht gerade die CardChannel Daten auszulesen.\n"
                           "Wollen Sie diese Aktion zulassen?"),
                        Tr("Auslesen der CardChannel Daten zulassen?"));
    case INFOBOX_SV_PERSONENDATEN:
        return AskYesNo(Tr("Ein Programm oder eine Webseite versucht gerade die SV-Personendaten auszulesen.\n"
                           "Wollen Sie diese Aktion zulassen?"),
                        Tr("Auslesen der SV-Personendaten zulassen?"));
    default:
        return AskYesNo(Tr("Ein Programm oder eine Webseite versucht gerade eine Infobox von der Karte auszulesen.\n"
                           "Wollen Sie diese Aktion zulassen?"),
                        Tr("Auslesen der Infobox zulassen?"));
    }
}

bool InfoboxRead::_ConfirmWithCheckbox(const wxString& message, const wxString& caption,
                                       const std::string& identifier)
{
    // Consents are kept only for requesters whose identification names
    // someone (certified and government-agency servers); everyone else gets
    // the question without the box.
    const std::string key = ConsentKeyFor(*data);
    if (key.empty())
        return AskYesNo(message, caption);
    DontAskAgain* consents = DontAskAgain::getHandle();
    // A stored consent is matched by requester key, request kind and box identifier. One page's
    // consent for certificates does not cover its identity link.
    if (consents->Contains(key, ::InfoboxReadRequest, identifier))
        return true;
    MessageDialogWithCheckbox dialog(message, caption, Tr(kCheckboxLabel));
    const bool yes = dialog.ShowModal() == DIALOG_RESULT_YES;
    // Only an allowed request is remembered: a ticked box with "No" must not
    // let the page in silently later.
    if (yes && dialog.IsChecked())
        consents->Add(key, ::InfoboxReadRequest, identifier, true);
    return yes;
}

int InfoboxRead::NotifyDenied(int interaction)
{
    // Interactions other than info and the two confirm kinds get no notice; the result is 0 either
    // way.
    if (interaction != INTERACTION_INFO && interaction != INTERACTION_CONFIRM &&
        interaction != INTERACTION_CONFIRM_WITH_SECRET)
        return 0;
    const char* text = "Das Auslesen der Infobox wurde verhindert.\n(Grund: Zugriffsschutz)";
    // Without a parsed request, or for a box not listed, the generic infobox text is shown.
    switch (request ? request->infoboxKind : 0) {
    case INFOBOX_IDENTITY_LINK:
    case INFOBOX_COMPRESSED_IDENTITY_LINK:
        text = "Das Auslesen der Personenbindung wurde verhindert.\n(Grund: Zugriffsschutz)";
        break;
    case INFOBOX_CERTIFICATES: text = "Das Auslesen der Zertifikate wurde verhindert.\n(Grund: Zugriffsschutz)"; break;
    case INFOBOX_CARD_CHANNEL:
        text = "Das Auslesen der Infobox: CardChannel wurde verhindert.\n(Grund: Zugriffsschutz)";
        break;
    case INFOBOX_SV_PERSONENDATEN:
        text = "Das Auslesen der SV-Personendaten wurde verhindert.\n(Grund: Zugriffsschutz)";
        break;
    default: break;
    }
    ShowNotification(Tr(text), NOTIFICATION_INFO);
    return 0;
}

}  // namespace Quillon

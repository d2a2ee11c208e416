// The Infobox commands that would change the card: InfoboxUpdate (request
// kind 15; only the card channel's scripts run), InfoboxCreate and
// InfoboxDelete (kinds 12 and 13; always answered with 4000 once allowed).
#include <wx/msgdlg.h>

#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/infobox/InfoboxKind.h"
#include "securityLayer/infobox/commands/InfoboxCommands.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/token/commands/CardChannel.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

namespace Quillon {

namespace {

// Turns the UTF-8 translation of a message id into a wxString for dialogs and notifications.
wxString Tr(const char* messageId)
{
    return wxString::FromUTF8(TranslateText(messageId));
}

// Used as a translation key both for the dialog text and for errorInfo.
const char* const kParseError = "Fehler beim Parsen des Infobox-Requests.";

bool Asks(int interaction)
{
    return interaction == INTERACTION_CONFIRM || interaction == INTERACTION_CONFIRM_WITH_SECRET;
}

// Interactions that ask also count as informing, so a refusal is announced for both.
bool Informs(int interaction)
{
    return interaction == INTERACTION_INFO || Asks(interaction);
}

// The parse error of InfoboxCreate and InfoboxDelete: a box, then 4000.
void ReportParseErrorWithBox(RequestData* data)
{
    // Create and Delete show a modal box that blocks until dismissed; Update's parse error only
    // logs a message and sets the same code.
    Logger::getHandle()->Error("Fehler beim Request Parsen");
    wxMessageDialog box(nullptr, Tr(kParseError), Tr("Fehler"), wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP);
    box.ShowModal();
    data->errorCode = 4000;
    data->errorInfo = TranslateText(kParseError);
}

}  // namespace

// ---------------------------------------------------------------------------
// InfoboxUpdate

bool InfoboxUpdate::Parse()
{
    // A fresh record per Parse, since InfoboxRequestParser::parse resets nothing but parseError.
    request = std::make_unique<InfoboxUpdateRequest>();
    request->parse(data->xmlRequest);
    if (request->parseError) {
        // With request gone, Check and Work return false at once.
        request.reset();
        Logger::getHandle()->Message("Fehler beim Request Parsen");
        data->errorCode = 4000;
        data->errorInfo = TranslateText(kParseError);
        return false;
    }
    // The identifier is empty when the request had no InfoboxIdentifier element.
    data->commandParameters[0] = request->identifier;
    return true;
}

bool InfoboxUpdate::Check()
{
    if (!request)
        return false;
    // Only the card channel kind is checked here; other kinds pass Check and are refused in Work.
    if (request->infoboxKind == INFOBOX_CARD_CHANNEL) {
        if (!SettingsStore::getHandle()->ClientAtLeast1254) {
            Logger::getHandle()->Error("Card channel not available");
            data->errorCode = 4011;
            data->errorInfo =
                TranslateText("Befehl ist nicht implementiert. (Sie benötigen eine neuere Version des calyx Clients)");
            return false;
        }
        if (!CheckScriptSequence(request->scriptSteps)) {
            Logger::getHandle()->Error("APDU Script not OK");
            data->errorCode = 4000;
            data->errorInfo = TranslateText("Das CardChannel Script ist nicht korrekt");
            return false;
        }
    }
    Logger::getHandle()->Message("InfoboxUpdate::Check OK");
    return true;
}

bool InfoboxUpdate::Work()
{
    if (!request)
        return false;
    int errorCode = 0;
    std::string errorText;
    // AllowEmptyCards is true only for the card channel kind, so only that kind opens the session
    // with empty cards allowed.
    if (!InitSelectSlotOpenSession(errorCode, errorText, AllowEmptyCards())) {
        Logger::getHandle()->Error("InfoboxUpdate::Work InitP11SelectSlotOpenSession failed: " + errorText);
        data->errorCode = errorCode;
        data->errorInfo = errorText;
        return false;
    }
    if (request->infoboxKind == INFOBOX_CARD_CHANNEL) {
        // Success is reported once DoCardChannelCommands returns; no result from it is checked
        // here.
        DoCardChannelCommands(request->scriptSteps, request->resetCard);
        data->response = DoInfoboxUpdateResponse(data->version);
        Logger::getHandle()->Message("InfoboxUpdate::Work succeeded");
        return true;
    }
    // INFOBOX_OTHER gives 4002 and every other non-card-channel kind, such as Mandates, gives
    // 4011; errorInfo is left as it was.
    data->errorCode = request->infoboxKind == INFOBOX_OTHER ? 4002 : 4011;
    Logger::getHandle()->Error("InfoboxUpdate::Work failed");
    return false;
}

bool InfoboxUpdate::Release()
{
    request.reset();
    return true;
}

bool InfoboxUpdate::AllowEmptyCards()
{
    return request && request->infoboxKind == INFOBOX_CARD_CHANNEL;
}

bool InfoboxUpdate::Confirm(int interaction)
{
    // Without a parsed request, kind 0 selects the texts.
    const int kind = request ? request->infoboxKind : 0;
    const char* question = "Soll der Update der Infobox zugelassen werden?";
    const char* caption = "Update für Infobox";
    const char* notice = "Update der Infobox";
    if (kind == INFOBOX_CARD_CHANNEL) {
        question = "Ein Programm oder eine Webseite versucht gerade auf den CardChannel zuzugreifen.\nAchtung! Dabei "
                   "können relevante Daten auf der eingelegten Karte geändert werden!\nWollen Sie diese Aktion "
                   "zulassen?";
        caption = "Zugriff auf den CardChannel zulassen?";
        notice = "ChardChannel Befehle werden verarbeitet";
    } else if (kind == INFOBOX_MANDATES) {
        question = "Soll das Schreiben der Vollmacht zugelassen werden?";
        caption = "Vollmacht schreiben";
        notice = "Vollmachten werden geschrieben";
    }
    // An info interaction shows a notice and allows without asking; interactions that neither
    // inform nor ask also allow.
    if (interaction == INTERACTION_INFO) {
        ShowNotification(Tr(notice), NOTIFICATION_INFO);
        return true;
    }
    if (Asks(interaction))
        return AskYesNo(Tr(question), Tr(caption));
    return true;
}

int InfoboxUpdate::NotifyDenied(int interaction)
{
    // Returns 0 in every case; the notice is shown only for interactions that inform.
    if (!Informs(interaction))
        return 0;
    const int kind = request ? request->infoboxKind : 0;
    const char* text = "Update der Infobox nicht erlaubt! (Grund: Zugriffsschutz)";
    if (kind == INFOBOX_CARD_CHANNEL)
        text = "Zugriff auf den CardChannel nicht erlaubt! (Grund: Zugriffsschutz)";
    else if (kind == INFOBOX_MANDATES)
        text = "Schreibend er Vollmachten nicht erlaubt! (Grund: Zugriffsschutz)";
    ShowNotification(Tr(text), NOTIFICATION_INFO);
    return 0;
}

// ---------------------------------------------------------------------------
// InfoboxCreate and InfoboxDelete: the same steps with their own texts.

namespace {

// Shared by Create and Delete; on failure the record is dropped so later steps see no request.
template <class Request>
bool ParseOrReport(std::unique_ptr<Request>& request, RequestData* data)
{
    request = std::make_unique<Request>();
    request->parse(data->xmlRequest);
    if (request->parseError) {
        request.reset();
        ReportParseErrorWithBox(data);
        return false;
    }
    return true;
}

// Always answers 4000 with the given text and returns false, so Create and Delete never succeed
// once allowed.
bool AnswerNotPossible(RequestData* data, const char* info)
{
    data->errorCode = 4000;
    data->errorInfo = TranslateText(info);
    return false;
}

// The notice comes in as a wxString so each caller decides whether it is translated.
bool ConfirmChange(int interaction, const wxString& notice, const char* question, const char* caption)
{
    if (interaction == INTERACTION_INFO) {
        ShowNotification(notice, NOTIFICATION_INFO);
        return true;
    }
    if (Asks(interaction))
        return AskYesNo(Tr(question), Tr(caption));
    return true;
}

int NotifyChangeDenied(int interaction, const char* text)
{
    if (Informs(interaction))
        ShowNotification(Tr(text), NOTIFICATION_INFO);
    return 0;
}

}  // namespace

bool InfoboxCreate::Parse() { return ParseOrReport(request, data); }

bool InfoboxCreate::Work() { return AnswerNotPossible(data, "Fehler beim Anlegen der Infobox."); }

bool InfoboxCreate::Release()
{
    request.reset();
    return true;
}

bool InfoboxCreate::Confirm(int interaction)
{
    // This notice is shown as it stands, untranslated.
    return ConfirmChange(interaction, wxT("InfoboxCreate"), "Infobox anlegen\nWollen Sie diese Aktion zulassen?",
                         "Infobox anlegen zulassen?");
}

int InfoboxCreate::NotifyDenied(int interaction)
{
    return NotifyChangeDenied(interaction, "Infobox anlegen wurd abgelehnt");
}

bool InfoboxDelete::Parse() { return ParseOrReport(request, data); }

bool InfoboxDelete::Work() { return AnswerNotPossible(data, "Fehler beim Löschen der Infobox."); }

bool InfoboxDelete::Release()
{
    request.reset();
    return true;
}

bool InfoboxDelete::Confirm(int interaction)
{
    // Unlike Create, the notice text goes through translation.
    return ConfirmChange(interaction, Tr("InfoboxDelete"), "Infobox löschen\nWollen Sie diese Aktion zulassen?",
                         "Infobox löschen zulassen?");
}

int InfoboxDelete::NotifyDenied(int interaction)
{
    // Returns 0 whether or not a notice was shown.
    return NotifyChangeDenied(interaction, "Infobox löschen wurd abgelehnt");
}

}  // namespace Quillon

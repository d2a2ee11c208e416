/*
 * Shared steps of the card extension commands: reporting a parse failure both in a modal error box
 * and on the request, opening the card session, and the consent and denial notices chosen by
 * interaction kind. Each function either writes its outcome into the RequestData or returns it,
 * and none keeps state between calls.
 */
#include "securityLayer/token/commands/CardRequestSteps.h"

#include <string>

#include <wx/msgdlg.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

namespace Quillon {

void ReportCardRequestParseError(RequestData* data, const char* messageId, const wxString& caption)
{
    Logger::getHandle()->Message("Fehler beim Request Parsen");
    // The box is modal and blocks until dismissed. The request's error is set only afterwards,
    // carrying code 4000 and the same message id's translation that was shown.
    wxMessageDialog box(nullptr, wxString::FromUTF8(TranslateText(messageId)), caption,
                        wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP);
    box.ShowModal();
    data->errorCode = 4000;
    data->errorInfo = TranslateText(messageId);
}

bool OpenCardRequestSession(RequestData* data)
{
    int errorCode = 0;
    std::string errorText;
    // The argument true lets empty cards through, as the card extension requests do. On failure,
    // the session code's error code and text are passed on unchanged.
    if (!InitSelectSlotOpenSession(errorCode, errorText, true)) {
        data->errorCode = errorCode;
        data->errorInfo = errorText;
        return false;
    }
    return true;
}

bool ConfirmCardRequest(int interaction, const wxString& infoText, const wxString& question,
                        const wxString& questionTitle)
{
    switch (interaction) {
    case INTERACTION_INFO:
        ShowNotification(infoText, NOTIFICATION_INFO);
        return true;
    case INTERACTION_CONFIRM:
    case INTERACTION_CONFIRM_WITH_SECRET:
        return AskYesNo(question, questionTitle);
    // Any other interaction kind needs no consent here, and the request proceeds.
    default:
        return true;
    }
}

int NotifyCardRequestDenied(int interaction, const wxString& text)
{
    // Other interaction kinds get no notice; the result is 0 in every case.
    if (interaction == INTERACTION_INFO || interaction == INTERACTION_CONFIRM ||
        interaction == INTERACTION_CONFIRM_WITH_SECRET)
        ShowNotification(text, NOTIFICATION_INFO);
    return 0;
}

}  // namespace Quillon

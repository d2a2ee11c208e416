// The steps the card extension requests (CardManagement and CardChannel)
// share: the parse error, opening the card session, Confirm and NotifyDenied.
#pragma once

#include <wx/string.h>

class RequestData;

namespace Quillon {

// A request that could not be parsed: shows the message (translated) in an
// error box with the given caption and answers with 4000 and the message.
void ReportCardRequestParseError(RequestData* data, const char* messageId, const wxString& caption);

// Selects the card (asking the citizen when no session was preselected; empty
// cards allowed) and opens a session on it. False, with the request's error
// code and text set, when that fails.
bool OpenCardRequestSession(RequestData* data);

// Confirm of a card request: a notification for INTERACTION_INFO, a yes/no
// question for the confirming interactions, true for every other.
bool ConfirmCardRequest(int interaction, const wxString& infoText, const wxString& question,
                        const wxString& questionTitle);
// NotifyDenied of a card request: the notification for the interactions that
// ask or inform the citizen. 0.
int NotifyCardRequestDenied(int interaction, const wxString& text);

}  // namespace Quillon

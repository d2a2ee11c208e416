// The commands of the card extension requests, for the command factory of
// the Security Layer engine, and the steps both commands share.
#pragma once

#include <wx/string.h>

class iSecurityLayerCommand;
class RequestData;

namespace Quillon {

// A new CardManagement (kind 20) or CardChannelReq (kind 21), owned by the
// caller; null for any other kind.
iSecurityLayerCommand* CreateCardCommand(int kind);

// Enters the card subsystem into the engine: the command creators of
// GetStatus, CardManagement and CardChannel, and the card steps of a pass
// (loading the middleware's module, preselecting a card, releasing both).
// Start-up calls it once, before the engine is installed.
void RegisterCardSubsystem();

// At the end of the request: PKCS11Factory::Destroy and CardChannelData::Destroy,
// each logged when its singleton exists. The release step of a pass.
void ReleaseCardResources();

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

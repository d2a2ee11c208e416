#include "securityLayer/slcore/SecurityLayerCommand.h"

#include <wx/event.h>
#include <wx/window.h>

#include "securityLayer/app/Constants.h"
#include "securityLayer/slcore/SimpleCommands.h"
#include "securityLayer/token/CardCommands.h"

bool RecordCommand::Init(int /*mode*/, RequestData* record)
{
    data = record;
    return true;
}

iSecurityLayerCommand* _CommandFactory(int kind)
{
    switch (kind) {
    case InfoboxAvailableRequest: return new InfoboxAvailable();
    case NullOperationRequest: return new NullOperation();
    case GetPropertiesRequest: return new PropertiesRequest();
    case GetStatusRequest: return new TokenStatus();
    case CardManagementRequest:
    case CardChannelRequest: return Quillon::CreateCardCommand(kind);
    // The signature and infobox commands (kinds 1, 2, 12 to 15) join here as
    // they are built; until then their requests are answered as not
    // implemented.
    default: return nullptr;
    }
}

void CloseByDestroy(wxCloseEvent& event)
{
    if (wxWindow* window = wxDynamicCast(event.GetEventObject(), wxWindow))
        window->Destroy();
}

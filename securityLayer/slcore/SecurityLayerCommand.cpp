#include "securityLayer/slcore/SecurityLayerCommand.h"

#include <wx/event.h>
#include <wx/window.h>

#include "securityLayer/app/Constants.h"
#include "securityLayer/slcore/SimpleCommands.h"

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
    // The signature, infobox, status, card management and card channel
    // commands (kinds 1, 2, 12 to 15, 18, 20, 21) join here as they are
    // built; until then their requests are answered as not implemented.
    default: return nullptr;
    }
}

void CloseByDestroy(wxCloseEvent& event)
{
    if (wxWindow* window = wxDynamicCast(event.GetEventObject(), wxWindow))
        window->Destroy();
}

/*
 * Posts a menu command event to a wx event handler through the toolkit's thread-safe queue, and
 * logs instead when no handler is given.
 */
#include "securityLayer/base/CommandEvents.h"

#include <string>

#include <wx/event.h>

#include "libs/logging/LibLogging.h"

void PostCommandEvent(wxEvtHandler* destination, int id)
{
    if (!destination) {
        Logger::getHandle()->Error("PostCommandEvent: no destination for event " + std::to_string(id));
        return;
    }
    wxCommandEvent event(wxEVT_MENU, id);
    wxPostEvent(destination, event);
}

/*
 * Keeps one process-wide table from request kind to command creator, which starts with three
 * built-in commands and is guarded by one mutex. RegisterCommandCreator and _CommandFactory both
 * go through that lock. RecordCommand's Init and a shared window-close handler complete the file.
 */
#include "securityLayer/slcore/SecurityLayerCommand.h"

#include <map>
#include <mutex>

#include <wx/event.h>
#include <wx/window.h>

#include "libs/common/Constants.h"
#include "securityLayer/slcore/SimpleCommands.h"

bool RecordCommand::Init(int /*mode*/, RequestData* record)
{
    data = record;
    return true;
}

namespace {

std::mutex creatorsLock;

// The signature and infobox commands (kinds 1, 2, 12 to 15) are registered
// as they are built; until then their requests are answered as not
// implemented.
std::map<int, CommandCreator>& Creators()
{
    static std::map<int, CommandCreator> creators = {
        {InfoboxAvailableRequest, []() -> iSecurityLayerCommand* { return new InfoboxAvailable(); }},
        {NullOperationRequest, []() -> iSecurityLayerCommand* { return new NullOperation(); }},
        {GetPropertiesRequest, []() -> iSecurityLayerCommand* { return new PropertiesRequest(); }},
    };
    return creators;
}

}  // namespace

void RegisterCommandCreator(int kind, CommandCreator creator)
{
    std::lock_guard<std::mutex> guard(creatorsLock);
    if (creator)
        Creators()[kind] = creator;
    else
        Creators().erase(kind);
}

iSecurityLayerCommand* _CommandFactory(int kind)
{
    CommandCreator creator = nullptr;
    {
        std::lock_guard<std::mutex> guard(creatorsLock);
        const auto found = Creators().find(kind);
        if (found != Creators().end())
            creator = found->second;
    }
    // The creator is copied out under the lock and called after the lock is released. A creator
    // that itself registers or creates commands therefore does not block on the non-recursive
    // mutex.
    return creator ? creator() : nullptr;
}

void CloseByDestroy(wxCloseEvent& event)
{
    // wxDynamicCast yields null when the event's object is no wxWindow, and then nothing is
    // destroyed.
    if (wxWindow* window = wxDynamicCast(event.GetEventObject(), wxWindow))
        window->Destroy();
}

/*
 * Creates the card commands for the engine and enters the card subsystem into it. The subsystem
 * consists of the creators of three request kinds, the CMS and XML signature commands, and the
 * card steps each pass runs. CreateCardCommand and the registered creators both hand out new
 * command objects that the caller owns. ReleaseCardResources tears down the PKCS11Factory and the
 * CardChannelData store, and it checks that each one exists first, so it can run at the end of any
 * pass.
 */
#include "securityLayer/token/commands/CardCommands.h"

#include <string>
#include <utility>

#include <wx/msgdlg.h>

#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "securityLayer/token/commands/CardChannel.h"
#include "securityLayer/token/commands/CardManagement.h"
#include "securityLayer/token/cms/CreateSignatureCMS.h"
#include "securityLayer/token/commands/CreateSignatureXMLDSIG.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/commands/TokenStatus.h"

namespace Quillon {

iSecurityLayerCommand* CreateCardCommand(int kind)
{
    switch (kind) {
    case ::CardManagementRequest: return new CardManagement;
    case ::CardChannelRequest: return new CardChannelReq;
    default: return nullptr;
    }
}

void ReleaseCardResources()
{
    // The factory is destroyed and logged only when getHandle(true) gives a non-null handle. The
    // channel store is checked with Exists, which does not create it, so an unused store is never
    // built just to be deleted.
    if (PKCS11Factory::getHandle(true) != nullptr) {
        Logger::getHandle()->Message("PKCS11Factory::getHandle()->Destroy();");
        PKCS11Factory::Destroy();
    }
    if (CardChannelData::Exists()) {
        Logger::getHandle()->Message("CardChannelData::getHandle()->Destroy();");
        CardChannelData::Destroy();
    }
}

void RegisterCardSubsystem()
{
    RegisterCommandCreator(::GetStatusRequest, []() -> iSecurityLayerCommand* { return new TokenStatus; });
    RegisterCommandCreator(::CardManagementRequest, []() -> iSecurityLayerCommand* { return new CardManagement; });
    RegisterCommandCreator(::CardChannelRequest, []() -> iSecurityLayerCommand* { return new CardChannelReq; });
    RegisterCmsSignatureCommand();
    RegisterXmlSignatureCommand();
    CardSteps steps;
    steps.loadCardModule = LoadCardModuleForRequest;
    // Preselection fails only when the module does not load. The outcome of opening a session
    // without user interaction is ignored, so the pass goes on even when no card could be selected
    // yet.
    steps.preselectCard = [](bool allowEmptyCards) {
        if (!LoadCardModuleForRequest())
            return false;
        TryInitP11SelectSlotOpenSessionWithoutUserInteraction(allowEmptyCards);
        return true;
    };
    steps.releaseCardResources = ReleaseCardResources;
    RegisterCardSteps(std::move(steps));
}

}  // namespace Quillon

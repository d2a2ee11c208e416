/*
 * Maps a command kind to a new card-request command object. The caller owns the result, and an
 * unknown kind gives null.
 */
#include "securityLayer/token/CardCommands.h"

#include "securityLayer/app/Constants.h"
#include "securityLayer/token/CardChannel.h"
#include "securityLayer/token/CardManagement.h"

namespace Quillon {

iSecurityLayerCommand* CreateCardCommand(int kind)
{
    // Only the card management and card channel kinds are served here. Every other kind falls
    // through to null, so the factory can try other sources.
    switch (kind) {
    case ::CardManagementRequest: return new CardManagement;
    case ::CardChannelRequest: return new CardChannelReq;
    default: return nullptr;
    }
}

}  // namespace Quillon

// The commands of the card extension requests, for the command factory of
// the Security Layer engine.
#pragma once

class iSecurityLayerCommand;

namespace Quillon {

// A new CardManagement (kind 20) or CardChannelReq (kind 21), owned by the
// caller; null for any other kind.
iSecurityLayerCommand* CreateCardCommand(int kind);

}  // namespace Quillon

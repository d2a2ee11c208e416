// The commands of the card subsystem, for the command factory of the
// Security Layer engine, and the card steps of a pass.
#pragma once

class iSecurityLayerCommand;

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

}  // namespace Quillon

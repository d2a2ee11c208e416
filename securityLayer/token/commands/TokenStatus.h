// TokenStatus (kind 18, GetStatusRequest): whether a card is in the reader.
#pragma once

#include <string>

#include "securityLayer/slcore/SimpleCommands.h"

namespace Quillon {

// GetStatus: "ready" when the card middleware lists a removable slot with a
// (non-empty) token, else "removed". Loads and unloads the module itself when
// the request has not loaded it; a module that cannot be loaded is "removed".
class TokenStatus : public RecordCommand {
public:
    static const CommandConsentTexts texts;
    bool Work() override;
    bool Confirm(int interaction) override { return ConfirmWithTexts(texts, interaction); }
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override { return true; }
};

// The token status the card middleware reports: "ready" or "removed".
std::string ReadTokenStatus();

}  // namespace Quillon

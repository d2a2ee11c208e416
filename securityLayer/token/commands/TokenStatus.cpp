/*
 * Answers GetStatusRequest with a GetStatusResponse whose TokenStatus is "ready" or "removed", and
 * supplies the consent texts behind Confirm and NotifyDenied. The status comes from the card
 * middleware's slot list. When the DisableGetTokenCheck setting is on, the answer is "ready"
 * without touching the middleware.
 */
#include "securityLayer/token/commands/TokenStatus.h"

#include <vector>

#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

namespace Quillon {

namespace {

const char* const kXmlDeclaration = "<?xml version='1.0' encoding='UTF-8'?>";

}  // namespace

const CommandConsentTexts TokenStatus::texts = {
    "Der Status der Karte wird ausgelesen.",
    "Auslesen des Kartenstatus erlauben?",
    "Ein Programm oder eine Webseite versucht gerade den Status der Karte auszulesen.\n"
    "Wollen Sie diese Aktion zulassen?",
    "Das Auslesen des Kartenstatus wurde verhindert. (Grund: Zugriffsschutz)",
};

std::string ReadTokenStatus()
{
    // getHandle(true) only tells whether a module is already loaded: a null factory, or one
    // without p11, means none is.
    const PKCS11Factory* existing = PKCS11Factory::getHandle(true);
    // A request kind that loads no module gets it loaded here, and unloaded
    // again before the answer.
    const bool loadHere = existing == nullptr || existing->p11 == nullptr;
    PKCS11Factory* factory = PKCS11Factory::getHandle(false);
    bool present = false;
    // A failed Init counts as no card: present stays false, and the answer is "removed".
    if (factory->Init()) {
        std::vector<SlotInfo*> slots;
        factory->p11->GetSlots(slots, false);
        // present is true as soon as the slot list returned is non-empty.
        present = !slots.empty();
    }
    // Unloaded only when this call loaded it, so a module loaded before this call stays loaded.
    if (loadHere)
        factory->DestroyP11();
    return present ? "ready" : "removed";
}

bool TokenStatus::Work()
{
    Logger::getHandle()->Message("TokenStatus");
    std::string status;
    if (SettingsStore::getHandle()->DisableGetTokenCheck) {
        Logger::getHandle()->Message("Token Check is Disabled for Performance");
        status = "ready";
    } else {
        status = ReadTokenStatus();
    }
    // The namespace follows the request's version for GetStatusRequest. status is always one of
    // two fixed words, so it is inserted without escaping.
    data->response = std::string(kXmlDeclaration) + "<sl:GetStatusResponse xmlns:sl='" +
                     GetSecurityLayerNamespace(data->version, GetStatusRequest) + "'>" + "<sl:TokenStatus>" +
                     status + "</sl:TokenStatus>" + "</sl:GetStatusResponse>";
    return true;
}

int TokenStatus::NotifyDenied(int interaction)
{
    // Shows the denial notice chosen for the interaction; the result is 0 in every case.
    NotifyDeniedWithTexts(texts, interaction);
    return 0;
}

}  // namespace Quillon

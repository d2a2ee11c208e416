// PKCS11Factory: the process-wide holder of the one vxPKCS11 object and of
// the token session of the current request. The request pipeline loads the
// module through it at the start of every card request, preselects a token
// without asking the user and destroys it when the request ends; commands
// that need the card call InitSelectSlotOpenSession, which keeps a fitting
// session or selects a token (asking the user with CardSelectDialog when
// there is not exactly one) and opens a session.
#pragma once

#include <string>

#include "securityLayer/token/binding/vxPKCS11.h"

namespace Quillon {

class PKCS11Factory {
public:
    // The factory; created unless onlyIfExists is true (then null when none).
    static PKCS11Factory* getHandle(bool onlyIfExists);
    // Closes an open session, finalises and unloads the module and deletes
    // the factory. True.
    static bool Destroy();

    // Constructs the wrapper when there is none; true when the module is loaded.
    bool Init();
    // Finalises and unloads the module and deletes the wrapper. True.
    bool DestroyP11();
    // Selects the only token (or the first of one card seen in two slots).
    bool SelectSlotWithoutUserInteraction(bool allowEmptyCards);
    // Selects the only token, else lets the user choose in CardSelectDialog.
    bool SelectSlot(bool allowEmptyCards);
    // Opens a session on the selected token and detects the card type.
    bool OpenSession();
    void CloseSession();

    vxPKCS11* p11 = nullptr;
    bool sessionOpen = false;
    bool allowEmptyCards = false;
    std::string tokenSerial;
    std::string tokenLabel;
    int slotId = -1;
    int slotIndex = -1;

    PKCS11Factory(const PKCS11Factory&) = delete;
    PKCS11Factory& operator=(const PKCS11Factory&) = delete;

private:
    PKCS11Factory() = default;
    ~PKCS11Factory();
    bool EnsureP11();
    void Select(int position);
};

// Makes sure a session on a token is open for the current request: keeps an
// open one made with the same allowEmptyCards, else selects (possibly asking
// the user) and opens one. On failure an error box is shown and errorCode is
// 4000 with the translated message in errorText.
bool InitSelectSlotOpenSession(int& errorCode, std::string& errorText, bool allowEmptyCards);

// The card stages of the request pipeline, in the order it calls them:
// at the start of a card request: loads the module (false: error 1000).
bool LoadCardModuleForRequest();
// After the command parsed its request, with the command's AllowEmptyCards:
// keeps a fitting open session, else selects a token without dialogs and
// opens a session. The result says whether a session is open; the pipeline
// goes on either way (the command asks for a card when it needs one).
bool TryInitP11SelectSlotOpenSessionWithoutUserInteraction(bool allowEmptyCards);

}  // namespace Quillon

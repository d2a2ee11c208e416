// PKCS11Factory: loading, selection and session of the per-request token,
// and the card stages of the request pipeline.
#include "securityLayer/token/binding/PKCS11Factory.h"

#include <wx/msgdlg.h>
#include <wx/string.h>

#include "libs/logging/LibLogging.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/binding/CardSelectDialog.h"

namespace Quillon {

namespace {

// The one factory of the process. getHandle creates it on demand, and Destroy deletes it and
// resets this to null, so a later getHandle(false) builds a fresh factory with no wrapper and no
// selection.
PKCS11Factory* g_factory = nullptr;

// A modal error box without parent that stays on top; waits for the user.
void ShowErrorBox(const std::string& message)
{
    wxMessageDialog box(nullptr, wxString::FromUTF8(message), wxString::FromUTF8(TranslateText("Fehler")),
                        wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP);
    // ShowModal blocks until the user closes the box, so a failing InitSelectSlotOpenSession
    // returns only after that.
    box.ShowModal();
}

}  // namespace

PKCS11Factory* PKCS11Factory::getHandle(bool onlyIfExists)
{
    if (g_factory == nullptr && !onlyIfExists)
        g_factory = new PKCS11Factory;
    return g_factory;
}

bool PKCS11Factory::Destroy()
{
    if (g_factory != nullptr) {
        // The session is closed before DestroyP11 finalises the module, because closing still
        // calls into the module's function table.
        if (g_factory->p11 != nullptr) {
            if (g_factory->sessionOpen)
                g_factory->CloseSession();
            g_factory->DestroyP11();
        }
        delete g_factory;
        g_factory = nullptr;
    }
    return true;
}

PKCS11Factory::~PKCS11Factory() = default;

bool PKCS11Factory::Init()
{
    // The wrapper's constructor already runs its own Init. A second Init therefore returns true at
    // once when that load worked, and on a failed load the loading is tried once more.
    if (p11 == nullptr)
        p11 = new vxPKCS11;  // its construction attempts the load
    // A wrapper whose load failed tries again instead of reporting success.
    return p11->Init();
}

bool PKCS11Factory::DestroyP11()
{
    if (p11 == nullptr)
        return true;
    Logger::getHandle()->Debug("destroy p11");
    Logger::getHandle()->Message("PKCS11 Destroy");
    // FinalizeModule acts on the process-wide module state, so the module is unloaded for every
    // wrapper object, not only this one.
    if (vxPKCS11::IsModuleLoaded())
        vxPKCS11::FinalizeModule();
    p11->m_Module = nullptr;
    Logger::getHandle()->Debug("delete p11 obj");
    delete p11;
    p11 = nullptr;
    // The session handle died with the module, so the flag is reset even if CloseSession was not
    // called first.
    sessionOpen = false;
    return true;
}

bool PKCS11Factory::EnsureP11()
{
    return Init();
}

void PKCS11Factory::Select(int position)
{
    // Indexes the wrapper's own m_Slots, not a caller's local vector. SelectSlot checks position
    // against m_Slots before calling.
    const SlotInfo* slot = p11->m_Slots[static_cast<size_t>(position)];
    slotIndex = position;
    slotId = static_cast<int>(slot->slotId);
    tokenSerial = slot->serialNumber;
    tokenLabel = slot->label;
}

bool PKCS11Factory::SelectSlotWithoutUserInteraction(bool allowEmpty)
{
    if (!EnsureP11())
        return false;
    // Recorded even when selection fails, because later calls compare against it to decide whether
    // an open session still fits.
    allowEmptyCards = allowEmpty;
    std::vector<SlotInfo*> slots;
    if (!p11->GetSlots(slots, allowEmpty))
        return false;
    // Only this case and the two-slot case below select. No slots, three or more, or two with
    // different serials return false and leave the previous selection fields as they were.
    if (slots.size() == 1) {
        Select(0);
        return true;
    }
    // One card seen through two readers (or two interfaces).
    if (slots.size() == 2 && StrCompareNoCase(slots[0]->serialNumber, slots[1]->serialNumber) == 0) {
        Select(0);
        return true;
    }
    return false;
}

bool PKCS11Factory::SelectSlot(bool allowEmpty)
{
    if (!EnsureP11())
        return false;
    // The dialog opens short sessions of its own on the wrapper's handle.
    if (sessionOpen)
        CloseSession();
    if (allowEmpty)
        Logger::getHandle()->Debug("SelectSlot with AllowEmptyCards");
    allowEmptyCards = allowEmpty;
    // Clearing the selection first means a cancelled or invalid choice leaves slotId at -1, and
    // OpenSession then refuses.
    slotId = -1;
    slotIndex = -1;
    tokenSerial.clear();
    tokenLabel.clear();

    std::vector<SlotInfo*> slots;
    // The result is ignored. An empty list is not size 1, so it goes to the dialog.
    p11->GetSlots(slots, allowEmpty);
    int position = -1;
    if (slots.size() == 1) {
        position = 0;
    } else {
        CardSelectDialog dialog(nullptr, wxT("calyx Velmora - card selection"), wxSize(400, 300), p11, slots);
        dialog.FillList();
        // The dialog's return value is the chosen position; a negative value means no choice was
        // made.
        position = dialog.ShowModal();
        // The dialog may have refreshed the wrapper's list.
        slots = dialog.Slots();
    }
    // The position must fit both the wrapper's list and the dialog's list. For example, with 3
    // slots a return of 3 gives false.
    if (position < 0 || static_cast<size_t>(position) >= p11->m_Slots.size() ||
        static_cast<size_t>(position) >= slots.size())
        return false;
    Select(position);
    return true;
}

bool PKCS11Factory::OpenSession()
{
    if (!EnsureP11())
        return false;
    if (slotId == -1)
        return false;
    if (sessionOpen)
        CloseSession();
    // The session is opened by position in m_Slots (slotIndex), not by the PKCS#11 slotId.
    if (!p11->OpenSlotSession(slotIndex))
        return false;
    sessionOpen = true;
    // The card type result is ignored; the session counts as open either way.
    p11->DetectCardType();
    return true;
}

void PKCS11Factory::CloseSession()
{
    if (!sessionOpen)
        return;
    Logger::getHandle()->Debug("Close Session");
    if (p11 != nullptr)
        p11->CloseSession();
    sessionOpen = false;
}

bool InitSelectSlotOpenSession(int& errorCode, std::string& errorText, bool allowEmptyCards)
{
    PKCS11Factory* factory = PKCS11Factory::getHandle(false);
    // An open session is reused only if it was made with the same allowEmptyCards. For example, a
    // session opened with false and a call with true closes it, and selection runs again, possibly
    // with the dialog.
    if (factory->sessionOpen) {
        if (factory->allowEmptyCards == allowEmptyCards)
            return true;
        factory->CloseSession();
    }
    errorText.clear();
    errorCode = 0;

    // Logs the line, shows the translated message, fills both outputs and returns false, so each
    // check below is a single return.
    auto fail = [&](const char* logLine, const char* messageId) {
        Logger::getHandle()->Error(logLine);
        const std::string message = TranslateText(messageId);
        ShowErrorBox(message);
        errorCode = 4000;
        errorText = message;
        return false;
    };
    // This function does not load the module itself. It relies on an earlier Init, such as
    // LoadCardModuleForRequest at the start of the request.
    if (factory->p11 == nullptr || !vxPKCS11::IsModuleLoaded())
        return fail("Fehler beim PKCS11 init",
                    "Fehler beim Intialisieren des calyx Clients. Möglicherweise ist der calyx Client nicht korrekt "
                    "installiert?");
    if (!factory->SelectSlot(allowEmptyCards))
        return fail("Fehler in Select Slot", "Fehler beim Auswählen der Karte");
    if (!factory->OpenSession())
        return fail("Fehler in OpenSession", "Fehler beim OpenSession der Karte");
    return true;
}

bool LoadCardModuleForRequest()
{
    return PKCS11Factory::getHandle(false)->Init();
}

bool TryInitP11SelectSlotOpenSessionWithoutUserInteraction(bool allowEmpty)
{
    PKCS11Factory* factory = PKCS11Factory::getHandle(false);
    // A failed load stops here, before any slot is touched.
    if (!factory->Init())
        return false;
    if (factory->sessionOpen && factory->allowEmptyCards == allowEmpty)
        return true;
    // Returns at once when no session is open; otherwise it drops the session made with the other
    // allowEmptyCards.
    factory->CloseSession();
    if (!factory->SelectSlotWithoutUserInteraction(allowEmpty))
        return false;
    return factory->OpenSession();
}

}  // namespace Quillon

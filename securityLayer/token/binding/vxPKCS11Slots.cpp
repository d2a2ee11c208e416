// vxPKCS11: slots, token information, card models and types, hash choice,
// key type and ATR.
#include <cstring>

#include "securityLayer/token/binding/vxPKCS11.h"

namespace Quillon {

namespace {

// A fixed-width PKCS#11 text field up to its width, cut at a NUL.
std::string FieldText(const unsigned char* field, size_t width)
{
    // PKCS#11 text fields are padded with blanks, not NUL-terminated. The result therefore keeps
    // the padding; for example, a 32-byte label holding "abc" gives "abc" plus 29 blanks. strnlen
    // keeps any read within `width`.
    const char* p = reinterpret_cast<const char*>(field);
    return std::string(p, strnlen(p, width));
}

// The whole field, blank padding included (no NUL is expected; one cuts).
std::string FullField(const unsigned char* field, size_t width) { return FieldText(field, width); }

bool StartsWith(const std::string& text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return text.size() >= n && text.compare(0, n, prefix) == 0;
}

// A row matches when the token model starts with `model`. Rows that need the premium label also
// require the token label to start with kPremiumLabel.
struct CardModelRow {
    const char* model;
    bool needsPremiumLabel;
    int cardType;
};

// Indexed by cardModel.
const CardModelRow kCardModels[9] = {
    {"ACOS EMV-A03", false, CARDTYPE_ACOS_A03},
    {"ACOS EMV-A04", false, CARDTYPE_ACOS_A04},
    {"ACOS EMV-A05", false, CARDTYPE_ACOS_A05},
    {"Starcos SPK 3.1", true, CARDTYPE_STARCOS_31},
    {"Starcos SPK 3.4", true, CARDTYPE_STARCOS_34},
    {"Starcos SPK 3.4+", true, CARDTYPE_STARCOS_34},
    {"ATOS 5.3", true, CARDTYPE_ATOS_53},
    {"CardOS 5.3", false, CARDTYPE_CARDOS_53},
    {"ACOS-ID", false, CARDTYPE_ACOS_ID},
};

const char* const kPremiumLabel = "calyx premium e";

bool Matches(int cardModel, const std::string& model, const std::string& label)
{
    const CardModelRow& row = kCardModels[cardModel];
    return StartsWith(model, row.model) && (!row.needsPremiumLabel || StartsWith(label, kPremiumLabel));
}

// The module is loaded and offers the function.
bool Available(const void* fn) { return vxPKCS11::IsModuleLoaded() && fn != nullptr; }

}  // namespace

// Returns the index into kCardModels of the first row that matches in kOrder, or -1 when none
// does. For example, the model "Starcos SPK 3.1" with any other label prefix gives -1.
int RecognizeCardModel(const std::string& model, const std::string& label)
{
    // "ACOS-ID" and "CardOS 5.3" first, then the EMV cards, then the premium
    // cards with "Starcos SPK 3.4+" before "Starcos SPK 3.4".
    static const int kOrder[] = {8, 7, 0, 1, 2, 6, 5, 4, 3};
    for (int cardModel : kOrder)
        if (Matches(cardModel, model, label))
            return cardModel;
    return -1;
}

// Card models outside 0–8, including -1 from RecognizeCardModel, give CARDTYPE_UNKNOWN.
int CardTypeOfModel(int cardModel)
{
    if (cardModel < 0 || cardModel > 8)
        return CARDTYPE_UNKNOWN;
    return kCardModels[cardModel].cardType;
}

// Rebuilds m_Slots from the slots that hold a token. Only removable devices are kept. Cards whose
// serial starts with EMPTY_CARD_SERIAL are dropped unless `allowEmptyCards` is set. `slots`
// receives the same pointers as m_Slots, not separate objects.
bool vxPKCS11::GetSlots(std::vector<SlotInfo*>& slots, bool allowEmptyCards)
{
    PKCS11LogMessage("PKCS11 GetSlots");
    slots.clear();
    ClearSlots();
    const P11FunctionTable& t = Functions();
    if (!Available(reinterpret_cast<const void*>(t.C_GetSlotList)) || t.C_GetTokenInfo == nullptr ||
        t.C_GetSlotInfo == nullptr) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetSlotList ERROR", CKR_CRYPTOKI_NOT_INITIALIZED);
        return false;
    }

    CK_ULONG count = 0;
    // The first call passes a null list and asks only for the number of slots.
    CK_RV rv = t.C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetSlotList ERROR", rv);
        return false;
    }
    // The count is capped so the fixed array is enough, and it is capped again after the second
    // call overwrites it.
    if (count > MAX_SLOTS)
        count = MAX_SLOTS;
    CK_SLOT_ID list[MAX_SLOTS];
    rv = t.C_GetSlotList(CK_TRUE, list, &count);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetSlotList(2) ERROR", rv);
        return false;
    }
    if (count > MAX_SLOTS)
        count = MAX_SLOTS;

    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO token;
        CK_SLOT_INFO slot;
        std::memset(&token, 0, sizeof token);
        std::memset(&slot, 0, sizeof slot);
        rv = t.C_GetTokenInfo(list[i], &token);
        // Slot info is read only when token info succeeded, and a failure of either call skips
        // that slot.
        if (rv == CKR_OK)
            rv = t.C_GetSlotInfo(list[i], &slot);
        if (rv != CKR_OK) {
            PKCS11LogErrorCode("PKCS11 Proc_C_GetTokenInfo ERROR (continue)", rv);
            continue;
        }
        if ((slot.flags & CKF_REMOVABLE_DEVICE) == 0)
            continue;
        auto* info = new SlotInfo;
        info->slotId = list[i];
        info->label = FieldText(token.label, sizeof token.label);
        info->serialNumber = FieldText(token.serialNumber, sizeof token.serialNumber);
        PKCS11LogValue("token label: ", info->label);
        PKCS11LogValue("token serial: ", info->serialNumber);
        if (!allowEmptyCards && StartsWith(info->serialNumber, EMPTY_CARD_SERIAL)) {
            delete info;
            continue;
        }
        m_Slots.push_back(info);
    }
    slots = m_Slots;
    return true;
}

// All four fields keep their blank padding.
bool vxPKCS11::GetTokenInfoOfSlot(CK_SLOT_ID slotId, std::string& label, std::string& manufacturerId,
                                  std::string& model, std::string& serialNumber)
{
    const P11FunctionTable& t = Functions();
    if (!Available(reinterpret_cast<const void*>(t.C_GetTokenInfo))) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetTokenInfo ERROR", CKR_CRYPTOKI_NOT_INITIALIZED);
        return false;
    }
    CK_TOKEN_INFO token;
    std::memset(&token, 0, sizeof token);
    const CK_RV rv = t.C_GetTokenInfo(slotId, &token);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetTokenInfo ERROR", rv);
        return false;
    }
    label = FullField(token.label, sizeof token.label);
    manufacturerId = FullField(token.manufacturerID, sizeof token.manufacturerID);
    model = FullField(token.model, sizeof token.model);
    serialNumber = FullField(token.serialNumber, sizeof token.serialNumber);
    return true;
}

// `position` counts the module's slots that hold a token, in the order C_GetSlotList returns them.
// The second C_GetSlotList call may report a different count, so the position is checked again.
bool vxPKCS11::GetTokenInfo(int position, std::string& label, std::string& manufacturerId,
                            std::string& model, std::string& serialNumber)
{
    const P11FunctionTable& t = Functions();
    if (!Available(reinterpret_cast<const void*>(t.C_GetSlotList))) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetSlotList(1) ERROR", CKR_CRYPTOKI_NOT_INITIALIZED);
        return false;
    }
    CK_ULONG count = 0;
    CK_RV rv = t.C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetSlotList(1) ERROR", rv);
        return false;
    }
    if (position < 0 || static_cast<CK_ULONG>(position) >= count)
        return false;
    std::vector<CK_SLOT_ID> list(count);
    rv = t.C_GetSlotList(CK_TRUE, list.data(), &count);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetSlotList(2) ERROR", rv);
        return false;
    }
    if (static_cast<CK_ULONG>(position) >= count)
        return false;
    return GetTokenInfoOfSlot(list[static_cast<size_t>(position)], label, manufacturerId, model, serialNumber);
}

bool vxPKCS11::GetCardInfo(int position, CardInfo& info)
{
    // The position is an index into m_Slots when GetSlots has listed it: the
    // token information then comes from that very slot. Otherwise it counts
    // the module's slots with a token.
    bool ok = false;
    if (position >= 0 && static_cast<size_t>(position) < m_Slots.size())
        ok = GetTokenInfoOfSlot(m_Slots[static_cast<size_t>(position)]->slotId, info.label,
                                info.manufacturerId, info.model, info.serialNumber);
    else
        ok = GetTokenInfo(position, info.label, info.manufacturerId, info.model, info.serialNumber);
    if (!ok)
        return false;
    info.cardModel = -1;

    const P11FunctionTable& t = Functions();
    bool openedHere = false;
    // When the handle exists but C_GetSessionInfo is missing, the handle is taken as valid.
    bool needSession = m_Session == 0;
    if (!needSession && t.C_GetSessionInfo != nullptr) {
        CK_SESSION_INFO sessionInfo;
        const CK_RV rv = t.C_GetSessionInfo(m_Session, &sessionInfo);
        needSession = rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID;
    }
    if (needSession) {
        // A session opened here is closed again before returning. If opening fails, the function
        // still recognises the model and returns true.
        openedHere = OpenSlotSession(position);
    }

    // An unrecognised model leaves cardModel at -1, and the result is still true.
    info.cardModel = RecognizeCardModel(info.model, info.label);

    if (openedHere)
        CloseSession();
    return true;
}

bool vxPKCS11::DetectCardType()
{
    // The card type is reset first, so every failure below leaves it unknown. Success requires an
    // open session and m_SlotIndex pointing into m_Slots.
    m_CardType = CARDTYPE_UNKNOWN;
    if (m_Session == 0) {
        PKCS11LogError("no session (1)");
        return false;
    }
    if (m_SlotIndex < 0 || static_cast<size_t>(m_SlotIndex) >= m_Slots.size()) {
        PKCS11LogError("no session (2)");
        return false;
    }
    CardInfo info;
    if (!GetCardInfo(m_SlotIndex, info) || info.cardModel < 0) {
        PKCS11LogError("Unknown atr=" + GetATR());
        return false;
    }
    m_CardType = CardTypeOfModel(info.cardModel);
    return true;
}

// Card type 0 or 1 triggers detection first. A key type other than RSA or EC, or a card type from
// 1 to 4, gives RIPEMD-160; every other case gives SHA-256. For example, RSA with card type 3
// gives RIPEMD-160, and with card type 5 gives SHA-256.
int vxPKCS11::GetHashAlgorithm(int keyType)
{
    if (m_CardType == 0 || m_CardType == 1)
        DetectCardType();
    PKCS11LogMessage("GetHashAlgorithm");
    int hash = HASH_SHA256;
    if (keyType != KEYTYPE_RSA && keyType != KEYTYPE_EC)
        hash = HASH_RIPEMD160;
    else if (m_CardType >= 1 && m_CardType <= 4)
        hash = HASH_RIPEMD160;
    PKCS11LogMessage("GetHashAlgorithm, KeyType=" + std::to_string(keyType) +
                     ", CardType=" + std::to_string(m_CardType) + ", hashalgo=" + std::to_string(hash));
    return hash;
}

// Reads up to 10 private keys; the search is ended before their attributes are read. The first key
// whose label starts with `label` is returned. `key` and `keyType` are written only when the
// result is KEY_FOUND.
vxPKCS11::KeySearch vxPKCS11::FindPrivateKey(const std::string& label, CK_OBJECT_HANDLE& key,
                                             CK_KEY_TYPE& keyType)
{
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_FindObjectsInit == nullptr || t.C_FindObjects == nullptr ||
        t.C_FindObjectsFinal == nullptr || t.C_GetAttributeValue == nullptr) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjectsInit ERROR", CKR_CRYPTOKI_NOT_INITIALIZED);
        return KEY_SEARCH_FAILED;
    }
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_RV rv = t.C_FindObjectsInit(m_Session, search, 1);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjectsInit ERROR", rv);
        return KEY_SEARCH_FAILED;
    }
    CK_OBJECT_HANDLE keys[10];
    CK_ULONG found = 0;
    rv = t.C_FindObjects(m_Session, keys, 10, &found);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjects ERROR", rv);
        t.C_FindObjectsFinal(m_Session);
        return KEY_SEARCH_FAILED;
    }
    rv = t.C_FindObjectsFinal(m_Session);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjectsFinal ERROR", rv);
        return KEY_SEARCH_FAILED;
    }
    if (found > 10)
        found = 10;
    for (CK_ULONG i = 0; i < found; ++i) {
        unsigned char labelBuffer[256];
        CK_KEY_TYPE type = 0;
        CK_ATTRIBUTE attributes[] = {{CKA_LABEL, labelBuffer, sizeof labelBuffer},
                                     {CKA_KEY_TYPE, &type, sizeof type}};
        if (t.C_GetAttributeValue(m_Session, keys[i], attributes, 2) != CKR_OK)
            continue;
        // The label is compared within the length the module reported.
        const CK_ULONG n = attributes[0].ulValueLen;
        if (n == CK_UNAVAILABLE_INFORMATION || n > sizeof labelBuffer)
            continue;
        const std::string keyLabel(reinterpret_cast<const char*>(labelBuffer), n);
        // A label shorter than the prefix never matches. For example, the prefix "abc" matches
        // "abc1" but not "ab".
        if (keyLabel.compare(0, label.size(), label) == 0 && keyLabel.size() >= label.size()) {
            PKCS11LogMessage("PKCS11 Key Found");
            key = keys[i];
            keyType = type;
            return KEY_FOUND;
        }
    }
    return KEY_NOT_FOUND;
}

// Key types other than RSA and EC give false.
bool vxPKCS11::GetSignKeyType(int& keyType, bool signatureKey)
{
    PKCS11LogMessage("PKCS11 GetSignKeyType");
    if (m_Session == 0) {
        PKCS11LogError("PKCS11 Session nicht offen");
        return false;
    }
    CK_OBJECT_HANDLE key = 0;
    CK_KEY_TYPE type = 0;
    switch (FindPrivateKey(signatureKey ? LABEL_SIGNATURE_KEY : LABEL_OTHER_KEY, key, type)) {
    case KEY_SEARCH_FAILED:
        return false;
    case KEY_NOT_FOUND:
        return true;  // the caller's value stays
    case KEY_FOUND:
        break;
    }
    if (type == CKK_RSA) {
        keyType = KEYTYPE_RSA;
        return true;
    }
    if (type == CKK_EC) {
        keyType = KEYTYPE_EC;
        return true;
    }
    return false;
}

std::string vxPKCS11::GetATR()
{
    const P11FunctionTable& t = Functions();
    // The availability check runs before the cache, so without the module this returns an empty
    // string even when an ATR is cached.
    if (!IsModuleLoaded() || t.C_CardAttribute == nullptr)
        return std::string();
    if (!m_ATR.empty())
        return m_ATR;
    unsigned char buffer[1024];
    CK_ULONG length = sizeof buffer;
    const CK_RV rv = t.C_CardAttribute(m_Session, CALYX_CARD_ATTR_ATR, buffer, &length);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("Failed get ATR, rv = ", rv);
        return std::string();
    }
    // The module's reported length is capped at the local buffer before it is hex-encoded.
    SetATR(buffer, length > sizeof buffer ? sizeof buffer : length);
    return m_ATR;
}

// A null pointer or a zero length leaves m_ATR empty.
void vxPKCS11::SetATR(const unsigned char* bytes, size_t length)
{
    m_ATR.clear();
    if (bytes != nullptr && length > 0)
        BinData2HexStr(bytes, length, m_ATR);
}

}  // namespace Quillon

// vxPKCS11: the wrapper through which tessera talks to the card middleware's
// PKCS#11 module: loading and initialising the module, slots and card types,
// card objects, certificates and signing.
//
// The module is loaded by absolute path (the value "ModulePath" under the
// middleware's registry key, default <InstallDir>/lib/libcalyxp11.so), once
// per process until FinalizeModule() unloads it. Its function table is
// process-wide; every call checks the table entry first, so a module that
// failed to load (or one lacking a function) gives a clean failure.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "libs/slcertificate/HashData.h"
#include "libs/slcertificate/slCertificate.h"
#include "securityLayer/token/binding/ClientVersion.h"
#include "securityLayer/token/binding/CalyxVendor.h"

namespace Quillon {

// Object labels on the card.
inline constexpr const char* LABEL_SIGNATURE_KEY = "SK.CH.SIG";
inline constexpr const char* LABEL_OTHER_KEY = "SK.CH.EKEY";
inline constexpr const char* LABEL_SIGNATURE_CERT = "C.CH.SIG";
inline constexpr const char* LABEL_OTHER_CERT = "C.CH.EKEY";
inline constexpr const char* LABEL_IDENTITY_LINK = "PERSONENBINDUNG";
// Room offered for certificate and data object values.
inline constexpr size_t CARD_OBJECT_BUFFER_SIZE = 5012;
// Serial number of a card without personalisation.
inline constexpr const char* EMPTY_CARD_SERIAL = "0000000000000000";
// At most this many slots are asked for.
inline constexpr CK_ULONG MAX_SLOTS = 128;

// Card type codes (vxPKCS11::m_CardType).
enum CardType {
    CARDTYPE_UNKNOWN = 0,
    CARDTYPE_ACOS_A03 = 1,
    CARDTYPE_STARCOS_31 = 3,
    CARDTYPE_ACOS_A04 = 5,
    CARDTYPE_ACOS_A05 = 6,
    CARDTYPE_STARCOS_34 = 7,
    CARDTYPE_ATOS_53 = 8,
    CARDTYPE_CARDOS_53 = 9,
    CARDTYPE_ACOS_ID = 10,
};

// Key kinds of the PIN and PIN-status operations.
enum PinKeyKind {
    PINKIND_SIGNATURE = 0,     // "SK.CH.SIG", status "SicSig/PIN-Status"
    PINKIND_OTHER_KEY = 1,     // "SK.CH.EKEY", status "GewSig/PIN-Status"
    PINKIND_IDENTITY_LINK = 2, // "PERSONENBINDUNG", status "GewSig/PIN-Status"
};

// Results of PINCommand: 0 done, 1 cancelled by the user, 2 wrong PIN,
// 3 PIN locked, -1 any other failure.
enum PinResult {
    PIN_RESULT_OK = 0,
    PIN_RESULT_CANCELLED = 1,
    PIN_RESULT_INCORRECT = 2,
    PIN_RESULT_LOCKED = 3,
    PIN_RESULT_FAILED = -1,
};

// Results of InitPIN, a map of its own: 0 done, 1 cancelled by the user,
// 3 wrong PIN, 2 any other answer of the module; -1 no session, a key kind
// without object, -2 card type unknown.
enum InitPinResult {
    INITPIN_RESULT_OK = 0,
    INITPIN_RESULT_CANCELLED = 1,
    INITPIN_RESULT_OTHER = 2,
    INITPIN_RESULT_INCORRECT = 3,
    INITPIN_RESULT_FAILED = -1,
    INITPIN_RESULT_UNKNOWN_CARD = -2,
};

// Room offered for an APDU response.
inline constexpr size_t APDU_RESPONSE_BUFFER_SIZE = 4096;

// Key types of GetSignKeyType / GetHashAlgorithm.
enum SignKeyType { KEYTYPE_RSA = 0, KEYTYPE_EC = 1 };

// Card model by the token's model text (and, for four of them, its label):
// cardModel 0..8 and its card type; -1 / CARDTYPE_UNKNOWN when unrecognised.
// Both texts are compared as case-sensitive prefixes.
int RecognizeCardModel(const std::string& model, const std::string& label);
int CardTypeOfModel(int cardModel);

class Uncopyable {
public:
    Uncopyable() = default;
    virtual ~Uncopyable() = default;
    Uncopyable(const Uncopyable&) = delete;
    Uncopyable& operator=(const Uncopyable&) = delete;
};

struct SlotInfo {
    CK_SLOT_ID slotId = 0;
    std::string label;         // up to 32 characters, cut at a NUL, blank padding kept
    std::string serialNumber;  // up to 16 characters, cut at a NUL
};

struct CardInfo {
    // As GetTokenInfo returns them: full field widths, blank padding kept.
    std::string label;
    std::string manufacturerId;
    std::string model;
    std::string serialNumber;
    int cardModel = -1;  // 0..8, -1 when not recognised
};

// Public key of the last certificate read from the card.
struct PublicKeyValue {
    int keyKind = 0;                     // 0 RSA, 1 EC
    std::vector<unsigned char> modulus;  // RSA, big-endian, no leading zero bytes
    std::vector<unsigned char> exponent;
    int coordinateLength = 0;            // EC: bytes per coordinate
    std::string x;                       // EC: decimal digits
    std::string y;
    std::string curveOid;                // EC: dotted OID of the curve; empty for RSA

    int modulusLength() const { return static_cast<int>(modulus.size()); }
    int exponentLength() const { return static_cast<int>(exponent.size()); }
};

// The stored entries of the module's function table.
struct P11FunctionTable {
    CK_C_Initialize C_Initialize = nullptr;
    CK_C_GetSlotList C_GetSlotList = nullptr;
    CK_C_GetTokenInfo C_GetTokenInfo = nullptr;
    CK_C_GetSlotInfo C_GetSlotInfo = nullptr;
    CK_C_OpenSession C_OpenSession = nullptr;
    CK_C_CloseSession C_CloseSession = nullptr;
    CK_C_GetSessionInfo C_GetSessionInfo = nullptr;
    CK_C_FindObjectsInit C_FindObjectsInit = nullptr;
    CK_C_FindObjects C_FindObjects = nullptr;
    CK_C_FindObjectsFinal C_FindObjectsFinal = nullptr;
    CK_C_SignInit C_SignInit = nullptr;
    CK_C_Sign C_Sign = nullptr;
    CK_C_GetAttributeValue C_GetAttributeValue = nullptr;
    CK_C_SetAttributeValue C_SetAttributeValue = nullptr;
    CK_C_GetInfo C_GetInfo = nullptr;
    CK_C_Finalize C_Finalize = nullptr;
    CK_C_CardTransmit C_CardTransmit = nullptr;
    CK_C_CardAttribute C_CardAttribute = nullptr;
};

// Log bridge of the PKCS#11 layer. Start-up sets the two hooks; while a
// hook is unset its lines are dropped.
using PKCS11LogHook = void (*)(const char* text);
void SetPKCS11LogHooks(PKCS11LogHook errorHook, PKCS11LogHook messageHook);
void PKCS11LogMessage(const std::string& text);
void PKCS11LogValue(const std::string& name, const std::string& value);
void PKCS11LogError(const std::string& text);
// The text followed by "0x" and the value in lower-case hex.
void PKCS11LogErrorCode(const std::string& text, CK_RV rv);

// Two upper-case hex digits per byte; returns the text's length.
int BinData2HexStr(const std::vector<unsigned char>& bytes, std::string& text);
int BinData2HexStr(const unsigned char* bytes, size_t length, std::string& text);
// Appends one byte per two hex digits and returns the vector's size. A text
// of odd length or with a character that is no hex digit is refused:
// nothing is appended and the result is 0.
int HexStr2BinData(const std::string& text, std::vector<unsigned char>& bytes);

// Fills `out` from the subjectPublicKeyInfo's key bits at `position`: a
// SEQUENCE means RSA (modulus and exponent), anything else an EC point.
// `curveOid` (dotted) names the curve when the caller knows it from the
// certificate; without it the curve is guessed from the point's length.
// Lengths and tags are checked against the given bytes.
PublicKeyValue& parsePublicKeyValue(const std::vector<unsigned char>& key, PublicKeyValue& out,
                                    size_t position, const std::string& curveOid = std::string());

class vxPKCS11 : public Uncopyable {
public:
    vxPKCS11();
    ~vxPKCS11() override;

    // Loads and initialises the module unless the process has it loaded.
    bool Init();
    // Closes m_Session (result ignored), sets it to 0 and m_SlotIndex to -1.
    bool CloseSession();
    void ClearSlots();
    // Opens a serial session on the slot m_Slots[slotIndex] into m_Session
    // and sets m_SlotIndex. Used by the token factory and the selection dialog.
    bool OpenSlotSession(int slotIndex);

    // Process-wide module state.
    static bool IsModuleLoaded();
    // C_Finalize(NULL), unload, clear the table and the loaded flag.
    static void FinalizeModule();
    static const P11FunctionTable& Functions();
    // The absolute path the module is loaded from.
    static std::string ModulePath();

    // Slots, card information, card types.
    bool GetSlots(std::vector<SlotInfo*>& slots, bool allowEmptyCards);
    bool GetTokenInfo(int position, std::string& label, std::string& manufacturerId,
                      std::string& model, std::string& serialNumber);
    bool GetCardInfo(int position, CardInfo& info);
    bool DetectCardType();
    int GetHashAlgorithm(int keyType);
    bool GetSignKeyType(int& keyType, bool signatureKey);
    std::string GetATR();
    void SetATR(const unsigned char* bytes, size_t length);

    // Objects, certificates, signing.
    bool FindObjects(CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* handles,
                     CK_ULONG maximum, CK_ULONG& found);
    bool FindObject(const std::string& label, CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE& handle);
    bool signString(const unsigned char* data, size_t length, unsigned char* signature,
                    CK_ULONG& signatureLength, int& isEC, bool signatureKey, int hashAlgorithm);
    static bool hashString(const unsigned char* data, size_t length, std::vector<unsigned char>& out,
                           int hashAlgorithm, bool withDigestInfo);
    bool ReadCertificate(bool signatureKey);
    bool GetCertificate(unsigned char* buffer, int& length) const;
    bool ReadX509Certificate(bool signatureKey, X509** certificate);
    bool SignRaw(const std::string& keyLabel, const std::vector<unsigned char>& data,
                 std::vector<unsigned char>& signature);

    // APDUs, card attributes and PIN operations (vxPKCS11Card.cpp).
    // One raw APDU through C_CardTransmit; the response (data and status
    // word) is appended to `response`. The status word is not examined.
    bool SendAPDU(const std::vector<unsigned char>& command, std::vector<unsigned char>& response);
    // SendAPDU on hex text (strict hex codec) with the response as hex text.
    bool SendAPDUHex(const std::string& command, std::string& response);
    // SendAPDU into a caller's buffer: at most `length` bytes are copied and
    // `length` is set to what was copied.
    bool SendAPDUBuffer(const unsigned char* command, size_t commandLength, unsigned char* response,
                        size_t& length);
    // C_CardAttribute(m_Session, name, buffer, length); CKR_FUNCTION_NOT_SUPPORTED
    // when the module has no such function.
    CK_RV GetCardAttribute(const char* name, unsigned char* buffer, CK_ULONG& length);
    // Resets the card; the new ATR as upper-case hex (also cached), empty on failure.
    std::string ResetCard();
    // PIN change (CALYX_ATTR_PIN_ACTIVATE_CHANGE) or unblocking
    // (CALYX_ATTR_PIN_UNBLOCK) of a key kind, with the module's own prompt.
    int PINCommand(int keyKind, CK_ATTRIBUTE_TYPE attributeType);
    // PIN activation of a key kind (results: InitPinResult).
    int InitPIN(int keyKind);
    int _GenericPINCommand(int keyKind, int cardType, bool value, bool forceSoftwarePin);
    // PIN state of a key kind: status 0 blocked, 1 active (retries left),
    // 2 inactive / unknown; result 0, -2 (no status on this card) or -1.
    int GetPINStatus(int keyKind, int& status, int& retries);
    // The identity link as the card gives it: always the whole room of
    // CARD_OBJECT_BUFFER_SIZE bytes, the stored value followed by zero bytes.
    // Readers cut it by the length inside its own encoding.
    bool ReadPersRaw(std::vector<unsigned char>& out);
    // The chip serial by card type; the text form is upper-case hex.
    bool GetChipId(std::vector<unsigned char>& out);
    bool GetChipIdString(std::string& out);

    std::vector<SlotInfo*> m_Slots;
    CK_SESSION_HANDLE m_Session = 0;
    void* m_Module = nullptr;
    std::string m_Manufacturer;
    std::string m_Description;
    std::string m_Version;
    std::string m_ATR;
    std::vector<unsigned char> m_Certificate;
    int m_CardType = CARDTYPE_UNKNOWN;
    int m_SlotIndex = -1;
    ClientVersion m_ClientVersion;
    PublicKeyValue m_PublicKey;

private:
    bool GetTokenInfoOfSlot(CK_SLOT_ID slotId, std::string& label, std::string& manufacturerId,
                            std::string& model, std::string& serialNumber);
    // First private key whose label begins with `label`; its handle and type.
    enum KeySearch { KEY_FOUND, KEY_NOT_FOUND, KEY_SEARCH_FAILED };
    KeySearch FindPrivateKey(const std::string& label, CK_OBJECT_HANDLE& key, CK_KEY_TYPE& keyType);
};

}  // namespace Quillon

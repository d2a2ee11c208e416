// vxPKCS11: raw APDUs, card attributes, the card reset, the PIN operations
// (carried out by the middleware with its own PIN prompt), the PIN status,
// the raw identity link and the chip identifier.
#include <cstring>

#include <wx/string.h>

#include "securityLayer/token/binding/vxPKCS11.h"

namespace Quillon {

namespace {

// The middleware knows the software PIN entry when at least one number of
// its version is greater than its counterpart in 1.3.2.10, each number
// tested alone: 1.2.3.0 knows it, 1.3.2.10 does not. This is not an
// ordering of versions.
bool OffersSoftwarePinEntry(const ClientVersion& v)
{
    return v.major > 1 || v.minor > 3 || v.build > 2 || v.revision > 10;
}

// These are the only kinds that FindPinObject maps to an object. Both PIN paths reject other kinds
// before any search.
bool HasKeyKind(int keyKind)
{
    return keyKind == PINKIND_SIGNATURE || keyKind == PINKIND_OTHER_KEY || keyKind == PINKIND_IDENTITY_LINK;
}

// The object a PIN operation of the key kind is started on.
bool FindPinObject(vxPKCS11& p11, int keyKind, CK_OBJECT_HANDLE& object)
{
    // The signature key and the other key are searched as private keys, and the identity link as a
    // data object. The result is false for an unknown kind or when FindObject has no match.
    switch (keyKind) {
    case PINKIND_SIGNATURE: return p11.FindObject(LABEL_SIGNATURE_KEY, CKO_PRIVATE_KEY, object);
    case PINKIND_OTHER_KEY: return p11.FindObject(LABEL_OTHER_KEY, CKO_PRIVATE_KEY, object);
    case PINKIND_IDENTITY_LINK: return p11.FindObject(LABEL_IDENTITY_LINK, CKO_DATA, object);
    default: return false;
    }
}

// The result map of PINCommand.
int PinResultOf(CK_RV rv)
{
    // The log texts name C_SetAttributeValue because the return value comes from SetAttributes.
    switch (rv) {
    case CKR_OK:
        return PIN_RESULT_OK;
    case CKR_FUNCTION_CANCELED:
        PKCS11LogError("Proc_C_SetAttributeValue returned CKR_FUNCTION_CANCELED");
        return PIN_RESULT_CANCELLED;
    case CKR_PIN_INCORRECT:
        PKCS11LogError("Proc_C_SetAttributeValue returned CKR_PIN_INCORRECT");
        return PIN_RESULT_INCORRECT;
    case CKR_PIN_LOCKED:
        PKCS11LogError("Proc_C_SetAttributeValue returned CKR_PIN_LOCKED");
        return PIN_RESULT_LOCKED;
    default:
        PKCS11LogErrorCode("Proc_C_SetAttributeValue returned ", rv);
        return PIN_RESULT_FAILED;
    }
}

// The result map of the activation path, which differs from PINCommand's:
// a wrong PIN is 3 and every other refusal 2.
int InitPinResultOf(CK_RV rv)
{
    // Unlike PinResultOf, CKR_PIN_LOCKED has no case of its own here and falls into
    // INITPIN_RESULT_OTHER.
    switch (rv) {
    case CKR_OK:
        return INITPIN_RESULT_OK;
    case CKR_FUNCTION_CANCELED:
        PKCS11LogError("Proc_C_SetAttributeValue returned CKR_FUNCTION_CANCELED");
        return INITPIN_RESULT_CANCELLED;
    case CKR_PIN_INCORRECT:
        PKCS11LogError("Proc_C_SetAttributeValue returned CKR_PIN_INCORRECT");
        return INITPIN_RESULT_INCORRECT;
    default:
        PKCS11LogErrorCode("Proc_C_SetAttributeValue returned ", rv);
        return INITPIN_RESULT_OTHER;
    }
}

// When the module is missing, this returns CKR_CRYPTOKI_NOT_INITIALIZED, which both result maps
// send to their default failure value.
CK_RV SetAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* list, CK_ULONG count)
{
    const P11FunctionTable& t = vxPKCS11::Functions();
    if (!vxPKCS11::IsModuleLoaded() || t.C_SetAttributeValue == nullptr)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return t.C_SetAttributeValue(session, object, list, count);
}

}  // namespace

// Sends one APDU through the module's C_CardTransmit on the open session. The answer is appended
// to `response` and existing contents are not cleared, so callers pass an empty vector when they
// want only this answer. It returns false when the module is not loaded, the function is missing
// or the call fails; `response` is then left as it was.
bool vxPKCS11::SendAPDU(const std::vector<unsigned char>& command, std::vector<unsigned char>& response)
{
    PKCS11LogMessage("PKCS11 SendAPDU");
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_CardTransmit == nullptr) {
        PKCS11LogError("Failed C_CardTransmit, not implemented");
        return false;
    }
    // The buffer size goes in as the capacity, and the module overwrites `length` with the number
    // of bytes it wrote.
    std::vector<unsigned char> buffer(APDU_RESPONSE_BUFFER_SIZE, 0);
    CK_ULONG length = buffer.size();
    const CK_RV rv = t.C_CardTransmit(m_Session, const_cast<unsigned char*>(command.data()),
                                      static_cast<CK_ULONG>(command.size()), buffer.data(), &length);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("Failed C_CardTransmit, rv = ", rv);
        return false;
    }
    // The reported length is capped at the buffer size, so the insert below never reads past the
    // buffer even if the module reports more.
    if (length > buffer.size())
        length = buffer.size();
    response.insert(response.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    return true;
}

// A hex wrapper around SendAPDU: the hex command is turned into bytes, sent, and the answer is
// turned back into hex. A conversion result of zero or less counts as failure, in either
// direction.
bool vxPKCS11::SendAPDUHex(const std::string& command, std::string& response)
{
    std::vector<unsigned char> bytes;
    if (HexStr2BinData(command, bytes) <= 0) {
        PKCS11LogError("Fehler bei HexStr2BinData");
        return false;
    }
    std::vector<unsigned char> answer;
    if (!SendAPDU(bytes, answer))
        return false;
    if (BinData2HexStr(answer, response) <= 0) {
        PKCS11LogError("Fehler bei BinData2HexStr");
        return false;
    }
    return true;
}

// `length` is in/out: on entry it is the capacity of `response`, and on return it is the number of
// bytes copied. A longer answer is cut without an error. For example, a capacity of 256 and a
// 258-byte answer copy 256 bytes and set length to 256. A null command sends an empty APDU.
// Because `length` is overwritten, a caller that reuses it must reset it before the next call.
bool vxPKCS11::SendAPDUBuffer(const unsigned char* command, size_t commandLength, unsigned char* response,
                              size_t& length)
{
    std::vector<unsigned char> bytes;
    if (command != nullptr)
        bytes.assign(command, command + commandLength);
    std::vector<unsigned char> answer;
    if (!SendAPDU(bytes, answer)) {
        PKCS11LogError("sendAPDU failed");
        return false;
    }
    const size_t n = answer.size() < length ? answer.size() : length;
    if (n > 0 && response != nullptr)
        std::memcpy(response, answer.data(), n);
    length = n;
    return true;
}

// Reads a named card attribute through the module. `length` is passed to the module as both
// capacity and result. When the module or C_CardAttribute is unavailable, the result is
// CKR_FUNCTION_NOT_SUPPORTED.
CK_RV vxPKCS11::GetCardAttribute(const char* name, unsigned char* buffer, CK_ULONG& length)
{
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_CardAttribute == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    return t.C_CardAttribute(m_Session, name, buffer, &length);
}

std::string vxPKCS11::ResetCard()
{
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_CardAttribute == nullptr)
        return std::string();
    // The cached ATR is dropped before the reset. On failure it stays empty, so the next GetATR
    // asks the module again instead of returning the ATR from before the reset.
    m_ATR.clear();
    unsigned char buffer[256] = {0};
    CK_ULONG length = sizeof buffer;
    const CK_RV rv = t.C_CardAttribute(m_Session, CALYX_CARD_ATTR_RESET, buffer, &length);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("Failed do Reset, rv =", rv);
        return std::string();
    }
    // The module's reported length is capped at the local buffer before it is hex-encoded into
    // m_ATR.
    SetATR(buffer, length > sizeof buffer ? sizeof buffer : length);
    return m_ATR;
}

// Writes a single zero byte as the value of `attributeType` on the key kind's PIN object; the
// attribute type selects which PIN operation the module carries out. It returns PIN_RESULT_FAILED
// for an unknown key kind or a missing object, without calling the module. Otherwise PinResultOf
// maps the module's return value.
int vxPKCS11::PINCommand(int keyKind, CK_ATTRIBUTE_TYPE attributeType)
{
    if (!HasKeyKind(keyKind))
        return PIN_RESULT_FAILED;
    CK_OBJECT_HANDLE object = 0;
    if (!FindPinObject(*this, keyKind, object))
        return PIN_RESULT_FAILED;
    CK_BYTE value = 0;
    CK_ATTRIBUTE attribute = {attributeType, &value, 1};
    return PinResultOf(SetAttributes(m_Session, object, &attribute, 1));
}

// Detects the card type lazily when it is still unknown, and refuses when detection fails.
int vxPKCS11::InitPIN(int keyKind)
{
    PKCS11LogMessage("InitPIN");
    if (m_Session == 0) {
        PKCS11LogError("PKCS11 Session nicht offen");
        return INITPIN_RESULT_FAILED;
    }
    if (m_CardType == CARDTYPE_UNKNOWN)
        DetectCardType();
    if (m_CardType == CARDTYPE_UNKNOWN) {
        PKCS11LogError("InitPIN for unknown card not allowed");
        return INITPIN_RESULT_UNKNOWN_CARD;
    }
    const bool acosEmv = m_CardType == CARDTYPE_ACOS_A03 || m_CardType == CARDTYPE_ACOS_A04 ||
                         m_CardType == CARDTYPE_ACOS_A05;
    // The same flag is passed twice: as the activate/change byte and as the request for software
    // PIN entry. Only the signature PIN on ACOS EMV cards gets 1 for both; every other case sends
    // an activate byte of 0 with no software PIN attribute.
    const bool forceSoftwarePin = acosEmv && keyKind == PINKIND_SIGNATURE;
    return _GenericPINCommand(keyKind, m_CardType, forceSoftwarePin, forceSoftwarePin);
}

// The card type parameter is unused. Only the first `count` entries of `list` go to the module, so
// with count 1 the software PIN attribute is never sent.
int vxPKCS11::_GenericPINCommand(int keyKind, int /*cardType*/, bool value, bool forceSoftwarePin)
{
    CK_BYTE activate = value ? 1 : 0;
    CK_BYTE softwarePin = 1;
    CK_ATTRIBUTE list[2] = {{CALYX_ATTR_PIN_ACTIVATE_CHANGE, &activate, 1},
                            {CALYX_ATTR_SOFTWARE_PIN, &softwarePin, 1}};
    CK_ULONG count = 1;
    // The second attribute is added only when it was forced and the middleware version passes
    // OffersSoftwarePinEntry.
    if (forceSoftwarePin && OffersSoftwarePinEntry(m_ClientVersion)) {
        PKCS11LogMessage("vxPKCS11::_GenericPINCommand: force Software Pin");
        count = 2;
    }
    if (!HasKeyKind(keyKind))
        return INITPIN_RESULT_FAILED;
    CK_OBJECT_HANDLE object = 0;
    if (!FindPinObject(*this, keyKind, object))
        return INITPIN_RESULT_FAILED;
    CK_RV rv = SetAttributes(m_Session, object, list, count);
    // When the two-attribute write fails with CKR_FUNCTION_FAILED, it is retried with the activate
    // attribute alone, so the operation still runs with the middleware's normal PIN entry.
    if (rv == CKR_FUNCTION_FAILED && count == 2)
        rv = SetAttributes(m_Session, object, list, 1);
    return InitPinResultOf(rv);
}

// Returns 0 on success, -2 when the module reports CKR_FUNCTION_NOT_SUPPORTED, and -1 for every
// other failure. m_CardType is used as it stands with no detection, so an undetected card gives
// -1. The outputs are preset to status 2 and retries -1 once the session check passes; that preset
// is all a refused card type or key kind leaves behind.
int vxPKCS11::GetPINStatus(int keyKind, int& status, int& retries)
{
    PKCS11LogMessage("GetPINStatus");
    if (m_Session == 0) {
        PKCS11LogError("PKCS11 Session nicht offen");
        return -1;
    }
    status = 2;
    retries = -1;
    if (m_CardType != CARDTYPE_STARCOS_31 && m_CardType != CARDTYPE_STARCOS_34 && m_CardType != CARDTYPE_ATOS_53)
        return -1;
    const char* name = nullptr;
    if (keyKind == PINKIND_SIGNATURE)
        name = CALYX_CARD_ATTR_SICSIG_PIN_STATUS;
    else if (keyKind == PINKIND_OTHER_KEY || keyKind == PINKIND_IDENTITY_LINK)
        name = CALYX_CARD_ATTR_GEWSIG_PIN_STATUS;
    else
        return -1;
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_CardAttribute == nullptr)
        return -1;
    // Only the first byte of the answer is evaluated.
    unsigned char buffer[5] = {0, 0, 0, 0, 0};
    CK_ULONG length = sizeof buffer;
    const CK_RV rv = t.C_CardAttribute(m_Session, name, buffer, &length);
    if (rv == CKR_FUNCTION_NOT_SUPPORTED)
        return -2;
    if (rv != CKR_OK)
        return -1;
    // An answer without a byte says nothing about the PIN.
    if (length == 0) {
        PKCS11LogError("GetPINStatus: empty PIN status");
        return -1;
    }
    // The first byte is mapped as follows: 0xFF gives status 2 and retries -1; 0 gives status 0
    // and retries 0; any other value v gives status 1 and retries v. For example, a byte of 3
    // gives status 1 and retries 3.
    if (buffer[0] == 0xFF) {
        status = 2;
        retries = -1;
    } else if (buffer[0] == 0) {
        status = 0;
        retries = 0;
    } else {
        status = 1;
        retries = buffer[0];
    }
    return 0;
}

// Finds the data object labelled LABEL_IDENTITY_LINK and reads its CKA_VALUE into a
// CARD_OBJECT_BUFFER_SIZE buffer. Only the first match is used. `out` is replaced only on success.
bool vxPKCS11::ReadPersRaw(std::vector<unsigned char>& out)
{
    PKCS11LogMessage("ReadPersReadPersRaw");
    if (m_Session == 0) {
        PKCS11LogError("PKCS11 Session nicht offen");
        return false;
    }
    const P11FunctionTable& t = Functions();
    if (!IsModuleLoaded() || t.C_FindObjectsInit == nullptr || t.C_FindObjects == nullptr ||
        t.C_FindObjectsFinal == nullptr || t.C_GetAttributeValue == nullptr)
        return false;
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_LABEL, const_cast<char*>(LABEL_IDENTITY_LINK), static_cast<CK_ULONG>(std::strlen(LABEL_IDENTITY_LINK))}};
    CK_RV rv = t.C_FindObjectsInit(m_Session, search, 2);
    if (rv != CKR_OK)
        return false;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    rv = t.C_FindObjects(m_Session, &object, 1, &count);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjects ERROR", rv);
        // The find operation is ended even on error. Under PKCS#11 an unfinished search would make
        // the next C_FindObjectsInit on this session fail.
        t.C_FindObjectsFinal(m_Session);
        return false;
    }
    rv = t.C_FindObjectsFinal(m_Session);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_FindObjectsFinal ERROR", rv);
        return false;
    }
    if (count < 1) {
        PKCS11LogError("PKCS11 Anzahl Objekte <1");
        return false;
    }
    // If the value is larger than this buffer, C_GetAttributeValue fails and the read returns
    // false.
    std::vector<unsigned char> value(CARD_OBJECT_BUFFER_SIZE, 0);
    CK_ATTRIBUTE read = {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
    rv = t.C_GetAttributeValue(m_Session, object, &read, 1);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_GetAttributeValue(2) ERROR", rv);
        return false;
    }
    // The whole room is handed on, whatever length the module reported:
    // the identity link's own DER length tells its readers where it ends.
    out = std::move(value);
    return true;
}

// Reads a chip identifier with card-specific APDUs chosen by m_CardType. There is no detection
// here, so unknown or other types return false. `out` is cleared first and stays empty on any
// failure.
bool vxPKCS11::GetChipId(std::vector<unsigned char>& out)
{
    out.clear();
    PKCS11LogMessage("GetChipId");
    if (m_Session == 0) {
        PKCS11LogError("PKCS11 Session nicht offen");
        return false;
    }
    static const unsigned char kSelectMf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    switch (m_CardType) {
    case CARDTYPE_ACOS_A03:
    case CARDTYPE_ACOS_A04:
    case CARDTYPE_ACOS_A05: {
        std::vector<unsigned char> response;
        // ACOS EMV cards use a single command. At least 8 answer bytes are required, and the first
        // 8 become the identifier.
        if (!SendAPDU({0x80, 0xF6, 0x00, 0x00, 0x08}, response) || response.size() < 8)
            return false;
        out.assign(response.begin(), response.begin() + 8);
        return true;
    }
    case CARDTYPE_STARCOS_34:
    case CARDTYPE_ATOS_53: {
        static const unsigned char kReadCin[] = {0x00, 0xB0, 0x82, 0x00, 0xFA};
        unsigned char response[256];
        size_t length = sizeof response;
        if (!SendAPDUBuffer(kSelectMf, sizeof kSelectMf, response, length)) {
            PKCS11LogError("error select EF e-Card CIN");
            return false;
        }
        // SendAPDUBuffer overwrote `length` with the size of the first answer. Without this reset,
        // the read would be capped at that size.
        length = sizeof response;
        if (!SendAPDUBuffer(kReadCin, sizeof kReadCin, response, length)) {
            PKCS11LogError("error read binary");
            return false;
        }
        // At least 14 bytes are required, although only bytes 4 to 11 are copied. For example, a
        // 20-byte answer yields response[4] through response[11].
        if (length < 14)
            return false;
        out.assign(response + 4, response + 12);
        return true;
    }
    case CARDTYPE_CARDOS_53:
    case CARDTYPE_ACOS_ID: {
        static const unsigned char kSelectDec[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};
        static const unsigned char kReadDec[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
        unsigned char response[256];
        size_t length = sizeof response;
        if (!SendAPDUBuffer(kSelectMf, sizeof kSelectMf, response, length)) {
            PKCS11LogError("error select DF DEC");
            return false;
        }
        length = sizeof response;
        if (!SendAPDUBuffer(kSelectDec, sizeof kSelectDec, response, length)) {
            PKCS11LogError("error select EF DEC");
            return false;
        }
        // The length is reset before each command for the same reason; the identifier is the first
        // 12 bytes of the last answer.
        length = sizeof response;
        if (!SendAPDUBuffer(kReadDec, sizeof kReadDec, response, length)) {
            PKCS11LogError("error read binary");
            return false;
        }
        if (length < 12)
            return false;
        out.assign(response, response + 12);
        return true;
    }
    default:
        return false;
    }
}

// The identifier from GetChipId is returned as a hex string. The conversion's return value is
// ignored, so success depends only on GetChipId.
bool vxPKCS11::GetChipIdString(std::string& out)
{
    out.clear();
    std::vector<unsigned char> id;
    if (!GetChipId(id))
        return false;
    BinData2HexStr(id, out);
    return true;
}

}  // namespace Quillon

// The card middleware's vendor interface as the binding uses it: the two
// vendor functions looked up next to the standard PKCS#11 ones, the vendor
// attribute types for PIN activation, change and unblocking, the names of
// C_CardAttribute and the value names under the middleware's registry key.
//
// The binding keeps its own copy of these definitions: they are the
// middleware's published interface, and the binding must build against it
// without the middleware's sources. The module itself finds its card profile
// (the binding hands it nothing through the environment).
#pragma once

#include <p11-kit/pkcs11.h>

namespace Quillon {

// Attribute types written with C_SetAttributeValue on "SK.CH.SIG",
// "SK.CH.EKEY" or "PERSONENBINDUNG", each with a one-byte value.
inline constexpr CK_ATTRIBUTE_TYPE CALYX_ATTR_PIN_ACTIVATE_CHANGE = 0x200UL;  // 0: change PIN, 1: activation
inline constexpr CK_ATTRIBUTE_TYPE CALYX_ATTR_PIN_UNBLOCK = 0x201UL;          // 0: unblock with the PUK
inline constexpr CK_ATTRIBUTE_TYPE CALYX_ATTR_SOFTWARE_PIN = 0x80000002UL;    // 1: ask for software PIN entry
// Results of a PIN operation: CKR_OK, CKR_FUNCTION_CANCELED (user cancelled),
// CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_FUNCTION_FAILED (software PIN entry
// asked for but not possible).

// Names for C_CardAttribute.
inline constexpr const char* CALYX_CARD_ATTR_ATR = "ATR";                          // the card's ATR
inline constexpr const char* CALYX_CARD_ATTR_RESET = "Reset";                      // resets the card, answers the new ATR
inline constexpr const char* CALYX_CARD_ATTR_SICSIG_PIN_STATUS = "SicSig/PIN-Status";
inline constexpr const char* CALYX_CARD_ATTR_GEWSIG_PIN_STATUS = "GewSig/PIN-Status";
// A PIN status is at least one byte: 0xFF inactive, 0 blocked, n retries left.

// Sends one raw command APDU; the response is the data followed by SW1 SW2.
using CK_C_CardTransmit = CK_RV (*)(CK_SESSION_HANDLE session, CK_BYTE_PTR command, CK_ULONG commandLength,
                                    CK_BYTE_PTR response, CK_ULONG_PTR responseLength);
// Reads a card attribute by name (NUL-terminated); length in: room, out: bytes written.
using CK_C_CardAttribute = CK_RV (*)(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR buffer,
                                     CK_ULONG_PTR length);

// Value under the middleware's registry key: the module's absolute path.
inline constexpr const char* CALYX_REGISTRY_VALUE_MODULE_PATH = "ModulePath";

}  // namespace Quillon

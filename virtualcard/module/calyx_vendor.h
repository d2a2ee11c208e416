// Vendor interface of the calyx card module (libcalyxp11.so).
//
// The module is a PKCS#11 module with the native Linux layout of p11-kit's
// pkcs11.h (CK_ULONG is unsigned long, natural alignment). Besides the
// standard functions (and C_GetFunctionList) it exports the two vendor
// functions below and understands the vendor attribute types below in
// C_SetAttributeValue on "SK.CH.SIG", "SK.CH.EKEY" or the data object
// "PERSONENBINDUNG".
//
// Which card profile the module uses (the profile holds the cards, their
// objects, PIN states and scripted answers; it is re-read by C_Initialize and
// written back whenever the card state changes, so the state survives the
// unload after every request):
//   1. the environment variable TESSERA_CARD_PROFILE (absolute path);
//   2. otherwise the text value "CardProfile" under the middleware key
//      "SOFTWARE\Quillon GmbH\calyx Client", read by the module itself from
//      the user hive, else from the machine hive (the registry stand-in's
//      files, TESSERA_USER_HIVE / TESSERA_MACHINE_HIVE where set);
//   3. otherwise a per-user copy, made on first use, of
//      <InstallDir>/data/virtualcard/default.json, kept at
//      ${XDG_DATA_HOME:-~/.local/share}/Quillon GmbH/calyx Client/card.json
//      (<InstallDir> is the folder above the module's own lib/ folder).
// The loading side passes nothing through the environment.
//
// The module loads from an absolute path: the value "ModulePath" under the same
// key, default <InstallDir>/lib/libcalyxp11.so.
#ifndef CALYX_VENDOR_H
#define CALYX_VENDOR_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

// Attribute types written with C_SetAttributeValue, each with a one-byte value.
// 0x200 and 0x201 have the numbers of two retired standard attributes; the
// module gives them only the meanings below.
#define CALYX_ATTR_PIN_ACTIVATE_CHANGE ((CK_ATTRIBUTE_TYPE)0x200UL)  // value 0: change PIN (activation while in transport state); 1: activation
#define CALYX_ATTR_PIN_UNBLOCK ((CK_ATTRIBUTE_TYPE)0x201UL)          // value 0: unblock with the PUK
#define CALYX_ATTR_SOFTWARE_PIN ((CK_ATTRIBUTE_TYPE)0x80000002UL)    // value 1, added to 0x200: ask for software PIN entry
// Results of a PIN operation: CKR_OK, CKR_FUNCTION_CANCELED (user cancelled),
// CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_FUNCTION_FAILED (software PIN entry
// asked for but not possible; the caller repeats without it).

// Names for C_CardAttribute, with the buffer sizes callers offer.
#define CALYX_CARD_ATTR_ATR "ATR"                            // 1024: the card's ATR
#define CALYX_CARD_ATTR_RESET "Reset"                        // 256: resets the card, answers the new ATR
#define CALYX_CARD_ATTR_SICSIG_PIN_STATUS "SicSig/PIN-Status"  // 5: first byte 0xFF inactive, 0 blocked, n retries left
#define CALYX_CARD_ATTR_GEWSIG_PIN_STATUS "GewSig/PIN-Status"  // 5: as above; CKR_FUNCTION_NOT_SUPPORTED without PIN status
#define CALYX_CARD_ATTR_SV_EHIC "SV-Personendaten/EHIC"      // 5012: DER data object
#define CALYX_CARD_ATTR_SV_GRUNDDATEN "SV-Personendaten/Grunddaten"  // 5012: DER data object
// C_CardAttribute answers CKR_ARGUMENTS_BAD for an unknown name,
// CKR_BUFFER_TOO_SMALL (with the needed length) for too small a buffer,
// CKR_FUNCTION_FAILED for a data object the card does not hold.

#define CALYX_TRANSMIT_BUFFER_SIZE 4096  // response room callers offer C_CardTransmit

// Sends one raw command APDU; the response is the data followed by SW1 SW2.
CK_RV C_CardTransmit(CK_SESSION_HANDLE session, CK_BYTE_PTR command, CK_ULONG commandLength,
                     CK_BYTE_PTR response, CK_ULONG_PTR responseLength);
typedef CK_RV (*CK_C_CardTransmit)(CK_SESSION_HANDLE session, CK_BYTE_PTR command,
                                   CK_ULONG commandLength, CK_BYTE_PTR response,
                                   CK_ULONG_PTR responseLength);

// Reads a card attribute by name (NUL-terminated); length in: room, out: bytes written.
CK_RV C_CardAttribute(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR buffer,
                      CK_ULONG_PTR length);
typedef CK_RV (*CK_C_CardAttribute)(CK_SESSION_HANDLE session, const char* name,
                                    CK_BYTE_PTR buffer, CK_ULONG_PTR length);

// Environment and registry names.
#define CALYX_ENV_CARD_PROFILE "TESSERA_CARD_PROFILE"  // path of the card profile (see above)
#define CALYX_ENV_CARD_TRACE "TESSERA_CARD_TRACE"      // JSON-lines call trace; overrides the profile's "trace"
#define CALYX_REGISTRY_KEY "SOFTWARE\\Quillon GmbH\\calyx Client"
#define CALYX_REGISTRY_VALUE_CARD_PROFILE "CardProfile"
#define CALYX_REGISTRY_VALUE_MODULE_PATH "ModulePath"

#ifdef __cplusplus
}
#endif

#endif

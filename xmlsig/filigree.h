// filigree: the XML signature library of tessera. This is its one public
// header; it declares the exported plain functions and the types of the host
// callbacks, and is included by the library and by its hosts alike.
#pragma once

#include <cstdint>

#if defined(FILIGREE_BUILDING)
#define FILIGREE_EXPORT __attribute__((visibility("default")))
#else
#define FILIGREE_EXPORT
#endif

extern "C" {

// A log callback of the host: receives one zero-terminated UTF-8 line.
typedef void (*XMLDSIG2_LogCallback)(const char* text);

// The host's network callbacks, through which the library downloads
// referenced "http..." URIs. Each returns true on success.
//   Init: opens a download; returns a handle, null on failure.
//   Free: releases a handle obtained from Init (also after a failure).
//   WebCall: fetches the URL (zero-terminated) with the handle.
//   GetBuffer: gives the downloaded bytes (pointer owned by the host, valid
//     until Free) and their count.
//   GetContentType: gives the media type text (not terminated) and its length.
typedef void* (*XMLDSIG2_NetFuncInit)();
typedef void (*XMLDSIG2_NetFuncFree)(void* handle);
typedef bool (*XMLDSIG2_NetFuncWebCall)(void* handle, const char* url);
typedef bool (*XMLDSIG2_NetFuncGetBuffer)(void* handle, const unsigned char** data, uint32_t* length);
typedef bool (*XMLDSIG2_NetFuncGetContentType)(void* handle, const char** data, uint32_t* length);

// Initialises the library and the XML, XSLT/XPath, XML Security and crypto
// toolkits it uses; 0 on success, -1 when a toolkit failed to start.
FILIGREE_EXPORT int XMLDSIG2_Initialize();
// Shuts the toolkits down again and forgets the log callbacks; always 0.
FILIGREE_EXPORT int XMLDSIG2_Deinitialize();
// The library writes its error, message (also performance) and debug lines
// through these callbacks; null drops the lines of that kind. Always 0.
FILIGREE_EXPORT int XMLDSIG2_InitLoggingWithCallbacks(XMLDSIG2_LogCallback error,
                                                      XMLDSIG2_LogCallback message,
                                                      XMLDSIG2_LogCallback debug);

// Each setter stores the callback (null empties the slot) and returns it.
FILIGREE_EXPORT XMLDSIG2_NetFuncInit XMLDSIG2_SetExternal_NetFuncInit(XMLDSIG2_NetFuncInit f);
FILIGREE_EXPORT XMLDSIG2_NetFuncFree XMLDSIG2_SetExternal_NetFuncFree(XMLDSIG2_NetFuncFree f);
FILIGREE_EXPORT XMLDSIG2_NetFuncWebCall XMLDSIG2_SetExternal_NetFuncWebCall(XMLDSIG2_NetFuncWebCall f);
FILIGREE_EXPORT XMLDSIG2_NetFuncGetBuffer XMLDSIG2_SetExternal_NetFuncGetBuffer(XMLDSIG2_NetFuncGetBuffer f);
FILIGREE_EXPORT XMLDSIG2_NetFuncGetContentType
XMLDSIG2_SetExternal_NetFuncGetContentType(XMLDSIG2_NetFuncGetContentType f);

// ---- Signature verification, schema checks and their UTF-16 variants ----

typedef struct NativeBuffer NativeBuffer;

// A verification handle; free it with XmlDSigVerifyCleanUp.
typedef void* XmlDSigVerifyHandle;

FILIGREE_EXPORT XmlDSigVerifyHandle XmlDSigVerifyCreate();
// Parses document and selects the signature to verify by xpath (fewer than two
// characters: "//*[local-name() = 'Signature']"). The expression must select at
// most one node. The "A" variant reads the bytes as they are; the other
// converts the UTF-16 text and reads it as UTF-8.
FILIGREE_EXPORT bool XmlDSigVerifyInitializeA(XmlDSigVerifyHandle handle, const char* document, const char* xpath);
FILIGREE_EXPORT bool XmlDSigVerifyInitialize(XmlDSigVerifyHandle handle, const char16_t* document,
                                             const char16_t* xpath);
// The bytes of a form parameter that a "formdata:" + name reference digests.
FILIGREE_EXPORT bool XmlDSigVerifyAddFormDataA(XmlDSigVerifyHandle handle, const char* name, NativeBuffer* data);
FILIGREE_EXPORT bool XmlDSigVerifyAddFormData(XmlDSigVerifyHandle handle, const char16_t* name, NativeBuffer* data);
// Verifies: signatureValid (a KeyInfo certificate verified the signature
// value), manifestInvalid, imageInvalid, and per reference in order "1" or "0"
// (digest verified), "T", its kind (4 SignedProperties, 0 signature manifest,
// 1 signed image, 2 Manifest type, 3 other) and "#", written to
// referenceResults by the output-buffer convention (UTF-16 characters in the
// second variant); signerCertificate receives the Base64 text of the
// certificate that verified the value (empty when none did).
FILIGREE_EXPORT bool XmlDSigVerifyA(XmlDSigVerifyHandle handle, bool* signatureValid, bool* manifestInvalid,
                                    bool* imageInvalid, char* referenceResults, int* length,
                                    NativeBuffer* signerCertificate);
FILIGREE_EXPORT bool XmlDSigVerify(XmlDSigVerifyHandle handle, bool* signatureValid, bool* manifestInvalid,
                                   bool* imageInvalid, char16_t* referenceResults, int* length,
                                   NativeBuffer* signerCertificate);
// Deletes the handle (null is allowed); always true.
FILIGREE_EXPORT bool XmlDSigVerifyCleanUp(XmlDSigVerifyHandle handle);

// The schema cache: the folder of local schema files, a schema loaded under a
// key, and a document validated against the schema of a key.
FILIGREE_EXPORT bool SetSchemaPath(const char16_t* directory);
FILIGREE_EXPORT bool LoadSchema(const char16_t* key, const char16_t* schemaLocation);
FILIGREE_EXPORT bool CheckSchema(const char16_t* key, const char16_t* document);

// ---- end of signature verification ----

}  // extern "C"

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


// ---- Signature creation, byte buffers and the library's own log file ----

// A growable byte array owned by the library, handed to the host as an opaque
// pointer: created, set, read, cleared and freed only through these functions.
typedef struct NativeBuffer NativeBuffer;

FILIGREE_EXPORT NativeBuffer* CreateNativeBuffer();
// Replaces the content with length bytes of data; the new size (0 for a null buffer).
FILIGREE_EXPORT uint64_t SetNativeBuffer(NativeBuffer* buffer, const uint8_t* data, uint64_t length);
FILIGREE_EXPORT uint64_t GetNativeBufferSize(NativeBuffer* buffer);
// Copies the smaller of destinationLength and the size; returns that count.
FILIGREE_EXPORT uint64_t GetNativeBufferData(NativeBuffer* buffer, uint8_t* destination, uint64_t destinationLength);
// Empties the buffer and gives its storage back.
FILIGREE_EXPORT void ClearNativeBuffer(NativeBuffer* buffer);
FILIGREE_EXPORT void FreeNativeBuffer(NativeBuffer* buffer);

// Opens the library's own log file "XmlDSigLog_tid<thread id>.log" in
// directory (UTF-16) and installs its writers as hooks: level 1 errors, 2 also
// messages and performance lines, 3 also debug lines. Always 0.
FILIGREE_EXPORT int XMLDSIG2_InitLogging(const char16_t* directory, int level);

// A creation handle; free it with XmlDSigCleanUp.
typedef void* XmlDSigHandle;

// Text results follow one convention: when *length is at least the text's
// length n, the first *length bytes of out are cleared, the n bytes copied,
// *length set to n and the result is true (the text is not terminated when it
// fills the buffer); otherwise nothing is written and the result is false.
FILIGREE_EXPORT XmlDSigHandle XmlDSigCreate();
// Parses the whole CreateXMLSignatureRequest document (UTF-8, zero-terminated).
FILIGREE_EXPORT bool XmlDSigInitializeUTF8(XmlDSigHandle handle, const char* request);
FILIGREE_EXPORT bool XmlDSigGetKeyBoxIdentifierUTF8(XmlDSigHandle handle, char* out, int* length);
FILIGREE_EXPORT bool XmlDSigGetSlNamespaceUTF8(XmlDSigHandle handle, char* out, int* length);
// The host's copy of a form parameter ("formdata:" + name) or of a URL's body.
FILIGREE_EXPORT bool XmlDSigAddFormDataUTF8(XmlDSigHandle handle, const char* name, NativeBuffer* data);
FILIGREE_EXPORT bool XmlDSigAddUrlDataUTF8(XmlDSigHandle handle, const char* url, NativeBuffer* data);
// Builds the signature except its value: toBeSigned receives the canonical
// SignedInfo to sign, signatureValueId the Id of the empty dsig:SignatureValue
// (*idLength must exceed 20). A second call on a handle is refused.
FILIGREE_EXPORT bool XmlDSigMakeSignatureUTF8(XmlDSigHandle handle, const char* certificateBase64, int xadesVersion,
                                              int responseNamespace, int referenceHash, int signatureHash,
                                              int* referenceCount, int* imageCount, NativeBuffer* toBeSigned,
                                              int* responseLength, char* signatureValueId, int* idLength);
// The transformed data of reference index and its MIME type.
FILIGREE_EXPORT bool XmlDSigGetSigObjectUTF8(XmlDSigHandle handle, int index, char* mimeType, int* mimeLength,
                                             NativeBuffer* data);
// The bytes of image index (images ordered by URL ignoring case) and its URL.
FILIGREE_EXPORT bool XmlDSigGetImageObjectUTF8(XmlDSigHandle handle, int index, char* url, int* urlLength,
                                               NativeBuffer* data);
FILIGREE_EXPORT bool XmlDSigGetXMLResponseUTF8(XmlDSigHandle handle, char* out, int* length);
// The UTF-16 forms of the calls above: texts in and out are UTF-16, output
// lengths count UTF-16 characters (the caller's *length also sizes the UTF-8
// text they are made from); both hashes of XmlDSigMakeSignature are SHA-256.
FILIGREE_EXPORT bool XmlDSigInitialize(XmlDSigHandle handle, const char16_t* request);
FILIGREE_EXPORT bool XmlDSigAddFormData(XmlDSigHandle handle, const char16_t* name, NativeBuffer* data);
FILIGREE_EXPORT bool XmlDSigAddUrlData(XmlDSigHandle handle, const char16_t* url, NativeBuffer* data);
FILIGREE_EXPORT bool XmlDSigMakeSignature(XmlDSigHandle handle, const char16_t* certificateBase64, int xadesVersion,
                                          int responseNamespace, int* referenceCount, int* imageCount,
                                          NativeBuffer* toBeSigned, int* responseLength, char16_t* signatureValueId,
                                          int* idLength);
FILIGREE_EXPORT bool XmlDSigGetSigObject(XmlDSigHandle handle, int index, char16_t* mimeType, int* mimeLength,
                                         NativeBuffer* data);
FILIGREE_EXPORT bool XmlDSigGetImageObject(XmlDSigHandle handle, int index, char16_t* url, int* urlLength,
                                           NativeBuffer* data);
FILIGREE_EXPORT bool XmlDSigGetXMLResponse(XmlDSigHandle handle, char16_t* out, int* length);
// The handle's first error code; 0 for none or a null handle.
FILIGREE_EXPORT int XmlDSigGetErrorCode(XmlDSigHandle handle);
// Deletes the handle (null is allowed); always true.
FILIGREE_EXPORT bool XmlDSigCleanUp(XmlDSigHandle handle);

// ---- end of signature creation ----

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
// certificate that verified the value (empty when none did). False is an
// error, never a verdict: a bad argument, or the work budget ran out before the
// verification was done (the flags and results are then not written).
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

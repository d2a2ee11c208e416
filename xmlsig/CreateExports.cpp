// filigree's exports for signature creation, its byte buffers and its own log file.
#define FILIGREE_BUILDING 1
#include "xmlsig/filigree.h"

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>  // platform-wall: allow (a large buffer's freed pages go back to the system)
#endif
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/HashData.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/SignatureCreate.h"
#include "xmlsig/XmlDSigString.h"

// Holds the bytes the host hands in or takes out, behind the opaque NativeBuffer pointer of the C
// exports; each export that fills one replaces its whole contents.
struct NativeBuffer {
    std::vector<unsigned char> bytes;
};

using namespace Filigree;

namespace {

// The lines the exports write themselves reach only the library's own log file.
void LibraryLogError(const char* text) { Logger::getHandle()->Error(std::string(text)); }
void LibraryLogMessage(const char* text) { Logger::getHandle()->Message(std::string(text)); }
// A debug line is copied only when it is written: the response (tens of
// megabytes) is one.
void LibraryLogDebug(const char* text)
{
    // Every library line goes to the one process-wide logger; only the hooks that
    // XMLDSIG2_InitLogging installs route library lines here.
    Logger* logger = Logger::getHandle();
    // Writes is asked before the std::string is built, so a debug line that would be dropped costs
    // no copy of its text.
    if (logger->Writes(Logger::TypeDebug))
        logger->Debug(std::string(text));
}
// Does the same debug check for text the exports already hold as a std::string, such as the whole
// response that MakeSignature logs.
void OwnDebug(const std::string& text)
{
    Logger* logger = Logger::getHandle();
    if (logger->Writes(Logger::TypeDebug))
        logger->Debug(text);
}
// Errors of the exports always reach the log file, whatever level XMLDSIG2_InitLogging was given.
void OwnError(const std::string& text) { LibraryLogError(text.c_str()); }

XmlDSigSignatureCreate* CreationObject(XmlDSigHandle handle)
{
    if (!handle)
        return nullptr;
    // The handle is a pointer to the Uncopyable base; dynamic_cast gives null for an object of any
    // other type, so a wrong handle fails like a null one instead of being used.
    return dynamic_cast<XmlDSigSignatureCreate*>(static_cast<Uncopyable*>(handle));
}

XmlDSigSignatureCreate* CheckedHandle(XmlDSigHandle handle)
{
    // Unlike CreationObject, logs the null handle; XmlDSigGetErrorCode uses CreationObject so that
    // asking for a code writes no error line.
    XmlDSigSignatureCreate* object = CreationObject(handle);
    if (!object)
        OwnError("XmlDSig object is NULL");
    return object;
}

// Empties bytes and frees their storage. Storage of many megabytes goes
// back to the system, not only to the allocator: the host copies a buffer
// out and clears it before it asks for the next large thing (the response),
// which would not fit into the freed block, so the allocator would keep the
// freed pages resident beside it.
void GiveBack(std::vector<unsigned char>& bytes)
{
    // One MiB: smaller storage is only freed, because trimming the heap after every small buffer
    // would cost a system call for little memory.
    constexpr std::size_t kLargeStorage = 1024 * 1024;
    const bool large = bytes.capacity() >= kLargeStorage;
    // clear() would keep the capacity; swapping with an empty vector hands the storage to the
    // temporary, which frees it at the end of the line.
    std::vector<unsigned char>().swap(bytes);
#if defined(__GLIBC__)
    // malloc_trim is a glibc call, so other C libraries only free the storage; for example a 2 MiB
    // buffer triggers a trim, a 512 KiB one does not.
    if (large)
        malloc_trim(0);
#else
    (void)large;
#endif
}

// The output-buffer convention.
bool CopyOut(const std::string& text, char* out, int* length)
{
    // A negative size or a buffer shorter than the text fails, and *length is left unchanged; text
    // "abc" needs *length of at least 3.
    if (!out || !length || *length < 0 || static_cast<std::size_t>(*length) < text.size())
        return false;
    // The caller's buffer is cleared behind the text.
    std::memcpy(out, text.data(), text.size());
    // With "abc" and *length 5 the last two bytes become zero and *length becomes 3; with *length
    // exactly 3 no terminating zero is written.
    std::memset(out + text.size(), 0, static_cast<std::size_t>(*length) - text.size());
    *length = static_cast<int>(text.size());
    return true;
}

bool AddData(XmlDSigHandle handle, const char* name, NativeBuffer* data, bool form)
{
    OwnDebug(form ? "start AddFormData" : "start AddUrlData");
    XmlDSigSignatureCreate* object = CheckedHandle(handle);
    if (!object)
        return false;
    if (!data) {
        OwnError("NativeBuffer Object is NULL");
        return false;
    }
    if (!name) {
        OwnError(form ? "form parameter name is NULL" : "url is NULL");
        return false;
    }
    OwnDebug(name);
    // The resolver is created on the first added form parameter or URL, so every later addition
    // goes to the same resolver.
    if (!object->resolver) {
        OwnDebug("create new resolver");
        object->SetResolver(std::make_shared<XmlDSigEntityResolver>());
    }
    if (form)
        object->resolver->AddFormData(data->bytes, name);
    else
        object->resolver->AddUrlData(data->bytes, name);
    OwnDebug(std::string(form ? "form parameter added: " : "form url added: ") + std::to_string(data->bytes.size()) +
             " bytes");
    std::vector<unsigned char> digest;
    // The digest is only logged; when hashing fails the data has already been added and the call
    // still succeeds.
    if (Quillon::hashData(data->bytes, digest, Quillon::HASH_SHA256, false)) {
        std::string text;
        Base64Encode(digest, text);
        OwnDebug("hash of data: " + text);
    }
    OwnDebug(form ? "end AddFormData" : "end AddUrlData");
    return true;
}

// The bytes of one signed object or image into data and its text (MIME type
// or URL) by the output-buffer convention; get fills both.
template <typename Get>
bool CopyObjectOut(XmlDSigHandle handle, Get get, const char* loadError, char* text, int* length, NativeBuffer* data)
{
    XmlDSigSignatureCreate* object = CheckedHandle(handle);
    if (!object)
        return false;
    if (!data) {
        OwnError("ObjectBuffer is NULL");
        return false;
    }
    // Cleared before anything can fail, so on every failure after the handle check the host finds
    // an empty buffer, never stale bytes.
    data->bytes.clear();
    std::vector<unsigned char> bytes;
    std::string value;
    if (!get(*object, bytes, value)) {
        OwnError(loadError);
        return false;
    }
    if (!CopyOut(value, text, length)) {
        OwnError("GetSigObject: error converting mimetype to outputdata");
        return false;
    }
    // Bytes are moved in only after the text was copied out, so a text buffer that is too short
    // leaves data empty.
    data->bytes = std::move(bytes);
    return true;
}

// The UTF-16 forms of the text results: the UTF-8 export writes into a
// temporary buffer of the caller's size, whose text is converted into the
// caller's buffer of *length characters; *length becomes the characters written.
template <typename Utf8Export>
bool CopyOutWide(char16_t* out, int* length, Utf8Export utf8Export)
{
    if (!out || !length || *length < 0) {
        OwnError("output pointer is NULL");
        return false;
    }
    // One byte more than the caller's size, zero-filled, so the UTF-8 text always ends with a
    // terminator even when it fills the caller's size.
    std::vector<char> temporary(static_cast<std::size_t>(*length) + 1, '\0');
    int temporaryLength = *length;
    if (!utf8Export(temporary.data(), &temporaryLength))
        return false;
    const std::string text(temporary.data(), static_cast<std::size_t>(temporaryLength));
    const std::size_t capacity = static_cast<std::size_t>(*length);
    // Utf8ToUtf16 writes at most capacity characters; zero written for a non-empty text is taken
    // as a failed conversion, while an empty text gives *length 0 and success.
    const std::size_t written = Utf8ToUtf16(text, out, capacity);
    if (written == 0 && !text.empty()) {
        OwnError("error converting output text to UTF-16");
        return false;
    }
    *length = static_cast<int>(written);
    return true;
}

}  // namespace

extern "C" {

// nothrow new: out of memory gives null to the host instead of an exception crossing the C
// boundary.
NativeBuffer* CreateNativeBuffer() { return new (std::nothrow) NativeBuffer(); }

uint64_t SetNativeBuffer(NativeBuffer* buffer, const uint8_t* data, uint64_t length)
{
    OwnDebug("SetNativeBuffer start");
    if (!buffer) {
        OwnError("SetNativeBuffer ptr is NULL");
        return 0;
    }
    // Cleared before the checks, so a null data pointer or a zero length leaves the buffer empty
    // and returns 0.
    buffer->bytes.clear();
    OwnDebug("NativeBuffer::Set start");
    if (!data) {
        OwnError("NativeBuffer::Set d is NULL");
        return 0;
    }
    if (length) {
        char line[64];
        std::snprintf(line, sizeof line, "NativeBuffer::Set len=%lu bytes", static_cast<unsigned long>(length));
        OwnDebug(line);
        buffer->bytes.assign(data, data + length);
        OwnDebug("NativeBuffer::end");
    }
    return buffer->bytes.size();
}

uint64_t GetNativeBufferSize(NativeBuffer* buffer) { return buffer ? buffer->bytes.size() : 0; }

uint64_t GetNativeBufferData(NativeBuffer* buffer, uint8_t* destination, uint64_t destinationLength)
{
    OwnDebug("GetNativeBufferData start");
    if (!buffer || !destination) {
        OwnError("GetNativeBufferData ptr is NULL");
        return 0;
    }
    if (buffer->bytes.empty()) {
        OwnError("GetNativeBufferData datalen <= 0");
        return 0;
    }
    // Copies the smaller of the two sizes and returns that count: 10 held bytes into a 4-byte
    // destination copies the first 4.
    const uint64_t count = destinationLength < buffer->bytes.size() ? destinationLength : buffer->bytes.size();
    std::memcpy(destination, buffer->bytes.data(), count);
    return count;
}

// Empties the buffer but keeps the object, so the host may fill it again; FreeNativeBuffer also
// deletes it.
void ClearNativeBuffer(NativeBuffer* buffer)
{
    OwnDebug("FreeNativeBuffer start");
    if (!buffer) {
        OwnError("FreeNativeBuffer ptr is NULL");
        return;
    }
    // Its storage goes too: a buffer may have held a whole document.
    GiveBack(buffer->bytes);
}

void FreeNativeBuffer(NativeBuffer* buffer)
{
    OwnDebug("FreeNativeBuffer start");
    if (!buffer) {
        OwnError("FreeNativeBuffer ptr is NULL");
        return;
    }
    GiveBack(buffer->bytes);
    delete buffer;
}

int XMLDSIG2_InitLogging(const char16_t* directory, int level)
{
    std::string folder;
    // A null directory is logged and the log file is named without a folder.
    if (!directory)
        LogError("Pointer is null");
    else
        folder = Utf16ToUtf8(directory);
    const std::string pattern = folder.empty() ? std::string("XmlDSigLog_tid#a.log")
                                               : CombinePath(folder, "XmlDSigLog_tid#a.log");
    Logger::openMaxLines = 1000;
    Logger* logger = Logger::getHandle();
    logger->Open(pattern);
    logger->lineRotation = false;
    logger->maxLines = 1000;
    logger->byteRotation = true;
    // Byte rotation at 50 MiB (52428800 = 50 × 1024 × 1024); line rotation is switched off.
    logger->maxBytes = 52428800;
    logger->enabled = true;
    logger->level = 5;
    logger->Message("Logging started");
    LogHooks& hooks = Hooks();
    // Levels are cumulative: 1 routes errors, 2 adds messages and performance lines, 3 adds debug;
    // a level below 1 installs none, and a later call with a lower level does not remove hooks set
    // before.
    if (level >= 1)
        hooks.error = LibraryLogError;
    if (level >= 2)
        hooks.message = hooks.performance = LibraryLogMessage;
    if (level >= 3)
        hooks.debug = LibraryLogDebug;
    return 0;
}

XmlDSigHandle XmlDSigCreate()
{
    OwnDebug("start CreateXmlDSig");
    auto* object = new (std::nothrow) XmlDSigSignatureCreate();
    if (!object) {
        OwnError("error creating XmlDSigSignatureCreate object (memory error)");
        return nullptr;
    }
    // The host receives the Uncopyable base pointer, which CreationObject and XmlDSigCleanUp
    // convert back.
    return static_cast<Uncopyable*>(object);
}

bool XmlDSigInitializeUTF8(XmlDSigHandle handle, const char* request)
{
    OwnDebug("start InitializeXmlDsigUTF8");
    XmlDSigSignatureCreate* object = CheckedHandle(handle);
    if (!object)
        return false;
    if (!request) {
        OwnError("request is NULL");
        // Both a null request and a failed Initialize record kErrorRequestParse on the object,
        // which XmlDSigGetErrorCode later returns.
        object->context->SetError(kErrorRequestParse);
        return false;
    }
    if (!object->Initialize(request)) {
        object->context->SetError(kErrorRequestParse);
        OwnError("error parsing XMLDSig Signature Request");
        return false;
    }
    return true;
}

bool XmlDSigGetKeyBoxIdentifierUTF8(XmlDSigHandle handle, char* out, int* length)
{
    OwnDebug("start XmlDSigGetGetKeyBoxIdentifier");
    XmlDSigSignatureCreate* object = CheckedHandle(handle);
    return object && CopyOut(object->keyboxIdentifier, out, length);
}

bool XmlDSigGetSlNamespaceUTF8(XmlDSigHandle handle, char* out, int* length)
{
    OwnDebug("start XmlDSigGetGetKeyBoxIdentifier");
    XmlDSigSignatureCreate* object = CheckedHandle(handle);
    return object && CopyOut(object->requestNamespace, out, length);
}

bool XmlDSigAddFormDataUTF8(XmlDSigHandle handle, const char* name, NativeBuffer* data)
{
    return AddData(handle, name, data, true);
}

bool XmlDSigAddUrlDataUTF8(XmlDSigHandle handle, const char* url, NativeBuffer* data)
{
    return AddData(handle, url, data, false);
}

bool XmlDSigMakeSignatureUTF8(XmlDSigHandle handle, const char* certificateBase64, int xadesVersion,
                              int responseNamespace, int referenceHash, int signatureHash, int* referenceCount,
                              int* imageCount, NativeBuffer* toBeSigned, int* responseLength,
                              char* signatureValueId, int* idLength)
{
    // Zeroed first, so the host reads zero references on every early failure where the pointer is
    // not null.
    if (referenceCount)
        *referenceCount = 0;
    OwnDebug("start MakeSignature");
    XmlDSigSignatureCreate* object = CheckedHandle(handle);
    if (!object)
        return false;
    if (!toBeSigned) {
        OwnError("ToBeSignedBuffer is NULL");
        return false;
    }
    // Cleared before the argument checks, so a failed call leaves no bytes of an earlier signature
    // in the buffer.
    toBeSigned->bytes.clear();
    if (!certificateBase64 || !referenceCount || !imageCount || !responseLength || !signatureValueId || !idLength) {
        OwnError("MakeSignature: an argument is NULL");
        return false;
    }
    if (*idLength <= 20) {
        OwnError("size of OutSignatureValueId should at least be 20");
        return false;
    }
    auto certificate = std::make_shared<Quillon::slCertificate>();
    certificate->LoadBase64(certificateBase64);
    object->SetSigningCertificate(certificate);
    char line[64];
    std::snprintf(line, sizeof line, "set xades version %d", xadesVersion);
    LogMessage(line);
    object->xadesVersion = xadesVersion;
    // A negative hash choice is replaced by 3 for references and signature alike; the UTF-16
    // export always passes 3 for both.
    if (referenceHash < 0)
        referenceHash = 3;
    if (signatureHash < 0)
        signatureHash = 3;
    if (!object->Prepare(referenceHash, signatureHash)) {
        OwnError("error prepare Signature");
        return false;
    }
    // Zero means the signature is not wrapped; any other value is handed to WrapInResponse, and a
    // failure there records kErrorSignatureCreation.
    if (responseNamespace != 0 && !object->WrapInResponse(responseNamespace)) {
        object->context->SetError(kErrorSignatureCreation);
        OwnError("error wrapping the signature in the response");
        return false;
    }
    // The response is written before DropDocument is called; only its size is returned here, and
    // the host fetches the text through XmlDSigGetXMLResponse.
    const std::string& response = object->WriteResponse();
    object->DropDocument();
    *referenceCount = static_cast<int>(object->references.size());
    *imageCount = object->ImageCount();
    toBeSigned->bytes = object->toBeSigned;
    *responseLength = static_cast<int>(response.size());
    // The signature value id is copied last, so when idLength is too small every other output is
    // already set but the call still returns false.
    if (!CopyOut(object->GetSignatureValueId(), signatureValueId, idLength))
        return false;
    OwnDebug(response);
    return true;
}

bool XmlDSigGetSigObjectUTF8(XmlDSigHandle handle, int index, char* mimeType, int* mimeLength, NativeBuffer* data)
{
    OwnDebug("start GetSigObject");
    // The lambda adapts GetReferenceData to CopyObjectOut, which fills the MIME type into the
    // caller's buffer and the bytes into data.
    return CopyObjectOut(
        handle,
        [index](XmlDSigSignatureCreate& object, std::vector<unsigned char>& bytes, std::string& type) {
            return object.GetReferenceData(index, bytes, type);
        },
        "error loading reference data", mimeType, mimeLength, data);
}

bool XmlDSigGetImageObjectUTF8(XmlDSigHandle handle, int index, char* url, int* urlLength, NativeBuffer* data)
{
    char line[64];
    std::snprintf(line, sizeof line, "start GetImageObject %d", index);
    OwnDebug(line);
    return CopyObjectOut(
        handle,
        [index](XmlDSigSignatureCreate& object, std::vector<unsigned char>& bytes, std::string& location) {
            return object.GetImageData(index, bytes, location);
        },
        "error loading image data", url, urlLength, data);
}

bool XmlDSigGetXMLResponseUTF8(XmlDSigHandle handle, char* out, int* length)
{
    OwnDebug("start XmlDSigGetXMLResponse");
    XmlDSigSignatureCreate* object = CheckedHandle(handle);
    if (!object)
        return false;
    if (!CopyOut(object->GetResponse(), out, length)) {
        OwnError("GetXMLResponse: error converting xmlresponse to outputdata");
        return false;
    }
    return true;
}

int XmlDSigGetErrorCode(XmlDSigHandle handle)
{
    OwnDebug("start GetErrorCode");
    XmlDSigSignatureCreate* object = CreationObject(handle);
    // Zero is returned for a null or wrong handle as well as for an object whose context holds no
    // error.
    return object ? object->context->errorCode : 0;
}

bool XmlDSigCleanUp(XmlDSigHandle handle)
{
    OwnDebug("start CleanUp");
    // Deleting a null handle does nothing, and the result is true in every case.
    delete static_cast<Uncopyable*>(handle);
    return true;
}

// The UTF-16 forms: texts are converted to UTF-8 once and the UTF-8 export
// does the work; text results are converted back once.

bool XmlDSigInitialize(XmlDSigHandle handle, const char16_t* request)
{
    OwnDebug("start InitializeXmlDsig");
    if (!request) {
        // The error code is set only when the handle is valid; either way the call fails before
        // any conversion of a null text.
        if (XmlDSigSignatureCreate* object = CheckedHandle(handle)) {
            OwnError("request is NULL");
            object->context->SetError(kErrorRequestParse);
        }
        return false;
    }
    return XmlDSigInitializeUTF8(handle, Utf16ToUtf8(request).c_str());
}

bool XmlDSigAddFormData(XmlDSigHandle handle, const char16_t* name, NativeBuffer* data)
{
    // A null name is passed on as null so AddData logs it with its usual message rather than
    // converting a null text.
    if (!name)
        return AddData(handle, nullptr, data, true);
    return AddData(handle, Utf16ToUtf8(name).c_str(), data, true);
}

bool XmlDSigAddUrlData(XmlDSigHandle handle, const char16_t* url, NativeBuffer* data)
{
    if (!url)
        return AddData(handle, nullptr, data, false);
    return AddData(handle, Utf16ToUtf8(url).c_str(), data, false);
}

bool XmlDSigMakeSignature(XmlDSigHandle handle, const char16_t* certificateBase64, int xadesVersion,
                          int responseNamespace, int* referenceCount, int* imageCount, NativeBuffer* toBeSigned,
                          int* responseLength, char16_t* signatureValueId, int* idLength)
{
    const std::string certificate = Utf16ToUtf8(certificateBase64);
    // Without an id buffer the UTF-8 export runs with a null id pointer, so it reports the null
    // argument and still zeroes referenceCount.
    if (!signatureValueId || !idLength) {
        return XmlDSigMakeSignatureUTF8(handle, certificateBase64 ? certificate.c_str() : nullptr, xadesVersion,
                                        responseNamespace, 3, 3, referenceCount, imageCount, toBeSigned,
                                        responseLength, nullptr, idLength);
    }
    // The id is produced as UTF-8 in a temporary buffer of the caller's size and converted back
    // into the char16_t buffer.
    return CopyOutWide(signatureValueId, idLength, [&](char* out, int* length) {
        return XmlDSigMakeSignatureUTF8(handle, certificateBase64 ? certificate.c_str() : nullptr, xadesVersion,
                                        responseNamespace, 3, 3, referenceCount, imageCount, toBeSigned,
                                        responseLength, out, length);
    });
}

bool XmlDSigGetSigObject(XmlDSigHandle handle, int index, char16_t* mimeType, int* mimeLength, NativeBuffer* data)
{
    // The MIME type goes through UTF-8 and back; data receives the bytes unchanged.
    return CopyOutWide(mimeType, mimeLength, [&](char* out, int* length) {
        return XmlDSigGetSigObjectUTF8(handle, index, out, length, data);
    });
}

bool XmlDSigGetImageObject(XmlDSigHandle handle, int index, char16_t* url, int* urlLength, NativeBuffer* data)
{
    return CopyOutWide(url, urlLength, [&](char* out, int* length) {
        return XmlDSigGetImageObjectUTF8(handle, index, out, length, data);
    });
}

bool XmlDSigGetXMLResponse(XmlDSigHandle handle, char16_t* out, int* length)
{
    // The response is produced as UTF-8 into a temporary buffer of *length bytes, so the caller's
    // size is compared against its UTF-8 length, not its UTF-16 length.
    return CopyOutWide(out, length, [&](char* text, int* textLength) {
        return XmlDSigGetXMLResponseUTF8(handle, text, textLength);
    });
}

}  // extern "C"

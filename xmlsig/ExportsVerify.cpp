// filigree's exports for signature verification and schema checks, with their
// UTF-16 variants.
#define FILIGREE_BUILDING 1
#include "xmlsig/filigree.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/HashData.h"
#include "xmlsig/SchemaCache.h"
#include "xmlsig/Verify.h"

// The byte buffer handed across the interface (the same layout wherever the
// library defines it).
struct NativeBuffer {
    // Whatever buffer the host passes is read or filled only through this vector.
    std::vector<unsigned char> bytes;
};

using namespace Filigree;

namespace {

// The lines these exports write themselves reach only the library's own log file.
void OwnDebug(const std::string& text) { Logger::getHandle()->Debug(text); }
void OwnError(const std::string& text) { Logger::getHandle()->Error(text); }

// The handle is the Uncopyable pointer made by XmlDSigVerifyCreate. dynamic_cast gives null for
// another Uncopyable-derived object, which the callers then reject.
XmlDSigSignatureVerify* VerifyObject(XmlDSigVerifyHandle handle)
{
    if (!handle)
        return nullptr;
    return dynamic_cast<XmlDSigSignatureVerify*>(static_cast<Uncopyable*>(handle));
}

std::u16string Utf16(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// The output-buffer convention: the text fits into *length bytes or nothing
// is written; all *length bytes are cleared before the text is copied.
bool CopyOut(const std::string& text, char* out, int* length)
{
    // Fails without writing when the buffer is null, *length is negative, or the text does not
    // fit. For example, with *length 10 and text "1T0#", all 10 bytes are zeroed, 4 are copied,
    // and *length becomes 4.
    if (!out || !length || *length < 0 || static_cast<std::size_t>(*length) < text.size())
        return false;
    std::memset(out, 0, static_cast<std::size_t>(*length));
    std::memcpy(out, text.data(), text.size());
    *length = static_cast<int>(text.size());
    return true;
}

}  // namespace

extern "C" {

XmlDSigVerifyHandle XmlDSigVerifyCreate()
{
    OwnDebug("start XmlDSigSignatureVerify");
    // nothrow new returns null when allocation fails. The object is converted to Uncopyable* so
    // VerifyObject and CleanUp cast back through the same base.
    Uncopyable* object = new (std::nothrow) XmlDSigSignatureVerify();
    return object;
}

bool XmlDSigVerifyInitializeA(XmlDSigVerifyHandle handle, const char* document, const char* xpath)
{
    OwnDebug("start InitializeXmlDsig");
    XmlDSigSignatureVerify* verify = VerifyObject(handle);
    if (!verify) {
        OwnError("XmlDSig object is NULL");
        return false;
    }
    if (!document) {
        OwnError("document is NULL");
        return false;
    }
    // An xpath shorter than two characters (null, empty, or one character) is replaced by a
    // default matching any element named Signature in any namespace.
    std::string expression = xpath ? xpath : "";
    if (expression.size() < 2)
        expression = "//*[local-name() = 'Signature']";
    return verify->InitializeA(document, expression);
}

bool XmlDSigVerifyInitialize(XmlDSigVerifyHandle handle, const char16_t* document, const char16_t* xpath)
{
    OwnDebug("start InitializeXmlDsig");
    XmlDSigSignatureVerify* verify = VerifyObject(handle);
    if (!verify) {
        OwnError("XmlDSig object is NULL");
        return false;
    }
    if (!document) {
        OwnError("document is NULL");
        return false;
    }
    std::u16string expression = Utf16(xpath);
    if (expression.size() < 2)
        expression = u"//*[local-name() = 'Signature']";
    return verify->Initialize(document, expression);
}

bool XmlDSigVerifyAddFormDataA(XmlDSigVerifyHandle handle, const char* name, NativeBuffer* data)
{
    OwnDebug("start AddFormData");
    XmlDSigSignatureVerify* verify = VerifyObject(handle);
    if (!verify) {
        OwnError("XmlDSig object is NULL");
        return false;
    }
    if (!data) {
        OwnError("CertificateBuffer is NULL");
        return false;
    }
    if (!name) {
        OwnError("name is NULL");
        return false;
    }
    OwnDebug(name);
    if (!verify->HasResolver())
        OwnDebug("create new resolver");
    // The form data is handed to the verifier. The SHA-256 hash after it is only logged, and a
    // failed hash does not fail the call.
    verify->AddFormData(data->bytes, name);
    OwnDebug("form parameter added: " + std::to_string(data->bytes.size()) + " bytes");
    std::vector<unsigned char> digest;
    if (Quillon::hashData(data->bytes, digest, Quillon::HASH_SHA256, false)) {
        std::string text;
        Base64Encode(digest, text);
        OwnDebug("hash of data: " + text);
    }
    OwnDebug("end AddFormData");
    return true;
}

// The name is checked before conversion, then the narrow variant does the rest.
bool XmlDSigVerifyAddFormData(XmlDSigVerifyHandle handle, const char16_t* name, NativeBuffer* data)
{
    if (!name) {
        OwnError("name is NULL");
        return false;
    }
    return XmlDSigVerifyAddFormDataA(handle, Utf16ToUtf8(name).c_str(), data);
}

bool XmlDSigVerifyA(XmlDSigVerifyHandle handle, bool* signatureValid, bool* manifestInvalid, bool* imageInvalid,
                    char* referenceResults, int* length, NativeBuffer* signerCertificate)
{
    OwnDebug("start XmlDSigVerify");
    XmlDSigSignatureVerify* verify = VerifyObject(handle);
    if (!verify) {
        OwnError("XmlDSig object is NULL");
        return false;
    }
    if (!signerCertificate) {
        OwnError("CertificateBuffer is NULL");
        return false;
    }
    if (!signatureValid || !manifestInvalid || !imageInvalid || !referenceResults || !length) {
        OwnError("output pointer is NULL");
        return false;
    }
    // Cleared before verifying, so any return after this point leaves the buffer empty unless the
    // certificate is copied in.
    signerCertificate->bytes.clear();
    const VerifyResult result = verify->Verify();
    // When the budget stops verification, the boolean outputs and reference text are left
    // untouched.
    if (result.stopped) {
        OwnError("XmlDSigVerify: stopped, the work budget is spent");
        return false;
    }
    *signatureValid = result.signatureValid;
    *manifestInvalid = result.manifestInvalid;
    *imageInvalid = result.imageInvalid;
    std::string text;
    // Each reference is written as a validity digit, "T", its type and "#". For example, a valid
    // type-0 and an invalid type-2 reference give "1T0#0T2#".
    for (const ReferenceResult& reference : result.references)
        text += std::string(reference.valid ? "1" : "0") + "T" + std::to_string(reference.type) + "#";
    if (!CopyOut(text, referenceResults, length)) {
        OwnError("XmlDSigVerify: error VerifyReferences");
        return false;
    }
    // Copied only after CopyOut succeeds; with a too-small buffer, the booleans are set but the
    // certificate stays empty.
    const std::string& certificate = verify->SignerCertificate();
    signerCertificate->bytes.assign(certificate.begin(), certificate.end());
    return true;
}

bool XmlDSigVerify(XmlDSigVerifyHandle handle, bool* signatureValid, bool* manifestInvalid, bool* imageInvalid,
                   char16_t* referenceResults, int* length, NativeBuffer* signerCertificate)
{
    if (!referenceResults || !length || *length < 0) {
        OwnError("output pointer is NULL");
        return false;
    }
    // The narrow buffer holds at least 1024 bytes, or *length if larger. The caller's real size is
    // checked against the text afterwards.
    std::vector<char> temporary(std::max<std::size_t>(static_cast<std::size_t>(*length), 1024), 0);
    int temporaryLength = static_cast<int>(temporary.size());
    if (!XmlDSigVerifyA(handle, signatureValid, manifestInvalid, imageInvalid, temporary.data(), &temporaryLength,
                        signerCertificate))
        return false;
    const std::string text(temporary.data(), static_cast<std::size_t>(temporaryLength));
    // The text is ASCII: one UTF-16 character per byte.
    if (text.size() > static_cast<std::size_t>(*length)) {
        OwnError("XmlDSigVerify: error VerifyReferences");
        return false;
    }
    // The whole caller buffer is zeroed first; then each ASCII byte is widened to one char16_t.
    std::fill(referenceResults, referenceResults + *length, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        referenceResults[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    *length = static_cast<int>(text.size());
    return true;
}

bool XmlDSigVerifyCleanUp(XmlDSigVerifyHandle handle)
{
    OwnDebug("start CleanUp");
    // Deletes through Uncopyable, the type XmlDSigVerifyCreate handed out. Deleting a null handle
    // does nothing, and the call still returns true.
    delete static_cast<Uncopyable*>(handle);
    return true;
}

bool SetSchemaPath(const char16_t* directory)
{
    if (!directory)
        return false;
    // This export and the two after it convert their UTF-16 arguments to UTF-8 and forward them to
    // the single cache from getHandle. A null argument fails without touching the cache.
    return SchemaCacheImpl::getHandle().SetSchemaPath(Utf16ToUtf8(directory));
}

bool LoadSchema(const char16_t* key, const char16_t* schemaLocation)
{
    if (!key || !schemaLocation)
        return false;
    return SchemaCacheImpl::getHandle().Load(Utf16ToUtf8(key), Utf16ToUtf8(schemaLocation));
}

bool CheckSchema(const char16_t* key, const char16_t* document)
{
    if (!key || !document)
        return false;
    return SchemaCacheImpl::getHandle().Validate(Utf16ToUtf8(key), Utf16ToUtf8(document));
}

}  // extern "C"

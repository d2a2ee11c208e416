/*
 * Runs a CreateXMLSignatureRequest. After the card session opens, the XmlDSig library reads the
 * request and names the key box. The card's certificate for that key is read and Base64-encoded.
 * The library then builds the signature and hands back the bytes to be signed, the referenced
 * objects, the images and a response template. One native buffer carries every transfer and is
 * freed, with the library handle, before the secure viewer opens. The viewer shows the objects and
 * yields the signature value, which is pasted into the template to form the response. Two optional
 * check functions, set at start-up, steer the XAdES version and an XHTML check.
 */
#include "securityLayer/token/commands/CreateSignatureXMLDSIG.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/viewer/SecureViewerXMLDSIG.h"
#include "xmlsig/filigree.h"

namespace Quillon {

namespace {

// Room for every string the library writes into text. length is set to it before a call fills
// text, and the call replaces it with the written size.
constexpr int kTextRoom = 2048;

// Set by SetXhtmlCheckFunction and SetEtsi132BlacklistFunction; while null, the check is skipped.
XhtmlCheckFunction g_xhtmlCheck = nullptr;
Etsi132BlacklistFunction g_etsi132Blacklist = nullptr;

wxString Tr(const char* messageId) { return wxString::FromUTF8(TranslateText(messageId)); }

// ASCII case-insensitive equality: "certifiedkeypair" matches "CertifiedKeypair". Strings of
// different length fail without comparing any characters.
bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An empty buffer gives an empty vector, and its data is not read.
std::vector<unsigned char> BufferBytes(NativeBuffer* buffer)
{
    std::vector<unsigned char> bytes(GetNativeBufferSize(buffer));
    if (!bytes.empty())
        GetNativeBufferData(buffer, bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

void SetXhtmlCheckFunction(XhtmlCheckFunction check) { g_xhtmlCheck = check; }
void SetEtsi132BlacklistFunction(Etsi132BlacklistFunction check) { g_etsi132Blacklist = check; }

void RegisterXmlSignatureCommand()
{
    // Each call of the creator makes a new command object.
    RegisterCommandCreator(::CreateXMLSignatureRequest,
                           []() -> iSecurityLayerCommand* { return new CreateSignatureXMLDSIG; });
}

CreateSignatureXMLDSIG::CreateSignatureXMLDSIG() = default;
CreateSignatureXMLDSIG::~CreateSignatureXMLDSIG() = default;

bool CreateSignatureXMLDSIG::Init(int mode, RequestData* data)
{
    mode_ = mode;
    data_ = data;
    return true;
}

bool CreateSignatureXMLDSIG::Release()
{
    viewer_.reset();
    return true;
}

bool CreateSignatureXMLDSIG::Confirm(int interaction)
{
    if (interaction == INTERACTION_INFO)
        ShowNotification(Tr("Es wird eine XML-Signatur durchgeführt"), NOTIFICATION_INFO);
    return true;
}

int CreateSignatureXMLDSIG::NotifyDenied(int interaction)
{
    if (interaction >= INTERACTION_INFO && interaction <= INTERACTION_CONFIRM_WITH_SECRET)
        ShowNotification(Tr("Die Durchführung einer XML Signatur wurde verhindert. (Grund: Zugriffsschutz)"),
                         NOTIFICATION_INFO);
    return 0;
}

bool CreateSignatureXMLDSIG::Work()
{
    Logger* log = Logger::getHandle();
    RequestData* data = data_;
    if (!data)
        return false;
    // The result is dropped; the factory is fetched again, with getHandle(true), once the session
    // is open.
    PKCS11Factory::getHandle(false);
    int errorCode = 0;
    std::string errorText;
    // false refuses empty cards, in line with AllowEmptyCards.
    if (!InitSelectSlotOpenSession(errorCode, errorText, false)) {
        data->errorCode = errorCode;
        data->errorInfo = errorText;
        return false;
    }
    PKCS11Factory* factory = PKCS11Factory::getHandle(true);
    vxPKCS11* p11 = factory ? factory->p11 : nullptr;
    // A missing factory or module fails with 4000 and no error text.
    if (!p11) {
        log->Error("m_p11 is NULL??");
        data->errorCode = 4000;
        return false;
    }

    // XAdES version 1 when the data URL is blacklisted or UseEtsi111 is on, else 2. Version 2 also
    // keeps the Id attribute when the value is pasted at the end.
    int xadesVersion = g_etsi132Blacklist && g_etsi132Blacklist(data->dataUrl) ? 1 : 2;
    if (SettingsStore::getHandle()->UseEtsi111)
        xadesVersion = 1;

    XmlDSigHandle handle = XmlDSigCreate();
    if (!handle) {
        data->errorCode = 4000;
        data->errorInfo = TranslateText("Fehler beim Laden der XmlDSig Bibliothek.");
        data->response.clear();
        return false;
    }
    NativeBuffer* buffer = CreateNativeBuffer();
    if (!buffer) {
        // The handle made just above is released here because no buffer exists; later paths
        // release both at the end.
        XmlDSigCleanUp(handle);
        data->errorCode = 4000;
        data->errorInfo = TranslateText("Fehler beim Laden der XmlDSig Bibliothek.");
        data->response.clear();
        return false;
    }

    // ok gates every later stage. Once it is false, the remaining stages are skipped, but the
    // buffer and handle are still freed below.
    bool ok = true;
    bool qualified = true;
    // Defaults, replaced from the card once the key box is known; qualified stays true unless the
    // key box is CertifiedKeypair.
    int hashAlgorithm = 3;
    int keyType = 0;
    std::vector<unsigned char> toBeSigned;
    std::string valueId;
    std::vector<ViewerItem> references, images;
    std::string response;
    char text[kTextRoom];
    int length = kTextRoom;
    const bool initialized = XmlDSigInitializeUTF8(handle, data->xmlRequest.c_str());
    // The library holds what it needs of the request: its text (as large as
    // the content) goes before the signature is built.
    std::string().swap(data->xmlRequest);
    if (!initialized) {
        log->Error("XmlDSigInitializeUTF8 returns false");
        ok = false;
    } else if (!XmlDSigGetKeyBoxIdentifierUTF8(handle, text, &length)) {
        log->Error("XmlDSigGetKeyBoxIdentifierUTF8 returns false");
        ok = false;
    }
    if (ok) {
        const std::string keybox(text, static_cast<size_t>(length));
        // Only these two key box names are accepted, case-insensitively; qualified selects the
        // card key and certificate used below. Any other name fails with 4000 and no error text.
        if (EqualsNoCase(keybox, "SecureSignatureKeypair")) {
            qualified = true;
            log->Message("SecureSignatureKeypair");
        } else if (EqualsNoCase(keybox, "CertifiedKeypair")) {
            qualified = false;
            log->Message("CertifiedKeypair");
        } else {
            log->Error("Unbekannter KeyboxIdentifier!");
            data->errorCode = 4000;
            ok = false;
        }
    }
    std::string certificate;
    if (ok) {
        // The key type of the chosen key decides the hash algorithm passed to the library and to
        // the viewer.
        p11->GetSignKeyType(keyType, qualified);
        hashAlgorithm = p11->GetHashAlgorithm(keyType);
        int certLength = 0;
        std::vector<unsigned char> der;
        // The first GetCertificate, without a buffer, supplies certLength; the second fills der. A
        // failed read or a length of 0 leaves der empty, and the request fails.
        if (p11->ReadCertificate(qualified) && p11->GetCertificate(nullptr, certLength) && certLength > 0) {
            der.resize(static_cast<size_t>(certLength));
            p11->GetCertificate(der.data(), certLength);
        }
        if (der.empty()) {
            log->Error("Error loading signing certificate!");
            data->errorCode = 4000;
            data->errorInfo = TranslateText("Fehler beim Laden des Signaturzertifikates.");
            ok = false;
        } else {
            Base64Encode(der, certificate);
        }
    }
    if (ok) {
        // Each form parameter passes through the shared buffer, which is cleared first. A
        // parameter the library refuses is only logged and does not fail the request.
        for (const auto& [name, parameter] : data->formParameters) {
            ClearNativeBuffer(buffer);
            SetNativeBuffer(buffer, reinterpret_cast<const uint8_t*>(parameter.data.data()), parameter.data.size());
            if (!XmlDSigAddFormDataUTF8(handle, name.c_str(), buffer))
                log->Error("XmlDSigAddFormDataUTF8 returns false");
        }
        ClearNativeBuffer(buffer);
        // Versions 1 to 3 are passed as they are; any other version, for example 0 or 5, is passed
        // as 4.
        const int responseNamespace = data->version >= 1 && data->version <= 3 ? data->version : 4;
        int referenceCount = 0, imageCount = 0, responseLength = 0;
        length = kTextRoom;
        // On success, text holds the SignatureValue Id and buffer the bytes to be signed. The
        // counts and responseLength give how many objects to fetch and how long the response is.
        if (!XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), xadesVersion, responseNamespace, 3, hashAlgorithm,
                                      &referenceCount, &imageCount, buffer, &responseLength, text, &length)) {
            log->Error("XmlDSigMakeSignatureUTF8 returns false");
            // The library's own error code becomes the request's code.
            data->errorCode = XmlDSigGetErrorCode(handle);
            ok = false;
        } else {
            valueId.assign(text, static_cast<size_t>(length));
            toBeSigned = BufferBytes(buffer);
            for (int i = 0; i < referenceCount; ++i) {
                length = kTextRoom;
                ClearNativeBuffer(buffer);
                // A failed reference is still pushed, with whatever the buffer holds and an empty
                // MIME type (length is set to 0). The loop goes on through all references, but ok
                // stays false.
                if (!XmlDSigGetSigObjectUTF8(handle, i, text, &length, buffer)) {
                    log->Error("XmlDSigGetSigObjectUTF8 returns false");
                    ok = false;
                    length = 0;
                }
                references.push_back({BufferBytes(buffer), std::string(text, static_cast<size_t>(length))});
            }
            const bool referencesOk = ok;
            // The images only when every reference came; then each of them,
            // every failure logged.
            for (int i = 0; referencesOk && i < imageCount; ++i) {
                length = kTextRoom;
                ClearNativeBuffer(buffer);
                if (!XmlDSigGetImageObjectUTF8(handle, i, text, &length, buffer)) {
                    log->Error("XmlDSigGetImageObject returns false");
                    ok = false;
                    length = 0;
                }
                images.push_back({BufferBytes(buffer), std::string(text, static_cast<size_t>(length))});
            }
            // Only SL_VERSION_12 requests are checked, and only references whose type starts with
            // application/xhtml+xml. Every such reference is checked, and any failure sets 5004.
            if (ok && data->version == SL_VERSION_12) {
                log->Message("SL Version 1.2 -> XHTML Check notwendig");
                for (const ViewerItem& item : references) {
                    if (!StrStartsWithNoCase(item.mimeType, "application/xhtml+xml") || !g_xhtmlCheck)
                        continue;
                    if (!g_xhtmlCheck(std::string(item.data.begin(), item.data.end()))) {
                        log->Message("Standardanzeigeformat: HTML ist nicht spezifikationskonform!");
                        data->errorCode = 5004;
                        ok = false;
                    }
                }
            }
            // The last object's bytes are the viewer's now.
            ClearNativeBuffer(buffer);
            if (ok) {
                // Room for the signature value the paste writes in: it moves
                // the document after it where it lies instead of copying it.
                response.reserve(static_cast<size_t>(responseLength) + kSignatureValueRoom);
                // Sized to responseLength so the library writes straight into the string; written
                // comes back as the actual length, which the resize keeps.
                response.assign(static_cast<size_t>(responseLength), '\0');
                int written = responseLength;
                if (!XmlDSigGetXMLResponseUTF8(handle, response.data(), &written)) {
                    log->Error("XmlDSigGetXMLResponseUTF8 returns false");
                    ok = false;
                } else {
                    response.resize(static_cast<size_t>(written));
                }
            }
        }
    }
    // Reached on every path after both were made, so nothing of the library outlives Work. Only
    // response, valueId and the copied objects remain.
    FreeNativeBuffer(buffer);
    XmlDSigCleanUp(handle);
    if (!ok)
        return false;

    // The viewer takes the references, images and bytes to be signed by move; those locals are not
    // used afterwards.
    viewer_ = std::make_unique<SecureViewerXMLDSIG>(data->dataUrl, qualified);
    viewer_->viewerItems = std::move(references);
    viewer_->imageItems = std::move(images);
    viewer_->hashAlgorithm = hashAlgorithm;
    viewer_->toBeSigned = std::move(toBeSigned);
    viewer_->Frame();
    viewer_->referer = GetReferer(data->head);
    // A non-zero modal result, an unfinished viewer or an empty signature value fails. The
    // viewer's own error code is used, or 6001 when it reports 0.
    if (viewer_->ShowModal() != 0 || !viewer_->finished || viewer_->GetSignatureValue().empty()) {
        data->errorCode = viewer_->errorCode ? viewer_->errorCode : 6001;
        data->errorInfo = viewer_->GetErrorInfo();
        data->response.clear();
        viewer_.reset();
        return false;
    }
    std::string value;
    Base64Encode(viewer_->GetSignatureValue(), value);
    viewer_.reset();
    // The value is pasted in place into response, whose room was reserved above. If no matching
    // element is found, data->response is left untouched and false is returned.
    if (!PasteSignatureValue(response, valueId, value, xadesVersion == 2))
        return false;
    data->response = std::move(response);
    return true;
}

}  // namespace Quillon

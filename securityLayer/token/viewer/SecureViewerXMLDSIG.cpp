/*
 * Shows one data object of an XML signature at a time in the secure viewer and signs toBeSigned
 * with the card through the PKCS#11 handle. PreparePart hands the chosen item, together with the
 * signed images, to AddViewerData. Sign leaves its result in signatureValue, trimmed to the length
 * the card reports, or empties it on failure.
 */
#include "securityLayer/token/viewer/SecureViewerXMLDSIG.h"

#include <wx/button.h>
#include <wx/msgdlg.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

namespace Quillon {

namespace {
// Room for the card's signature value; large enough for RSA 4096 and any curve.
constexpr CK_ULONG kSignatureRoom = 5012;
}  // namespace

bool SecureViewerXMLDSIG::PreparePart(int index)
{
    // An index out of range returns false before any access, which also covers an empty
    // viewerItems.
    if (index < 0 || index >= static_cast<int>(viewerItems.size()))
        return false;
    const ViewerItem& item = viewerItems[static_cast<size_t>(index)];
    // The page's images are shown from their signed bytes.
    std::vector<secureviewer::SignedImage> images;
    // Every image item goes with every part, whether or not that part references it.
    for (const ViewerItem& image : imageItems)
        images.push_back({image.mimeType, image.data});
    return AddViewerData(index, MimeToContentType(item.mimeType), item.data, false, false, images);
}

bool SecureViewerXMLDSIG::Sign()
{
    signatureValue.assign(kSignatureRoom, 0);
    // The length goes in as the buffer's room and comes back as the bytes written.
    CK_ULONG length = kSignatureRoom;
    int isEc = 0;
    PKCS11Factory* factory = PKCS11Factory::getHandle(true);
    vxPKCS11* p11 = factory ? factory->p11 : nullptr;
    // Fails with no handle, nothing to sign, or a reported length beyond the room.
    if (p11 && !toBeSigned.empty() &&
        p11->signString(toBeSigned.data(), toBeSigned.size(), signatureValue.data(), length, isEc, qualified,
                        hashAlgorithm) &&
        length <= kSignatureRoom) {
        // For example, a 256-byte RSA 2048 signature trims the 5012-byte buffer to 256.
        signatureValue.resize(length);
        return true;
    }
    signatureValue.clear();
    Logger::getHandle()->Error("Fehler beim Signieren");
    // On failure the sign button is enabled again before the error dialog is shown.
    if (signButton)
        signButton->Enable();
    wxMessageDialog box(this, wxString::FromUTF8(TranslateText("Bei der Signatur ist ein Fehler aufgetreten")),
                        wxString::FromUTF8(TranslateText("Fehler!")), wxOK | wxICON_ERROR | wxSTAY_ON_TOP);
    box.ShowModal();
    return false;
}

}  // namespace Quillon

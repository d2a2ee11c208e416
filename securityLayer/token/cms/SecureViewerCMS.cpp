#include "securityLayer/token/cms/SecureViewerCMS.h"

#include <optional>

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "securityLayer/token/cms/CmsRequest.h"
#include "securityLayer/token/cms/CmsSigner.h"

using namespace Quillon;

bool SecureViewerCMS::PreparePart(int index)
{
    std::string shown;
    int contentType = 0;
    bool isBase64 = false;
    // A page shown in place of the content names the bytes that are signed,
    // which an excluded byte range makes differ from those shown.
    std::vector<unsigned char> toSign;
    std::optional<secureviewer::ExcludedRange> excluded;
    if (request != nullptr) {
        shown = request->GetToShowContent();
        contentType = request->contentType;
        isBase64 = request->contentKind == 1;
        toSign = request->GetToSignBytes();
        // The range the request leaves out when it shows and signs its content.
        if (request->RangeInForce())
            excluded = secureviewer::ExcludedRange{static_cast<size_t>(request->excludedFrom),
                                                   static_cast<size_t>(request->excludedTo)};
    }
    return AddViewerData(index, contentType, std::vector<unsigned char>(shown.begin(), shown.end()), isBase64, false,
                         {}, request != nullptr ? &toSign : nullptr, excluded ? &*excluded : nullptr);
}

bool SecureViewerCMS::Sign()
{
    CmsSigner signer(request, response);
    if (signer.Entry(includeIssuerSerial))
        return true;
    if (signButton != nullptr)
        signButton->Enable();
    wxMessageDialog box(this,
                        wxGetTranslation("Bei der Signatur ist ein Fehler aufgetreten\n Fehler: ") +
                            wxString::FromUTF8(signer.errorText),
                        wxGetTranslation("Fehler!"), wxOK | wxICON_ERROR | wxSTAY_ON_TOP);
    box.ShowModal();
    return false;
}

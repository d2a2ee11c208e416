/*
 * Runs one CMS signature request through the engine's command steps. Init stores the mode and the
 * shared RequestData. Parse builds the CreateCmsSignatureRequest from the XML, and Check only
 * refreshes its form parameters. Work loads a pending content reference, opens a card session and
 * shows a SecureViewerCMS, whose modal result decides between writing the response and setting an
 * error. The parsed request and the viewer are kept between these calls; Release drops both, and
 * every failure ends up in data's errorCode and errorInfo.
 */
#include "securityLayer/token/cms/CreateSignatureCMS.h"

#include <wx/msgdlg.h>

#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/token/cms/CmsRequest.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/cms/SecureViewerCMS.h"

namespace Quillon {

CreateSignatureCMS::CreateSignatureCMS() = default;

CreateSignatureCMS::~CreateSignatureCMS()
{
    // Work and Release set the pointer to nullptr after each delete, so this never deletes the
    // same viewer twice.
    delete viewer;
}

bool CreateSignatureCMS::Init(int mode_, RequestData* data_)
{
    mode = mode_;
    data = data_;
    return true;
}

void CreateSignatureCMS::ReportParseError()
{
    wxMessageDialog box(nullptr, wxString::FromUTF8(TranslateText("Fehler beim Parsen des XMLSig-Requests.")),
                        wxString::FromUTF8(TranslateText("Fehler")), wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP);
    box.ShowModal();
    // The same 4000 is set in Work when signing gave an empty response; the text stored for the
    // caller differs from the one shown in the box.
    data->errorCode = 4000;
    data->errorInfo = TranslateText("Fehler beim Parsen des CMS-CreateSignature-Requests.");
}

bool CreateSignatureCMS::Parse()
{
    m_request = std::make_unique<CreateCmsSignatureRequest>();
    // Set before parse, so parsing can read the form parameters.
    m_request->formParameters = data->formParameters;
    m_request->parse(data->xmlRequest);
    if (!m_request->errorFlag)
        return true;
    // A request that failed to parse is dropped, so a later Check or Work sees null and reports
    // the parse error instead of using a half-parsed request.
    m_request.reset();
    Logger::getHandle()->Message("Fehler beim Request Parsen");
    ReportParseError();
    return false;
}

bool CreateSignatureCMS::Check()
{
    if (m_request) {
        // Check passes whenever Parse kept a request; it only copies the form parameters from data
        // again.
        m_request->formParameters = data->formParameters;
        return true;
    }
    Logger::getHandle()->Message("Variable m_request == NULL");
    ReportParseError();
    return false;
}

bool CreateSignatureCMS::Work()
{
    if (!m_request) {
        ReportParseError();
        return false;
    }
    // The content reference is fetched only now that the request is allowed.
    if (m_request->HasPendingReference() && !m_request->LoadReference()) {
        Logger::getHandle()->Message("Fehler beim Request Parsen");
        ReportParseError();
        return false;
    }
    int errorCode = 0;
    std::string errorText;
    // On failure the session helper's own code and text go straight into data, without the
    // parse-error box.
    if (!InitSelectSlotOpenSession(errorCode, errorText, false)) {
        data->errorCode = errorCode;
        data->errorInfo = errorText;
        return false;
    }
    CreateCmsSignatureResponse response(data->version);
    // The match ignores case, so "securesignaturekeypair" also opens the viewer in qualified mode.
    const bool qualified = StrCompareNoCase(m_request->keyboxIdentifier, "SecureSignatureKeypair") == 0;
    if (qualified)
        Logger::getHandle()->Message("CMS SigningThread::SecureSignatureKeypair");
    viewer = new SecureViewerCMS(data->dataUrl, qualified);
    viewer->request = m_request.get();
    viewer->Frame();
    // The viewer gets this pointer only after Frame. It points at a local object that lives only
    // until Work returns, which is why the viewer is deleted below before returning.
    viewer->response = &response;
    const int result = viewer->ShowModal();
    bool ok = false;
    if (result != 0) {
        // Only 0 means signed; any other end of the dialog is a cancel.
        data->errorCode = viewer->errorCode != 0 ? viewer->errorCode : 6001;
        data->errorInfo = viewer->GetErrorInfo();
        data->response.clear();
    } else {
        data->response = response.getResponse();
        ok = true;
        if (data->response.empty()) {
            // Nothing to answer with: an error instead of an empty success.
            data->errorCode = 4000;
            data->errorInfo = TranslateText("Fehler beim Signieren!");
            ok = false;
        }
    }
    // Deleted here because the viewer still holds pointers to the local response and to m_request.
    delete viewer;
    viewer = nullptr;
    return ok;
}

bool CreateSignatureCMS::Release()
{
    delete viewer;
    viewer = nullptr;
    // After Release, Check and Work report a parse error until Parse runs again.
    m_request.reset();
    return true;
}

bool CreateSignatureCMS::Confirm(int interaction)
{
    // Only the INFO interaction shows a notification; every mode returns true.
    if (interaction == INTERACTION_INFO)
        ShowNotification(wxString::FromUTF8(TranslateText("Es wird eine CMS-Signatur durchgeführt")),
                         NOTIFICATION_INFO);
    return true;
}

int CreateSignatureCMS::NotifyDenied(int interaction)
{
    // Three interaction modes show the denial notification; the return value is 0 for every mode.
    if (interaction == INTERACTION_INFO || interaction == INTERACTION_CONFIRM ||
        interaction == INTERACTION_CONFIRM_WITH_SECRET)
        ShowNotification(wxString::FromUTF8(TranslateText(
                             "Die Durchfuehrung einer XML Signatur wurde verhindert. (Grund: Zugriffsschutz)")),
                         NOTIFICATION_INFO);
    return 0;
}

void RegisterCmsSignatureCommand()
{
    // Each call of the creator allocates a new command with new and takes no arguments.
    RegisterCommandCreator(::CreateCMSSignatureRequest,
                           []() -> iSecurityLayerCommand* { return new CreateSignatureCMS; });
}

}  // namespace Quillon

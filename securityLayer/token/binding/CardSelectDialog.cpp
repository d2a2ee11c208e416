// CardSelectDialog: the token list, the information of the highlighted token
// (card type, serial number, holder of its signature certificate) and the
// certificate viewer.
#include "securityLayer/token/binding/CardSelectDialog.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/utils.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/Images.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/EngineText.h"

#include <openssl/objects.h>

namespace Quillon {

namespace {

// Looks up a message id in the engine's translations and converts the UTF-8 result to a wxString.
wxString Tr(const char* messageId)
{
    return wxString::FromUTF8(TranslateText(messageId));
}

std::function<bool(const std::string&)>& FileOpener()
{
    // Empty by default, which makes OpenWithDefaultApplication use the desktop launcher.
    static std::function<bool(const std::string&)> opener;
    return opener;
}

// A replacement set through SetFileOpener takes precedence over the desktop launcher.
bool OpenWithDefaultApplication(const std::string& path)
{
    if (FileOpener())
        return FileOpener()(path);
    return wxLaunchDefaultApplication(wxString::FromUTF8(path));
}

}  // namespace

void CardSelectDialog::SetFileOpener(std::function<bool(const std::string& path)> opener)
{
    FileOpener() = std::move(opener);
}

// Builds the list, the information panel and the buttons, then binds their events. The list is
// left empty until FillList is called, and slots is the dialog's own copy of the wrapper's record
// pointers.
CardSelectDialog::CardSelectDialog(wxWindow* parent, const wxString& title, const wxSize& size, vxPKCS11* wrapper,
                                   const std::vector<SlotInfo*>& tokens)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, size,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER |
                   wxCLIP_CHILDREN | wxSTAY_ON_TOP),
      p11(wrapper),
      slots(tokens)
{
    SetTitle(Tr("Karten Auswahl"));
    // The fixed 600 x 270 size replaces the size passed in.
    SetSize(wxSize(600, 270));
    if (AppImages* images = AppImages::getHandle())
        SetIcon(images->GetIcon(AppImages::WINDOW_ICON));

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, Tr("Please select the card to use:")), 0, wxALL, 5);

    auto* group = new wxStaticBoxSizer(wxHORIZONTAL, this, Tr("Please select card"));
    list = new wxListBox(group->GetStaticBox(), ID_LIST, wxDefaultPosition, wxSize(250, 120), 0, nullptr,
                         wxLB_SINGLE);
    group->Add(list, 1, wxEXPAND | wxALL, 5);
    auto* info = new wxBoxSizer(wxVERTICAL);
    statusText = new wxStaticText(group->GetStaticBox(), wxID_ANY, Tr("No card selected"));
    info->Add(statusText, 1, wxEXPAND | wxALL, 5);
    wxBitmap picture;
    if (AppImages* images = AppImages::getHandle())
        picture = images->GetBitmap(AppImages::CARD_PICTURE);
    // A blank 70 x 57 bitmap keeps the button usable when no image is available.
    if (!picture.IsOk())
        picture = wxBitmap(70, 57);
    certificateButton = new wxBitmapButton(group->GetStaticBox(), ID_CERTIFICATE, picture);
    // The button stays hidden until ShowTokenInfo has a certificate to show.
    certificateButton->Hide();
    info->Add(certificateButton, 0, wxALL, 5);
    group->Add(info, 1, wxEXPAND);
    top->Add(group, 1, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    selectButton = new wxButton(this, ID_SELECT, Tr("Select"));
    refreshButton = new wxButton(this, ID_REFRESH, Tr("Refresh"));
    buttons->Add(selectButton, 0, wxALL, 5);
    buttons->Add(refreshButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL);
    SetSizer(top);
    selectButton->SetDefault();
    Layout();
    Centre(wxBOTH);

    // Each button and the list have their own ID, so each handler receives only its own control's
    // events.
    Bind(wxEVT_BUTTON, &CardSelectDialog::OnSelect, this, ID_SELECT);
    Bind(wxEVT_BUTTON, &CardSelectDialog::OnRefresh, this, ID_REFRESH);
    Bind(wxEVT_BUTTON, &CardSelectDialog::OnCertificate, this, ID_CERTIFICATE);
    Bind(wxEVT_LISTBOX, &CardSelectDialog::OnListSelected, this, ID_LIST);
}

CardSelectDialog::~CardSelectDialog() = default;

void CardSelectDialog::FillList()
{
    list->Clear();
    // rowMap turns a list row into a position in slots, and here row i maps to position i.
    rowMap.clear();
    // With no tokens, the list stays empty and the status text is left as it was.
    if (slots.empty())
        return;
    for (size_t i = 0; i < slots.size(); ++i) {
        const SlotInfo* slot = slots[i];
        list->Append(wxString::FromUTF8(slot->label + " " + slot->serialNumber));
        rowMap.push_back(static_cast<int>(i));
    }
    // SetSelection sends no selection event, so the first token's information is shown directly.
    list->SetSelection(0);
    ShowTokenInfo(rowMap[0]);
}

void CardSelectDialog::ShowTokenInfo(int position)
{
    // The label is painted at once because LoadCertificate talks to the card and can take a while.
    statusText->SetLabel(Tr("Kartendaten werden geladen..."));
    statusText->Update();
    LoadCertificate(position);

    wxString text;
    // An out-of-range position or an empty label leaves the text empty, yet the certificate is
    // still loaded and the button follows it.
    if (position >= 0 && static_cast<size_t>(position) < slots.size() && !slots[position]->label.empty()) {
        const SlotInfo* slot = slots[static_cast<size_t>(position)];
        std::string label = slot->label;
        StrTrimRight(label);
        wxString serialName = Tr("Vertragsnummer");
        // The card type is recognised from the right-trimmed label by case-insensitive prefix. An
        // e-card's number is labelled as a card identifier instead of a contract number.
        if (StrStartsWithNoCase(label, "calyx premium a") || StrStartsWithNoCase(label, "calyx premium s")) {
            text += Tr("Kartentyp: calyx premium\n");
        } else if (StrStartsWithNoCase(label, "calyx premium e")) {
            text += Tr("Kartentyp: eCard mit calyx premium Funktion\n");
            serialName = Tr("Kartenidentifier");
        } else if (StrCompareNoCase(label, "calyx token", 16) == 0) {
            text += Tr("Kartentyp: calyx token\n");
        }
        if (!slot->serialNumber.empty())
            text += wxString::Format(wxT("%s: %s"), serialName, wxString::FromUTF8(slot->serialNumber));
        text += wxT("\n");
        if (certificate)
            text += Tr("Ausgestellt für: ") + wxString::FromUTF8(certificate->GetSubjectEntry(NID_commonName)) +
                    wxT("\n");
    }
    statusText->SetLabel(text);
    // The viewer button is visible only while a certificate was read.
    certificateButton->Show(certificate != nullptr);
    Layout();
}

void CardSelectDialog::LoadCertificate(int position)
{
    // Reset first, so every early return leaves no certificate.
    certificate.reset();
    if (position < 0 || static_cast<size_t>(position) >= slots.size() || p11 == nullptr)
        return;
    // A short session of its own on the wrapper's session handle.
    if (!p11->OpenSlotSession(position))
        return;
    // A failed read is tried once more before giving up.
    bool read = p11->ReadCertificate(true);
    if (!read)
        read = p11->ReadCertificate(true);
    if (read) {
        auto cert = std::make_unique<slCertificate>();
        // The certificate is kept only if its DER bytes load.
        if (cert->LoadDER(p11->m_Certificate))
            certificate = std::move(cert);
    }
    // The session is closed only when it was opened, after the read, whatever the outcome.
    p11->CloseSession();
}

void CardSelectDialog::Finish(int result)
{
    // Without a modal loop, the result is only recorded so the caller can read it.
    if (IsModal())
        EndModal(result);
    else
        SetReturnCode(result);
}

void CardSelectDialog::OnSelect(wxCommandEvent&)
{
    const int row = list->GetSelection();
    // Having no selection, or a row without a mapping, ends the dialog with -1.
    if (row == wxNOT_FOUND || static_cast<size_t>(row) >= rowMap.size()) {
        Finish(-1);
        return;
    }
    Finish(rowMap[static_cast<size_t>(row)]);
}

void CardSelectDialog::OnRefresh(wxCommandEvent&)
{
    // The wrapper refills the dialog's own slot list with fresh records before the list is
    // rebuilt.
    if (p11 != nullptr)
        p11->GetSlots(slots, true);
    FillList();
}

void CardSelectDialog::OnListSelected(wxCommandEvent&)
{
    const int row = list->GetSelection();
    if (row == wxNOT_FOUND || static_cast<size_t>(row) >= rowMap.size())
        return;
    ShowTokenInfo(rowMap[static_cast<size_t>(row)]);
}

void CardSelectDialog::OnCertificate(wxCommandEvent&)
{
    // Without a certificate, clicking does nothing.
    if (!certificate)
        return;
    // A new file of our own, created exclusively in the private temp folder.
    const std::string path = MakeTempFilePath("cer");
    // A missing temp path and a failed write are both only logged, and nothing is opened.
    if (path.empty() || !certificate->SavePEMFile(path)) {
        Logger::getHandle()->Error("CardSelectDialog: certificate file could not be written");
        return;
    }
    // The written file is not removed here, because the opened application reads it.
    if (!OpenWithDefaultApplication(path))
        Logger::getHandle()->Error("CardSelectDialog: certificate file could not be opened");
}

}  // namespace Quillon

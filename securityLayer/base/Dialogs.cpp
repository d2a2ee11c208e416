/*
 * Builds the shared Yes/No, check box and communication-error dialogs, and follows every modal
 * dialog the toolkit opens so that a shutdown can end them. A wxModule installs one OpenDialogs
 * hook when the toolkit starts and removes it at exit. The hook records each dialog as it enters
 * its modal loop and drops it on exit. RefuseDialogs sets the hook's refusing flag, then ends the
 * recorded dialogs innermost first, through EndModal or, for native message boxes, through the
 * platform helper. While the flag is set, each new dialog is answered at once without being shown.
 */
#include "securityLayer/base/Dialogs.h"

#include <algorithm>
#include <vector>

#include <wx/modalhook.h>
#include <wx/module.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/weakref.h>

#include "libs/logging/LibLogging.h"
#include "platform/NativeDialog.h"

MessageDialogWithCheckbox::MessageDialogWithCheckbox(const wxString& message, const wxString& caption,
                                                     const wxString& checkboxLabel)
    : wxDialog(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP | wxCENTRE, "dialog")
{
    // Kept apart from the window title so that GetCaption returns exactly what was passed in.
    this->caption = caption;
    SetTitle(caption);

    messageText = new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, wxDefaultSize, 0,
                                   "staticText");
    check = new wxCheckBox(this, wxID_ANY, checkboxLabel, wxDefaultPosition, wxDefaultSize, 0,
                           wxDefaultValidator, "check");
    buttonYes = new wxButton(this, ID_BUTTON_YES, _("Ja"), wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "button");
    buttonNo = new wxButton(this, ID_BUTTON_NO, _("Nein"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button");

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(messageText, 0, wxALL, 12);
    top->Add(check, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(buttonYes, 0, wxALL, 12);
    buttons->Add(buttonNo, 0, wxALL, 12);
    top->Add(buttons);
    SetSizer(top);
    // The layout's size, but never smaller than 505 x 150.
    SetMinSize(wxSize(505, 150));
    Fit();
    Centre(wxBOTH);

    // The button ids route clicks to handlers that end the modal loop; ShowModal then returns
    // DIALOG_RESULT_YES or DIALOG_RESULT_NO.
    Bind(wxEVT_BUTTON, &MessageDialogWithCheckbox::OnYes, this, ID_BUTTON_YES);
    Bind(wxEVT_BUTTON, &MessageDialogWithCheckbox::OnNo, this, ID_BUTTON_NO);
}

void MessageDialogWithCheckbox::OnYes(wxCommandEvent&)
{
    EndModal(DIALOG_RESULT_YES);
}

void MessageDialogWithCheckbox::OnNo(wxCommandEvent&)
{
    EndModal(DIALOG_RESULT_NO);
}

wxString CommErrorDialog::FormatUrlLine(const std::string& url)
{
    // Counted in characters, not bytes, so that a cut never splits a UTF-8 sequence.
    wxString line = wxString::Format("URL: %s", wxString::FromUTF8(url.data(), url.size()));
    // The prefix "URL: " takes 5 characters: a 61-character URL makes a 66-character line, which
    // becomes 65 characters plus "..." (68 in all); a 60-character URL stays whole.
    if (line.length() >= 66)
        line = line.Left(65) + "...";
    return line;
}

CommErrorDialog::CommErrorDialog(const std::string& url)
    : wxDialog(nullptr, wxID_ANY, _("Kommunikationsfehler"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog")
{
    auto* line = new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL,
                                  "staticLine");
    auto* first = new wxStaticText(
        this, wxID_ANY,
        _("Bei der Kommunikation mit der nachfolgenden Seite ist ein Fehler aufgetreten."),
        wxDefaultPosition, wxDefaultSize, 0, "staticText");
    urlText = new wxStaticText(this, wxID_ANY, FormatUrlLine(url), wxDefaultPosition, wxDefaultSize, 0,
                               "staticText");
    auto* firewall = new wxStaticText(this, wxID_ANY, _("You may be behind a firewall or a proxy."),
                                      wxDefaultPosition, wxDefaultSize, 0, "staticText");
    buttonRetry = new wxButton(this, ID_BUTTON_RETRY, _("Erneut Versuchen"), wxDefaultPosition,
                               wxDefaultSize, 0, wxDefaultValidator, "button");
    buttonCancel = new wxButton(this, ID_BUTTON_CANCEL, _("Abbrechen"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "button");

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(first, 0, wxALL, 3);
    top->Add(urlText, 0, wxALL, 12);
    top->Add(firewall, 0, wxALL, 3);
    top->Add(line, 0, wxEXPAND, 0);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(buttonRetry, 0, wxALL, 3);
    buttons->Add(buttonCancel, 0, wxALL, 3);
    top->Add(buttons, 0, wxALL, 6);
    // Sized to its content alone; unlike the check box dialog, it has no minimum size.
    SetSizerAndFit(top);
    Centre(wxBOTH);

    Bind(wxEVT_BUTTON, &CommErrorDialog::OnRetry, this, ID_BUTTON_RETRY);
    Bind(wxEVT_BUTTON, &CommErrorDialog::OnCancel, this, ID_BUTTON_CANCEL);
}

void CommErrorDialog::OnRetry(wxCommandEvent&)
{
    EndModal(DIALOG_RESULT_YES);
}

void CommErrorDialog::OnCancel(wxCommandEvent&)
{
    EndModal(DIALOG_RESULT_NO);
}

bool AskYesNo(const wxString& message, const wxString& caption, long iconStyle, wxWindow* parent)
{
    // wxICON_MASK covers every icon flag, so the question icon is added only when the caller gave
    // none, and never joins another icon.
    if ((iconStyle & wxICON_MASK) == 0)
        iconStyle |= wxICON_QUESTION;
    wxMessageDialog box(parent, message, caption, wxYES_NO | wxSTAY_ON_TOP | wxCENTRE | iconStyle);
    return box.ShowModal() == wxID_YES;
}

void ShowErrorBox(const wxString& message, const wxString& caption, wxWindow* parent)
{
    wxMessageDialog box(parent, message, caption, wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP);
    box.ShowModal();
}

namespace {

bool IsYesNoBox(wxDialog* dialog)
{
    auto* box = dynamic_cast<wxMessageDialog*>(dialog);
    // Only a message box with Yes/No buttons counts here; an OK-only box is refused with Cancel.
    return box && (box->GetMessageDialogStyle() & wxYES_NO) != 0;
}

// The answer a dialog gets when it is refused.
int RefusalOf(wxDialog* dialog)
{
    // The dialogs that ask a question are refused with "No", the value their callers already
    // handle as a refusal; all others get Cancel.
    if (IsYesNoBox(dialog) || dynamic_cast<MessageDialogWithCheckbox*>(dialog) ||
        dynamic_cast<CommErrorDialog*>(dialog))
        return wxID_NO;
    return wxID_CANCEL;
}

// Follows every modal dialog the toolkit shows, so that a shutdown can end
// them; refuses new ones while the program shuts down.
class OpenDialogs : public wxModalDialogHook {
public:
    // Innermost last. Weak references: a dialog that another hook kept from
    // showing never reports its end, and may be gone by the time it is looked at.
    std::vector<wxWeakRef<wxDialog>> open;
    bool refusing = false;

protected:
    // Any value other than wxID_NONE keeps the dialog from being shown, and ShowModal returns that
    // value at once.
    int Enter(wxDialog* dialog) override
    {
        if (refusing)
            return RefusalOf(dialog);
        open.emplace_back(dialog);
        return wxID_NONE;
    }
    void Exit(wxDialog* dialog) override
    {
        // Searches from the innermost end, where the ending dialog usually sits;
        // std::next(it).base() is the forward iterator to the same element.
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (it->get() == dialog) {
                open.erase(std::next(it).base());
                break;
            }
        }
        // Forget the ones that went away without an end.
        open.erase(std::remove_if(open.begin(), open.end(), [](const wxWeakRef<wxDialog>& d) { return !d; }),
                   open.end());
    }
};

OpenDialogs* openDialogs = nullptr;

class OpenDialogsModule : public wxModule {
public:
    bool OnInit() override
    {
        // Registered as the toolkit initialises its modules; openDialogs stays null until then,
        // which RefuseDialogs logs.
        openDialogs = new OpenDialogs();
        openDialogs->Register();
        return true;
    }
    void OnExit() override
    {
        // Unregistered before the delete, so the toolkit keeps no pointer to a freed hook.
        if (openDialogs)
            openDialogs->Unregister();
        delete openDialogs;
        openDialogs = nullptr;
    }

private:
    wxDECLARE_DYNAMIC_CLASS(OpenDialogsModule);
};

// The dynamic class lets the toolkit find, start and stop this module itself; nothing else refers
// to it.
wxIMPLEMENT_DYNAMIC_CLASS(OpenDialogsModule, wxModule);

}  // namespace

void RefuseDialogs(bool refuse)
{
    if (!openDialogs) {
        Logger::getHandle()->Error("open dialogs are not followed");
        return;
    }
    // Set before any dialog is ended, so a dialog shown from now on, also one opened by the
    // callers of the dialogs ended here, is refused.
    openDialogs->refusing = refuse;
    if (!refuse)
        return;
    // A copy: the hook's Exit may change the list while the dialogs are ended; weak references
    // that went null are skipped below.
    const std::vector<wxWeakRef<wxDialog>> open = openDialogs->open;
    Logger::getHandle()->Message("shutting down: " + std::to_string(open.size()) + " open dialogs refused");
    // Innermost first, since an outer dialog's modal loop can only return after the loops nested
    // inside it.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        wxDialog* dialog = it->get();
        if (!dialog)
            continue;
        const int answer = RefusalOf(dialog);
        // Dialogs running in the toolkit's own modal loop report IsModal and end with EndModal.
        if (dialog->IsModal()) {
            dialog->EndModal(answer);
        } else {
            // The toolkit's own message box runs its own loop.
            if (!platform::EndNativeDialog(dialog->GetHandle(), answer == wxID_NO ? platform::kNativeDialogNo
                                                                                   : platform::kNativeDialogCancel))
                Logger::getHandle()->Error("an open message box could not be ended");
        }
    }
}

// False before the module has started, as well as while dialogs are allowed.
bool DialogsRefused()
{
    return openDialogs && openDialogs->refusing;
}

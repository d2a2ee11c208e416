// Small modal dialogs shared by several parts of tessera: the yes/no question
// with a check box, the communication-error dialog with its retry button and
// the plain Yes/No question box. All of them run on the GUI thread.
#pragma once

#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/string.h>

// Modal results the dialogs end with (the toolkit's yes and no ids).
inline constexpr int DIALOG_RESULT_YES = 5103;  // wxID_YES, also "retry"
inline constexpr int DIALOG_RESULT_NO = 5104;   // wxID_NO

// Yes/no question with a check box whose state the caller reads after
// ShowModal() returned (5103 for "Ja", 5104 for "Nein").
class MessageDialogWithCheckbox : public wxDialog {
public:
    static constexpr int ID_BUTTON_YES = 6538;
    static constexpr int ID_BUTTON_NO = 6539;

    MessageDialogWithCheckbox(const wxString& message, const wxString& caption,
                              const wxString& checkboxLabel);

    bool IsChecked() const { return check->GetValue(); }
    const wxString& GetCaption() const { return caption; }

    wxStaticText* messageText = nullptr;
    wxCheckBox* check = nullptr;
    wxButton* buttonYes = nullptr;
    wxButton* buttonNo = nullptr;

private:
    void OnYes(wxCommandEvent& event);
    void OnNo(wxCommandEvent& event);

    wxString caption;
};

// "Kommunikationsfehler": offers to retry a request to an address that could
// not be reached. ShowModal() ends with 5103 for "Erneut Versuchen" and 5104
// for "Abbrechen"; closing the window gives another result (no retry).
class CommErrorDialog : public wxDialog {
public:
    static constexpr int ID_BUTTON_RETRY = 6238;
    static constexpr int ID_BUTTON_CANCEL = 6239;

    explicit CommErrorDialog(const std::string& url);

    // "URL: <url>", cut to its first 65 characters plus "..." when the whole
    // line would have 66 characters or more.
    static wxString FormatUrlLine(const std::string& url);

    wxStaticText* urlText = nullptr;
    wxButton* buttonRetry = nullptr;
    wxButton* buttonCancel = nullptr;

private:
    void OnRetry(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
};

// A modal Yes/No message box that stays on top (question icon unless another
// wxICON_* flag is given); true only when the user answers Yes. The caption
// and message are translated by the caller.
bool AskYesNo(const wxString& message, const wxString& caption, long iconStyle = 0,
              wxWindow* parent = nullptr);

// A modal message box with an OK button and the error icon that stays on top
// and is centred. The caption and message are translated by the caller.
void ShowErrorBox(const wxString& message, const wxString& caption, wxWindow* parent = nullptr);

// Shutting down: ends every modal dialog that is open now as refused
// (innermost first; Yes/No questions answer "No", other dialogs "Cancel"), and
// while refusing stays on, every modal dialog shown later returns the same
// refusal at once without being shown. RefuseDialogs(false) lets dialogs show
// again. GUI thread only.
void RefuseDialogs(bool refuse);
bool DialogsRefused();

// Modal dialogs in tests are answered through the toolkit's testing hook. This
// hook reports failures to GoogleTest and dismisses an unexpected dialog
// (instead of letting it block the test).
#pragma once

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

class GTestModalHook : public wxTestingModalHook {
public:
    GTestModalHook(const char* file, int line, const char* func) : wxTestingModalHook(file, line, func) {}

protected:
    int Enter(wxDialog* dlg) override
    {
        const int result = wxTestingModalHook::Enter(dlg);
        return result == wxID_NONE ? wxID_CANCEL : result;
    }
    void ReportFailure(const wxString& msg) override { ADD_FAILURE() << msg.utf8_string(); }
};

#undef wxTEST_DIALOG_HOOK_CLASS
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook

// Expects a message box, records what it showed and answers it with answer.
struct SeenMessageBox {
    wxString caption;
    wxString message;
    long style = 0;
};

class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
public:
    ExpectMessageBox(SeenMessageBox& seen, int answer) : seen(&seen), answer(answer) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override
    {
        seen->caption = dlg->GetCaption();
        seen->message = dlg->GetMessage();
        seen->style = dlg->GetMessageDialogStyle();
        return answer;
    }

private:
    SeenMessageBox* seen;
    int answer;
};

// Modal dialogs in the card-request tests: every dialog must be expected
// (wxTEST_DIALOG); an unexpected one fails the test instead of waiting for a
// user. Custom dialogs are worked through a callback expectation.
#pragma once

#include <functional>

#include <gtest/gtest.h>
#include <wx/string.h>

class GTestModalHook;
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>

class GTestModalHook : public wxTestingModalHook {
public:
    GTestModalHook(const char* file = nullptr, int line = 0, const char* func = nullptr)
        : wxTestingModalHook(file, line, func)
    {
    }

protected:
    void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_str().data(); }
};

// Expects a dialog of type T and lets `work` drive it; its result is what
// ShowModal() returns.
template <class T>
class WorkDialog : public wxExpectModalBase<T, WorkDialog<T>> {
public:
    explicit WorkDialog(std::function<int(T*)> work) : work(std::move(work)) {}

protected:
    int OnInvoked(T* dialog) const override { return work(dialog); }

private:
    std::function<int(T*)> work;
};

// Clicks a button as the user would: its command event reaches the handlers.
inline void Click(wxWindow* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Application: the toolkit application object of tessera (a GUI program
// without a visible window). OnInit brings the process-wide parts up in a
// fixed order and ends by creating the hidden main window; OnExit releases
// them again; the destructor closes the log last.
#pragma once

#include <memory>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/snglinst.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include "securityLayer/app/MainDialog.h"

class Application : public wxApp {
public:
    Application();
    ~Application() override;

    bool OnInit() override;
    int OnExit() override;
    void OnUnhandledException() override {}
    // An exception that escapes an event handler is ignored; the loop goes on.
    bool OnExceptionInMainLoop() override { return true; }

    void OnSocketEvent(wxCommandEvent& event);
    void OnUpdateTimerEvent(wxCommandEvent& event);

    // Closes the main window as the desktop's close request does (GUI thread).
    void RequestClose();

private:
    // The pid file and the stop-signal relay (both idempotent to release).
    void ReleaseProcessResources();

    std::unique_ptr<wxSingleInstanceChecker> m_checker;
    // The session's lock, when the session has a run-time folder of its own.
    std::unique_ptr<wxSingleInstanceChecker> m_sessionChecker;
    std::unique_ptr<wxLocale> m_locale;
    // The hidden main window, owned by the toolkit as the top window; the
    // reference clears itself when the window is deleted.
    wxWeakRef<MainDialog> m_mainDialog;
    bool m_ownsPidFile = false;

    wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(Application);

// The update dialog: checks again with a progress gauge (CheckNow) and, when
// a newer program is confirmed, shows the installed and the offered version,
// the release notes, and three buttons: download (opens the download page in
// the browser), remind later, skip this version.
#pragma once

#include <functional>
#include <string>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/html/htmlwin.h>
#include <wx/panel.h>
#include <wx/stattext.h>

// Opens url in the default browser. Every web link of the update dialog goes
// through here; tests replace the opener (an empty function restores the
// browser).
bool OpenUpdateUrl(const std::string& url);
void SetUpdateUrlOpener(std::function<bool(const std::string&)> opener);

// An HTML view that opens http and https links in the browser and handles
// every other link itself.
class wxHtmlWindowClickable : public wxHtmlWindow {
public:
    using wxHtmlWindow::wxHtmlWindow;
    void OnLinkClicked(const wxHtmlLinkInfo& link) override;
};

class UpdateInfoDialog : public wxDialog {
public:
    enum {
        ID_DOWNLOAD = 6000,
        ID_REMIND_LATER = 6001,
        ID_SKIP_VERSION = 6002,
        STATE_CHECKING = 6003,
        STATE_RESULT = 6004
    };

    explicit UpdateInfoDialog(wxWindow* parent);
    ~UpdateInfoDialog() override = default;

    bool CheckNow();
    void SetState(int state);

    void OnDownload(wxCommandEvent& event);
    void OnRemindLater(wxCommandEvent& event);
    void OnSkipVersion(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    // What the last check found (for the views and for tests).
    const wxString& Notes() const { return m_notes; }
    const wxString& CurrentVersion() const { return m_currentVersion; }
    const wxString& DownloadSite() const { return m_downloadSite; }
    bool Closed() const { return m_closed; }

private:
    void DoLayout();
    void Progress(int value);
    void Finish(int code);

    bool m_closed = false;
    int m_configVersion = -1;
    wxStaticText* m_statusText = nullptr;
    wxStaticText* m_headlineText = nullptr;
    wxHtmlWindowClickable* m_notesView = nullptr;
    wxButton* m_skipButton = nullptr;
    wxPanel* m_spacer = nullptr;
    wxButton* m_remindButton = nullptr;
    wxButton* m_downloadButton = nullptr;
    wxGauge* m_gauge = nullptr;
    wxString m_notes;
    wxString m_localVersion;
    wxString m_currentVersion;
    wxString m_downloadSite;

    wxDECLARE_EVENT_TABLE();
};

// The notes shown when none could be fetched.
extern const char* const kDefaultUpdateNotes;

/*
 * Implements the update dialog and the link opening it uses. CheckNow drives the dialog through
 * the checking state: it fetches update.ini from the pinned update server and the release notes
 * without a pin, while Progress moves the gauge and yields so it repaints. SetState then swaps
 * which widgets are visible and recentres the window. The button and close handlers all end in
 * Finish, which ends the modal loop or destroys a modeless dialog. Web links go through
 * OpenUpdateUrl, whose opener can be replaced process-wide.
 */
#include "securityLayer/certnet/UpdateDialog.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "libs/common/Version.h"
#include "libs/slcertificate/slCertificate.h"
#include "securityLayer/base/Images.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/UpdateServer.h"

const char* const kDefaultUpdateNotes =
    "<html><head></head><body><p>There is no additional information about this update available</p></body></html>";

namespace {

// A function-local static, so the opener exists on first use and is shared by all dialogs; while
// it is empty, OpenUpdateUrl falls back to the default browser.
std::function<bool(const std::string&)>& UrlOpener()
{
    static std::function<bool(const std::string&)> opener;
    return opener;
}

// Windows-1252: the bytes 0x80 to 0x9F that differ from Latin-1.
const char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Maps each byte to one UTF-16 unit. Bytes 0x80 to 0x9F are looked up at index b - 0x80 (byte 0x85
// takes entry 5); every other byte keeps its own value, as in Latin-1.
wxString FromWindows1252(const std::string& bytes)
{
    std::wstring text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        text += static_cast<wchar_t>((b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b);
    }
    return wxString(text);
}

}  // namespace

bool OpenUpdateUrl(const std::string& url)
{
    if (UrlOpener())
        return UrlOpener()(url);
    return wxLaunchDefaultBrowser(wxString::FromUTF8(url));
}

void SetUpdateUrlOpener(std::function<bool(const std::string&)> opener) { UrlOpener() = std::move(opener); }

void wxHtmlWindowClickable::OnLinkClicked(const wxHtmlLinkInfo& link)
{
    const wxString target = link.GetHref();
    // Other links, such as anchors inside the notes, keep the HTML window's own handling.
    if (target.StartsWith("http://") || target.StartsWith("https://"))
        OpenUpdateUrl(target.utf8_string());
    else
        wxHtmlWindow::OnLinkClicked(link);
}

wxBEGIN_EVENT_TABLE(UpdateInfoDialog, wxDialog)
    EVT_BUTTON(UpdateInfoDialog::ID_DOWNLOAD, UpdateInfoDialog::OnDownload)
    EVT_BUTTON(UpdateInfoDialog::ID_REMIND_LATER, UpdateInfoDialog::OnRemindLater)
    EVT_BUTTON(UpdateInfoDialog::ID_SKIP_VERSION, UpdateInfoDialog::OnSkipVersion)
    EVT_CLOSE(UpdateInfoDialog::OnClose)
wxEND_EVENT_TABLE()

UpdateInfoDialog::UpdateInfoDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Software Update Available", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog")
{
    // All widgets are children of the dialog, so wxWidgets destroys them with it. The layout is
    // built once, and SetState only shows or hides parts of it.
    m_statusText = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_headlineText =
        new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL, wxDefaultValidator,
                          "gauge");
    m_notesView = new wxHtmlWindowClickable(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHW_SCROLLBAR_AUTO,
                                            wxEmptyString);
    m_skipButton = new wxButton(this, ID_SKIP_VERSION, _("Skip this version"), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "button");
    m_spacer = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    m_remindButton = new wxButton(this, ID_REMIND_LATER, _("Remind me later"), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button");
    m_downloadButton = new wxButton(this, ID_DOWNLOAD, _("Download the update"), wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "button");
    if (AppImages::Exists())
        SetIcon(AppImages::getHandle()->GetIcon(AppImages::WINDOW_ICON));
    SetTitle(_("Software Update"));
    DoLayout();
    m_closed = false;
    m_configVersion = -1;
}

void UpdateInfoDialog::DoLayout()
{
    // The notes view has proportion 1 and takes the vertical space left over. In the button row
    // the spacer panel likewise pushes remind and download to the right, leaving skip on the left.
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_headlineText, 0, wxALL, 12);
    column->Add(m_statusText, 0, wxALL, 6);
    column->Add(m_gauge, 0, wxALL | wxEXPAND, 12);
    column->Add(m_notesView, 1, wxALL | wxEXPAND, 6);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(m_skipButton, 0, wxALL, 3);
    row->Add(m_spacer, 1, wxEXPAND, 0);
    row->Add(m_remindButton, 0, wxALL, 3);
    row->Add(m_downloadButton, 0, wxALL, 3);
    column->Add(row, 0, wxALL | wxEXPAND, 3);
    SetSizer(column);
    Layout();
}

void UpdateInfoDialog::SetState(int state)
{
    // The checking state shows only the status text and the gauge, reset to 0 of 100.
    if (state == STATE_CHECKING) {
        m_headlineText->Hide();
        m_notesView->Hide();
        m_skipButton->Hide();
        m_spacer->Hide();
        m_remindButton->Hide();
        m_downloadButton->Hide();
        m_statusText->Show();
        m_gauge->Show();
        m_statusText->SetLabel(_("Checking for updates ..."));
        m_gauge->SetRange(100);
        m_gauge->SetMinSize(wxSize(500, -1));
        m_gauge->SetValue(0);
        Refresh();
        // wxSafeYield with onlyIfNeeded true lets the new state paint while the other windows are
        // disabled for the yield.
        wxSafeYield(this, true);
    } else if (state == STATE_RESULT) {
        m_headlineText->Show();
        m_notesView->Show();
        m_skipButton->Show();
        m_spacer->Show();
        m_remindButton->Show();
        m_downloadButton->Show();
        m_statusText->Show();
        m_gauge->Hide();
        m_statusText->SetLabel(
            wxString::Format(_("local version: %s\ncurrent version: %s"), m_localVersion, m_currentVersion));
        m_headlineText->SetLabel(_("For the calyx Velmora, a new version is available."));
        m_notesView->SetPage(m_notes);
        m_notesView->SetMinSize(wxSize(550, 400));
    }
    Fit();
    Layout();
    Centre();
    // GetFromWindow returns -1 when the window is on no display, which is clamped to display 0.
    // The dialog is then centred on that display's geometry: a screen 1920 wide at x 0 and a
    // dialog 600 wide give x 660.
    const wxRect screen = wxDisplay(static_cast<unsigned>(std::max(0, wxDisplay::GetFromWindow(this)))).GetGeometry();
    const wxSize size = GetSize();
    Move(screen.x + (screen.width - size.x) / 2, screen.y + (screen.height - size.y) / 2);
    wxSafeYield(this, true);
    Refresh();
    Update();
    wxSafeYield(this, true);
}

// Resets the range to 100 each time, so value is a percentage; yielding lets the gauge repaint
// during the blocking downloads.
void UpdateInfoDialog::Progress(int value)
{
    m_gauge->SetRange(100);
    m_gauge->SetValue(value);
    Refresh();
    wxSafeYield(this, true);
}

// Returns true only when a newer program, not the skipped one, is offered with a download site;
// each false return leaves the dialog in the checking state. The gauge moves to 10, then to
// whatever TrustUpdateServer reports, then to 40, 45, 50 and 100.
bool UpdateInfoDialog::CheckNow()
{
    SetState(STATE_CHECKING);
    SettingsStore* settings = SettingsStore::getHandle();
    if (!settings->allowUpdate)
        return false;
    Progress(10);
    HTTPClient client;
    client.settings = settings;
    client.SetUrl(UpdateInfoUrl());
    Quillon::slCertificate trusted;
    if (!TrustUpdateServer(client, trusted, false, false, [this](int value) { Progress(value); }))
        return false;
    client.pinnedCertificate = trusted.GetX509();
    std::string header;
    std::string body;
    if (!client.GetString(header, body))
        return false;
    Progress(40);
    const std::unique_ptr<wxFileConfig> ini = ReadUpdateIni(body);
    if (!ini->Read("prog_vers", &m_currentVersion))
        return false;
    // m_configVersion stays -1 unless update.ini names a config version.
    if (ini->HasEntry("bku_config_version"))
        m_configVersion = static_cast<int>(UpdateIniConfigVersion(*ini));
    m_localVersion = wxString::FromUTF8(settings->Version);
    if (CompareVersion(m_currentVersion.utf8_string(), m_localVersion.utf8_string()) != 1)
        return false;
    Progress(45);
    if (CompareVersion(m_currentVersion.utf8_string(), settings->SkippedVersion) != 1)
        return false;
    Progress(50);
    m_downloadSite.clear();
    if (!ini->Read("prog_dwnlsite", &m_downloadSite))
        return false;
    std::string notesText;
    wxString notesUrl;
    if (ini->Read("prog_notes", &notesUrl)) {
        // The notes are shown, not trusted: an ordinary verified fetch, no pin.
        HTTPClient notes;
        notes.settings = settings;
        notes.SetUrl(notesUrl.utf8_string());
        std::string notesHeader;
        // A failed notes fetch is not an error; the default notes are used instead.
        if (!notes.GetString(notesHeader, notesText))
            notesText.clear();
    }
    m_notes.clear();
    if (!notesText.empty()) {
        // FromUTF8 gives an empty string for bytes that are not valid UTF-8; such notes are read
        // as Windows-1252 instead.
        m_notes = wxString::FromUTF8(notesText.data(), notesText.size());
        if (m_notes.empty())
            m_notes = FromWindows1252(notesText);
    }
    if (m_notes.empty())
        m_notes = kDefaultUpdateNotes;
    Progress(100);
    return true;
}

// In the modal case the caller regains control and destroys the dialog, as RunUpdateCheck does; a
// modeless dialog destroys itself.
void UpdateInfoDialog::Finish(int code)
{
    if (IsModal())
        EndModal(code);
    else
        Destroy();
}

void UpdateInfoDialog::OnDownload(wxCommandEvent&)
{
    OpenUpdateUrl(m_downloadSite.utf8_string());
    Finish(0);
}

void UpdateInfoDialog::OnRemindLater(wxCommandEvent&) { Finish(-1); }

// The saved SkippedVersion equals the offer, so later checks no longer treat this version as
// newer.
void UpdateInfoDialog::OnSkipVersion(wxCommandEvent&)
{
    SettingsStore* settings = SettingsStore::getHandle();
    settings->SkippedVersion = m_currentVersion.utf8_string();
    settings->Save();
    Finish(-1);
}

void UpdateInfoDialog::OnClose(wxCloseEvent&)
{
    // Records that the window was closed rather than answered; the close is then handled like
    // Remind later.
    m_closed = true;
    Finish(-1);
}

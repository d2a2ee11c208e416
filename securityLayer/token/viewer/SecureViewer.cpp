/*
 * A modal dialog that shows each part of a signature request in a web view and enables "Sign" only
 * once every part has passed its drawn-page check. Frame builds the widgets, sizes the part lists,
 * prepares each part, widens the window for the widest PDF picture and shows part 1. The web view
 * reports back through hooks (OnLoaded, OnLoadFailed, OnWebProcessEnded). The shown part is
 * checked in the view, through CheckShownPage and OnChecked, and the other parts are checked off
 * the screen one at a time, through CheckNextOffScreen and OnCheckedOffScreen. A failing part
 * falls back to its source text and is checked again; a part that cannot show even that ends the
 * dialog with -1 through RefuseUnshown. pageGeneration drops stale verdicts from the view, and
 * pageVersions drops stale off-screen verdicts.
 */
#include "securityLayer/token/viewer/SecureViewer.h"

#include <cstdlib>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "platform/Registry.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Images.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/SecureViewerLogo.h"
#include "securityLayer/token/viewer/ViewerWebModule.h"

namespace {
// Caption, system menu and close box, with no resize border. The constructor adds wxSTAY_ON_TOP;
// OnSign sets this style alone, which drops stay-on-top while signing.
constexpr long kFrameStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;
// The error code set by a confirmed cancel, and by any nonzero code that SecureViewer::EndModal
// receives.
constexpr int kCancelCode = 6001;
// "Unclassified error in the viewer component."
constexpr int kViewerErrorCode = 5000;
// The most off-screen checks of one dialog, and of one page, that may be
// left unjudged before the signature is refused, or the page fails.
constexpr int kMostUnjudgedChecks = 8;
// With these bounds, the ninth unjudged off-screen result of a dialog refuses the signature. The
// third unjudged result of the same page version makes that page fall back to its source text.
constexpr int kMostUnjudgedOfPage = 2;

wxBitmap LogoBitmap()
{
    // Decoded at 122 x 80 pixels, the same size SetTitleAndFont gives the logo as its minimum.
    return BitmapFromPng(secureviewer::LOGO_PNG, secureviewer::LOGO_PNG_SIZE, 122, 80);
}
}  // namespace

// Clears the data store and starts a new session token, so no item of an earlier dialog is served.
// Closing the window goes to OnCancel. The widgets are made later, in Frame.
SecureViewer::SecureViewer(const std::string& requestUrl, bool qualified)
    : wxDialog(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(800, 600),
               kFrameStyle | wxSTAY_ON_TOP),
      requestUrl(requestUrl),
      qualified(qualified)
{
    auto* store = SecureViewerDataStore::getHandle();
    store->Clear();
    store->NewSessionToken();
    Bind(wxEVT_BUTTON, &SecureViewer::OnSign, this, ID_SIGN);
    Bind(wxEVT_CHOICE, &SecureViewer::OnPartChoice, this, ID_PART_CHOICE);
    Bind(wxEVT_CLOSE_WINDOW, &SecureViewer::OnCancel, this);
}

// web is stopped before the store is cleared. The window size is kept only if Frame ran.
SecureViewer::~SecureViewer()
{
    if (web)
        web->Stop();
    LogDebugText("dtor", "SecureViewer");
    StoreWindowSize();
    SecureViewerDataStore::getHandle()->Clear();
}

// Writes the size both to the settings and to the user's registry key. A window widened from 800
// to 1000 and still 1000 wide stores 800; any other width is stored as it is.
void SecureViewer::StoreWindowSize()
{
    if (!built)
        return;
    wxSize size = GetSize();
    // A window a PDF part widened and the user left so keeps the width it
    // opened at.
    if (widenedWidth > 0 && size.GetWidth() == widenedWidth)
        size.SetWidth(ownWidth);
    auto* settings = SettingsStore::getHandle();
    settings->SecureViewerWindowX = size.GetWidth();
    settings->SecureViewerWindowY = size.GetHeight();
    auto user = platform::Registry::User();
    // Without a user key, or when the key cannot be created, only the settings keep the size.
    if (!user || !user->CreateKey(kWindowKey))
        return;
    user->WriteDword(kWindowKey, "SecureViewerWindowX", static_cast<std::uint32_t>(size.GetWidth()));
    user->WriteDword(kWindowKey, "SecureViewerWindowY", static_cast<std::uint32_t>(size.GetHeight()));
}

// Returns an untranslated format; the caller translates it and puts in the host. The host comes
// from the URL, or is the whole URL when none is found. Only an empty URL gives the title without
// "for %s".
std::string SecureViewer::TitleText(const std::string& requestUrl, bool qualified)
{
    std::string host = GetHostFromUrl(requestUrl);
    if (host.empty())
        host = requestUrl;
    if (host.empty())
        return qualified ? "Qualified signature" : "Advanced signature";
    return qualified ? "Qualified signature for %s" : "Advanced signature for %s";
}

void SecureViewer::Frame()
{
    LogMessageText("SecureViewer::Frame", "");
    const int parts = GetPartCount();
    // A dialog framed again starts with no error and no referer.
    errorCode = 0;
    errorInfo.clear();
    referer.clear();

    // Every widget is a child of mainPanel, which owns and destroys them.
    mainPanel = new wxPanel(this, wxID_ANY);
    topSpacer = new wxPanel(mainPanel, wxID_ANY);
    leftSpacer = new wxPanel(mainPanel, wxID_ANY);
    middleSpacer = new wxPanel(mainPanel, wxID_ANY);
    rightSpacer = new wxPanel(mainPanel, wxID_ANY);
    logo = new wxStaticBitmap(mainPanel, wxID_ANY, LogoBitmap());
    bottomGap = new wxPanel(mainPanel, wxID_ANY);
    titleLabel = new wxStaticText(mainPanel, wxID_ANY, "Qualified Signature");
    partLabel = new wxStaticText(mainPanel, wxID_ANY, _("Signature part "));
    partChoice = new wxChoice(mainPanel, ID_PART_CHOICE);
    partCountLabel = new wxStaticText(mainPanel, wxID_ANY, wxString::Format(_("of %d parts"), parts));
    // Must come before DoLayout, which adds the web view's window only when web exists.
    MakeWebView();
    documentsLabel = new wxStaticText(mainPanel, wxID_ANY, "Signature of 2 documents");
    signButton = new wxButton(mainPanel, ID_SIGN, "Sign");

    includeIssuerSerial = SettingsStore::getHandle()->IncludeIssuerSerial;
    // Needs signButton and the spacers made first. It sets the size from the settings before
    // DoLayout centres the window.
    SetTitleAndFont();
    DoLayout();
    if (AppImages::Exists())
        SetIcon(AppImages::getHandle()->GetIcon(AppImages::WINDOW_ICON));

    const int documents = GetDocumentCount();
    // A single document gets no label.
    documentsLabel->SetLabel(documents < 2 ? wxString()
                                           : wxString::Format(_("Signature of %d documents"), documents));

    std::string host = GetHostFromUrl(requestUrl);
    if (host.empty())
        host = requestUrl;
    const std::string title = TitleText(requestUrl, qualified);
    titleLabel->SetLabel(host.empty() ? wxGetTranslation(title)
                                      : wxString::Format(wxGetTranslation(title), wxString::FromUTF8(host)));

    partChoice->Clear();
    // A negative part count gives empty lists, so the loops below do nothing.
    partUrls.assign(parts > 0 ? static_cast<size_t>(parts) : 0, std::string());
    partTargets.assign(partUrls.size(), std::string());
    auto* store = SecureViewerDataStore::getHandle();
    const int screenWidth = ScreenWidth();
    // Given to the store before any part is prepared.
    store->SetWidestWindow(screenWidth);
    for (int i = 0; i < parts; ++i) {
        partChoice->Append(wxString::Format("%i", i + 1));
        PreparePart(i);
    }
    // Wide enough for the widest page of a PDF part, as far as the screen
    // allows; a page wider than that says so above itself.
    if (const int widest = store->WidestPicture(); widest > 0) {
        // Capped at the screen's client width. A widest picture of 739 pixels asks for 800, the
        // default window, so a window of that width stays as it is.
        const int width = std::min(secureviewer::PdfWindowWidth(widest), screenWidth);
        if (width > GetSize().GetWidth()) {
            // ownWidth is what StoreWindowSize stores while the window is still exactly
            // widenedWidth.
            ownWidth = GetSize().GetWidth();
            widenedWidth = width;
            SetSize(width, GetSize().GetHeight());
            CentreOnScreen();
        }
    }
    // Every part's page is checked before "Sign".
    pageVersions.assign(partUrls.size(), 0);
    for (int i = 0; i < parts; ++i) {
        allowedUrls.insert(partUrls[static_cast<size_t>(i)]);
        if (store->DrawnPageOf(i).checked)
            unchecked.insert(unchecked.end(), i);
    }
    // built must be set before ShowPart, since UpdateSign enables nothing without it.
    finished = false;
    built = true;
    // Without parts the view stays blank: there is no load to wait for.
    shownLoaded = parts <= 0;
    if (parts > 0) {
        partChoice->SetSelection(0);
        ShowPart(0);
    }
    // With a single part, the part chooser and its labels are hidden.
    if (parts == 1) {
        partLabel->Hide();
        partChoice->Hide();
        partCountLabel->Hide();
    }
    mainPanel->Layout();
    signButton->SetDefault();
    signButton->SetFocus();
    // ShowModal also returns -1 at once when web is missing.
    if (!web) {
        // What cannot be shown is not signed.
        errorCode = kViewerErrorCode;
    }
    UpdateSign();
}

int SecureViewer::ScreenWidth() const
{
    // When the window is on no display, display 0 is used. The client area excludes taskbars and
    // the like.
    const int found = wxDisplay::GetFromWindow(this);
    const wxDisplay display(found == wxNOT_FOUND ? 0u : static_cast<unsigned>(found));
    return display.GetClientArea().GetWidth();
}

// The hooks route the web view's URL filter, load results, log lines and process ends back to this
// dialog. why collects the reason when the module or view cannot be made, and web then stays
// empty.
void SecureViewer::MakeWebView()
{
    std::string why;
    const secureviewer::CreateWebViewFunction create = secureviewer::LoadWebModule(why);
    if (create) {
        secureviewer::WebViewHooks hooks;
        hooks.allowUrl = [this](const std::string& url) { return IsAllowedUrl(url); };
        hooks.loaded = [this](const std::string& url) { OnLoaded(url); };
        hooks.failed = [this](const std::string& url) { OnLoadFailed(url); };
        hooks.logMessage = [](const std::string& name, const std::string& text) { LogMessageText(name, text); };
        hooks.processEnded = [this](secureviewer::WebProcessEnd why) { OnWebProcessEnded(why); };
        web.reset(create(mainPanel, ID_WEBVIEW, &hooks, secureviewer::WebProcessMemoryLimitMiB(), &why));
    }
    if (!web) {
        LogErrorText("SecureViewer: the web view cannot be made", why);
        return;
    }
    webView = web->View();
}

int SecureViewer::ShowModal()
{
    // A built dialog without a view, or one already refused (for example by FallBack during
    // Frame), never opens.
    if (built && (!web || refused)) {
        SetReturnCode(-1);
        return -1;
    }
    return wxDialog::ShowModal();
}

void SecureViewer::SetTitleAndFont()
{
    SetTitle(wxGetTranslation("calyx Velmora - Secure Viewer") + " (Version: 1.6.0.1)");
    auto* settings = SettingsStore::getHandle();
    // The stored size is raised to at least 640 x 480.
    SetSize(std::max(settings->SecureViewerWindowX, 640), std::max(settings->SecureViewerWindowY, 480));
    wxFont font(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Verdana");
    SetFont(font);
    signButton->SetFont(font);
    topSpacer->SetMinSize(wxSize(20, 20));
    leftSpacer->SetMinSize(wxSize(30, 20));
    rightSpacer->SetMinSize(wxSize(60, 20));
    logo->SetMinSize(wxSize(122, 80));
    signButton->SetMinSize(wxSize(140, 26));
    signButton->SetDefault();
    signButton->SetFocus();
}

// The web view gets a 3-pixel border on every side, which PdfPictureWidth subtracts. The part row
// sits under the title, and the documents label and "Sign" sit at the bottom right.
void SecureViewer::DoLayout()
{
    auto* partRow = new wxBoxSizer(wxHORIZONTAL);
    partRow->Add(partLabel, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 3);
    partRow->Add(partChoice, 1, wxEXPAND);
    partRow->Add(partCountLabel, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 3);

    auto* titleBlock = new wxBoxSizer(wxVERTICAL);
    titleBlock->Add(topSpacer, 0);
    titleBlock->Add(titleLabel, 0, wxALL, 6);
    titleBlock->Add(middleSpacer, 1, wxEXPAND);
    titleBlock->Add(partRow, 0, wxALL, 6);

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(leftSpacer, 0);
    top->Add(titleBlock, 0, wxEXPAND);
    top->AddStretchSpacer(1);
    top->Add(logo, 0, wxALL, 6);
    top->Add(rightSpacer, 0);

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(bottomGap, 1, wxEXPAND);
    bottom->Add(documentsLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 6);
    bottom->Add(signButton, 0, wxALL, 6);

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(top, 0, wxEXPAND);
    if (web)
        main->Add(web->Window(), 1, wxEXPAND | wxALL, 3);
    main->Add(bottom, 0, wxEXPAND);
    mainPanel->SetSizer(main);

    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(mainPanel, 1, wxEXPAND);
    SetSizer(outer);
    Layout();
    CentreOnScreen();
}

// Valid only after Frame has sized partUrls; any other index returns false. The item is copied
// into the store, and the part's URL is the one the store assigns. For a redirect, data is the
// target URL, which the view may then load.
bool SecureViewer::AddViewerData(int index, int contentType, const std::vector<unsigned char>& data,
                                 bool isBase64, bool isRedirect,
                                 const std::vector<secureviewer::SignedImage>& images,
                                 const std::vector<unsigned char>* signedBytes,
                                 const secureviewer::ExcludedRange* excluded)
{
    if (index < 0 || static_cast<size_t>(index) >= partUrls.size())
        return false;
    SecureViewerItem item;
    item.contentType = contentType;
    item.data = data;
    item.isBase64 = isBase64;
    item.isRedirect = isRedirect;
    item.images = images;
    if (signedBytes)
        item.signedBytes = *signedBytes;
    if (excluded)
        item.excluded = *excluded;
    auto* store = SecureViewerDataStore::getHandle();
    if (!store->AddItem(index, std::move(item))) {
        LogErrorText("SecureViewer", "error adding secure viewer data");
        return false;
    }
    partUrls[static_cast<size_t>(index)] = store->GetItemUrl(index);
    if (isRedirect) {
        partTargets[static_cast<size_t>(index)].assign(data.begin(), data.end());
        allowedUrls.insert(partTargets[static_cast<size_t>(index)]);
    }
    return true;
}

// Bumping pageGeneration makes OnChecked drop any verdict of the page shown before. checkAwaited
// comes from the part's expectation, and "Sign" stays off until the new load ends.
void SecureViewer::ShowPart(int index)
{
    if (!web || index < 0 || static_cast<size_t>(index) >= partUrls.size())
        return;
    shownPart = index;
    ++pageGeneration;
    checkAwaited = SecureViewerDataStore::getHandle()->DrawnPageOf(index).checked;
    checkStarted = false;
    pageLoadFailed = false;
    shownLoaded = false;
    UpdateSign();
    web->Load(partUrls[static_cast<size_t>(index)]);
    // The part shown before may not have passed yet.
    CheckNextOffScreen();
}

bool SecureViewer::IsAllowedUrl(const std::string& url) const
{
    // Only exact matches pass; an empty URL never does.
    return url == "about:blank" || (!url.empty() && allowedUrls.count(url) != 0);
}

void SecureViewer::UpdateSign()
{
    if (!signButton)
        return;
    // Every condition must hold: a loaded page, no pending check, no awaited notice and no part
    // left unchecked. The button changes only when its state differs, and takes the focus each
    // time it becomes enabled.
    const bool ready = web && built && shownLoaded && !finished && !signing && !checkAwaited && !awaitingNotice &&
                       unchecked.empty();
    if (ready == signButton->IsEnabled())
        return;
    signButton->Enable(ready);
    if (ready) {
        signButton->SetDefault();
        signButton->SetFocus();
    }
}

// A load ends at the part's own URL, or at its redirect target when it has one.
bool SecureViewer::EndsShownLoad(const std::string& url) const
{
    if (shownPart < 0)
        return false;
    const auto part = static_cast<size_t>(shownPart);
    return url == partUrls[part] || (!partTargets[part].empty() && url == partTargets[part]);
}

void SecureViewer::OnLoaded(const std::string& url)
{
    // Only the part's own URL counts for the notice and the checks; its redirect target only ends
    // the load.
    const bool shownUrl = shownPart >= 0 && url == partUrls[static_cast<size_t>(shownPart)];
    if (!shownLoaded && EndsShownLoad(url)) {
        shownLoaded = true;
        UpdateSign();
    }
    if (awaitingNotice && shownUrl) {
        awaitingNotice = false;
        if (noticeFailed) {
            // The view shows the engine's error page, not the notice.
            RefuseUnshown();
            return;
        }
        UpdateSign();
    }
    // checkStarted keeps this to one check for each ShowPart.
    if (checkAwaited && !checkStarted && shownUrl && !finished)
        CheckShownPage(url);
    // For an unchecked first part, its load alone starts the off-screen checks.
    if (shownUrl && !checkAwaited && !offScreenAllowed) {
        // The part shown first needs no check: the others' begin.
        offScreenAllowed = true;
        CheckNextOffScreen();
    }
    // A loaded page may take the keyboard focus: "Sign" keeps it, so that
    // Return signs.
    if (signButton && !finished) {
        signButton->SetDefault();
        signButton->SetFocus();
    }
}

void SecureViewer::OnLoadFailed(const std::string& url)
{
    // The load has ended, if not with the page: what the view shows now is
    // what it will show (a checked part is judged by its check).
    if (!shownLoaded && EndsShownLoad(url)) {
        shownLoaded = true;
        UpdateSign();
    }
    if (shownPart < 0 || url != partUrls[static_cast<size_t>(shownPart)])
        return;
    // Marks the awaited notice as failed, and OnLoaded then refuses.
    if (awaitingNotice)
        noticeFailed = true;
    // CheckShownPage turns this into an "error" verdict.
    pageLoadFailed = true;
}

namespace {

// The line's words for what failed in the drawn page.
std::string WhatFailed(const std::string& rule)
{
    if (rule == "hidden")
        return TranslateText("Text, den die Anzeige nicht oder nur abgeschnitten zeichnet");
    if (rule == "missing")
        return TranslateText("Text, der nicht ganz oder nicht in seiner Reihenfolge gezeichnet wird");
    if (rule == "width")
        return TranslateText("Text außerhalb der Breite der Anzeige");
    if (rule == "narrow")
        return TranslateText("Text in einer Spalte, die schmaler als wenige Zeichen ist");
    if (rule == "size")
        return TranslateText("Text kleiner als 12 oder größer als 48 Pixel");
    if (rule == "contrast")
        return TranslateText("Text, der nicht dunkel auf hellem Grund steht");
    if (rule == "overlap")
        return TranslateText("Text, der anderen Text überdeckt");
    if (rule == "order")
        return TranslateText("Text, der nicht in seiner Reihenfolge von links nach rechts steht");
    if (rule == "covered")
        return TranslateText("Text, den anderes überdeckt");
    if (rule == "image")
        return TranslateText("ein Bild, das die Anzeige nicht, nur abgeschnitten, verkleinert oder überdeckt zeichnet");
    return TranslateText("eine Seite, die die Anzeige nicht prüfen konnte");
}

// How a page that passed was judged: a page whose text spans more screens
// than the check judges in pixels is judged by its layout alone.
std::string JudgedBy(const secureviewer::DrawnPageVerdict& verdict)
{
    // Numbers the screens with MOST_INK_TILES.
    return verdict.pixels ? ", every character's ink seen in the page's pixels"
                          : ", by its layout only (no pixels judged: its text spans more than " +
                                std::to_string(secureviewer::MOST_INK_TILES) + " screens)";
}

}  // namespace

// The generation is captured so that a verdict arriving after another ShowPart is dropped.
void SecureViewer::CheckShownPage(const std::string& url)
{
    checkStarted = true;
    const int generation = pageGeneration;
    // No check runs; the view's own error page is judged as rule "error".
    if (pageLoadFailed) {
        // The view shows the engine's error page, not the part's.
        secureviewer::DrawnPageVerdict verdict;
        verdict.rule = "error";
        verdict.text = "the page did not load";
        OnChecked(generation, verdict);
        return;
    }
    const DrawnPageExpectation expectation = SecureViewerDataStore::getHandle()->DrawnPageOf(shownPart);
    CheckDrawnPage(url, expectation.text, [this, generation](const secureviewer::DrawnPageVerdict& verdict) {
        OnChecked(generation, verdict);
    });
}

void SecureViewer::CheckDrawnPage(const std::string& url, const std::optional<std::string>& expected,
                                  std::function<void(const secureviewer::DrawnPageVerdict&)> done)
{
    // Forwarded to the web view, which calls done with the verdict.
    web->CheckDrawnPage(url, expected, std::move(done));
}

void SecureViewer::CheckOffScreen(const std::string& url, const std::optional<std::string>& expected,
                                  std::function<void(const secureviewer::DrawnPageVerdict&)> done)
{
    // Checks a page that is not shown, given its URL and expected text.
    web->CheckOffScreen(url, expected, std::move(done));
}

void SecureViewer::OnChecked(int generation, const secureviewer::DrawnPageVerdict& verdict)
{
    // Drops a verdict of an earlier page, one after the end, or one no longer awaited.
    if (generation != pageGeneration || finished || !checkAwaited)
        return;
    // The part shown first had its look: the others' begin.
    offScreenAllowed = true;
    if (verdict.passed) {
        LogMessageText("SecureViewer: the drawn page passed its check",
                       "part " + std::to_string(shownPart + 1) + ", " + std::to_string(verdict.texts) + " texts, " +
                           std::to_string(verdict.boxes) + " boxes" + JudgedBy(verdict));
        checkAwaited = false;
        unchecked.erase(shownPart);
        UpdateSign();
        CheckNextOffScreen();
        return;
    }
    LogErrorText("SecureViewer: the drawn page failed its check",
                 "part " + std::to_string(shownPart + 1) + ": " + verdict.rule + " \"" + verdict.text + "\"");
    // FallBack reloads the shown part with its source text and marks it unchecked again. When
    // FallBack refuses instead, nothing follows.
    if (FallBack(shownPart, verdict.rule))
        CheckNextOffScreen();
}

void SecureViewer::CheckNextOffScreen()
{
    // Only one off-screen check runs at a time; offScreenPart holds the part being checked.
    if (!web || !offScreenAllowed || offScreenPart >= 0 || finished)
        return;
    // The part shown is checked in the view.
    auto next = unchecked.begin();
    // Only the first entry is skipped when it is the shown part, which is checked in the view.
    if (next != unchecked.end() && *next == shownPart)
        ++next;
    if (next == unchecked.end())
        return;
    const int part = *next;
    offScreenPart = part;
    // The version is captured; a FallBack meanwhile makes the verdict count for nothing.
    const int version = pageVersions[static_cast<size_t>(part)];
    const DrawnPageExpectation expectation = SecureViewerDataStore::getHandle()->DrawnPageOf(part);
    CheckOffScreen(partUrls[static_cast<size_t>(part)], expectation.text,
                   [this, part, version](const secureviewer::DrawnPageVerdict& verdict) {
                       OnCheckedOffScreen(part, version, verdict);
                   });
}

void SecureViewer::OnCheckedOffScreen(int part, int version, const secureviewer::DrawnPageVerdict& verdict)
{
    // Released first, so CheckNextOffScreen can start the next check.
    offScreenPart = -1;
    if (finished)
        return;
    if (verdict.rule == secureviewer::kProcessEndedRule || verdict.rule == "error") {
        // The page was not judged (its web process ended during the check,
        // or the check could not run): it is checked again, once the engine
        // is done with the process that ended, in a new one. A page left
        // unjudged three times fails its check (it may take the process
        // past its memory bound); checks left unjudged again and again
        // refuse the signature.
        LogErrorText("SecureViewer: the off-screen check was not judged",
                     "part " + std::to_string(part + 1) + ": " + verdict.rule + " \"" + verdict.text + "\"");
        // A verdict on a page the store no longer serves counts for nothing.
        if (version != pageVersions[static_cast<size_t>(part)] || unchecked.count(part) == 0) {
            CheckNextOffScreen();
            return;
        }
        if (++offScreenUnjudged > kMostUnjudgedChecks) {
            RefuseUnshown();
            return;
        }
        // The count for each page starts again when the part or its version changes, so a page
        // that fell back gets a fresh count.
        if (unjudgedPage != std::pair{part, version})
            unjudgedPage = {part, version}, unjudgedOfPage = 0;
        // A FallBack that fails has already refused. One that succeeds leaves the page to be
        // checked again under its new version.
        if (++unjudgedOfPage > kMostUnjudgedOfPage && !FallBack(part, "error"))
            return;
        // offScreenPart is held until the deferred call, so no other check starts before the
        // engine is done with the ended process.
        offScreenPart = part;
        CallAfter([this] {
            offScreenPart = -1;
            CheckNextOffScreen();
        });
        return;
    }
    // A verdict on a page the store no longer serves counts for nothing.
    if (version == pageVersions[static_cast<size_t>(part)] && unchecked.count(part) != 0) {
        if (verdict.passed) {
            LogMessageText("SecureViewer: the drawn page passed its check off the screen",
                           "part " + std::to_string(part + 1) + ", " + std::to_string(verdict.texts) + " texts, " +
                               std::to_string(verdict.boxes) + " boxes" + JudgedBy(verdict));
            unchecked.erase(part);
            UpdateSign();
        } else {
            LogErrorText("SecureViewer: the drawn page failed its check off the screen",
                         "part " + std::to_string(part + 1) + ": " + verdict.rule + " \"" + verdict.text + "\"");
            // A failed FallBack has refused the signature, so no further check is started.
            if (!FallBack(part, verdict.rule))
                return;
        }
    }
    CheckNextOffScreen();
}

bool SecureViewer::FallBack(int part, const std::string& rule)
{
    // The store replaces the part with its source text and the WhatFailed line.
    if (!SecureViewerDataStore::getHandle()->ShowSourceText(part, WhatFailed(rule))) {
        // Not even its source text shows whole: nothing of it can be signed.
        RefuseUnshown();
        return false;
    }
    // The new version voids any verdict still in flight, and the part must pass again.
    ++pageVersions[static_cast<size_t>(part)];
    unchecked.insert(part);
    if (part == shownPart)
        ShowPart(part);
    UpdateSign();
    return true;
}

void SecureViewer::RefuseUnshown()
{
    LogErrorText("SecureViewer", "the part cannot be shown, the signature is refused");
    // refused makes ShowModal return -1 when called afterwards. Calling wxDialog::EndModal
    // directly keeps kViewerErrorCode, which SecureViewer::EndModal would replace with
    // kCancelCode.
    finished = true;
    refused = true;
    errorCode = kViewerErrorCode;
    UpdateSign();
    if (IsModal())
        wxDialog::EndModal(-1);
    else
        SetReturnCode(-1);
}

void SecureViewer::OnWebProcessEnded(secureviewer::WebProcessEnd why)
{
    const char* reason = why == secureviewer::WebProcessEnd::PastMemoryBound ? "it passed its memory bound"
                         : why == secureviewer::WebProcessEnd::EndedByProgram ? "the program ended it"
                                                                               : "it crashed";
    LogErrorText("SecureViewer: the view's web process ended",
                 std::string(reason) + ", showing part " + std::to_string(shownPart + 1));
    if (signing) {
        // Kept until Sign returns; OnSign handles it then, and only if the signature was not made.
        endedWhileSigning = why;
        return;
    }
    if (finished || shownPart < 0)
        return;
    // The view is blank now: what it cannot show is not signed. A check of
    // the page that went with the process counts no more.
    ++pageGeneration;
    // "Sign" stays off until the notice has loaded.
    shownLoaded = false;
    if (SecureViewerDataStore::getHandle()->ShowNotice(shownPart)) {
        ++pageVersions[static_cast<size_t>(shownPart)];
        // The notice gets a new version and must pass its check again.
        unchecked.insert(shownPart);
        UpdateSign();
        // Loaded once the engine is done with the ended process: a load
        // started while it tells of the end draws nothing. Only the events
        // of that load count.
        CallAfter([this, part = shownPart] {
            if (finished)
                return;
            awaitingNotice = true;
            noticeFailed = false;
            ShowPart(part);
        });
        return;
    }
    // Not even the part's notice: nothing of it can be shown.
    RefuseUnshown();
}

void SecureViewer::OnPartChoice(wxCommandEvent&)
{
    // Entries are "1" to the part count. Text that is not wholly a number, or is out of range, is
    // ignored.
    const std::string text = partChoice->GetStringSelection().utf8_string();
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || (end && *end != '\0'))
        return;
    if (n >= 1 && static_cast<size_t>(n) <= partUrls.size())
        ShowPart(static_cast<int>(n - 1));
}

void SecureViewer::OnSign(wxCommandEvent&)
{
    // Only a page that passed its check is signed.
    if (!signButton->IsEnabled() || finished)
        return;
    // Setting the frame style alone drops wxSTAY_ON_TOP, so any window Sign opens is not hidden
    // behind the viewer.
    SetWindowStyleFlag(kFrameStyle);
    Refresh();
    LogMessageText("SecureViewer Sign", "");
    // signing keeps "Sign" disabled, and defers a process end, while Sign runs.
    signing = true;
    UpdateSign();
    const bool signedPart = Sign();
    signing = false;
    if (!signedPart) {
        UpdateSign();
        // The user saw the part before signing; a view that went blank
        // meanwhile is dealt with now.
        if (const auto ended = endedWhileSigning) {
            endedWhileSigning.reset();
            OnWebProcessEnded(*ended);
        }
        return;
    }
    finished = true;
    LogMessageText("SecureViewer Success", "");
    signButton->Enable();
    // Code 0 keeps errorCode as it is.
    EndModal(0);
}

bool SecureViewer::ConfirmCancel()
{
    // Only a yes ends the dialog.
    return AskYesNo(_("Wollen sie wirklich abbrechen?"), _("Abbruch"), wxICON_INFORMATION, this);
}

void SecureViewer::OnCancel(wxCloseEvent& event)
{
    // The close request never reaches the toolkit's default handler, which
    // would end the dialog with a positive id.
    if (event.CanVeto())
        event.Veto();
    if (finished)
        return;
    if (!ConfirmCancel())
        return;
    finished = true;
    LogMessageText("SecureViewer User Cancel", "");
    errorCode = kCancelCode;
    EndModal(-1);
}

void SecureViewer::EndModal(int retCode)
{
    // Any nonzero code becomes -1 with the cancel code.
    if (retCode != 0) {
        retCode = -1;
        finished = true;
        errorCode = kCancelCode;
    }
    if (IsModal())
        wxDialog::EndModal(retCode);
    else
        SetReturnCode(retCode);
}

// The secure viewer: a modal dialog that shows the user what is about to be
// signed and makes the signature when the user presses "Sign". The variants
// (XML signature, CMS signature, remote card session) say what is shown and
// how the signature is made through the four virtual operations below.
//
// Use: create with new, fill the variant's data, Frame(), ShowModal(), read
// the result (0: signed; -1: cancelled, errorCode 6001), delete.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <wx/dialog.h>

#include "securityLayer/token/viewer/SecureViewerDisplay.h"

class wxButton;
class wxChoice;
class wxCommandEvent;
class wxCloseEvent;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxWebView;

namespace secureviewer {
class WebView;
enum class WebProcessEnd;
struct DrawnPageVerdict;
}

class SecureViewer : public wxDialog {
public:
    static constexpr int ID_SIGN = 5010;
    static constexpr int ID_PART_CHOICE = 5031;
    static constexpr int ID_WEBVIEW = 5032;

    SecureViewer(const std::string& requestUrl, bool qualified);
    ~SecureViewer() override;

    SecureViewer(const SecureViewer&) = delete;
    SecureViewer& operator=(const SecureViewer&) = delete;

    // Builds the window; the variant's data must be set before. When the
    // web view cannot be made (its module does not load), the data cannot be
    // shown: "Sign" is disabled, errorCode is 5000 and ShowModal ends at
    // once with -1, showing nothing.
    //
    // "Sign" is enabled only once the page of every part passed its check
    // (DrawnPageCheck.h), and the page shown passed it in the view: first
    // the part shown, in the view, then each other part, off the screen in
    // one view beside it laid out as large, one after another, the parts
    // never chosen too. A page that fails it is replaced by the part's
    // source text with a line naming what failed (a part that is no text,
    // by its notice), and "Sign" waits for that page's check; when that
    // fails too, or the page does not load, the dialog ends with -1 and
    // errorCode 5000. An address a file part sends the view to and a large
    // text part (LARGE_TEXT_SIZE) are not checked.
    //
    // When the off-screen view's web process ends while it checks a part
    // (or the check cannot run), the part is checked again in a new
    // process; a page left unjudged three times fails its check; more than
    // eight checks left unjudged in one dialog end it with -1 and errorCode
    // 5000 at once.
    //
    // When the view's web process ends (it crashed or passed its memory
    // bound) while it shows a part, the view is blank: the part is shown
    // as its notice from then on, in a new process, and "Sign" waits for
    // that page. When even the notice cannot be shown, the dialog ends with
    // -1 and errorCode 5000.
    void Frame();

    int ShowModal() override;

    std::string GetErrorInfo() const { return errorInfo; }

    // Registers one part's content in the viewer data store and sets its
    // address in partUrls; false for an index out of range or one already
    // registered. images: the signed images an HTML part shows; signedBytes:
    // the signed bytes where they differ from the data shown; excluded: the
    // bytes left out of the signature, which the data shown marks.
    bool AddViewerData(int index, int contentType, const std::vector<unsigned char>& data,
                       bool isBase64, bool isRedirect,
                       const std::vector<secureviewer::SignedImage>& images = {},
                       const std::vector<unsigned char>* signedBytes = nullptr,
                       const secureviewer::ExcludedRange* excluded = nullptr);

    // Ends the dialog. Only 0 (signed) stands; every other result, e.g. the
    // refusal of all dialogs at shutdown, ends it as cancelled (-1, 6001).
    void EndModal(int retCode) override;

    // The variant's operations.
    virtual bool Sign() = 0;
    virtual int GetPartCount() = 0;
    virtual int GetDocumentCount() = 0;
    virtual bool PreparePart(int index) = 0;

    std::string requestUrl;
    int errorCode = 0;
    std::string errorInfo;
    bool finished = false;
    std::string referer;
    bool includeIssuerSerial = false;
    std::vector<std::string> partUrls;
    // For a file part, the address its page redirects to (where the view's
    // load of it ends); empty for the others.
    std::vector<std::string> partTargets;
    bool qualified = false;

    // Controls, for the variants and tests.
    wxStaticText* titleLabel = nullptr;
    wxStaticText* partLabel = nullptr;
    wxChoice* partChoice = nullptr;
    wxStaticText* partCountLabel = nullptr;
    wxWebView* webView = nullptr;  // null when it could not be made
    wxStaticText* documentsLabel = nullptr;
    wxButton* signButton = nullptr;
    wxPanel* mainPanel = nullptr;
    wxStaticBitmap* logo = nullptr;

    // "Qualified signature for <host>" and its siblings (untranslated form).
    static std::string TitleText(const std::string& requestUrl, bool qualified);

protected:
    void OnSign(wxCommandEvent& event);
    void OnPartChoice(wxCommandEvent& event);
    void OnCancel(wxCloseEvent& event);
    // Asks whether to cancel; true when the user answered Yes.
    virtual bool ConfirmCancel();
    // Loads the part of that index into the web view.
    void ShowPart(int index);
    // Checks the page the view shows at url (WebView::CheckDrawnPage).
    virtual void CheckDrawnPage(const std::string& url, const std::optional<std::string>& expected,
                                std::function<void(const secureviewer::DrawnPageVerdict&)> done);
    // Checks the page at url off the screen (WebView::CheckOffScreen).
    virtual void CheckOffScreen(const std::string& url, const std::optional<std::string>& expected,
                                std::function<void(const secureviewer::DrawnPageVerdict&)> done);

private:
    void SetTitleAndFont();
    void DoLayout();
    // The width of the screen's room for windows where the dialog is.
    int ScreenWidth() const;
    void MakeWebView();
    void OnLoaded(const std::string& url);
    void OnLoadFailed(const std::string& url);
    // A load that ended at url is the load of the part shown.
    bool EndsShownLoad(const std::string& url) const;
    void OnWebProcessEnded(secureviewer::WebProcessEnd why);
    void CheckShownPage(const std::string& url);
    void OnChecked(int generation, const secureviewer::DrawnPageVerdict& verdict);
    // Starts the check of the next part whose page has not passed, other
    // than the one shown, off the screen, unless one runs.
    void CheckNextOffScreen();
    void OnCheckedOffScreen(int part, int version, const secureviewer::DrawnPageVerdict& verdict);
    // The page of part failed its check (rule): the store serves its source
    // text (or notice) from now on, which is checked in turn. False when it
    // serves such a page already: the dialog is refused (RefuseUnshown).
    bool FallBack(int part, const std::string& rule);
    // "Sign" enabled exactly when every page passed and the one shown has
    // passed in the view (and no signature runs, the dialog goes on).
    void UpdateSign();
    // Nothing of the part can be shown: the dialog ends with -1 and 5000,
    // or, before it is shown, ShowModal does.
    void RefuseUnshown();
    bool IsAllowedUrl(const std::string& url) const;
    void StoreWindowSize();

    wxPanel* topSpacer = nullptr;
    wxPanel* leftSpacer = nullptr;
    wxPanel* rightSpacer = nullptr;
    wxPanel* middleSpacer = nullptr;
    wxPanel* bottomGap = nullptr;
    bool built = false;
    // The width the window opened at before a PDF part widened it, and the
    // width it was widened to; 0 when no part widened it. The width a
    // part needs is no width of the user's: the next dialog opens at the
    // width its own parts need.
    int ownWidth = 0;
    int widenedWidth = 0;
    // The web view's driver from the viewer's web module.
    std::unique_ptr<secureviewer::WebView> web;
    // The addresses the view may show: the parts' and those that file parts
    // redirect to.
    std::unordered_set<std::string> allowedUrls;
    // The part last loaded into the view; -1 before the first.
    int shownPart = -1;
    // Counts the loads of ShowPart: a check's verdict counts only for the
    // load it was made for.
    int pageGeneration = 0;
    // The page loading or shown waits for its check; it was started; the
    // load failed.
    bool checkAwaited = false;
    bool checkStarted = false;
    bool pageLoadFailed = false;
    // The load of the part shown has ended (loaded or failed): before that
    // the view may still show nothing of it, and "Sign" waits, checked part
    // or not.
    bool shownLoaded = false;
    // The parts whose page, as the store serves it now, has not passed its
    // check; and for each part the number of times the store changed its
    // page, so that a verdict on a page no longer served counts for nothing.
    std::set<int> unchecked;
    std::vector<int> pageVersions;
    // The part checked off the screen now; -1 when none is. Off-screen
    // checks start once the part shown first has loaded.
    int offScreenPart = -1;
    bool offScreenAllowed = false;
    // The off-screen checks left unjudged (the web process ended, the
    // check could not run), and those of the page last left so (its part
    // and page version).
    int offScreenUnjudged = 0;
    std::pair<int, int> unjudgedPage{-1, -1};
    int unjudgedOfPage = 0;
    // A part's notice is loading after the view's web process ended.
    bool awaitingNotice = false;
    bool noticeFailed = false;  // that load failed
    bool refused = false;       // RefuseUnshown ended it
    // Sign runs; the web process ended meanwhile.
    bool signing = false;
    std::optional<secureviewer::WebProcessEnd> endedWhileSigning;
};

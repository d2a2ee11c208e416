// The secure viewer's web view is a document viewer and nothing more: it
// runs no page script, opens no window, downloads nothing, keeps nothing in
// its caches and offers no history navigation. The address rule (only the
// viewer's own parts) stays with the viewer's wxEVT_WEBVIEW_NAVIGATING
// handler, which the toolkit also asks for frames.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "securityLayer/token/viewer/ViewerWebModule.h"

class wxWebView;
class wxWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace secureviewer {

// What the view reports for the log: a line's name and text.
using WebViewLog = std::function<void(const std::string& name, const std::string& text)>;

// Applies the settings above to a freshly created web view through its
// WebKit backend. False, with why set, when the view has no WebKit backend.
bool LockDownWebView(wxWebView* view, const WebViewLog& log, std::string& why);

// A toolkit web view showing about:blank whose web process takes at most
// memoryLimitMiB (ViewerWebModule.h): the views of one bound share a web
// context of their own that keeps nothing on disk. Null, with why set, when
// no such view can be made.
wxWebView* NewBoundedWebView(wxWindow* parent, int id, unsigned memoryLimitMiB, std::string& why);

// Calls ended, on the GUI thread, each time the view's web process ends.
void WatchWebProcess(wxWebView* view, std::function<void(WebProcessEnd)> ended);

// A view of the same kind beside a shown one, off the screen: a WebKit view
// on the shown view's web context (so its web process has the same bound),
// with the same settings and handlers as LockDownWebView gives, in a window
// that is never on the screen. It loads only the addresses allowUrl allows;
// the page's own navigations to any other are refused. One load at a time.
class OffScreenView {
public:
    // Null, with why set, when none can be made beside shown.
    static std::unique_ptr<OffScreenView> Make(WebKitWebView* shown, const WebViewLog& log,
                                               std::function<bool(const std::string& url)> allowUrl,
                                               std::string& why);
    ~OffScreenView();
    OffScreenView(const OffScreenView&) = delete;
    OffScreenView& operator=(const OffScreenView&) = delete;

    WebKitWebView* Native() const { return view; }

    // Lays the view out width x height pixels and loads url; calls ended on
    // the GUI thread once the load has ended: true when the page loaded,
    // false when it failed or the view's web process ended first. A load
    // started before this one ends without a call, and its end is not this
    // one's.
    void Load(const std::string& url, int width, int height, std::function<void(bool loaded)> ended);

    // Calls ended on the GUI thread each time the view's web process ends
    // (the next load starts a new one). How many times it ended so far.
    void WatchProcess(std::function<void()> ended) { processEnded = std::move(ended); }
    unsigned ProcessEnds() const { return processEnds; }

private:
    friend struct OffScreenSignals;
    OffScreenView() = default;
    void End(bool loaded);

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<bool(const std::string&)> allowUrl;
    WebViewLog log;
    std::function<void(bool)> pending;
    std::string loading;  // the address of the load pending answers
    bool failed = false;
    std::function<void()> processEnded;
    unsigned processEnds = 0;
};

}  // namespace secureviewer

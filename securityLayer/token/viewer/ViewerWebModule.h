// The secure viewer's web view lives in a module of its own,
// lib/tessera/libtessera_viewer_web.so beside the program's bin/ folder,
// loaded when a viewer first opens: the browser engine behind the view is
// large, and the program starts and idles without it. The module and the
// program share only this interface.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "securityLayer/token/viewer/DrawnPageCheck.h"

class wxWebView;
class wxWindow;

namespace secureviewer {

// Why a view's web process ended.
enum class WebProcessEnd {
    Crashed,
    PastMemoryBound,  // it took more than its bound (below)
    EndedByProgram,
};

// What the view asks of the viewer that holds it. The view keeps copies.
struct WebViewHooks {
    // May the view show this address (top-level navigation and frames)?
    // False vetoes the load.
    std::function<bool(const std::string& url)> allowUrl;
    // The page at url has loaded. A load that failed reports failed first,
    // then loaded.
    std::function<void(const std::string& url)> loaded;
    std::function<void(const std::string& url)> failed;
    // A message line for the program's log: its name and text.
    std::function<void(const std::string& name, const std::string& text)> logMessage;
    // The view's web process ended: the view shows nothing until it loads
    // again, in a new process.
    std::function<void(WebProcessEnd why)> processEnded;
};

// The most memory a view's web process may take, in MiB. From half of it on
// the process gives back what it can; past it, it is ended. The largest
// text part the post cap allows takes the process to about 1 GB when laid
// out whole.
inline constexpr unsigned kWebProcessMemoryLimitMiB = 2048;

// The rule of the verdict of an off-screen check whose web process ended
// while it ran: the page was not judged.
inline constexpr const char* kProcessEndedRule = "ended";

// One web view made by the module: a child window of the given parent that
// the toolkit destroys with it; this object only drives it and may go first.
class WebView {
public:
    virtual ~WebView() = default;
    virtual wxWebView* View() = 0;
    virtual wxWindow* Window() = 0;
    // Loads url (about:blank for an empty one).
    virtual void Load(const std::string& url) = 0;
    virtual void Stop() = 0;
    // Checks the page the view drew (DrawnPageCheck.h) once it shows url,
    // expecting the text given (none: the page's own text), and calls done
    // with the verdict on the GUI thread, a failed one when the view shows
    // another page. The page's pictures are taken in two views off the
    // screen laid out as this one (the person never sees it scroll or lose
    // its text). done is not called once this object is gone.
    virtual void CheckDrawnPage(const std::string& url, const std::optional<std::string>& expected,
                                std::function<void(const DrawnPageVerdict&)> done) = 0;
    // The same check of the page at url, loaded into a second view off the
    // screen, laid out as large as this one is now (OffScreenView in
    // SecureViewerWebView.h: the same web context, settings and address
    // rule), so that a part is checked without being shown. The views are
    // made once and serve every later check, one page at a time. done gets the
    // verdict on the GUI thread, a failed one when the page did not load or
    // the view's web process ended; one check at a time (a call while one
    // runs leaves the first without an answer). When the off-screen view's
    // web process ends during the check, done gets the verdict
    // kProcessEndedRule at once, and the next check runs in a new process.
    // done is not called once this object is gone.
    virtual void CheckOffScreen(const std::string& url, const std::optional<std::string>& expected,
                                std::function<void(const DrawnPageVerdict&)> done) = 0;
};

// The module's one entry point: a locked-down view (SecureViewerWebView.h)
// that runs no page script but the host's own check (CheckDrawnPage,
// CheckOffScreen),
// showing about:blank, with history and context menu off, whose web process
// takes at most memoryLimitMiB. Null, with error set, when no such view can
// be made.
using CreateWebViewFunction = WebView* (*)(wxWindow* parent, int id, const WebViewHooks* hooks,
                                           unsigned memoryLimitMiB, std::string* error);
inline constexpr const char* kCreateWebViewSymbol = "tessera_viewer_web_create_v4";
inline constexpr const char* kWebModuleName = "libtessera_viewer_web.so";

// The program's side (ViewerModules.cpp).

// The module's absolute path, from the folder of /proc/self/exe; empty when
// that cannot be read.
std::string WebModulePath();

// Loads the module on the first call and returns its entry point; later
// calls reuse it. Null, with error set to why, when it cannot be loaded.
CreateWebViewFunction LoadWebModule(std::string& error);

// For tests: the module is looked for at path instead of its own place
// (an empty path restores that).
void SetWebModulePathForTesting(const std::string& path);

// The memory bound the viewer gives its views' web process:
// kWebProcessMemoryLimitMiB, or what a test set (0 restores that).
unsigned WebProcessMemoryLimitMiB();
void SetWebProcessMemoryLimitForTesting(unsigned mib);

}  // namespace secureviewer

// The secure viewer's web view lives in a module of its own,
// lib/tessera/libtessera_viewer_web.so beside the program's bin/ folder,
// loaded when a viewer first opens: the browser engine behind the view is
// large, and the program starts and idles without it. The module and the
// program share only this interface.
#pragma once

#include <functional>
#include <string>

class wxWebView;
class wxWindow;

namespace secureviewer {

// What the view asks of the viewer that holds it. The view keeps copies.
struct WebViewHooks {
    // May the view show this address (top-level navigation and frames)?
    // False vetoes the load.
    std::function<bool(const std::string& url)> allowUrl;
    // A page has loaded.
    std::function<void()> loaded;
    // A message line for the program's log: its name and text.
    std::function<void(const std::string& name, const std::string& text)> logMessage;
};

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
};

// The module's one entry point: a locked-down view (SecureViewerWebView.h)
// showing about:blank, with history and context menu off. Null, with error
// set, when no such view can be made.
using CreateWebViewFunction = WebView* (*)(wxWindow* parent, int id, const WebViewHooks* hooks,
                                           std::string* error);
inline constexpr const char* kCreateWebViewSymbol = "tessera_viewer_web_create_v1";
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

}  // namespace secureviewer

// The secure viewer's web view is a document viewer and nothing more: it
// runs no page script, opens no window, downloads nothing, keeps nothing in
// its caches and offers no history navigation. The address rule (only the
// viewer's own parts) stays with the viewer's wxEVT_WEBVIEW_NAVIGATING
// handler, which the toolkit also asks for frames.
#pragma once

#include <functional>
#include <string>

#include "securityLayer/token/viewer/ViewerWebModule.h"

class wxWebView;
class wxWindow;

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

}  // namespace secureviewer

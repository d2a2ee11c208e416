// The secure viewer's web view is a document viewer and nothing more: it
// runs no page script, opens no window, downloads nothing, keeps nothing in
// its caches and offers no history navigation. The address rule (only the
// viewer's own parts) stays with the viewer's wxEVT_WEBVIEW_NAVIGATING
// handler, which the toolkit also asks for frames.
#pragma once

#include <functional>
#include <string>

class wxWebView;

namespace secureviewer {

// What the view reports for the log: a line's name and text.
using WebViewLog = std::function<void(const std::string& name, const std::string& text)>;

// Applies the settings above to a freshly created web view through its
// WebKit backend. False, with why set, when the view has no WebKit backend.
bool LockDownWebView(wxWebView* view, const WebViewLog& log, std::string& why);

}  // namespace secureviewer

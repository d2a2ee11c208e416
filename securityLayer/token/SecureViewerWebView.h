// The secure viewer's web view is a document viewer and nothing more: it
// runs no page script, opens no window, downloads nothing, keeps nothing in
// its caches and offers no history navigation. The address rule (only the
// viewer's own parts) stays with the viewer's wxEVT_WEBVIEW_NAVIGATING
// handler, which the toolkit also asks for frames.
#pragma once

class wxWebView;

namespace secureviewer {

// Applies the settings above to a freshly created web view through its
// WebKit backend. False when the view has no WebKit backend.
bool LockDownWebView(wxWebView* view);

}  // namespace secureviewer

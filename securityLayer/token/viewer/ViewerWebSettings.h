// The web engine's settings of the secure viewer's view: a document viewer
// that runs no page script (only the host's own), opens no window, keeps
// nothing in its storage or caches, has no plug-ins, WebGL, audio or
// developer tools, and draws no text smaller than the reading floor.
#pragma once

typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebView WebKitWebView;

namespace secureviewer {

// The smallest size in px the view draws text at: every smaller text that
// has a size at all is drawn at it.
inline constexpr int READING_FLOOR_PX = 12;

void ApplyViewerSettings(WebKitSettings* settings);

// The view's own style sheet, at the user's level of the cascade, which no
// declaration of a page outranks (not even an !important one): the page
// scrolls as a whole by the person's own means (wheel, keys, scroll bar),
// whatever it does to its root and body, and the body clips nothing.
extern const char* const VIEWER_USER_SHEET;

// Adds VIEWER_USER_SHEET to the pages view shows from now on.
void AddViewerUserSheet(WebKitWebView* view);

}  // namespace secureviewer

// The web engine's settings of the secure viewer's view: a document viewer
// that runs no page script (only the host's own), opens no window, keeps
// nothing in its storage or caches, has no plug-ins, WebGL, audio or
// developer tools, and draws no text smaller than the reading floor.
#pragma once

typedef struct _WebKitSettings WebKitSettings;

namespace secureviewer {

// The smallest size in px the view draws text at: every smaller text that
// has a size at all is drawn at it.
inline constexpr int READING_FLOOR_PX = 12;

void ApplyViewerSettings(WebKitSettings* settings);

}  // namespace secureviewer

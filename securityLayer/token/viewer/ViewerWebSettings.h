// The web engine's settings of the secure viewer's view: a document viewer
// that runs no page script (only the host's own), opens no window, keeps nothing in its storage or
// caches and has no plug-ins, WebGL, audio or developer tools.
#pragma once

typedef struct _WebKitSettings WebKitSettings;

namespace secureviewer {

void ApplyViewerSettings(WebKitSettings* settings);

}  // namespace secureviewer

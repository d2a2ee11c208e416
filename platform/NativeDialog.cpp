#include "platform/NativeDialog.h"

#include <dlfcn.h>

namespace platform {

bool EndNativeDialog(void* handle, int answer)
{
    // The toolkit library is loaded by the GUI library already; its dialog
    // call is looked up there rather than linked, so that building needs no
    // toolkit headers.
    using Respond = void (*)(void*, int);
    static const auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    if (!respond || !handle)
        return false;
    respond(handle, answer);
    return true;
}

}  // namespace platform

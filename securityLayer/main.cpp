// Entry point of tessera: the toolkit's standard entry for a GUI program,
// after the settings the toolkit must find before it starts. The application
// object does all the work.
#include <wx/app.h>

#include "securityLayer/app/Application.h"
#include "platform/HeapSettings.h"
#include "platform/Process.h"
#include "platform/ToolkitEnvironment.h"

wxIMPLEMENT_APP_NO_MAIN(Application);

int main(int argc, char** argv)
{
    // Before anything else: this may start the program again.
    platform::UseHugePagesForLargeBlocks(argv);
    // The threads share a few arenas, so what they free is used again.
    platform::BoundHeap();
    // No process of the user, the render programs we start included, may
    // read this process's memory or attach to it: it holds keys and PINs.
    KeepMemoryFromOtherProcesses();
    platform::PrepareToolkitEnvironment();
    return wxEntry(argc, argv);
}

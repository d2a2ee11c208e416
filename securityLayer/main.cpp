// Entry point of tessera: the toolkit's standard entry for a GUI program,
// after the settings the toolkit must find before it starts. The application
// object does all the work.
#include <wx/app.h>

#include "securityLayer/app/Application.h"
#include "platform/ToolkitEnvironment.h"

wxIMPLEMENT_APP_NO_MAIN(Application);

int main(int argc, char** argv)
{
    platform::PrepareToolkitEnvironment();
    return wxEntry(argc, argv);
}

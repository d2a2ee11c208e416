// Entry point of tessera: the toolkit's standard entry for a GUI program.
// The application object does all the work.
#include "securityLayer/app/Application.h"

wxIMPLEMENT_APP(Application);

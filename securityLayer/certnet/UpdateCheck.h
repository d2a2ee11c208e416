// The update check, about ten seconds after start: update.ini from the update
// server announces the current program version (offered in the update
// dialog) and the current version of the server rules file BkuConfig.xml
// (downloaded and applied at once). Both files come over HTTPS from a server
// whose certificate verifies in the program's certificate store and names
// the update host; the download itself accepts only that certificate's key.
#pragma once

#include <string>

#include "securityLayer/certnet/UpdateServer.h"

// True when the response head's status line says 200.
bool ResponseStatusIs200(const std::string& header);

// Fetches update.ini: true when it came from a trusted server and holds
// "prog_vers"; the flags then say whether a newer program or rules file is
// offered.
bool CheckForUpdates(bool& newProgram, bool& newConfiguration);

// Downloads, stores and applies BkuConfig.xml; true when the file was stored.
bool UpdateBkuConfig();

// What the application does when the update timer fires: the check, the
// update dialog when a newer program is offered and updates are allowed,
// and the rules download when a newer one is offered. It runs outside any
// request open on the thread: on its transfers' own deadlines and a work
// budget of its own.
void RunUpdateCheck();

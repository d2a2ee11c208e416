// The network parts of start-up and exit: libcurl's global state (once,
// before other threads start), the server rules file, the server-certificate
// cache, and the network callbacks of filigree and the certificate store.
#pragma once

// Call after filigree's initialisation and the shared images.
void StartNetwork();
// Empties and deletes the server-certificate cache and the server rules.
void StopNetwork();

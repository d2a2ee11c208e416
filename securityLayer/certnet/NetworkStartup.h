// The network parts of start-up and exit: libcurl's global state (once,
// before other threads start), the server rules file, the server-certificate
// cache, and the network callbacks of filigree and the certificate store.
#pragma once

#include <string>

#include "securityLayer/slcore/AccessControl.h"

// Call after filigree's initialisation and the shared images.
void StartNetwork();
// Gives the engine its network steps: the server-certificate session of each
// request and the DataURL delivery.
void RegisterNetworkSubsystem();
// The server check of the classification: the certificate of the server
// behind url (from this request's cache or the server), entered into the
// cache and put through DomainCheck.
ServerCertificateResult CheckServerCertificate(const std::string& url, const std::string& host);
// Empties and deletes the server-certificate cache and the server rules.
void StopNetwork();

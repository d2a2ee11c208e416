// The network parts of start-up and exit: the download helper's settings,
// libcurl's global state (once, before other threads start), the
// server-certificate cache, and the network callbacks of filigree and the
// certificate store. The server rules file (BkuConfig) is loaded and released
// by the start-up and exit steps themselves.
#pragma once

#include <string>

#include "securityLayer/slcore/AccessControl.h"

// Gives the engine's download helper (stylesheet downloads) the network
// settings of the settings store.
void InstallDownloadHelper();
// Creates the server-certificate cache and installs the network callbacks.
// Call after filigree's initialisation and the request schemas.
void StartNetwork();
// Gives the engine its network steps: the server-certificate session of each
// request and the DataURL delivery.
void RegisterNetworkSubsystem();
// The server check of the classification: the certificate of the server
// behind url (from this request's cache or the server), entered into the
// cache and put through DomainCheck.
ServerCertificateResult CheckServerCertificate(const std::string& url, const std::string& host);
// Takes the download helper's settings back, then empties and deletes the
// server-certificate cache.
void StopNetwork();

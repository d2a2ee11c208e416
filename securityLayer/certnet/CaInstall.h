// Installing the local CA certificate as trusted, once per CA: into the
// user's shared NSS database (~/.pki/nssdb, read by Chromium and Opera) and
// into every Firefox profile, both through NSS certutil. Records in the
// settings ("Certstore_*") remember what is done; a new CA clears them.
#pragma once

#include <string>
#include <vector>

// Start-up step: makes or keeps the local certificates, then installs the CA
// where its records say it is missing. False only when the certificates
// could not be made.
bool InstallCaCertificates();

// Opera keeps no database of its own on this platform: always "".
std::string GetOperaPath();

// Installs the CA into each Firefox profile of profiles.ini: the old entry of
// its nickname is deleted, then the CA is added with the trust "TCu,Ccu".
// False when there is no profiles.ini, no certutil, or an add failed.
bool InstallFirefoxProfiles();

// The profile folders named by a profiles.ini text ([Profile*] sections,
// Path with IsRelative=1 relative to base), in file order.
std::vector<std::string> FirefoxProfileFolders(const std::string& iniText, const std::string& base);

// The wait for one certutil run, in milliseconds.
constexpr int kCertutilTimeoutMs = 30000;

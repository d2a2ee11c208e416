// The update check, about ten seconds after start: update.ini from the update
// server announces the current program version (offered in the update
// dialog) and the current version of the server rules file BkuConfig.xml
// (downloaded and applied at once). Both files come over HTTPS from a server
// whose certificate verifies in the program's certificate store and names
// the update host; the download itself accepts only that certificate's key.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/slcertificate/slCertificate.h"

class HTTPClient;

// The update server's host name (fixed at build time).
extern const char* const UpdateHost;
std::string UpdateInfoUrl();
std::string UpdateConfigUrl();

// The group of update.ini that this platform reads.
constexpr const char* kUpdateIniGroup = "linux";

// Trusts the server of client's URL: fetches its certificate, verifies it
// (with the system fallback when allowed), and checks that it names the
// update host. On success trusted holds the certificate, which the caller
// pins for the download. progress (may be empty) gets 15, 20, 25 and 30.
bool TrustUpdateServer(HTTPClient& client, Quillon::slCertificate& trusted, bool withSystemFallback,
                       bool logVerify, const std::function<void(int)>& progress = {});

// The certificate's status against the system's trust store (OpenSSL's
// default paths, SSL_CERT_FILE and SSL_CERT_DIR included), with chain as
// untrusted intermediates and the TLS server purpose: 0 valid, 4 expired,
// 2 no issuer found, 5 anything else.
int VerifyCertificateMicrosoft(const Quillon::slCertificate& certificate,
                               const std::vector<std::vector<unsigned char>>& chain);

// The keys and values of update.ini's group for this platform.
using UpdateIniValues = std::map<std::string, std::string>;
// Reads update.ini's text (ini format: "[group]" lines, "key=value" lines,
// blanks around both trimmed, ";" and "#" comments, the first of repeated
// keys counts) into values. False when the text is empty or not UTF-8. Lines
// it does not understand are skipped.
bool ReadUpdateIni(const std::string& body, UpdateIniValues& values);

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
// and the rules download when a newer one is offered.
void RunUpdateCheck();

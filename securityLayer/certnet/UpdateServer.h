// The update server as both the update check and the update dialog meet it:
// its host and the two URLs, the trust check of its certificate, and the
// reading of its information file update.ini.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/fileconf.h>

#include "libs/slcertificate/slCertificate.h"

class HTTPClient;

// The update server's host name (fixed at build time).
extern const char* const UpdateHost;
std::string UpdateInfoUrl();
std::string UpdateConfigUrl();

// The group of update.ini that the program reads.
constexpr const char* kUpdateIniGroup = "win32";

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

// update.ini's text (UTF-8; other bytes read as an empty file) read with the
// toolkit's file configuration and its rules (comments, blanks, quotes and
// escapes, names compared without case), the group kUpdateIniGroup selected.
// Environment variables in values are left as written; the reader's
// complaints and assertions about malformed lines go nowhere.
std::unique_ptr<wxFileConfig> ReadUpdateIni(const std::string& body);

// "bku_config_version" of an update.ini: a decimal integer, else -1 (also
// when missing).
long UpdateIniConfigVersion(const wxFileConfig& ini);

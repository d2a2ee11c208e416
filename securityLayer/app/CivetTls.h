// TLS start-up of the embedded web server library. CivetWeb loads OpenSSL by
// name at run time and needs a symbol that OpenSSL 3 only offers as a macro;
// tessera ships a small shim library (SONAME libssl.so) that supplies it. The
// shim is loaded globally before CivetWeb's library initialisation, so that
// CivetWeb's own dlopen finds it. The shim also lets CivetWeb serve the
// connections whose handshake the HTTPS server's head gate ran
// (TlsHeadGate.h).
#pragma once

#include <string>

// Where the shim is looked for, in this order: the environment variable
// TESSERA_SSLSHIM (an absolute file path; others are not loaded), <InstallDir>/lib/libtessera_sslshim.so when
// installDir is not empty, and lib/libtessera_sslshim.so next to the
// program's own folder (<program folder>/../lib).
std::string FindSslShim(const std::string& installDir = std::string());

// Loads the shim (once per process) and initialises CivetWeb with TLS.
// Returns whether CivetWeb reports TLS as usable. Safe to call repeatedly and
// from several threads; later calls return the first call's result.
bool InitCivetTls(const std::string& installDir = std::string());

// True once the shim serves the connections the head gate hands over
// (after InitCivetTls): the shim is loaded and the installed CivetWeb is the
// version whose order of TLS calls the hand-over rests on. Otherwise the
// HTTPS server does not start, and the log says why.
bool CivetTlsTakesHandshakes();

// Whether the hand-over works with the CivetWeb of this version (its
// mg_version()).
bool CivetVersionTakesHandOver(const std::string& version);

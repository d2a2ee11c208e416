// Shared helpers of the card tests: a private environment (home, XDG
// folders, registry hives) and a small test PKI built with OpenSSL.
#pragma once

#include "tests/support/TestFiles.h"

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace cardtest {

// Points HOME, the XDG folders, TMPDIR and both registry hives at a fresh
// private folder (created once per process) and returns that folder.
const std::string& PrivateRoot();

// The PKCS#11 wrapper's log lines, collected by CaptureError and
// CaptureMessage (installed with SetPKCS11LogHooks).
extern std::vector<std::string> g_errors;
extern std::vector<std::string> g_messages;
void CaptureError(const char* text);
void CaptureMessage(const char* text);
// True when one of the lines contains text.
bool Logged(const std::vector<std::string>& lines, const std::string& text);

using testfiles::ReadFile;
using testfiles::WriteFile;

// Runs a command (argument vector, no shell) and returns its exit status;
// stdout goes to `out` when given.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr);

struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

KeyPtr MakeRsaKey(int bits);
KeyPtr MakeEcKey(const char* curve);  // "P-256", "P-384", "prime192v1", ...

struct CertSpec {
    std::string subjectCN = "Test Subject";
    std::string issuerCN;      // empty: self-issued
    long serial = 1;
    std::vector<std::pair<std::string, std::string>> extensions;  // name, value as openssl config text
    std::vector<std::pair<std::string, std::string>> extraSubject;  // short name, text
};
CertPtr MakeCert(EVP_PKEY* key, const CertSpec& certSpec, EVP_PKEY* issuerKey = nullptr);

std::vector<unsigned char> CertDer(X509* cert);

}  // namespace cardtest

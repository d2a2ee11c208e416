// The local certificate authority of the HTTPS server on 127.0.0.1:3496: a
// self-signed CA certificate and, signed by it, a server certificate for
// 127.0.0.1 with its key (RSA 4096-bit keys with public exponent 65537,
// SHA-256 signatures). The six files live in the private certificates folder
// (Paths::GetCertsDir, 0700, each file 0600). The CA's private key is never
// written, so each regeneration makes a new CA.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

// File names in the certificates folder, in the order GenerateLocalCertificates
// takes their paths.
enum LocalCaFile { kCaCertCrt, kCaCertPem, kPublicCrt, kPublicPem, kPrivatePem, kKeyAndCertPem };
extern const std::array<const char*, 6> kLocalCaFileNames;
using LocalCaPaths = std::array<std::string, 6>;

// The CA's common name, also the nickname of its installations.
extern const char* const kLocalCaName;
// Lifetime of both certificates (7320 days) and the time left below which
// they are replaced (10 days), in seconds.
constexpr long kLocalCaLifetime = 632448000L;
constexpr long kLocalCaRenewBefore = 864000L;
// Size of both keys in bits.
constexpr int kLocalCaKeyBits = 4096;

// Makes one new key (caller frees), null on failure.
using LocalCaKeyMaker = EVP_PKEY* (*)();
// The program's key maker: an RSA key of kLocalCaKeyBits bits, public
// exponent 65537.
EVP_PKEY* NewLocalCaKey();
// Hands in another key maker for every later generation, called from two
// threads at once; null restores NewLocalCaKey. Tests that make many sets
// give a quicker one.
void SetLocalCaKeyMaker(LocalCaKeyMaker maker);
// Starts the making of the server's key on a thread of its own beside the
// CA's; throws std::system_error when no thread can be had, and the two keys
// are then made one after the other. Tests hand in one that fails; null
// restores the program's (std::async).
using LocalCaKeyThread = std::future<EVP_PKEY*> (*)(LocalCaKeyMaker make);
void SetLocalCaKeyThread(LocalCaKeyThread start);

// Keeps the files when they are still good, otherwise makes a new CA and
// server certificate and clears the installation records. True when usable
// files exist afterwards.
bool EnsureLocalCertificates();

// Makes the CA and the server certificate and writes the six files. True
// only when every file was written. The two keys are made at the same time
// on two threads; without a second thread the server's key is made only once
// the CA stands.
bool GenerateLocalCertificates(const LocalCaPaths& paths);

// Each gives a new certificate and key (caller frees both, the key from the
// current key maker) or false.
bool GenerateCaCertificate(uint64_t serial, X509*& certificate, EVP_PKEY*& key);
bool GenerateServerCertificate(X509* caCertificate, EVP_PKEY* caKey, uint64_t serial, X509*& certificate,
                               EVP_PKEY*& key);

// The keep rule for the server certificate and its key file: a PEM
// certificate not signed with SHA-1, whose organizational unit begins with
// "BKU Zertifikat V7", valid for more than ten more days, and a PEM key.
bool IsServerCertificateUsable(const std::string& certificatePath, const std::string& keyPath);

// Joins the PEM certificate and the PEM key into output.
bool WriteKeyAndCertificate(const std::string& certificatePath, const std::string& keyPath,
                            const std::string& outputPath);
// Writes the certificate's PEM followed by the key's PEM (0600, replaced as a
// whole) and checks that a TLS context accepts the file as both; a file that
// does not pass is removed.
bool WriteKeyAndCertificateFile(const std::string& outputPath, X509* certificate, EVP_PKEY* key);

bool WriteCertificateDER(const std::string& path, X509* certificate);
bool WriteCertificatePEM(const std::string& path, X509* certificate);
bool WritePrivateKeyPEM(const std::string& path, EVP_PKEY* key);
bool AddCertificateExtension(X509* certificate, X509* issuer, int nid, const char* value);

// A positive, non-zero 64-bit serial number from the CSPRNG.
uint64_t RandomSerial();

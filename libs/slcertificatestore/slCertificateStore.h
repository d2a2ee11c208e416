// The certificate store: the CA certificates tessera trusts for verifying
// other certificates (the installation's and the user's "certstore" folders),
// chain building under the chain model, lookups by subject-name hash and by
// public-key hash, and the certificate files of those folders.
//
// The store is process-wide: getHandle() creates it empty on first use,
// start-up fills it, Destroy() at exit deletes it with its certificates. It
// has no lock: it is filled before the servers start and used afterwards on
// the GUI thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "libs/slcertificate/slCertificate.h"
#include "libs/slcertificatestore/slCertLog.h"

namespace Quillon {

// A chain: references to certificates held by the store, direct issuer first.
// Valid until the next AddCertificate.
using slCertificateChain = std::vector<const slCertificate*>;

// Longest chain BuildChain follows (issuers above the certificate).
constexpr size_t kMaxChainLength = 16;

class slCertificateStore {
public:
    // The process-wide store, created empty when missing.
    static slCertificateStore* getHandle();
    static bool Exists();
    static void Destroy();

    // Adds every certificate file of the directory (PEM, else DER). True only
    // when the directory could be listed and every file was loaded and added.
    bool LoadFromDirectory(const std::string& directory);
    // Appends a private copy under the subject-name hash; false for an empty
    // certificate.
    bool AddCertificate(const slCertificate& certificate);
    // The list stored under a subject-name hash text, or null.
    const slCertificateList* FindCertBySKI(const std::string& key) const;
    // Copies of every certificate whose public-key SHA-1 (the form of an OCSP
    // responder id by key) equals hash; empty for a hash not 20 bytes long.
    slCertificateList FindCertByKeyHash(const std::vector<unsigned char>& hash) const;
    // Appends the issuers of certificate up to a self-issued root; true when
    // the root was reached. Bounded by kMaxChainLength; a certificate met
    // twice (certificates issuing each other) ends it with false.
    bool BuildChain(const slCertificate& certificate, slCertificateChain& chain) const;
    // The chain-model check of one link: issuer issued certificate while the
    // issuer was valid, and the signature verifies.
    static bool VerifyCert(const slCertificate* certificate, const slCertificate* issuer);

    size_t Count() const;

private:
    std::map<std::string, slCertificateList> m_lists;
};

// Writes the certificate as a PEM file under a free name in directory
// (serial_name[_n].cer); the path goes to outPath. The file is created
// exclusively, never overwriting one.
bool SaveCaCertificate(std::string& outPath, const slCertificate& certificate, const std::string& directory);
// The file name stem SaveCaCertificate uses for n (without ".cer").
std::string CaCertificateFileName(const slCertificate& certificate, int n);
// Deletes every later file of first then second that holds a certificate
// already seen: the same serial number text followed by the same issuer
// name. False, nothing deleted, when a listing fails.
bool RemoveDuplicateCertificates(const std::string& first, const std::string& second);
// directory + "/" + name (no doubled separator).
std::string CombinePath(const std::string& directory, const std::string& name);
// Every entry of directory that is not a folder, sorted by name ignoring
// ASCII case (ties by bytes); false when the folder cannot be listed.
bool ListDirectoryFiles(const std::string& directory, std::vector<std::string>& paths);

}  // namespace Quillon

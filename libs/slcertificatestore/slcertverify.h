// Certificate status verification: a cache of earlier results, chain building
// in the store, the validity period, then the revocation status by OCSP and
// by the certificate's CRLs. Network access goes through two hooks that the
// application sets; without them the library downloads with libcurl and
// opens its own OCSP connection.
//
// GUI thread only: the cache and the hooks are not locked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "libs/slcertificate/slCertificate.h"
#include "libs/slcertificatestore/slCertificateStore.h"

namespace Quillon {

// Certificate status.
enum CertificateStatus {
    CERT_VALID = 0,
    CERT_REVOKED = 1,
    CERT_NO_CHAIN = 2,
    CERT_NOT_YET_VALID = 3,
    CERT_EXPIRED = 4,
    CERT_UNDETERMINED = 5,
};

// Seconds a stored valid result answers without a new check.
constexpr int64_t kVerifiedLifetime = 1800;
// Largest download the library takes (CRLs, LDAP values).
constexpr size_t kMaxDownloadBytes = 20971520;
// Leeway for the thisUpdate and nextUpdate of OCSP answers.
constexpr int64_t kOcspLeeway = 300;

// URI download hook: the content as Base64 text, possibly after other text
// (a PEM header, an LDAP attribute line); empty on failure.
typedef std::string (*UriDownloadHook)(const std::string& uri);
// OCSP hook: (responder URL, DER request as Base64) -> DER response as
// Base64, empty on failure.
typedef std::string (*OcspNetworkHook)(const std::string& url, const std::string& requestBase64);

void SetUriDownloadHook(UriDownloadHook hook);
void SetOcspNetworkHook(OcspNetworkHook hook);

// Seconds the library's own OCSP connection (no hook set) may take for
// connecting, sending and reading together.
constexpr int kOcspConnectionTimeout = 20;
// Another limit for that connection (tests); 0 restores the default.
void SetOcspConnectionTimeout(int seconds);

// Results of earlier verifications, keyed by the SHA-256 of the certificate's
// DER encoding, each with the moment it was stored.
class VerifiedStore {
public:
    struct Entry {
        int status = CERT_UNDETERMINED;
        int64_t time = 0;
    };
    static VerifiedStore* getHandle();
    static std::string KeyOf(const slCertificate& certificate);
    // The stored status when an entry exists and is at most 1800 seconds old;
    // 5 otherwise.
    int Find(const std::string& key) const;
    // The entry whatever its age.
    bool Lookup(const std::string& key, Entry& entry) const;
    // Stores status with the current time, replacing an entry.
    void Add(const std::string& key, int status);
    // Forgets every result (tests start from an empty cache).
    void Clear();

private:
    std::map<std::string, Entry> m_entries;
};

// The certificate's status now (CertificateStatus); null gives 5.
int VerifyCertificate(const slCertificate* certificate);
// 0 within the validity period, 1 not yet valid, 2 expired, 3 not checkable
// (no copy, or a time that cannot be compared).
int CertValidity(const slCertificate& certificate);
// 0 revoked, 1 not revoked, 2 no distribution point, 3 download failed,
// 4 CRL not usable (signature, signer or issuer), 5 lastUpdate unusable,
// 6 CRL not yet valid, 7 nextUpdate missing or unusable, 8 CRL expired.
int CheckCrl(const slCertificate& certificate);
// The CRL's signer is in the store and chains up.
bool VerifyCrl(X509_CRL* crl);
// An OpenSSL CRL (caller frees) or null.
X509_CRL* DownloadCrl(const std::string& uri);
std::string DownloadUri(const std::string& uri);
X509_CRL* ParseCrl(const std::string& base64);
// The Base64 value of the certificateRevocationList attribute of libcurl's
// LDAP result text (else of the first attribute); empty when none.
std::string ExtractLdapValue(const std::string& text);

// 0 revoked, 1 good, 2 unknown, 3 error, 4 no OCSP URL, 5 issuer missing.
int CheckOcsp(const slCertificate& certificate);
// Nonce, shape and signer of a basic response; request may be null (no
// nonce test).
bool VerifyOCSP(OCSP_BASICRESP* response, OCSP_REQUEST* request);
// Every store certificate above certificate by issuer-name hash (bounded).
bool CollectIssuerCertificates(const slCertificate& certificate, slCertificateList& out);

}  // namespace Quillon

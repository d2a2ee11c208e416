// slCertificate: value class for one X.509 certificate (an OpenSSL X509 that
// the object owns privately), with DER/Base64/PEM conversion, name texts,
// serial number, digests and the extension entries the program looks at.
// Also compiled into filigree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace Quillon {

// Digest selector shared by the certificate class, the card layer and the
// CMS signer. The numbers are stored in requests and settings; keep them.
enum HashAlgorithm {
    HASH_SHA1 = 0,
    HASH_RIPEMD160 = 1,
    HASH_SHA224 = 2,
    HASH_SHA256 = 3,
    HASH_SHA512 = 4,
    HASH_MD5 = 5,
    HASH_MD4 = 6,
    HASH_NONE = 7,
    HASH_SHA384 = 8,
};

// The OpenSSL digest for a HashAlgorithm id and its length in bytes. Ids
// without a digest (7 and anything unknown) give null and leave *length
// unchanged. `length` may be null. MD4 needs OpenSSL's legacy provider; the
// digest is fetched explicitly so that a missing provider gives null rather
// than a digest that fails later.
const EVP_MD* GetDigestType(int hashAlgorithm, unsigned int* length);

// Seconds since 1970-01-01 UTC of an ASN.1 UTCTime or GeneralizedTime.
// 0 for a null time, another string type or a text too short to hold the
// fields read from it.
int64_t Asn1TimeToTime(const ASN1_TIME* time);

class slCertificate {
public:
    slCertificate() = default;
    // Private copy by a DER round trip; a null or unencodable source gives an
    // empty object.
    explicit slCertificate(const X509* source);
    slCertificate(const slCertificate& other);
    slCertificate& operator=(const slCertificate& other);
    slCertificate(slCertificate&& other) noexcept;
    slCertificate& operator=(slCertificate&& other) noexcept;
    ~slCertificate();

    // The held certificate (null when empty); still owned by this object.
    X509* GetX509() const { return m_cert; }
    bool IsEmpty() const { return m_cert == nullptr; }
    void Clear();

    std::vector<unsigned char> ToDER() const;
    // Standard Base64 with padding, no line breaks.
    std::string ToBase64() const;

    // Empty text or text that decodes to no bytes: false, object unchanged.
    // Otherwise the decoded DER replaces the held certificate (possibly by
    // none); true when a certificate was obtained.
    bool LoadBase64(const std::string& base64);
    // Null bytes or length 0: false, object unchanged; otherwise as above.
    bool LoadDER(const unsigned char* der, size_t length);
    bool LoadDER(const std::vector<unsigned char>& der)
    {
        return LoadDER(der.empty() ? nullptr : der.data(), der.size());
    }
    // First PEM certificate of the file, else the file read as DER. A file
    // that cannot be opened leaves the object unchanged. Returns whether a
    // certificate is held afterwards.
    bool LoadPEMFile(const std::string& path);
    bool SavePEMFile(const std::string& path) const;

    std::string GetSubjectOneline() const;
    std::string GetIssuerOneline() const;
    std::string GetIssuerRFC2253() const;
    // "0x" + upper-case hex of the serial number; empty without a serial.
    std::string GetSerialNumber() const;
    // Digest of the DER encoding; `out` is replaced. False for an empty
    // object, an id without digest or a failing digest.
    bool GetDigest(std::vector<unsigned char>& out, int hashAlgorithm) const;

    // "ocsp:<uri>" and "ca:<uri>" for the URI entries of authorityInfoAccess.
    std::vector<std::string> GetAuthorityInfoAccess() const;
    std::vector<std::string> GetOcspUrls() const;
    std::vector<std::string> GetCrlDistributionPoints() const;
    std::vector<std::string> GetSubjectAltNameDNS() const;
    // Text of the subject entry with this NID (13 commonName, 99 givenName,
    // 100 surname, 18 organizationalUnitName), at most 1023 bytes.
    std::string GetSubjectEntry(int nid) const;
    // `oid` is dotted text or a name OpenSSL knows.
    bool HasExtension(const std::string& oid) const;
    // X509_NAME_hash as eight lower-case hex digits.
    std::string GetSubjectHash() const;
    std::string GetIssuerHash() const;

private:
    void Replace(X509* cert);
    X509* m_cert = nullptr;
};

// An ordered list of certificates; each element owns its own copy.
using slCertificateList = std::vector<slCertificate>;

}  // namespace Quillon

// The components from which a CMS signed-data structure is written: a
// ContentInfo of type signedData holding one SignedData with its digest
// algorithms, the encapsulated content (or only its type), the signer's
// certificate and one SignerInfo. Each component hands out its finished ASN.1
// object and rebuilds it first when it was changed. PKCS7encoder wraps the
// SignedData and writes the Base64 text with CRLF line breaks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/slcertificate/slCertificate.h"
#include "securityLayer/token/cms/Asn1.h"

namespace Quillon {

// Object identifiers used by the CMS signatures and their neighbours.
namespace oid {
inline constexpr const char* DATA = "1.2.840.113549.1.7.1";
inline constexpr const char* SIGNED_DATA = "1.2.840.113549.1.7.2";
inline constexpr const char* ENVELOPED_DATA = "1.2.840.113549.1.7.3";
inline constexpr const char* MD5_WITH_RSA = "1.2.840.113549.1.1.4";
inline constexpr const char* SHA1_WITH_RSA = "1.2.840.113549.1.1.5";
inline constexpr const char* SHA256_WITH_RSA = "1.2.840.113549.1.1.11";
inline constexpr const char* SHA384_WITH_RSA = "1.2.840.113549.1.1.12";
inline constexpr const char* SHA512_WITH_RSA = "1.2.840.113549.1.1.13";
inline constexpr const char* SHA1 = "1.3.14.3.2.26";
inline constexpr const char* SHA256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* SHA384 = "2.16.840.1.101.3.4.2.2";
inline constexpr const char* SHA512 = "2.16.840.1.101.3.4.2.3";
inline constexpr const char* SHA224 = "2.16.840.1.101.3.4.2.4";
inline constexpr const char* RIPEMD160 = "1.3.36.3.2.1";
inline constexpr const char* MD5 = "1.2.840.113549.2.5";
inline constexpr const char* EC_PUBLIC_KEY = "1.2.840.10045.2.1";
inline constexpr const char* PRIME256V1 = "1.2.840.10045.3.1.7";
inline constexpr const char* ECDSA_SHA1 = "1.2.840.10045.4.1";
inline constexpr const char* ECDSA_SHA256 = "1.2.840.10045.4.3.2";
inline constexpr const char* ECDSA_SHA384 = "1.2.840.10045.4.3.3";
inline constexpr const char* ECDSA_SHA512 = "1.2.840.10045.4.3.4";
inline constexpr const char* ECDSA_PLAIN_RIPEMD160 = "0.4.0.127.0.7.1.1.4.1.6";
inline constexpr const char* RSA_ENCRYPTION = "1.2.840.113549.1.1.1";
inline constexpr const char* RC2_CBC = "1.2.840.113549.3.2";
inline constexpr const char* RC4 = "1.2.840.113549.3.4";
inline constexpr const char* DES_EDE3_CBC = "1.2.840.113549.3.7";
inline constexpr const char* RC5_CBC_PAD = "1.2.840.113549.3.9";
inline constexpr const char* DES_CDMF = "1.2.840.113549.3.10";
inline constexpr const char* COMMON_NAME = "2.5.4.3";
inline constexpr const char* GIVEN_NAME = "2.5.4.42";
inline constexpr const char* SURNAME = "2.5.4.4";
inline constexpr const char* COUNTRY_NAME = "2.5.4.6";
inline constexpr const char* LOCALITY_NAME = "2.5.4.7";
inline constexpr const char* STATE_OR_PROVINCE_NAME = "2.5.4.8";
inline constexpr const char* ORGANIZATION_NAME = "2.5.4.10";
inline constexpr const char* ORGANIZATIONAL_UNIT_NAME = "2.5.4.11";
inline constexpr const char* SERIAL_NUMBER = "2.5.4.5";
}  // namespace oid

class PKCS7Component {
public:
    PKCS7Component() = default;
    PKCS7Component(const PKCS7Component&) = default;
    PKCS7Component& operator=(const PKCS7Component&) = default;
    virtual ~PKCS7Component() = default;
    // Valid until the component is changed or destroyed.
    virtual ASN1Object& getASN1Object() = 0;
    // Base64 of the encoding, CRLF after every 76 characters.
    std::string toBase64();
};

// Base64 with CRLF after every 76 characters (also after the last full line).
std::string ToBase64Lines(const Bytes& bytes);

class Certificate : public PKCS7Component {
public:
    Certificate() = default;  // no certificate: a NULL object
    explicit Certificate(const slCertificate& certificate);
    ASN1Object& getASN1Object() override { return object; }
    const slCertificate& certificate() const { return cert; }

private:
    slCertificate cert;
    ASN1Object object;
};

// The certificate's issuer name as it is encoded there.
class DistinguishedName : public PKCS7Component {
public:
    explicit DistinguishedName(const Certificate& certificate);
    ASN1Object& getASN1Object() override { return name; }

private:
    ASN1Sequence name;
};

class PKCS7Attribute : public PKCS7Component {
public:
    PKCS7Attribute() = default;
    explicit PKCS7Attribute(const std::string& type) : type(type) {}
    void addValue(const ASN1Object& value) { values.push_back(value); }
    // SEQUENCE { type, SET { values } }, built on every call.
    ASN1Object& getASN1Object() override;

    ASN1ObjectIdentifier type;
    std::vector<ASN1Object> values;

private:
    ASN1Sequence sequence;
    ASN1Set set;
};

class ContentTypeAttribute : public PKCS7Attribute {
public:
    ContentTypeAttribute();
};

class MessageDigestAttribute : public PKCS7Attribute {
public:
    explicit MessageDigestAttribute(const Bytes& digest);
};

class MimeTypeAttribute : public PKCS7Attribute {
public:
    MimeTypeAttribute() : PKCS7Attribute("0.4.0.1733.2.1") {}
    void setMimeType(const std::u16string& mime);
};

class DigestAlgorithm : public PKCS7Component {
public:
    explicit DigestAlgorithm(const std::string& dotted) : id(dotted) {}
    ASN1Object& getASN1Object() override { return id; }

private:
    ASN1ObjectIdentifier id;
};

class SignatureAlgorithm : public PKCS7Component {
public:
    SignatureAlgorithm() : id(oid::RSA_ENCRYPTION) {}
    explicit SignatureAlgorithm(const std::string& dotted) : id(dotted) {}
    ASN1Object& getASN1Object() override { return id; }

private:
    ASN1ObjectIdentifier id;
};

// SEQUENCE { oid, parameters }; no parameters give one NULL.
class AlgorithmIdentifier : public PKCS7Component {
public:
    AlgorithmIdentifier(const ASN1Object& algorithm, const std::vector<ASN1Object>& parameters = {});
    ASN1Object& getASN1Object() override { return sequence; }

protected:
    ASN1Sequence sequence;
};

class DigestAlgorithmIdentifier : public AlgorithmIdentifier {
public:
    explicit DigestAlgorithmIdentifier(DigestAlgorithm algorithm);
};

class SignatureAlgorithmIdentifier : public AlgorithmIdentifier {
public:
    explicit SignatureAlgorithmIdentifier(SignatureAlgorithm algorithm);
};

// A SET of attributes in the order they were added (no sorting); its
// identifier is left as the caller sets it.
class SignedAttributes : public PKCS7Component {
public:
    void addAttribute(PKCS7Attribute& attribute);
    ASN1Object& getASN1Object() override;

    ASN1Set set;

private:
    bool changed = true;
    std::vector<PKCS7Attribute> attributes;
};

class IssuerAndSerialNumber : public PKCS7Component {
public:
    IssuerAndSerialNumber(DistinguishedName issuer, const ASN1Integer& serial);
    ASN1Object& getASN1Object() override { return sequence; }

private:
    ASN1Sequence sequence;
};

// The certificate's serial number as an unsigned big-endian magnitude.
Bytes SerialNumberBytes(const slCertificate& certificate);

class SignerInfo : public PKCS7Component {
public:
    explicit SignerInfo(const Certificate& certificate);
    void setDigestAlgorithm(DigestAlgorithmIdentifier algorithm);
    void setSignatureAlgorithm(PKCS7Component& algorithm);
    // The DER keeps its identifier (0xA0 stays an implicit [0]).
    void setSignedAttributes(const Bytes& der, const ASN1OctetString& signature);
    ASN1Object& getASN1Object() override;
    DigestAlgorithmIdentifier& digestAlgorithm() { return digest; }

private:
    ASN1Sequence sequence;
    ASN1Integer version{1};
    IssuerAndSerialNumber sid;
    DigestAlgorithmIdentifier digest;
    ASN1Object signatureAlgorithm;
    ASN1OctetString signature;
    std::optional<ASN1Object> signedAttributes;
    bool changed = true;
};

class ContentInfo : public PKCS7Component {
public:
    // SEQUENCE { contentType } (a detached signature's content info).
    explicit ContentInfo(const std::string& contentType);
    // SEQUENCE { contentType, [0] EXPLICIT content }.
    ContentInfo(const std::string& contentType, const ASN1Object& content);
    ASN1Object& getASN1Object() override { return sequence; }

protected:
    ASN1Sequence sequence;
};

class ContentInfoData : public ContentInfo {
public:
    explicit ContentInfoData(const Bytes& bytes) : ContentInfo(oid::DATA, ASN1OctetString(bytes)) {}
    // The content is shared with the caller instead of copied.
    explicit ContentInfoData(std::shared_ptr<const Bytes> bytes)
        : ContentInfo(oid::DATA, ASN1OctetString(std::move(bytes)))
    {
    }
};

class ContentInfoSignedData : public ContentInfo {
public:
    explicit ContentInfoSignedData(const ASN1Object& signedData) : ContentInfo(oid::SIGNED_DATA, signedData) {}
};

class SignedData : public PKCS7Component {
public:
    explicit SignedData(const ContentInfo& encapsulated);
    void addDigestAlgorithm(DigestAlgorithmIdentifier algorithm);
    void addSignerInfo(const SignerInfo& info);
    void addCertificate(const Certificate& certificate);
    ASN1Object& getASN1Object() override;

private:
    ASN1Sequence sequence;
    ASN1Integer version{1};
    std::vector<DigestAlgorithmIdentifier> digestAlgorithms;
    ContentInfo content;
    std::vector<SignerInfo> signerInfos;
    std::vector<Certificate> certificates;
    bool changed = true;
};

class PKCS7encoder : public PKCS7Component {
public:
    explicit PKCS7encoder(const ContentInfo& encapsulated) : signedData(encapsulated) {}
    void addSignerInfo(SignerInfo info);
    void addCertificate(const Certificate& certificate);
    ASN1Object& getASN1Object() override;

private:
    bool changed = true;
    SignedData signedData;
    std::unique_ptr<ContentInfoSignedData> contentInfo;
};

}  // namespace Quillon

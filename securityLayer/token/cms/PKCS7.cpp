/*
 * Builds the DER of a CMS signed-data message from nested components, each rebuilding its ASN.1
 * object on demand. SignerInfo takes the issuer name and serial number from the certificate
 * through OpenSSL, and chooses SHA-1 or SHA-256 and RSA or ECDSA from it. SignedData gathers
 * deduplicated digest algorithms, the encapsulated ContentInfo, the certificates as an implicit
 * [0] SET and the signer infos. PKCS7encoder wraps all of this in a signedData ContentInfo.
 * Setters raise a changed flag that getASN1Object consumes, and Base64Lines writes the encoding as
 * CRLF-broken Base64 without a separate DER buffer.
 */
#include "securityLayer/token/cms/PKCS7.h"

#include <openssl/x509.h>

namespace Quillon {

namespace {

// Base64 with CRLF after every 19 groups (76 characters), written straight
// into a string of the final size from byte ranges handed in one after the
// other; a group may span two ranges.
class Base64Lines {
public:
    // The size is exact: 4 characters per 3-byte group, the last one padded, plus 2 for each full
    // line of 19 groups. For example, 100 bytes give 34 groups, 136 characters and one CRLF, 138
    // in all; 57 bytes give 76 characters plus a trailing CRLF, 78 in all.
    explicit Base64Lines(size_t total)
    {
        const size_t groups = (total + 2) / 3;
        text.resize(groups * 4 + groups / 19 * 2);
        out = text.data();
    }

    void add(const unsigned char* data, size_t size)
    {
        // Bytes left over from the previous range are first topped up to a full group. If this
        // range is too short to complete it, everything stays in carry for the next add.
        if (pending > 0) {
            while (pending < 3 && size > 0) {
                carry[pending++] = *data++;
                --size;
            }
            if (pending < 3)
                return;
            group(carry);
            pending = 0;
        }
        for (; size >= 3; data += 3, size -= 3)
            group(data);
        // At most two bytes are left here, so carry never holds more than three.
        while (size-- > 0)
            carry[pending++] = *data++;
    }

    std::string finish()
    {
        if (pending > 0) {
            // The missing bytes count as zero. One leftover byte yields two characters and "==",
            // two leftover bytes yield three characters and "=".
            const uint32_t v = (uint32_t{carry[0]} << 16) | (pending > 1 ? uint32_t{carry[1]} << 8 : 0);
            out[0] = kAlphabet[(v >> 18) & 63];
            out[1] = kAlphabet[(v >> 12) & 63];
            out[2] = pending > 1 ? kAlphabet[(v >> 6) & 63] : '=';
            out[3] = '=';
            out += 4;
            if (++inLine == 19)
                lineBreak();
            pending = 0;
        }
        // The buffer is moved out, which ends this object's use; a padded last group can also
        // complete a line and get its CRLF.
        return std::move(text);
    }

private:
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    void group(const unsigned char* b)
    {
        // Three bytes form a 24-bit value cut into four 6-bit indices; v >> 18 is already below 64
        // and needs no mask.
        const uint32_t v = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
        if (++inLine == 19)
            lineBreak();
    }

    void lineBreak()
    {
        out[0] = '\r';
        out[1] = '\n';
        out += 2;
        inLine = 0;
    }

    std::string text;
    char* out = nullptr;
    unsigned char carry[3] = {0, 0, 0};
    size_t pending = 0;
    int inLine = 0;
};

}  // namespace

std::string ToBase64Lines(const Bytes& bytes)
{
    Base64Lines lines(bytes.size());
    lines.add(bytes.data(), bytes.size());
    return lines.finish();
}

std::string PKCS7Component::toBase64()
{
    // Written from the pieces of the encoding; a payload is read in place.
    const ASN1Object& object = getASN1Object();
    // Counts one identifier byte, the length octets and the content. This total must equal what
    // forEachPiece hands to add, because the buffer was sized from it in advance.
    Base64Lines lines(1 + object.encodeLength().size() + object.contentSize());
    object.forEachPiece([&lines](const unsigned char* data, size_t size) { lines.add(data, size); });
    return lines.finish();
}

Certificate::Certificate(const slCertificate& certificate) : cert(certificate)
{
    // The certificate is parsed back from its DER so that it can be embedded whole in the
    // SignedData certificates set.
    object = ASN1Object::fromDER(cert.ToDER());
}

DistinguishedName::DistinguishedName(const Certificate& certificate)
{
    // Without an X509 the name stays default-constructed.
    X509* x509 = certificate.certificate().GetX509();
    if (x509 == nullptr)
        return;
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_issuer_name(x509), &der);
    if (length > 0) {
        Bytes bytes(der, der + length);
        // Only the parsed name's content is taken, so its RDNs go into this object's own SEQUENCE.
        // OPENSSL_free runs on both paths; freeing nullptr is a no-op.
        name.setContent(ASN1Object::fromDER(bytes).content);
    }
    OPENSSL_free(der);
}

ASN1Object& PKCS7Attribute::getASN1Object()
{
    // Both containers are cleared and refilled on each call, so values added since the last call
    // appear and none appear twice.
    sequence.clearContent();
    sequence.add(type);
    set.clearContent();
    for (const ASN1Object& value : values)
        set.add(value);
    sequence.add(set);
    return sequence;
}

ContentTypeAttribute::ContentTypeAttribute() : PKCS7Attribute("1.2.840.113549.1.9.3")
{
    addValue(ASN1ObjectIdentifier(oid::DATA));
}

MessageDigestAttribute::MessageDigestAttribute(const Bytes& digest) : PKCS7Attribute("1.2.840.113549.1.9.4")
{
    addValue(ASN1OctetString(digest));
}

void MimeTypeAttribute::setMimeType(const std::u16string& mime)
{
    values.clear();
    // Replaces any earlier value, so the attribute holds exactly one MIME type.
    addValue(ASN1UTF8String(mime));
}

AlgorithmIdentifier::AlgorithmIdentifier(const ASN1Object& algorithm, const std::vector<ASN1Object>& parameters)
{
    sequence.add(algorithm);
    // A DigestAlgorithmIdentifier for SHA-256 therefore encodes as SEQUENCE {
    // 2.16.840.1.101.3.4.2.1, NULL }.
    if (parameters.empty())
        sequence.add(ASN1Null());
    for (const ASN1Object& p : parameters)
        sequence.add(p);
}

DigestAlgorithmIdentifier::DigestAlgorithmIdentifier(DigestAlgorithm algorithm)
    : AlgorithmIdentifier(algorithm.getASN1Object())
{
}

SignatureAlgorithmIdentifier::SignatureAlgorithmIdentifier(SignatureAlgorithm algorithm)
    : AlgorithmIdentifier(algorithm.getASN1Object())
{
}

void SignedAttributes::addAttribute(PKCS7Attribute& attribute)
{
    // The cast stores the PKCS7Attribute part; subclasses add no fields, so type and values are
    // kept.
    attributes.push_back(static_cast<const PKCS7Attribute&>(attribute));
    changed = true;
}

ASN1Object& SignedAttributes::getASN1Object()
{
    // Rebuilt only after addAttribute, keeping the attributes in the order they were added.
    if (changed) {
        set.clearContent();
        for (PKCS7Attribute& a : attributes)
            set.add(a.getASN1Object());
        changed = false;
    }
    return set;
}

IssuerAndSerialNumber::IssuerAndSerialNumber(DistinguishedName issuer, const ASN1Integer& serial)
{
    sequence.add(issuer.getASN1Object());
    sequence.add(serial);
}

Bytes SerialNumberBytes(const slCertificate& certificate)
{
    Bytes out;
    X509* x509 = certificate.GetX509();
    if (x509 == nullptr)
        return out;
    // Copies the magnitude bytes of the ASN1_INTEGER without its sign. A missing certificate or
    // serial gives an empty vector.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
    if (serial == nullptr)
        return out;
    const unsigned char* data = ASN1_STRING_get0_data(serial);
    out.assign(data, data + ASN1_STRING_length(serial));
    return out;
}

namespace {

bool IsEcKey(const slCertificate& certificate)
{
    X509* x509 = certificate.GetX509();
    if (x509 == nullptr)
        return false;
    const EVP_PKEY* key = X509_get0_pubkey(x509);
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
}

bool SignedWithSha1Rsa(const slCertificate& certificate)
{
    X509* x509 = certificate.GetX509();
    return x509 != nullptr && X509_get_signature_nid(x509) == NID_sha1WithRSAEncryption;
}

}  // namespace

SignerInfo::SignerInfo(const Certificate& certificate)
    : sid(DistinguishedName(certificate), ASN1Integer(SerialNumberBytes(certificate.certificate()))),
      digest(DigestAlgorithm(SignedWithSha1Rsa(certificate.certificate()) ? oid::SHA1 : oid::SHA256))
{
    // The digest is SHA-1 only when the certificate itself is signed with sha1WithRSAEncryption,
    // otherwise SHA-256. EC keys get the ECDSA_SHA1 identifier and all others rsaEncryption, both
    // with a NULL parameter added by AlgorithmIdentifier.
    if (IsEcKey(certificate.certificate()))
        signatureAlgorithm = SignatureAlgorithmIdentifier(SignatureAlgorithm(oid::ECDSA_SHA1)).getASN1Object();
    else
        signatureAlgorithm = SignatureAlgorithmIdentifier(SignatureAlgorithm()).getASN1Object();
}

void SignerInfo::setDigestAlgorithm(DigestAlgorithmIdentifier algorithm)
{
    digest = std::move(algorithm);
    changed = true;
}

void SignerInfo::setSignatureAlgorithm(PKCS7Component& algorithm)
{
    signatureAlgorithm = algorithm.getASN1Object();
    changed = true;
}

void SignerInfo::setSignedAttributes(const Bytes& der, const ASN1OctetString& value)
{
    // The DER is kept as given, including its identifier byte, and the octet string's content
    // becomes the signature value.
    signedAttributes = ASN1Object::fromDER(der);
    signature.setContent(value.content);
    changed = true;
}

ASN1Object& SignerInfo::getASN1Object()
{
    if (changed) {
        sequence.clearContent();
        // DER order: version, issuer and serial, digest algorithm, optional signed attributes,
        // signature algorithm, signature.
        sequence.add(version);
        sequence.add(sid.getASN1Object());
        sequence.add(digest.getASN1Object());
        if (signedAttributes)
            sequence.add(*signedAttributes);
        sequence.add(signatureAlgorithm);
        sequence.add(signature);
        changed = false;
    }
    return sequence;
}

ContentInfo::ContentInfo(const std::string& contentType)
{
    sequence.add(ASN1ObjectIdentifier(contentType));
}

ContentInfo::ContentInfo(const std::string& contentType, const ASN1Object& content)
{
    sequence.add(ASN1ObjectIdentifier(contentType));
    sequence.add(ASN1ExplicitTag(content, 0));
}

SignedData::SignedData(const ContentInfo& encapsulated) : content(encapsulated) {}

void SignedData::addDigestAlgorithm(DigestAlgorithmIdentifier algorithm)
{
    // Compared by full encoding. For example, SHA-1, then SHA-256, then SHA-256 again leave two
    // entries.
    const Bytes encoding = algorithm.getASN1Object().encode();
    for (DigestAlgorithmIdentifier& known : digestAlgorithms)
        if (known.getASN1Object().encode() == encoding)
            return;
    digestAlgorithms.push_back(std::move(algorithm));
    changed = true;
}

void SignedData::addSignerInfo(const SignerInfo& info)
{
    signerInfos.push_back(info);
    changed = true;
}

void SignedData::addCertificate(const Certificate& certificate)
{
    certificates.push_back(certificate);
    changed = true;
}

ASN1Object& SignedData::getASN1Object()
{
    if (changed) {
        sequence.clearContent();
        sequence.add(version);
        ASN1Set digests;
        for (DigestAlgorithmIdentifier& d : digestAlgorithms)
            digests.add(d.getASN1Object());
        sequence.add(digests);
        sequence.add(content.getASN1Object());
        if (!certificates.empty()) {
            ASN1Set certs;
            for (Certificate& c : certificates)
                certs.add(c.getASN1Object());
            // Retags the SET as the context-specific constructed [0] (0xA0) that holds the
            // certificates of signed-data.
            certs.tagClass = 2;
            certs.tagNumber = 0;
            certs.identifier = 0xA0;
            sequence.add(certs);
        }
        ASN1Set signers;
        for (SignerInfo& s : signerInfos)
            signers.add(s.getASN1Object());
        sequence.add(signers);
        changed = false;
    }
    return sequence;
}

void PKCS7encoder::addSignerInfo(SignerInfo info)
{
    // The signer's digest algorithm enters the SignedData set before the signer itself; duplicates
    // are dropped there.
    signedData.addDigestAlgorithm(info.digestAlgorithm());
    signedData.addSignerInfo(info);
    changed = true;
}

void PKCS7encoder::addCertificate(const Certificate& certificate)
{
    signedData.addCertificate(certificate);
    changed = true;
}

ASN1Object& PKCS7encoder::getASN1Object()
{
    // Each change builds a new ContentInfoSignedData, which replaces the old one. A reference
    // returned before the change no longer holds afterwards.
    if (changed || !contentInfo) {
        contentInfo = std::make_unique<ContentInfoSignedData>(signedData.getASN1Object());
        changed = false;
    }
    return contentInfo->getASN1Object();
}

}  // namespace Quillon

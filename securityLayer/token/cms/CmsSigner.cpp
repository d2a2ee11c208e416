/*
 * Turns a parsed CreateCmsSignatureRequest into a CAdES signature held in a CMS signed-data
 * structure, and hands its Base64 text to the response. CmsSigner::Entry drives the sequence.
 * Prepare checks the inputs and picks the key and hash. LoadCertificate reads the card
 * certificate. CadesSignedAttributes hashes the content and builds the signed attributes.
 * SignResponse has the card sign their DataToSign encoding. CmsSignedDataBuilder then assembles
 * content, certificate, digest algorithm and signature. Entry must set token before Prepare and
 * LoadCertificate run, because both use it without a further null check.
 */
#include "securityLayer/token/cms/CmsSigner.h"

#include <chrono>
#include <ctime>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/HashData.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/cms/CmsRequest.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/binding/vxPKCS11.h"

namespace Quillon {

namespace {

// The two CAdES debug lines go to logger 0, which nothing opens.
void LogCades(const std::string& text)
{
    Logger::getHandleAt(0)->Debug(text);
}

slCertificate DecodeCertificate(const Bytes& der)
{
    slCertificate certificate;
    certificate.LoadDER(der);
    return certificate;
}

// Splits the current system_clock second into a calendar day and the time since midnight, then
// fills a std::tm from them. tm_year counts from 1900 and tm_mon from 0, so a month() of 3 gives
// tm_mon 2. tm_wday, tm_yday and tm_isdst stay zero.
std::tm CurrentUtcTime()
{
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{now - day};
    std::tm utc{};
    utc.tm_year = static_cast<int>(date.year()) - 1900;
    utc.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    utc.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    utc.tm_hour = static_cast<int>(clock.hours().count());
    utc.tm_min = static_cast<int>(clock.minutes().count());
    utc.tm_sec = static_cast<int>(clock.seconds().count());
    return utc;
}

}  // namespace

std::string DigestAlgorithmOid(int hash)
{
    // Every id not listed, HASH_SHA1 and unknown ids included, gives the SHA-1 OID.
    switch (hash) {
    case HASH_RIPEMD160: return oid::RIPEMD160;
    case HASH_SHA224: return oid::SHA224;
    case HASH_SHA256: return oid::SHA256;
    case HASH_SHA512: return oid::SHA512;
    case HASH_SHA384: return oid::SHA384;
    default: return oid::SHA1;
    }
}

std::string SignatureAlgorithmOid(bool ecKey, int hash)
{
    // An RSA key gives rsaEncryption whatever the hash. For EC keys, any id not listed gives the
    // ECDSA-SHA1 OID.
    if (!ecKey)
        return oid::RSA_ENCRYPTION;
    switch (hash) {
    case HASH_RIPEMD160: return oid::ECDSA_PLAIN_RIPEMD160;
    case HASH_SHA256: return oid::ECDSA_SHA256;
    case HASH_SHA512: return oid::ECDSA_SHA512;
    case HASH_SHA384: return oid::ECDSA_SHA384;
    default: return oid::ECDSA_SHA1;
    }
}

ASN1Sequence BuildIssuerSerial(const Bytes& certificateDer)
{
    const Certificate certificate(DecodeCertificate(certificateDer));
    DistinguishedName issuer(certificate);
    // The issuer name goes under explicit tag [4], the directoryName choice, inside a one-element
    // GeneralNames sequence.
    ASN1Sequence generalNames(ASN1ExplicitTag(issuer.getASN1Object(), 4));
    ASN1Sequence issuerSerial;
    issuerSerial.add(generalNames);
    issuerSerial.add(ASN1Integer(SerialNumberBytes(certificate.certificate())));
    return issuerSerial;
}

PKCS7Attribute BuildSigningCertificateAttribute(const Bytes& certificateDer, int hash, bool includeIssuerSerial)
{
    // The hash covers the certificate as it is embedded: its own DER, without
    // anything the card stores after it.
    const slCertificate certificate = DecodeCertificate(certificateDer);
    // If the bytes do not load as a certificate, the raw input is hashed and used for IssuerSerial
    // instead.
    const Bytes der = certificate.IsEmpty() ? certificateDer : certificate.ToDER();
    Bytes certHash;
    hashData(der, certHash, hash, false);
    ASN1Sequence essCertId;
    // ESSCertID (SHA-1) has no algorithm field, and SHA-256 is the ESSCertIDv2 default, so only
    // the other hashes state their algorithm.
    if (hash != HASH_SHA1 && hash != HASH_SHA256)
        essCertId.add(DigestAlgorithmIdentifier(DigestAlgorithm(DigestAlgorithmOid(hash))).getASN1Object());
    essCertId.add(ASN1OctetString(certHash));
    if (includeIssuerSerial)
        essCertId.add(BuildIssuerSerial(der));
    // (add, not the one-child constructor: given a sequence, that would copy it)
    ASN1Sequence certs;
    certs.add(essCertId);
    ASN1Sequence value;
    value.add(certs);
    // SHA-1 selects the signingCertificate attribute, and every other hash selects
    // signingCertificateV2; the value is SEQUENCE { SEQUENCE OF ESSCertID }.
    PKCS7Attribute attribute(hash == HASH_SHA1 ? "1.2.840.113549.1.9.16.2.12" : "1.2.840.113549.1.9.16.2.47");
    attribute.addValue(value);
    return attribute;
}

bool CadesSignedAttributes::build(const std::string& contentBase64, int hash, const std::string& mimeType,
                                  bool includeIssuerSerial, const Bytes& certificateDer, bool pades)
{
    Bytes content;
    Base64Decode(contentBase64, content);
    return buildFromBytes(content, hash, mimeType, includeIssuerSerial, certificateDer, pades);
}

bool CadesSignedAttributes::buildFromBytes(const Bytes& content, int hash, const std::string& mimeType,
                                           bool includeIssuerSerial, const Bytes& certificateDer, bool pades)
{
    // Reset first, so that a failed build leaves attributes() null and DataToSign() empty.
    signedAttributes.reset();
    Bytes digest;
    // A failed digest is fatal only for non-empty content; empty content gets a second try below.
    if (!hashData(content, digest, hash, false) && !content.empty())
        return false;
    if (digest.empty()) {
        // An empty vector holds no storage; hash an empty buffer instead.
        Bytes empty;
        empty.reserve(1);
        if (!hashData(empty, digest, hash, false))
            return false;
    }
    buildSignedAttributesWithHash(digest, hash, mimeType, includeIssuerSerial, certificateDer, pades);
    return true;
}

void CadesSignedAttributes::buildSignedAttributesWithHash(const Bytes& digest, int hash, const std::string& mimeType,
                                                          bool includeIssuerSerial, const Bytes& certificateDer,
                                                          bool pades)
{
    PKCS7Attribute signingCertificate = BuildSigningCertificateAttribute(certificateDer, hash, includeIssuerSerial);
    signedAttributes = std::make_unique<SignedAttributes>();
    ContentTypeAttribute contentType;
    signedAttributes->addAttribute(contentType);
    MessageDigestAttribute messageDigest(digest);
    signedAttributes->addAttribute(messageDigest);
    // Tags the SET as context-specific [0] constructed (0xA0), the form it takes inside
    // SignerInfo. DataToSign re-wraps the same content under the universal SET tag.
    signedAttributes->set.tagClass = 2;
    signedAttributes->set.tagNumber = 0;
    signedAttributes->set.identifier = 0xA0;
    // PAdES mode leaves out the signing-time and MIME-type attributes, which a PDF signature
    // carries elsewhere.
    if (pades) {
        LogCades("CadesSignedAttributes: buildSignedAttributesWithHash PAdES");
    } else {
        LogCades("CadesSignedAttributes: buildSignedAttributesWithHash not PAdES");
        ASN1UtcTime time;
        time.setTime(CurrentUtcTime());
        PKCS7Attribute signingTime("1.2.840.113549.1.9.5");
        signingTime.addValue(time);
        signedAttributes->addAttribute(signingTime);
        MimeTypeAttribute mime;
        // Each byte of mimeType becomes one UTF-16 code unit.
        mime.setMimeType(std::u16string(mimeType.begin(), mimeType.end()));
        signedAttributes->addAttribute(mime);
    }
    // The signing-certificate attribute is always added last, after any optional attributes.
    signedAttributes->addAttribute(signingCertificate);
}

Bytes CadesSignedAttributes::DataToSign()
{
    if (!signedAttributes)
        return {};
    ASN1Set set;
    // Only the content octets are reused, so the signed bytes differ from the embedded attributes
    // in the outer tag alone.
    set.setContent(signedAttributes->getASN1Object().content);
    return set.encode();
}

void CmsSignedDataBuilder::setContent(bool detached, const std::string& contentBase64)
{
    if (detached) {
        // A detached signature carries only the data content-type OID, with no content.
        content = std::make_unique<ContentInfo>(oid::DATA);
        return;
    }
    auto bytes = std::make_shared<Bytes>();
    Base64Decode(contentBase64, *bytes);
    setContentBytes(false, std::move(bytes));
}

void CmsSignedDataBuilder::setContentBytes(bool detached, std::shared_ptr<const Bytes> bytes)
{
    if (detached)
        content = std::make_unique<ContentInfo>(oid::DATA);
    else
        content = std::make_unique<ContentInfoData>(bytes ? std::move(bytes) : std::make_shared<const Bytes>());
}

void CmsSignedDataBuilder::setCertificate(const Bytes& der)
{
    certificate = std::make_unique<Certificate>(DecodeCertificate(der));
}

void CmsSignedDataBuilder::setDigestAlgorithm(int hash)
{
    digestAlgorithm = std::make_unique<DigestAlgorithm>(DigestAlgorithmOid(hash));
}

void CmsSignedDataBuilder::setSignature(const Bytes& value, bool ec)
{
    if (!ec) {
        signature = value;
        return;
    }
    // The value is split into halves. For 64 bytes, r is bytes 0–31 and s is bytes 32–63; with an
    // odd length such as 65, the final byte is ignored.
    const size_t n = value.size() / 2;
    const Bytes r(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
    const Bytes s(value.begin() + static_cast<std::ptrdiff_t>(n), value.begin() + static_cast<std::ptrdiff_t>(2 * n));
    ASN1Sequence sequence{ASN1Integer(r)};
    sequence.add(ASN1Integer(s));
    signature = sequence.encode();
}

std::string CmsSignedDataBuilder::encode()
{
    // Needs setContent(Bytes), setCertificate and setDigestAlgorithm called first, since content,
    // certificate and digestAlgorithm are dereferenced unchecked. signedAttributes must hold the
    // 0xA0-tagged encoding.
    PKCS7encoder encoder(*content);
    SignerInfo info(*certificate);
    info.setSignedAttributes(signedAttributes, ASN1OctetString(signature));
    info.setDigestAlgorithm(DigestAlgorithmIdentifier(*digestAlgorithm));
    SignatureAlgorithmIdentifier signatureAlgorithm(SignatureAlgorithm(SignatureAlgorithmOid(ecKey, hashAlgorithm)));
    info.setSignatureAlgorithm(signatureAlgorithm);
    encoder.addSignerInfo(std::move(info));
    encoder.addCertificate(*certificate);
    return encoder.toBase64();
}

// ---------------------------------------------------------------------------

bool CmsSigner::Entry(bool includeIssuerSerial)
{
    Logger* log = Logger::getHandle();
    log->Message("CMS SigningThread::Entry");
    // With no factory, token stays null and Prepare reports that PKCS#11 is not loaded.
    PKCS11Factory* factory = PKCS11Factory::getHandle(true);
    token = factory != nullptr ? factory->p11 : nullptr;
    int hash = 0;
    int keyType = 0;
    bool qualified = false;
    if (!Prepare(hash, keyType, qualified))
        return false;
    Bytes certificateDer;
    if (!LoadCertificate(qualified, certificateDer))
        return false;
    log->Debug("Before GetToSignContent()");
    // The content is decoded once; the digest and the encapsulated content
    // read the same bytes, which are never copied.
    const auto contentBytes = std::make_shared<const Bytes>(request->GetToSignBytes());
    log->Debug("After GetToSignContent()");
    const std::string mimeType = ContentTypeToMime(request->contentType);
    CadesSignedAttributes cades;
    if (!cades.buildFromBytes(*contentBytes, hash, mimeType, includeIssuerSerial, certificateDer,
                              request->padesCompatibility)) {
        errorText = TranslateText("Fehler beim Signieren!");
        return false;
    }
    const Bytes signature = SignResponse(hash, qualified, cades.DataToSign());
    // SignResponse returns an empty vector on failure; a result of a single byte is also refused.
    if (signature.size() <= 1) {
        errorText = TranslateText("Fehler beim Signieren!");
        return false;
    }
    CmsSignedDataBuilder builder;
    // The embedded attributes keep their [0] tag, while the card signed the SET-tagged form from
    // DataToSign.
    builder.signedAttributes = cades.attributes()->getASN1Object().encode();
    builder.hashAlgorithm = hash;
    builder.ecKey = keyType == KEYTYPE_EC;
    // structure 1 means a detached signature without encapsulated content.
    builder.setContentBytes(request->structure == 1, contentBytes);
    builder.setCertificate(certificateDer);
    builder.setDigestAlgorithm(hash);
    builder.setSignature(signature, builder.ecKey);
    if (!response->SetCmsSignature(builder.encode())) {
        errorText = TranslateText("Fehler beim Signieren!");
        return false;
    }
    errorText.clear();
    return true;
}

bool CmsSigner::Prepare(int& hash, int& keyType, bool& qualified)
{
    Logger* log = Logger::getHandle();
    // The Base64 check comes before the token check, so a request whose contentKind is 0 gets that
    // message even when no token is loaded.
    if (request != nullptr && request->contentKind == 0) {
        errorText = TranslateText("Content war nicht Base64 encodiert");
        return false;
    }
    if (token == nullptr) {
        errorText = TranslateText("PKCS11 nicht geladen!");
        return false;
    }
    if (request == nullptr || response == nullptr) {
        errorText = TranslateText("CMS Request oder Response Objekte nicht vorhanden!");
        return false;
    }
    // The outputs are reset only once all checks pass. On failure, the caller's values stay as
    // they were.
    hash = 0;
    keyType = 0;
    qualified = false;
    // The keybox name is compared case-insensitively. SecureSignatureKeypair selects the qualified
    // key and CertifiedKeypair the other one; any other name fails.
    if (StrCompareNoCase(request->keyboxIdentifier, "SecureSignatureKeypair") == 0) {
        log->Message("CMS SigningThread::SecureSignatureKeypair");
        qualified = true;
    } else if (StrCompareNoCase(request->keyboxIdentifier, "CertifiedKeypair") == 0) {
        log->Message("CMS SigningThread::CertifiedKeypair");
        qualified = false;
    } else {
        log->Error("Unbekannter KeyboxIdentifier!");
        errorText = TranslateText("Unbekannter KeyboxIdentifier!");
        return false;
    }
    // GetSignKeyType fills keyType, and the hash follows from that key type.
    token->GetSignKeyType(keyType, qualified);
    hash = token->GetHashAlgorithm(keyType);
    if (hash == HASH_RIPEMD160) {
        log->Error("Hashalgorithm for cms signature is ripemd160, there are known problems with oid for "
                   "ecdsa-with-ripemd160 -> so we use ecdsa-with-sha1");
        // This substitution flows into the digest, the signing-certificate attribute and every
        // OID, so the whole signature uses SHA-1.
        hash = HASH_SHA1;
    }
    return true;
}

bool CmsSigner::LoadCertificate(bool qualified, Bytes& certificateDer)
{
    // Succeeds only if the read reports success and the token actually holds certificate bytes.
    // Those bytes are copied out as the card stores them.
    if (token->ReadCertificate(qualified) && !token->m_Certificate.empty()) {
        certificateDer = token->m_Certificate;
        return true;
    }
    errorText = TranslateText("Fehler beim Laden des Zertifikates!");
    return false;
}

Bytes CmsSigner::SignResponse(int hash, bool qualified, const Bytes& data)
{
    Logger::getHandle()->Message("Response signieren");
    // length passes the buffer capacity in, and signString sets it to the signature length.
    Bytes buffer(5012, 0);
    CK_ULONG length = buffer.size();
    int isEC = 0;
    if (!token->signString(data.data(), data.size(), buffer.data(), length, isEC, qualified, hash)) {
        Logger::getHandle()->Error("Fehler beim Signieren (CMS)");
        return {};
    }
    // Clamped so that a length reported larger than the buffer cannot read past its end.
    buffer.resize(std::min<size_t>(length, buffer.size()));
    return buffer;
}

}  // namespace Quillon

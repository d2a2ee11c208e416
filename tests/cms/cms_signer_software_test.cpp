// The CAdES signed attributes and the signed-data assembly, signed in
// software with the test PKI's keys: every hash x key kind x PAdES x
// IncludeIssuerSerial passes `openssl cms -verify -cades`, with the attribute
// order, the signing-certificate form and the long serial checked in the DER.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <openssl/evp.h>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/HashData.h"
#include "libs/slcertificate/slCertificate.h"
#include "securityLayer/token/cms/CmsSigner.h"
#include "tests/cms/CmsTestSupport.h"

using namespace Quillon;
using namespace cmstest;

namespace {

// The OIDs of the checked attributes in dotted form, as OidText returns them, so the order check
// in the first test compares plain strings.
const char* kContentType = "1.2.840.113549.1.9.3";
const char* kMessageDigest = "1.2.840.113549.1.9.4";
const char* kSigningTime = "1.2.840.113549.1.9.5";
const char* kMimeType = "0.4.0.1733.2.1";
const char* kSigningCertV1 = "1.2.840.113549.1.9.16.2.12";
const char* kSigningCertV2 = "1.2.840.113549.1.9.16.2.47";

// The Base64 text of the bytes, which CadesSignedAttributes::build and setContent take in place of
// the raw content.
std::string B64(const Bytes& bytes)
{
    std::string out;
    Base64Encode(bytes, out);
    return out;
}

// Signs content like CmsSigner::Entry does, with a software key in place of the card.
std::string SignInSoftware(const Bytes& content, int hash, bool ec, bool pades, bool issuerSerial, bool detached,
                           Bytes* signedAttributes = nullptr, const std::string& mime = "text/plain")
{
    // The certificate follows the key kind, so the signing-certificate attribute, the embedded
    // certificate and the signing key all belong to one key.
    const Pki& pki = TestPki();
    const Bytes& certificate = ec ? pki.ecCertDer : pki.rsaCertDer;
    CadesSignedAttributes cades;
    EXPECT_TRUE(cades.build(B64(content), hash, mime, issuerSerial, certificate, pades));
    // The bytes the key signs are taken from the attributes before the builder copies them; the
    // three checks below tie the two encodings together.
    const Bytes toSign = cades.DataToSign();
    const Bytes signature = SoftwareSign(ec ? pki.ecKey : pki.rsaKey, hash, toSign);
    CmsSignedDataBuilder builder;
    // encode() yields the stored form of the attributes, and the caller can get these exact bytes
    // through signedAttributes to inspect their order and values.
    builder.signedAttributes = cades.attributes()->getASN1Object().encode();
    if (signedAttributes != nullptr)
        *signedAttributes = builder.signedAttributes;
    // CMS signs the attributes under the SET OF tag 0x31 but stores them under the implicit [0]
    // tag 0xA0; apart from that first byte both encodings must match, or the signature would not
    // verify over what is stored.
    EXPECT_EQ(toSign[0], 0x31);
    EXPECT_EQ(builder.signedAttributes[0], 0xA0);
    EXPECT_EQ(Bytes(toSign.begin() + 1, toSign.end()), Bytes(builder.signedAttributes.begin() + 1, builder.signedAttributes.end()));
    builder.hashAlgorithm = hash;
    builder.ecKey = ec;
    builder.setContent(detached, B64(content));
    builder.setCertificate(certificate);
    builder.setDigestAlgorithm(hash);
    builder.setSignature(signature, ec);
    // The result is Base64 text of the DER, which OpensslVerify and Base64Decode take.
    return builder.encode();
}

struct Attribute {
    std::string type;
    std::vector<Tlv> values;
};

// Splits the embedded attribute block into attributes: each child is a SEQUENCE of the type OID
// and a SET of values, and at() throws if a child has fewer than two parts.
std::vector<Attribute> Attributes(const Bytes& embedded)
{
    Tlv set;
    EXPECT_TRUE(ReadTlv(embedded, 0, set));
    std::vector<Attribute> out;
    for (const Tlv& a : Children(set.content)) {
        const auto parts = Children(a.content);
        Attribute attribute;
        attribute.type = OidText(parts.at(0).content);
        attribute.values = Children(parts.at(1).content);
        out.push_back(attribute);
    }
    return out;
}

// The seconds since 1970 of a UTCTime "YYMMDDHHMMSSZ" (years 50-99 are
// 19xx); -1 for any other form.
long long UtcTimeSeconds(const Tlv& value)
{
    // Only tag 0x17 (UTCTime), exactly 13 characters ending in 'Z', with the first non-digit at
    // index 12, passes; that is, twelve digits and then 'Z'.
    const std::string text(value.content.begin(), value.content.end());
    if (value.tag != 0x17 || text.size() != 13 || text.back() != 'Z' ||
        text.find_first_not_of("0123456789") != 12)
        return -1;
    auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    std::tm utc{};
    const int year = two(0);
    // Two digits 49 give tm_year 149 (2049), while 50 gives tm_year 50 (1950).
    utc.tm_year = (year < 50 ? 2000 + year : 1900 + year) - 1900;
    utc.tm_mon = two(2) - 1;
    utc.tm_mday = two(4);
    utc.tm_hour = two(6);
    utc.tm_min = two(8);
    utc.tm_sec = two(10);
    // timegm reads the fields as UTC, so the result does not depend on the test machine's time
    // zone.
    return static_cast<long long>(timegm(&utc));
}

long long NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(CmsSoftwareSignature, EveryHashKeyPadesAndIssuerSerialVerifies)
{
    const Pki& pki = TestPki();
    // The trailing 0x00 and 0xFF make the round trip cover binary bytes, not just text.
    const Bytes content = {'H', 'a', 'l', 'l', 'o', ' ', 'W', 'e', 'l', 't', '\n', 0x00, 0xFF};
    const std::string longSerial = "008123456789ABCDEF01";  // as an INTEGER: 00 in front of the top bit
    for (int hash : {HASH_SHA1, HASH_SHA256, HASH_SHA384, HASH_SHA512}) {
        for (bool ec : {false, true}) {
            for (bool pades : {false, true}) {
                for (bool issuerSerial : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "hash " << hash << " ec " << ec << " pades " << pades
                                                    << " issuerSerial " << issuerSerial);
                    Bytes embedded;
                    // Both readings are whole seconds, as signingTime is, so they bracket the
                    // signing even when it crosses a second boundary.
                    const long long before = NowSeconds();
                    const std::string cms = SignInSoftware(content, hash, ec, pades, issuerSerial, false, &embedded);
                    const long long after = NowSeconds();
                    Bytes out;
                    std::string log;
                    EXPECT_TRUE(OpensslVerify(cms, pki.caPem, nullptr, &out, &log)) << log;
                    // The recovered content must equal the input byte for byte, trailing NUL and
                    // 0xFF included.
                    EXPECT_EQ(out, content);

                    const auto attributes = Attributes(embedded);
                    std::vector<std::string> order;
                    for (const auto& a : attributes)
                        order.push_back(a.type);
                    // SHA-1 signatures carry signingCertificate (ESSCertID), and every other hash
                    // carries signingCertificateV2.
                    const char* signingCert = hash == HASH_SHA1 ? kSigningCertV1 : kSigningCertV2;
                    // PAdES drops signingTime and the MIME type attribute; in both orders the
                    // signing-certificate attribute comes last, which attributes.back() below
                    // relies on.
                    if (pades)
                        EXPECT_EQ(order, (std::vector<std::string>{kContentType, kMessageDigest, signingCert}));
                    else
                        EXPECT_EQ(order, (std::vector<std::string>{kContentType, kMessageDigest, kSigningTime,
                                                                   kMimeType, signingCert}));
                    // signingTime is the time of signing, to the second.
                    for (const auto& a : attributes) {
                        if (a.type != kSigningTime)
                            continue;
                        ASSERT_EQ(a.values.size(), 1u);
                        const long long signedAt = UtcTimeSeconds(a.values.at(0));
                        EXPECT_GE(signedAt, before);
                        EXPECT_LE(signedAt, after);
                    }
                    // SigningCertificate(V2) { SEQUENCE { ESSCertID(v2) } }
                    const auto certs = Children(attributes.back().values.at(0).content);
                    const auto essCertId = Children(Children(certs.at(0).content).at(0).content);
                    size_t next = 0;
                    // ESSCertIDv2 leaves out the hash algorithm when it is the default SHA-256,
                    // and ESSCertID for SHA-1 has no algorithm field, so only SHA-384 and SHA-512
                    // move certHash to index 1.
                    const bool withAlgorithm = hash != HASH_SHA1 && hash != HASH_SHA256;
                    if (withAlgorithm) {
                        const auto algorithm = Children(essCertId.at(next++).content);
                        EXPECT_EQ(OidText(algorithm.at(0).content), DigestAlgorithmOid(hash));
                    }
                    Bytes certHash;
                    // The expected certHash is the digest of the whole certificate DER, taken with
                    // the signing hash.
                    hashData(ec ? pki.ecCertDer : pki.rsaCertDer, certHash, hash, false);
                    EXPECT_EQ(Hex(essCertId.at(next++).content), Hex(certHash));
                    // IssuerSerial adds exactly one field after certHash; without it nothing may
                    // follow.
                    ASSERT_EQ(essCertId.size(), next + (issuerSerial ? 1 : 0));
                    if (issuerSerial) {
                        const auto parts = Children(essCertId.at(next).content);
                        // IssuerSerial's first part is GeneralNames, whose first name must be the
                        // directoryName choice, context tag [4] (0xA4).
                        EXPECT_EQ(Children(parts.at(0).content).at(0).tag, 0xA4);
                        // The serial is compared as the INTEGER's content bytes, so the leading 00
                        // that keeps a high-bit serial positive must be present.
                        EXPECT_EQ(Hex(parts.at(1).content),
                                  ec ? "0080FEDCBA9876543210" : longSerial);
                    }
                }
            }
        }
    }
}

TEST(CmsSoftwareSignature, DetachedVerifiesOnlyWithTheSameContent)
{
    const Pki& pki = TestPki();
    // 1000 bytes of i*7 taken modulo 256 (byte 40 is 280 - 256 = 24), so the content is not one
    // repeated byte.
    Bytes content(1000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<unsigned char>(i * 7);
    for (bool ec : {false, true}) {
        // Detached (last argument true), SHA-256, not PAdES, with IssuerSerial.
        const std::string cms = SignInSoftware(content, HASH_SHA256, ec, false, true, true);
        std::string log;
        EXPECT_TRUE(OpensslVerify(cms, pki.caPem, &content, nullptr, &log)) << log;
        Bytes flipped = content;
        // A single bit flipped in the middle must break the message digest, so verification has to
        // fail.
        flipped[500] ^= 1;
        EXPECT_FALSE(OpensslVerify(cms, pki.caPem, &flipped));
        // No content inside: the encapsulated content info is the type alone.
        Bytes der;
        Base64Decode(cms, der);
        Tlv outer, explicitTag, signedData;
        ASSERT_TRUE(ReadTlv(der, 0, outer));
        // ContentInfo is the contentType OID followed by the [0] wrapper; the wrapper's content is
        // read as the SignedData SEQUENCE.
        ASSERT_TRUE(ReadTlv(Children(outer.content).at(1).content, 0, signedData));
        const auto fields = Children(signedData.content);
        // Field 2 is encapContentInfo, after version and digestAlgorithms; its content must equal
        // the fixed encoding of the type OID alone, so any eContent would make it longer.
        EXPECT_EQ(Hex(fields.at(2).content), "06092A864886F70D010701");
    }
}

TEST(CmsSoftwareSignature, MimeTypeOutsideTheKnownTypesIsEmpty)
{
    Bytes embedded;
    // An empty MIME string without PAdES, so there are five attributes and the MIME type attribute
    // sits at index 3.
    SignInSoftware({'x'}, HASH_SHA256, false, false, false, false, &embedded, "");
    const auto attributes = Attributes(embedded);
    ASSERT_EQ(attributes.size(), 5u);
    // The value stays present as an empty UTF8String (tag 0x0C); the attribute is not left out.
    EXPECT_EQ(attributes[3].values.at(0).tag, 0x0C);
    EXPECT_TRUE(attributes[3].values.at(0).content.empty());
}

TEST(CmsSoftwareSignature, EcHalvesBecomeDerIntegers)
{
    CmsSignedDataBuilder builder;
    // 64 bytes, where r is rs[0..32) and s is rs[32..64).
    Bytes rs(64, 0x11);
    rs[0] = 0x80;   // r needs a 00 in front
    rs[32] = 0x00;  // s starts with a zero byte, dropped
    rs[33] = 0x05;
    builder.setSignature(rs, true);
    // r keeps its 32 bytes behind an added 00 (INTEGER length 0x21 = 33), and s loses its leading
    // zero (length 0x1F = 31); 2+33+2+31 = 68 = 0x44 is the SEQUENCE length.
    const std::string expected = "3044022100" + Hex(Bytes(rs.begin(), rs.begin() + 32)) + "021F" +
                                 Hex(Bytes(rs.begin() + 33, rs.end()));
    EXPECT_EQ(Hex(builder.signature), expected);
    // An odd last byte is dropped.
    rs.push_back(0x99);
    builder.setSignature(rs, true);
    EXPECT_EQ(Hex(builder.signature), expected);
    // A non-EC signature is stored exactly as given.
    builder.setSignature({1, 2, 3}, false);
    EXPECT_EQ(Hex(builder.signature), "010203");
}

TEST(CmsSoftwareSignature, EcSignatureWithHighRAndZeroLedSVerifies)
{
    // Sign until the card form has r starting 0x80 or above and s starting 00.
    const Pki& pki = TestPki();
    const Bytes content = {'a', 'b', 'c'};
    CadesSignedAttributes cades;
    ASSERT_TRUE(cades.build(B64(content), HASH_SHA256, "text/plain", true, pki.ecCertDer, false));
    const Bytes toSign = cades.DataToSign();
    Bytes signature;
    // Each try meets r >= 0x80 about half the time and s[0] == 0 about once in 256, so roughly 1
    // in 512; after 20000 tries the chance of no hit is near e^-39, and the ASSERT after the loop
    // reports that case.
    for (int i = 0; i < 20000; ++i) {
        signature = SoftwareSign(pki.ecKey, HASH_SHA256, toSign);
        if (signature[0] >= 0x80 && signature[32] == 0x00)
            break;
    }
    ASSERT_TRUE(signature[0] >= 0x80 && signature[32] == 0x00);
    CmsSignedDataBuilder builder;
    builder.signedAttributes = cades.attributes()->getASN1Object().encode();
    builder.hashAlgorithm = HASH_SHA256;
    builder.ecKey = true;
    builder.setContent(false, B64(content));
    builder.setCertificate(pki.ecCertDer);
    builder.setDigestAlgorithm(HASH_SHA256);
    builder.setSignature(signature, true);
    std::string log;
    // openssl must accept r with the added 00 and s without its dropped zero, the two rewrites
    // setSignature makes.
    EXPECT_TRUE(OpensslVerify(builder.encode(), pki.caPem, nullptr, nullptr, &log)) << log;
}

TEST(CmsSoftwareSignature, SignedDataLayoutReadByAsn1parse)
{
    const Pki& pki = TestPki();
    const std::string cms = SignInSoftware({'x', 'y'}, HASH_SHA256, false, false, true, false);
    Bytes der;
    Base64Decode(cms, der);
    // The DER goes to a file in the test PKI's folder so that openssl asn1parse can read it.
    const std::string path = pki.dir + "/layout.der";
    cardtest::WriteFile(path, der);
    std::string out;
    ASSERT_EQ(cardtest::RunCommand({"openssl", "asn1parse", "-inform", "DER", "-in", path}, &out), 0);
    // The objects in the order the structure holds them.
    std::vector<std::string> objects;
    size_t position = 0;
    // The marker is "OBJECT", twelve spaces and a colon, 19 characters in all; the text after it
    // up to the line end is the object's name.
    while ((position = out.find("OBJECT            :", position)) != std::string::npos) {
        position += 19;
        objects.push_back(out.substr(position, out.find('\n', position) - position));
    }
    // Index 0 is the ContentInfo type, 1 the digest algorithm and 2 the encapsulated content type;
    // the last is the signature algorithm in SignerInfo, which follows every certificate and
    // attribute OID.
    ASSERT_GE(objects.size(), 6u);
    EXPECT_EQ(objects[0], "pkcs7-signedData");
    EXPECT_EQ(objects[1], "sha256");
    EXPECT_EQ(objects[2], "pkcs7-data");
    EXPECT_EQ(objects.back(), "rsaEncryption");
    // The [0] context wrappers must appear, and asn1parse must print no error anywhere in its
    // output.
    EXPECT_NE(out.find("cont [ 0 ]"), std::string::npos);
    EXPECT_EQ(out.find("error"), std::string::npos);
    // toBase64 breaks lines after 76 characters with CRLF.
    EXPECT_EQ(cms.substr(76, 2), "\r\n");
}

TEST(CmsSoftwareSignature, CertificateValueWithTrailingBytesHashesTheCertificate)
{
    const Pki& pki = TestPki();
    Bytes padded = pki.rsaCertDer;
    // Sixteen 0xFF bytes follow the certificate's own TLV.
    padded.insert(padded.end(), 16, 0xFF);
    const PKCS7Attribute attribute = BuildSigningCertificateAttribute(padded, HASH_SHA256, false);
    Bytes expected;
    // The expected hash covers the certificate alone, so the extra bytes must not enter the
    // digest.
    hashData(pki.rsaCertDer, expected, HASH_SHA256, false);
    // SigningCertificateV2 { SEQUENCE { ESSCertIDv2 { certHash } } }
    const Bytes& value = attribute.values.at(0).content;
    // Three levels down from SigningCertificateV2 (its certs SEQUENCE, then the first ESSCertIDv2)
    // the first field is certHash, because SHA-256 omits the algorithm.
    const auto essCertId = Children(Children(Children(value).at(0).content).at(0).content);
    EXPECT_EQ(Hex(essCertId.at(0).content), Hex(expected));
}

TEST(CmsSoftwareSignature, EmptyContentIsSigned)
{
    CadesSignedAttributes cades;
    // An empty content still has a digest.
    EXPECT_TRUE(cades.build("", HASH_SHA256, "text/plain", false, TestPki().rsaCertDer, true));
    EXPECT_NE(cades.attributes(), nullptr);
}

}  // namespace

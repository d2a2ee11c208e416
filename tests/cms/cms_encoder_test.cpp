// The DER writer and the signed-data components: fixed vectors, the length,
// INTEGER and OID borders against OpenSSL's own encoder, and a SignedData's
// layout read back by `openssl asn1parse`.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "libs/base64/Base64.h"
#include "securityLayer/token/cms/Asn1.h"
#include "securityLayer/token/cms/PKCS7.h"

using namespace Quillon;

namespace {

// Formats bytes as uppercase two-digit hex pairs joined by single spaces, so the expected DER in
// the tables can be written the same way; for example {0x30, 0x0A} gives "30 0A", and empty input
// gives "".
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ' ';
        // The high nibble is written first, then the low nibble taken with mask 15.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reverses Hex: spaces are dropped first, then each pair of hex digits becomes one byte; a
// trailing lone digit is ignored because the loop needs i + 1 < size, "" gives empty Bytes, and
// std::stoi throws on a pair that is not hex.
Bytes FromHex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// OpenSSL's DER of an OBJECT IDENTIFIER from dotted text.
Bytes OpensslOid(const std::string& dotted)
{
    // With no_name set to 1, OBJ_txt2obj reads only numeric dotted text and not object short
    // names.
    ASN1_OBJECT* object = OBJ_txt2obj(dotted.c_str(), 1);
    unsigned char* der = nullptr;
    // Passing a pointer to a null buffer makes OpenSSL allocate the output, which is why it is
    // released with OPENSSL_free; a non-positive length leaves the result empty.
    const int length = i2d_ASN1_OBJECT(object, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    ASN1_OBJECT_free(object);
    return out;
}

// OpenSSL's DER of an INTEGER. It takes a long so the whole int range, INT32_MIN included, can be
// handed over unchanged.
Bytes OpensslInteger(long value)
{
    ASN1_INTEGER* integer = ASN1_INTEGER_new();
    ASN1_INTEGER_set(integer, value);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(integer, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    ASN1_INTEGER_free(integer);
    return out;
}

// OpenSSL's DER of an OCTET STRING of n bytes of 0x5A. Both sides use the same filler, so only the
// tag and length octets can differ.
Bytes OpensslOctets(size_t n)
{
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    Bytes data(n, 0x5A);
    ASN1_OCTET_STRING_set(octets, data.data(), static_cast<int>(n));
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OCTET_STRING(octets, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    ASN1_OCTET_STRING_free(octets);
    return out;
}

// A malformed dotted text does not throw: it encodes as an OID with empty content, "06 00". That
// covers empty arcs, leading or trailing dots, non-digits, a first arc above 2, a single arc, a
// second arc of 40, and an arc above 32 bits. The first two arcs merge: "1.2.0" gives 40*1+2 = 42
// = 2A, then 00. "2.39.4294967295" gives 80+39 = 119 = 77, then 0xFFFFFFFF in five base-128
// groups: 8F FF FF FF 7F.
TEST(Asn1Encoder, ObjectIdentifierVectors)
{
    const struct {
        const char* dotted;
        const char* der;
    } cases[] = {
        {"1.2.840.113549.1.7.2", "06 09 2A 86 48 86 F7 0D 01 07 02"},
        {"2.5.4.3", "06 03 55 04 03"},
        {"0.4.0.1733.2.1", "06 06 04 00 8D 45 02 01"},
        {"1..2", "06 00"},
        {".1.2", "06 00"},
        {"1.2.", "06 00"},
        {"1.2a", "06 00"},
        {"3.1", "06 00"},
        {"1", "06 00"},
        {"2.40", "06 00"},
        {"", "06 00"},
        {"1.2.4294967296", "06 00"},
        {"1.2.0", "06 02 2A 00"},
        {"2.39.4294967295", "06 06 77 8F FF FF FF 7F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(ASN1ObjectIdentifier(c.dotted).encode()), c.der) << c.dotted;
}

// Each pair sits on a 7-bit group border where the base-128 arc grows by one byte: 127 is 7F,
// while 128 is 81 00.
TEST(Asn1Encoder, ObjectIdentifierArcBordersMatchOpenssl)
{
    for (const char* dotted : {"1.2.127", "1.2.128", "1.2.255", "1.2.256", "1.2.16383", "1.2.16384", "1.2.65535",
                               "1.2.65536", "1.2.2097151", "1.2.2097152", "2.39.1", "0.0", "1.3.14.3.2.26",
                               "2.16.840.1.101.3.4.2.3", "0.4.0.127.0.7.1.1.4.1.6", "1.2.840.10045.4.3.2"})
        EXPECT_EQ(Hex(ASN1ObjectIdentifier(dotted).encode()), Hex(OpensslOid(dotted))) << dotted;
}

// INTEGER content is minimal two's complement. 128 needs a leading 00 so its top bit is not read
// as a sign, -129 is FF 7F, and INT32_MIN is 80 00 00 00.
TEST(Asn1Encoder, IntegersFromValuesMatchOpenssl)
{
    const struct {
        int value;
        const char* der;
    } fixed[] = {{0, "02 01 00"},       {1, "02 01 01"},       {128, "02 02 00 80"},
                 {-1, "02 01 FF"},      {-129, "02 02 FF 7F"}, {-256, "02 02 FF 00"},
                 {INT32_MIN, "02 04 80 00 00 00"}};
    for (const auto& c : fixed)
        EXPECT_EQ(Hex(ASN1Integer(c.value).encode()), c.der) << c.value;
    // Values on each side of every byte border, in both signs, are compared with OpenSSL. All of
    // them fit in int, so the cast loses nothing.
    for (long v : {0L, 1L, 127L, 128L, 255L, 256L, 32767L, 32768L, 65535L, 65536L, 8388607L, 8388608L, 16777215L,
                   16777216L, 2147483647L, -1L, -127L, -128L, -129L, -255L, -256L, -257L, -32768L, -32769L,
                   -65535L, -65536L, -65537L, -8388608L, -8388609L, -2147483647L, -2147483648L})
        EXPECT_EQ(Hex(ASN1Integer(static_cast<int>(v)).encode()), Hex(OpensslInteger(v))) << v;
}

// The Bytes constructor takes an unsigned magnitude. Leading zeros are stripped, an empty or
// all-zero magnitude becomes a single 00, and a 00 is prefixed when the top bit is set. "00 00 80
// 01" strips to 80 01, gains 00 because 0x80 has the top bit, and so has content length 3.
TEST(Asn1Encoder, IntegersFromMagnitudes)
{
    const struct {
        const char* magnitude;
        const char* der;
    } cases[] = {
        {"", "02 01 00"},
        {"00", "02 01 00"},
        {"00 00 80 01", "02 03 00 80 01"},
        {"7F", "02 01 7F"},
        {"80", "02 02 00 80"},
        {"00 00 00", "02 01 00"},
        {"81 02 03 04 05 06 07 08 09", "02 0A 00 81 02 03 04 05 06 07 08 09"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(ASN1Integer(FromHex(c.magnitude)).encode()), c.der) << c.magnitude;
}

// Lengths up to 127 take one byte. Longer ones are 0x80 plus a byte count, then the big-endian
// length: 300 = 0x012C gives 82 01 2C, and 65536 gives 83 01 00 00.
TEST(Asn1Encoder, LengthBordersMatchOpenssl)
{
    for (size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 300u, 65535u, 65536u, 70000u}) {
        ASN1OctetString octets(Bytes(n, 0x5A));
        EXPECT_EQ(octets.encode(), OpensslOctets(n)) << n;
    }
    const struct {
        size_t n;
        const char* length;
    } cases[] = {{127, "7F"}, {128, "81 80"}, {255, "81 FF"}, {256, "82 01 00"}, {300, "82 01 2C"},
                 {65535, "82 FF FF"}, {65536, "83 01 00 00"}};
    for (const auto& c : cases) {
        // encodeLength depends only on the content size, so a bare ASN1Object holding n zero bytes
        // isolates the length octets.
        ASN1Object object;
        object.setContent(Bytes(c.n, 0));
        EXPECT_EQ(Hex(object.encodeLength()), c.length) << c.n;
    }
}

TEST(Asn1Encoder, ConstructedObjectsKeepOrderAndBytes)
{
    // The SET keeps insertion order rather than DER sorting: B (02 01 02) stays ahead of A (02 01
    // 01) even though A would sort first.
    ASN1Set set;
    set.add(ASN1Integer(2));  // B
    set.add(ASN1Integer(1));  // A
    EXPECT_EQ(Hex(set.encode()), "31 06 02 01 02 02 01 01");

    // Tag 4 becomes the context-specific constructed identifier A4, wrapping the empty sequence 30
    // 00 with length 2.
    EXPECT_EQ(Hex(ASN1ExplicitTag(ASN1Sequence(), 4).encode()), "A4 02 30 00");
    EXPECT_EQ(Hex(ASN1Null().encode()), "05 00");

    // A child changed after it was added does not change the parent.
    ASN1Integer child(5);
    // The parent takes the child's bytes when it is built, so reassigning the child afterwards
    // leaves 02 01 05 in the parent.
    ASN1Sequence parent(child);
    child = ASN1Integer(6);
    EXPECT_EQ(Hex(parent.encode()), "30 03 02 01 05");

    ASN1UtcTime time;
    // tm_year counts from 1900 and tm_mon counts from zero, so the content holds the year modulo
    // 100 and the month plus one; 0x17 is the UTCTime tag.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 4;
    t.tm_min = 5;
    t.tm_sec = 6;
    time.setTime(t);
    EXPECT_EQ(std::string(time.content.begin(), time.content.end()), "261212040506Z");
    EXPECT_EQ(time.identifier, 0x17);

    // UTF-16 input is written as UTF-8. U+00E4 takes two bytes, U+20AC three, and U+1F600 (a
    // surrogate pair in u"") four, which makes the content length 09.
    EXPECT_EQ(Hex(ASN1UTF8String(u"text/plain").encode()), "0C 0A 74 65 78 74 2F 70 6C 61 69 6E");
    EXPECT_EQ(Hex(ASN1UTF8String(u"\u00E4\u20AC\U0001F600").encode()), "0C 09 C3 A4 E2 82 AC F0 9F 98 80");
    EXPECT_EQ(Hex(ASN1UTF8String(u"").encode()), "0C 00");
}

TEST(Asn1Encoder, FromDerTakesOneEncodingApart)
{
    // The identifier octet splits into class (top two bits), constructed (bit 0x20) and tag number
    // (low five bits). So 0x30 gives 0, 1, 16, and 0xA0 gives class 2, number 0.
    const ASN1Object sequence = ASN1Object::fromDER(FromHex("30 03 02 01 05"));
    EXPECT_EQ(sequence.identifier, 0x30);
    EXPECT_EQ(sequence.tagClass, 0);
    EXPECT_EQ(sequence.constructed, 1);
    EXPECT_EQ(sequence.tagNumber, 16);
    EXPECT_EQ(Hex(sequence.content), "02 01 05");

    // Input that stops after the identifier, or promises two length bytes but gives one, yields an
    // object that encodes as NULL (05 00).
    EXPECT_EQ(Hex(ASN1Object::fromDER(FromHex("30")).encode()), "05 00");
    EXPECT_EQ(Hex(ASN1Object::fromDER(FromHex("30 82 01")).encode()), "05 00");  // truncated length octets

    const ASN1Object tagged = ASN1Object::fromDER(FromHex("A0 03 02 01 05"));
    EXPECT_EQ(tagged.tagClass, 2);
    EXPECT_EQ(tagged.tagNumber, 0);

    // 70000 bytes needs the three-byte long-form length; parsing and re-encoding must reproduce
    // the whole encoding byte for byte.
    Bytes big = ASN1OctetString(Bytes(70000, 1)).encode();
    EXPECT_EQ(ASN1Object::fromDER(big).encode(), big);
}

TEST(Pkcs7Components, Vectors)
{
    // Data is wrapped as a SEQUENCE of the content-type OID and an explicit [0] (A0) around an
    // OCTET STRING; the algorithm identifier carries explicit NULL parameters (05 00).
    EXPECT_EQ(Hex(ContentInfoData(FromHex("01 02")).getASN1Object().encode()),
              "30 11 06 09 2A 86 48 86 F7 0D 01 07 01 A0 04 04 02 01 02");
    EXPECT_EQ(Hex(DigestAlgorithmIdentifier(DigestAlgorithm(oid::SHA256)).getASN1Object().encode()),
              "30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00");
    EXPECT_EQ(Hex(ContentInfo(oid::DATA).getASN1Object().encode()), "30 0B 06 09 2A 86 48 86 F7 0D 01 07 01");

    // Attributes stay in insertion order.
    SignedAttributes attributes;
    ContentTypeAttribute contentType;
    MessageDigestAttribute digest(FromHex("AA"));
    // A generic attribute built from dotted text with one NULL value; each attribute's values are
    // wrapped in a SET (31).
    PKCS7Attribute signingTime("1.2.840.113549.1.9.5");
    signingTime.addValue(ASN1Null());
    attributes.addAttribute(contentType);
    attributes.addAttribute(digest);
    attributes.addAttribute(signingTime);
    EXPECT_EQ(Hex(attributes.getASN1Object().encode()),
              "31 3D "
              "30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01 "
              "30 10 06 09 2A 86 48 86 F7 0D 01 09 04 31 03 04 01 AA "
              "30 0F 06 09 2A 86 48 86 F7 0D 01 09 05 31 02 05 00");
}

TEST(Pkcs7Components, Base64LineBreaks)
{
    // 57 bytes make exactly 76 characters, so a full line ends in CRLF (78 in total). 58 bytes
    // give 76 + CRLF + "/w==" = 82, and the short last line has no CRLF; empty input gives "".
    const std::string b57 = ToBase64Lines(Bytes(57, 0xFF));
    EXPECT_EQ(b57.size(), 78u);
    EXPECT_EQ(b57.substr(76), "\r\n");
    const std::string b58 = ToBase64Lines(Bytes(58, 0xFF));
    EXPECT_EQ(b58.size(), 82u);
    EXPECT_EQ(b58.substr(76, 2), "\r\n");
    EXPECT_EQ(b58.substr(78), "/w==");
    EXPECT_EQ(ToBase64Lines(FromHex("01 02")), "AQI=");
    EXPECT_EQ(ToBase64Lines({}), "");
}

// A large value held as a shared payload is written exactly like the same
// value copied into every enclosing object: at the length borders, with the
// Base64 groups split at every offset between the pieces, with a second
// payload beside the first, and after a component was rebuilt.
TEST(Asn1Encoder, SharedPayloadEncodesLikeCopiedContent)
{
    // The sizes cover each Base64 remainder (1 to 4), the 57-byte line border and every
    // length-form border.
    for (size_t n : {1u, 2u, 3u, 4u, 56u, 57u, 58u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70001u}) {
        SCOPED_TRACE(n);
        Bytes value(n);
        for (size_t i = 0; i < n; ++i)
            value[i] = static_cast<unsigned char>(i * 7 + 1);
        const auto shared = std::make_shared<const Bytes>(value);

        // The payload sits at two depths, inside an explicit tag and directly in the outer
        // sequence, with siblings before and after it, so the shared piece lands at several
        // offsets.
        const auto nest = [](const ASN1OctetString& octets) {
            ASN1Sequence inner;
            inner.add(ASN1Integer(7));
            inner.add(octets);
            inner.add(ASN1Null());
            ASN1Sequence outer;
            outer.add(ASN1ObjectIdentifier(oid::DATA));
            outer.add(ASN1ExplicitTag(inner, 0));
            outer.add(octets);  // a second payload is copied in
            outer.add(ASN1Integer(3));
            return outer;
        };
        const ASN1Sequence copied = nest(ASN1OctetString(value));
        const ASN1Sequence sharing = nest(ASN1OctetString(shared));
        EXPECT_EQ(sharing.encode(), copied.encode());
        EXPECT_EQ(sharing.encodeLength(), copied.encodeLength());
        // A shared payload is held apart from the parent's own content, so that content is
        // shorter, yet the encoding and its length must equal the copied form.
        EXPECT_LT(sharing.content.size(), copied.content.size());

        // The signed-data wrapping, built twice (the second time after a
        // change), in Base64 lines: the reference is a plain Base64 text of
        // the copied encoding with CRLF after every 76 characters.
        ContentInfoData copiedInfo(value);
        ContentInfoData sharedInfo(shared);
        PKCS7encoder copiedEncoder(copiedInfo);
        PKCS7encoder sharedEncoder(sharedInfo);
        // The second round runs after addCertificate on both encoders, so it checks that the
        // rebuilt structure still matches.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const Bytes der = copiedEncoder.getASN1Object().encode();
            std::string plain;
            Base64Encode(der, plain);
            std::string lines;
            for (size_t at = 0; at < plain.size(); at += 76)
                lines += plain.substr(at, 76) + (plain.size() - at >= 76 ? "\r\n" : "");
            EXPECT_EQ(sharedEncoder.toBase64(), lines);
            EXPECT_EQ(sharedEncoder.getASN1Object().encode(), der);
            copiedEncoder.addCertificate(Certificate());
            sharedEncoder.addCertificate(Certificate());
        }
    }
}

}  // namespace

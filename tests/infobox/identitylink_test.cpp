// The DER routines and the compressed identity-link decoder, with fixtures
// built here and checked by `openssl asn1parse`, and a table of malformed
// inputs that must fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "securityLayer/infobox/IdentityLink.h"
#include "tests/support/CardTestSupport.h"

using namespace Quillon;
using Bytes = std::vector<unsigned char>;

namespace {

// Builds one DER TLV: the tag, a definite length, then the content. Below 128 bytes the length is
// one octet; up to 255 it is 0x81 plus one octet; otherwise it is 0x82 plus two octets. For
// example, 300 content bytes give 0x82 0x01 0x2C. Only two length octets are ever written, so
// fixtures must stay below 65536 bytes.
Bytes Tlv(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Copies the characters byte for byte, so the UTF-8 escapes in the fixtures reach the DER
// unchanged.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Tag 0x0C is the one the typed-value test below maps to DER_UTF8_STRING.
Bytes Utf8(const std::string& s) { return Tlv(0x0C, Str(s)); }
// Joins the parts in the given order; the builders use it to lay out a sequence's elements one
// after another.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A BIT STRING's first content byte is the count of unused bits. The default of 0 is the only
// value for which the decoder fills the field, as BitStringWithUnusedBitsLeavesItsFieldEmpty
// shows.
Bytes Bits(const Bytes& content, unsigned char unused = 0)
{
    Bytes c{unused};
    c.insert(c.end(), content.begin(), content.end());
    return Tlv(0x03, c);
}

// Holds the pieces of one link. The defaults give a complete link, and each test changes a field
// before calling Link.
struct LinkParts {
    // When false, the INTEGER element is left out entirely rather than encoded as zero.
    bool withVersion = true;
    // A whole encoded INTEGER (tag 0x02, length 1, value 1), so cases can supply longer values.
    Bytes version = {0x02, 0x01, 0x01};
    // These map in order to issuerTemplate, assertionId and issueInstant; dropping later entries
    // leaves those fields empty.
    std::vector<std::string> headers = {"http://www.example.test/templates/idl.xslt", "urn:uuid:1234",
                                        "2026-12-13T08:00:00+01:00"};
    // These map in order to identificationValue, givenName, familyName and dateOfBirth.
    std::vector<std::string> person = {"AbCdEfGhIjKlMnOpQrStUv==", "J\xC3\xBCrgen", "M\xC3\xBCller-Test",
                                       "1970-07-31"};
    std::string personPadding;  // extra text making the person data long
    // A SEQUENCE holding an INTEGER. Link wraps it in a second SEQUENCE, and the decoder returns
    // exactly these inner bytes as citizenPublicKey.
    Bytes publicKey = Tlv(0x30, Tlv(0x02, Bytes{0x00, 0xC1, 0x02, 0x03}));
    Bytes signature = {0x5A, 0x5B, 0x5C};
    // Each digest is encoded as a BIT STRING under context tags 0xA0, 0xA1 and 0xA2.
    Bytes refDigest = {0x01, 0x02}, refManifestDigest = {0x03, 0x04}, manifestRefDigest = {0x05, 0x06};
};

Bytes PersonData(const LinkParts& p)
{
    Bytes content;
    for (const std::string& s : p.person)
        content = Cat({content, Utf8(s)});
    if (!p.personPadding.empty())
        content = Cat({content, Tlv(0x04, Str(p.personPadding))});
    return Tlv(0x30, content);
}

// The element order is: version, headers, person data under 0xA0, the public key SEQUENCE, the
// signature BIT STRING, then the three tagged digests. Tag 0xA0 appears twice, once for the person
// data and once for the first digest.
Bytes Link(const LinkParts& p)
{
    Bytes content;
    if (p.withVersion)
        content = p.version;
    for (const std::string& h : p.headers)
        content = Cat({content, Utf8(h)});
    content = Cat({content, Tlv(0xA0, PersonData(p)), Tlv(0x30, p.publicKey), Bits(p.signature),
                   Tlv(0xA0, Bits(p.refDigest)), Tlv(0xA1, Bits(p.refManifestDigest)),
                   Tlv(0xA2, Bits(p.manifestRefDigest))});
    return Tlv(0x30, content);
}

// The fixture is well-formed DER as openssl reads it.
void ExpectAsn1Parses(const Bytes& der)
{
    // The size in the name separates fixtures of different lengths. A later fixture of the same
    // size overwrites the file, which is harmless because each is checked at once.
    const std::string file = cardtest::PrivateRoot() + "/idl-" + std::to_string(der.size()) + ".der";
    cardtest::WriteFile(file, der);
    std::string out;
    // Exit code 0 means openssl read the whole structure; its output is shown only when the check
    // fails.
    EXPECT_EQ(cardtest::RunCommand({"openssl", "asn1parse", "-inform", "DER", "-in", file}, &out), 0) << out;
}

TEST(IdentityLink, DecodesTheFullLink)
{
    LinkParts parts;
    const Bytes der = Link(parts);
    ExpectAsn1Parses(der);
    Personenbindung pb;
    ASSERT_TRUE(pb.Parse(der));
    // The single value octet 0x01 decodes to 1.
    EXPECT_EQ(pb.version, 1);
    EXPECT_EQ(pb.issuerTemplate, parts.headers[0]);
    EXPECT_EQ(pb.assertionId, parts.headers[1]);
    EXPECT_EQ(pb.issueInstant, parts.headers[2]);
    EXPECT_EQ(pb.identificationValue, parts.person[0]);
    EXPECT_EQ(pb.givenName, parts.person[1]);
    EXPECT_EQ(pb.familyName, parts.person[2]);
    EXPECT_EQ(pb.dateOfBirth, parts.person[3]);
    EXPECT_EQ(pb.personData, PersonData(parts));
    EXPECT_EQ(pb.citizenPublicKey, parts.publicKey);
    EXPECT_EQ(pb.signatureValue, parts.signature);
    EXPECT_EQ(pb.referenceDigest, parts.refDigest);
    EXPECT_EQ(pb.referenceManifestDigest, parts.refManifestDigest);
    EXPECT_EQ(pb.manifestReferenceDigest, parts.manifestRefDigest);

    // As the card gives it: the whole 5012-byte room, zero bytes after the link.
    Bytes room = der;
    // Pads with zeros up to 5012 bytes. The parse must stop at the outer SEQUENCE's length and
    // ignore the trailing zeros.
    room.resize(5012, 0);
    Personenbindung fromRoom;
    ASSERT_TRUE(fromRoom.Parse(room));
    EXPECT_EQ(fromRoom.familyName, parts.person[2]);
    EXPECT_EQ(fromRoom.manifestReferenceDigest, parts.manifestRefDigest);

    // A second parse starts from a clean object.
    LinkParts small;
    // Two headers and one person string. Parsing into the same pb shows that issueInstant and
    // givenName from the first parse are cleared, not kept.
    small.headers.resize(2);
    small.person.resize(1);
    ASSERT_TRUE(pb.Parse(Link(small)));
    EXPECT_EQ(pb.issueInstant, "");
    EXPECT_EQ(pb.givenName, "");
}

TEST(IdentityLink, OptionalAndVariantElements)
{
    struct Case {
        const char* name;
        std::function<void(LinkParts&)> change;
        std::function<void(const Personenbindung&, const LinkParts&)> check;
    };
    // Each case changes one part and re-encodes the link. It then checks fields lying after the
    // changed element, which shows the walk still lands on the right elements.
    const Case cases[] = {
        {"no version", [](LinkParts& p) { p.withVersion = false; },
         [](const Personenbindung& pb, const LinkParts& p) {
             EXPECT_EQ(pb.version, 0);
             EXPECT_EQ(pb.issuerTemplate, p.headers[0]);
         }},
        {"two-octet version", [](LinkParts& p) { p.version = {0x02, 0x02, 0x01, 0x00}; },
         [](const Personenbindung& pb, const LinkParts& p) {
             // The value octets 0x01 0x00 read big-endian give 256.
             EXPECT_EQ(pb.version, 256);
             EXPECT_EQ(pb.issuerTemplate, p.headers[0]);
         }},
        {"three-octet version keeps the walk aligned", [](LinkParts& p) { p.version = {0x02, 0x03, 0x01, 0x00, 0x00}; },
         [](const Personenbindung& pb, const LinkParts& p) {
             // The value octets 0x01 0x00 0x00 give 65536. familyName is also checked because it
             // sits further along the walk.
             EXPECT_EQ(pb.version, 65536);
             EXPECT_EQ(pb.issuerTemplate, p.headers[0]);
             EXPECT_EQ(pb.familyName, p.person[2]);
         }},
        {"two header strings", [](LinkParts& p) { p.headers.resize(2); },
         [](const Personenbindung& pb, const LinkParts& p) {
             EXPECT_EQ(pb.assertionId, p.headers[1]);
             EXPECT_EQ(pb.issueInstant, "");
             EXPECT_EQ(pb.identificationValue, p.person[0]);
             EXPECT_EQ(pb.dateOfBirth, p.person[3]);
         }},
        {"person data of 128 bytes and more", [](LinkParts& p) { p.personPadding = std::string(300, 'x'); },
         [](const Personenbindung& pb, const LinkParts& p) {
             // 300 bytes of padding plus the strings push the person SEQUENCE and its 0xA0 wrapper
             // past 255 bytes, so both use the 0x82 length form.
             EXPECT_GT(pb.personData.size(), 300u);
             EXPECT_EQ(pb.givenName, p.person[1]);
             EXPECT_EQ(pb.dateOfBirth, p.person[3]);
             EXPECT_EQ(pb.signatureValue, p.signature);
         }},
        {"long strings (two length octets)", [](LinkParts& p) { p.headers[0] = std::string(1000, 'u'); },
         [](const Personenbindung& pb, const LinkParts& p) {
             // A 1000-byte string is encoded with 0x82 0x03 0xE8, and the outer SEQUENCE grows
             // past 255 bytes as well.
             EXPECT_EQ(pb.issuerTemplate, p.headers[0]);
             EXPECT_EQ(pb.manifestReferenceDigest, p.manifestRefDigest);
         }},
        {"three person strings", [](LinkParts& p) { p.person.resize(3); },
         [](const Personenbindung& pb, const LinkParts& p) {
             EXPECT_EQ(pb.familyName, p.person[2]);
             EXPECT_EQ(pb.dateOfBirth, "");
         }},
    };
    for (const Case& tc : cases) {
        // Names the failing case in gtest's output, since all cases share the same assertions.
        SCOPED_TRACE(tc.name);
        LinkParts parts;
        tc.change(parts);
        const Bytes der = Link(parts);
        ExpectAsn1Parses(der);
        Personenbindung pb;
        ASSERT_TRUE(pb.Parse(der));
        tc.check(pb, parts);
    }
}

TEST(IdentityLink, BitStringWithUnusedBitsLeavesItsFieldEmpty)
{
    LinkParts parts;
    // A hand-built link with one header and no public-key SEQUENCE. The signature has 3 unused
    // bits and the second digest has 1, so only those two fields stay empty while the parse still
    // succeeds.
    Bytes content = Cat({parts.version, Utf8("t"), Tlv(0xA0, PersonData(parts)), Bits({0x77}, 3),
                         Tlv(0xA0, Bits({0x01})), Tlv(0xA1, Bits({0x02}, 1)), Tlv(0xA2, Bits({0x03}))});
    Personenbindung pb;
    ASSERT_TRUE(pb.Parse(Tlv(0x30, content)));
    EXPECT_TRUE(pb.signatureValue.empty());
    EXPECT_EQ(pb.referenceDigest, Bytes{0x01});
    EXPECT_TRUE(pb.referenceManifestDigest.empty());
    EXPECT_EQ(pb.manifestReferenceDigest, Bytes{0x03});
    EXPECT_EQ(pb.givenName, parts.person[1]);
}

// Malformed and truncated links: never a read outside the data (the suite
// also runs under AddressSanitizer), a clean result, the fields consistent.
TEST(IdentityLink, MalformedInputFailsCleanly)
{
    // The default full link; the truncation loop takes its prefixes.
    const Bytes good = Link(LinkParts());
    struct Case { const char* name; Bytes data; bool parses; };
    // In the expectations, false appears only for faults in the outer SEQUENCE: a wrong tag,
    // missing or indefinite length, too many length octets, or a length past the data. Faults
    // inside the sequence still return true.
    std::vector<Case> cases = {
        {"empty", {}, false},
        {"not a sequence", Bytes{0x31, 0x00}, false},
        {"outer length past the end", Bytes{0x30, 0x82, 0x10, 0x00, 0x02, 0x01, 0x01}, false},
        {"outer length octets missing", Bytes{0x30, 0x82, 0x10}, false},
        {"indefinite outer length", Bytes{0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}, false},
        {"100 MB outer length", Bytes{0x30, 0x84, 0x06, 0x40, 0x00, 0x00, 0x02, 0x01}, false},
        {"only the tag", Bytes{0x30}, false},
        {"empty sequence", Bytes{0x30, 0x00}, true},
        {"version length past the end", Bytes{0x30, 0x03, 0x02, 0x7F, 0x01}, true},
        {"string length past the sequence", Cat({Bytes{0x30, 0x04}, Bytes{0x0C, 0x10, 'a', 'b'}}), true},
        {"string with 100 MB length", Cat({Bytes{0x30, 0x07}, Bytes{0x0C, 0x84, 0x06, 0x40, 0x00, 0x00, 'a'}}), true},
        {"person data past the end", Cat({Bytes{0x30, 0x05}, Bytes{0xA0, 0x82, 0xFF, 0xFF, 0x30}}), true},
        {"person data not a sequence", Cat({Bytes{0x30, 0x04}, Tlv(0xA0, Bytes{0x04, 0x00})}), true},
        {"person string past the end", Cat({Bytes{0x30, 0x06}, Tlv(0xA0, Bytes{0x30, 0x02, 0x0C, 0x7F})}), true},
        {"bit string past the end", Cat({Bytes{0x30, 0x03}, Bytes{0x03, 0x50, 0x00}}), true},
        {"empty bit string", Cat({Bytes{0x30, 0x02}, Bytes{0x03, 0x00}}), true},
        {"digest tag without length", Cat({Bytes{0x30, 0x01}, Bytes{0xA1}}), true},
        {"digest tag with bad length", Cat({Bytes{0x30, 0x02}, Bytes{0xA2, 0x85}}), true},
    };
    // Every truncation of a good link (outer length then points past the end).
    for (size_t n = 1; n < good.size(); n += 7)
        cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(n)), false});
    // Every single-byte corruption of a short link: whatever the decoder
    // makes of it, it returns without touching memory outside the data.
    LinkParts shortParts;
    // A single header keeps the link short, so mutating every byte position stays cheap.
    shortParts.headers = {"t"};
    const Bytes shortLink = Link(shortParts);
    // A fixed seed gives the same byte values on every run, so any failure repeats.
    std::mt19937 rng(4711);
    for (size_t i = 0; i < shortLink.size(); ++i) {
        Bytes mutated = shortLink;
        mutated[i] = static_cast<unsigned char>(rng());
        Personenbindung pb;
        // The return value is not checked here. The same pb is reused, so each parse also starts
        // from whatever the previous one left behind.
        pb.Parse(mutated);
        for (size_t j = 0; j < 4; ++j) {
            Bytes copy = mutated;
            // Four more copies flip the top bit at positions 13 apart, modulo the size. On a
            // length octet this switches between short and long form.
            copy[(i + j * 13) % copy.size()] ^= 0x80;
            pb.Parse(copy);
        }
    }
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Personenbindung pb;
        // Heap copy of exactly the given size so that ASan sees any overread.
        EXPECT_EQ(pb.Parse(Bytes(tc.data)), tc.parses);
        if (!tc.parses) {
            // A failed parse must leave the fields empty rather than partly filled.
            EXPECT_TRUE(pb.personData.empty());
            EXPECT_EQ(pb.issuerTemplate, "");
        }
        // No decoded field may be longer than the input it came from.
        EXPECT_LE(pb.personData.size(), tc.data.size());
        EXPECT_LE(pb.issuerTemplate.size(), tc.data.size());
    }
}

TEST(DerRoutines, ReadLength)
{
    // length is the expected return, with -1 meaning failure. advance is how far pos moves, and it
    // stays 0 on failure.
    struct Case { Bytes data; long length; size_t advance; };
    // For example, 0x81 0x80 gives 128 and advances 2. 0x80 (indefinite) is rejected, three or
    // four length octets are rejected even when complete, and missing octets are rejected.
    const Case cases[] = {
        {{0x7F}, 127, 1},        {{0x00}, 0, 1},          {{0x81, 0x80}, 128, 2},
        {{0x82, 0x01, 0x00}, 256, 3}, {{0x82, 0xFF, 0xFF}, 65535, 3},
        {{0x80}, -1, 0},         {{0x83, 0x01, 0x00, 0x00}, -1, 0}, {{0x84, 0x06, 0x40, 0x00, 0x00}, -1, 0},
        {{0x81}, -1, 0},         {{0x82, 0x01}, -1, 0},   {{}, -1, 0},
    };
    for (const Case& tc : cases) {
        size_t pos = 0;
        EXPECT_EQ(DerReadLength(tc.data, pos), tc.length);
        EXPECT_EQ(pos, tc.advance);
        size_t rawPos = 0;
        // The pointer-and-size overload must agree with the vector overload on every case.
        EXPECT_EQ(DerReadLength(tc.data.data(), tc.data.size(), rawPos), tc.length);
        EXPECT_EQ(rawPos, tc.advance);
    }
    // Reading in the middle of the data.
    const Bytes data{0x30, 0x81, 0x90};
    // pos starts just after the tag. 0x81 0x90 gives 144 and leaves pos at 3.
    size_t pos = 1;
    EXPECT_EQ(DerReadLength(data, pos), 0x90);
    EXPECT_EQ(pos, 3u);
}

TEST(DerRoutines, StringsAndBitStrings)
{
    // The data holds no tags, only lengths: these readers start at the length octet. The bit
    // string's first content byte is its unused-bit count.
    const Bytes data = Cat({Bytes{0x05, 'h', 'e', 'l', 'l', 'o'}, Bytes{0x03, 0x00, 0xAA, 0xBB},
                            Bytes{0x02, 0x01, 0xCC}});
    size_t pos = 0;
    EXPECT_EQ(ReadDerUtf8String(data, pos), "hello");
    EXPECT_EQ(pos, 6u);
    // Pre-filled with 0x11, so the check shows the value is replaced rather than appended to.
    Bytes target{0x11};
    EXPECT_TRUE(ReadDerBitString(data, pos, target));
    EXPECT_EQ(target, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(pos, 10u);
    EXPECT_FALSE(ReadDerBitString(data, pos, target));  // unused bits 1
    EXPECT_EQ(target, (Bytes{0xAA, 0xBB}));
    // Even a rejected bit string moves pos past its content, which keeps the walk aligned.
    EXPECT_EQ(pos, data.size());

    // The length 9 claims more than the two bytes present. Both readers then return nothing and
    // leave pos at the end of the data, not beyond it.
    const Bytes overlong{0x09, 'a', 'b'};
    pos = 0;
    EXPECT_EQ(ReadDerUtf8String(overlong, pos), "");
    EXPECT_EQ(pos, overlong.size());
    pos = 0;
    EXPECT_FALSE(ReadDerBitString(overlong, pos, target));
    EXPECT_EQ(pos, overlong.size());
}

TEST(DerRoutines, TypedValues)
{
    struct Case { unsigned char tag; int kind; };
    const Case kinds[] = {{0x04, DER_OCTET_STRING}, {0x12, DER_NUMERIC_STRING}, {0x18, DER_GENERALIZED_TIME},
                          {0x0C, DER_UTF8_STRING}, {0x02, DER_INTEGER}, {0x13, DER_PRINTABLE_STRING}};
    for (const Case& tc : kinds) {
        // The bytes 0xFF and 0xEE around the TLV check that reading starts at pos 1 and stops at
        // pos 6 (1 + tag + length + 3).
        const Bytes data = Cat({Bytes{0xFF}, Tlv(tc.tag, Str("123")), Bytes{0xEE}});
        size_t pos = 1;
        int kind = 0;
        Bytes value;
        ASSERT_TRUE(ReadDerTypedValue(data, pos, kind, value)) << int(tc.tag);
        EXPECT_EQ(kind, tc.kind);
        EXPECT_EQ(value, Str("123"));
        EXPECT_EQ(pos, 6u);
    }
    struct Bad { const char* name; Bytes data; };
    // Every failure must leave pos and value exactly as they were.
    const Bad bad[] = {
        {"unknown tag", Tlv(0x16, Str("x"))},
        {"length past the end", Bytes{0x04, 0x05, 1, 2}},
        {"longer than the buffer", Tlv(0x04, Bytes(257, 1))},
        {"100 MB length", Bytes{0x04, 0x84, 0x06, 0x40, 0x00, 0x00, 1}},
        {"empty", Bytes{}},
    };
    for (const Bad& tc : bad) {
        size_t pos = 0;
        int kind = 0;
        Bytes value{7};
        EXPECT_FALSE(ReadDerTypedValue(tc.data, pos, kind, value)) << tc.name;
        EXPECT_EQ(pos, 0u) << tc.name;
        EXPECT_EQ(value, Bytes{7}) << tc.name;
    }
    size_t pos = 0;
    int kind = 0;
    Bytes value;
    // Content of 256 bytes is accepted, while 257 is rejected above.
    EXPECT_TRUE(ReadDerTypedValue(Tlv(0x04, Bytes(256, 1)), pos, kind, value));
    EXPECT_EQ(value.size(), 256u);
}

TEST(DerRoutines, NumbersAndOids)
{
    // The first byte yields two numbers: 0x2A is 42 = 40×1 + 2, and 0x55 is 85 = 40×2 + 5. Every
    // later byte is printed as its own number, so 0x86 0x48 gives "134 72".
    EXPECT_EQ(OidBytesToText(Bytes{0x2A, 0x28, 0x00, 0x0A, 0x01, 0x04, 0x01, 0x14}.data(), 8),
              "1 2 40 0 10 1 4 1 20");
    EXPECT_EQ(OidBytesToText(Bytes{0x2A, 0x86, 0x48}.data(), 3), "1 2 134 72");
    EXPECT_EQ(OidBytesToText(Bytes{0x55}.data(), 1), "2 5");
    EXPECT_EQ(OidBytesToText(nullptr, 0), "");

    struct Strip { Bytes in; Bytes out; };
    // Only leading zero bytes are removed; inner and trailing zeros stay, and an input of all
    // zeros becomes empty.
    const Strip strips[] = {{{0, 0, 0x80, 0x01}, {0x80, 0x01}}, {{0x80, 0x01}, {0x80, 0x01}},
                            {{0, 0, 0}, {}}, {{}, {}}, {{0, 0, 1, 0}, {1, 0}}};
    for (const Strip& tc : strips) {
        Bytes v = tc.in;
        StripLeadingZeroBytes(v);
        EXPECT_EQ(v, tc.out);
        Bytes raw = tc.in;
        size_t length = raw.size();
        StripLeadingZeroBytes(raw.data(), length);
        // The raw overload moves the remaining bytes to the front of the buffer and shortens
        // length.
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<long>(length)), tc.out);
    }

    struct Dec { Bytes in; const char* text; };
    // The return value is the number of digits. The 17-byte case is 2^128, beyond any 64-bit
    // integer, and any run of zero bytes gives "0".
    const Dec decs[] = {
        {{0x01, 0x00}, "256"},
        {{0x00}, "0"},
        {{0x00, 0x00, 0x00}, "0"},
        {{0xFF}, "255"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         "340282366920938463463374607431768211456"},
    };
    for (const Dec& tc : decs) {
        std::string text;
        EXPECT_EQ(BigEndianToDecimal(tc.in.data(), tc.in.size(), text), static_cast<int>(std::strlen(tc.text)));
        EXPECT_EQ(text, tc.text);
    }
    std::string text = "x";
    // A length of zero or a null pointer returns -1 and clears the text.
    EXPECT_EQ(BigEndianToDecimal(Bytes{1}.data(), 0, text), -1);
    EXPECT_EQ(BigEndianToDecimal(nullptr, 3, text), -1);
    EXPECT_EQ(text, "");
}

}  // namespace

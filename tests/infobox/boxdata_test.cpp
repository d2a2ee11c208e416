// The infobox data without the card: the social-insurance decoders and their
// documents, the key selection of SV-Personendaten, and the
// CompressedIdentityLink answer (escaping, wbPK, namespaces, the response
// wrapper). Documents are checked with xmllint, the wbPK with openssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/infobox/IdentityLinkResponse.h"
#include "securityLayer/infobox/SocialInsurance.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "tests/support/CardTestSupport.h"

using namespace Quillon;

namespace {

using Bytes = std::vector<unsigned char>;

// Builds one DER element with a definite length: short form below 0x80, else 0x81 plus one byte,
// else 0x82 plus two bytes. For example, 300 content bytes give 82 01 2C and 200 give 81 C8. The
// two-byte form is the largest it writes.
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
        out.push_back(static_cast<unsigned char>(n & 0xFF));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Str(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Joins the pieces in order; the tests use it to build SEQUENCE and SET contents.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// OID content octets for arcs below 128 (all the objects use).
Bytes Oid(std::initializer_list<int> arcs)
{
    std::vector<int> a(arcs);
    // The first two arcs share one octet as first*40+second: {1,2,...} gives 42, {2,5,...} gives
    // 85 and {1,3,...} gives 43. Every later arc must stay below 128 to fit its single octet.
    Bytes body{static_cast<unsigned char>(a[0] * 40 + a[1])};
    for (size_t i = 2; i < a.size(); ++i)
        body.push_back(static_cast<unsigned char>(a[i]));
    return Tlv(0x06, body);
}

Bytes Attr(const Bytes& oid, std::initializer_list<Bytes> values)
{
    // An attribute as the objects hold it is a SEQUENCE of the OID and a SET of the values, so
    // several values can share one attribute, as the title row does.
    return Tlv(0x30, Cat({oid, Tlv(0x31, Cat(values))}));
}

// The document writes each of these as 'urn:oid: ' followed by the dotted arcs.
const Bytes kOidGd1 = Oid({1, 2, 40, 0, 10, 1, 4, 1, 1});
const Bytes kOidGd3 = Oid({1, 2, 40, 0, 10, 1, 4, 1, 3});
const Bytes kOidTitle = Oid({2, 5, 4, 12});
const Bytes kOidGiven = Oid({2, 5, 4, 42});
const Bytes kOidSurname = Oid({2, 5, 4, 4});
const Bytes kOidBirth = Oid({1, 3, 6, 1, 5, 5, 7, 9, 1});
const Bytes kOidSex = Oid({1, 3, 6, 1, 5, 5, 7, 9, 3});

// Tag 0x04 carries Latin-1 bytes and 0x0C carries UTF-8. The document converts Latin-1 to UTF-8,
// so "M\xFCller" comes out as "M\xC3\xBCller".
Bytes Latin1(const std::string& s) { return Tlv(0x04, Str(s)); }
Bytes Utf8(const std::string& s) { return Tlv(0x0C, Str(s)); }

// xmllint --noout on a document; true when well-formed.
bool WellFormed(const std::string& xml)
{
    // Every call overwrites the same file under the private root, so calls must not overlap; a
    // nonzero xmllint exit counts as not well-formed.
    const std::string path = cardtest::PrivateRoot() + "/doc.xml";
    cardtest::WriteFile(path, xml);
    return cardtest::RunCommand({"xmllint", "--noout", path}) == 0;
}

std::string GrunddatenXml(const Bytes& object, bool* ok = nullptr)
{
    // Each call uses a fresh record. The XML is returned even when Parse fails; callers learn the
    // outcome only through ok, which is left untouched when null.
    GrunddatenRecord r;
    const bool parsed = r.Parse(object.data(), object.size());
    if (ok != nullptr)
        *ok = parsed;
    return r.ToXml();
}

// Every table object starts with kGd1, the NumericString 1234, so every expected document shares
// this head.
const std::string kFixedHead = "<Grunddaten><Attribute oid='urn:oid: 1.2.40.0.10.1.4.1.1'><NumericString>1234"
                               "</NumericString></Attribute>";

struct GrunddatenCase {
    const char* what;
    Bytes object;
    std::string expected;  // the document's tail after kFixedHead's gd1
};

// Prints the row's name so gtest messages show it instead of raw bytes.
void PrintTo(const GrunddatenCase& c, std::ostream* os) { *os << c.what; }

class Grunddaten : public ::testing::TestWithParam<GrunddatenCase> {};

TEST_P(Grunddaten, DocumentAsWritten)
{
    const GrunddatenCase& c = GetParam();
    // ok starts false, so a row only passes if Parse reports success.
    bool ok = false;
    const std::string xml = GrunddatenXml(c.object, &ok);
    EXPECT_TRUE(ok);
    // The whole document must match byte for byte, and xmllint must also accept it.
    EXPECT_EQ(xml, kFixedHead + c.expected);
    EXPECT_TRUE(WellFormed(xml)) << xml;
}

// These building blocks are shared by the table rows: the gd1, birth-time and sex attributes, and
// below, the XML they produce.
const Bytes kGd1 = Attr(kOidGd1, {Tlv(0x12, Str("1234"))});
const Bytes kBirth = Attr(kOidBirth, {Tlv(0x18, Str("19800101000000Z"))});
const Bytes kSex = Attr(kOidSex, {Tlv(0x13, Str("F"))});
// This is the expected form of kBirth and kSex. The 14-digit time is rewritten with dashes, 'T'
// and colons, and these two attributes close the document.
const std::string kTail = "<Attribute oid='urn:oid: 1.3.6.1.5.5.7.9.1'><GeneralizedTime>1980-01-01T00:00:00Z"
                          "</GeneralizedTime></Attribute><Attribute oid='urn:oid: 1.3.6.1.5.5.7.9.3'>"
                          "<PrintableString>F</PrintableString></Attribute></Grunddaten>";
const std::string kNames = "<Attribute oid='urn:oid: 2.5.4.42'><UTF8String>Ann</UTF8String></Attribute>"
                           "<Attribute oid='urn:oid: 2.5.4.4'><Latin1String>M\xC3\xBCller</Latin1String>"
                           "</Attribute>";
// The given name is UTF-8 and the surname Latin-1 with the byte 0xFC, matching kNames.
const Bytes kNameAttrs = Cat({Attr(kOidGiven, {Utf8("Ann")}), Attr(kOidSurname, {Latin1("M\xFCller")})});

std::string Gd3(const std::string& v)
{
    // Rows whose object has no gd3 attribute expect the value "-1" here.
    return "<Attribute oid='urn:oid: 1.2.40.0.10.1.4.1.3'><Integer>" + v + "</Integer></Attribute>";
}

// In the second row gd3 follows the names in the object but comes right after gd1 in the document,
// so the output order is fixed and does not follow the object; {0x01,0x00} reads as 256. In the
// third row the expected -1 equals the last gd3 value, 0xFF as a signed octet, not the earlier
// 128. A tag 0x16 value or a value over 256 bytes drops only its own attribute, and a short time
// is copied unchanged.
INSTANTIATE_TEST_SUITE_P(
    Objects, Grunddaten,
    ::testing::Values(
        GrunddatenCase{"no_title_given_name_only_utf8_no_gd3", Tlv(0x30, Cat({kGd1, kNameAttrs, kBirth, kSex})),
                       Gd3("-1") + kNames + kTail},
        GrunddatenCase{"title_both_forms_and_gd3_of_two_octets",
                       Tlv(0x30, Cat({kGd1, Attr(kOidTitle, {Latin1("Dr."), Utf8("Dr.")}), kNameAttrs,
                                      Attr(kOidGd3, {Tlv(0x02, {0x01, 0x00})}), kBirth, kSex})),
                       Gd3("256") +
                           "<Attribute oid='urn:oid: 2.5.4.12'><Latin1String>Dr.</Latin1String><UTF8String>Dr."
                           "</UTF8String></Attribute>" +
                           kNames + kTail},
        GrunddatenCase{"gd3_of_128_and_negative",
                       Tlv(0x30, Cat({kGd1, kNameAttrs, Attr(kOidGd3, {Tlv(0x02, {0x00, 0x80})}), kBirth, kSex,
                                      Attr(kOidGd3, {Tlv(0x02, {0xFF})})})),
                       Gd3("-1") + kNames + kTail},
        GrunddatenCase{"markup_in_a_name_escaped",
                       Tlv(0x30, Cat({kGd1, Attr(kOidGiven, {Utf8("A&B<C>'\"")}),
                                      Attr(kOidSurname, {Latin1("M\xFCller")}), kBirth, kSex})),
                       Gd3("-1") +
                           "<Attribute oid='urn:oid: 2.5.4.42'><UTF8String>A&amp;B&lt;C&gt;&apos;&quot;</UTF8String>"
                           "</Attribute><Attribute oid='urn:oid: 2.5.4.4'><Latin1String>M\xC3\xBCller</Latin1String>"
                           "</Attribute>" +
                           kTail},
        GrunddatenCase{"unknown_value_tag_mid_object_skips_only_that_attribute",
                       Tlv(0x30, Cat({kGd1, Attr(kOidTitle, {Tlv(0x16, Str("ia5"))}), kNameAttrs, kBirth, kSex})),
                       Gd3("-1") + kNames + kTail},
        GrunddatenCase{"value_over_256_bytes_skipped",
                       Tlv(0x30, Cat({kGd1, Attr(kOidTitle, {Utf8(std::string(300, 'x'))}), kNameAttrs, kBirth, kSex})),
                       Gd3("-1") + kNames + kTail},
        GrunddatenCase{"short_time_written_as_stored",
                       Tlv(0x30, Cat({kGd1, kNameAttrs, Attr(kOidBirth, {Tlv(0x18, Str("1980"))}), kSex})),
                       Gd3("-1") + kNames +
                           "<Attribute oid='urn:oid: 1.3.6.1.5.5.7.9.1'><GeneralizedTime>1980</GeneralizedTime>"
                           "</Attribute><Attribute oid='urn:oid: 1.3.6.1.5.5.7.9.3'><PrintableString>F"
                           "</PrintableString></Attribute></Grunddaten>"}),
    [](const ::testing::TestParamInfo<GrunddatenCase>& info) { return std::string(info.param.what); });

TEST(GrunddatenFix, Gd3Of128IsDecodedAsAnInteger)
{
    // One record parses twice; the second object has no gd1 and still parses.
    GrunddatenRecord r;
    const Bytes object = Tlv(0x30, Cat({kGd1, Attr(kOidGd3, {Tlv(0x02, {0x00, 0x80})})}));
    ASSERT_TRUE(r.Parse(object.data(), object.size()));
    // {0x00,0x80} is 128 because the leading zero octet keeps the sign bit clear.
    EXPECT_EQ(r.gd3, 128);
    const Bytes negative = Tlv(0x30, Attr(kOidGd3, {Tlv(0x02, {0xFF, 0x7F})}));
    ASSERT_TRUE(r.Parse(negative.data(), negative.size()));
    // {0xFF,0x7F} is 0xFF7F read as signed: 65407 - 65536 = -129.
    EXPECT_EQ(r.gd3, -129);
}

TEST(SocialInsuranceObjects, BadOuterHeadersFail)
{
    // good is a SEQUENCE holding only kGd1; each variant below breaks just the outer header.
    const Bytes good = Tlv(0x30, kGd1);
    Bytes longer = good;
    // The length now claims one byte more than is present.
    longer[1] = static_cast<unsigned char>(longer[1] + 1);
    Bytes wrongTag = good;
    // 0x31 is the SET tag instead of SEQUENCE.
    wrongTag[0] = 0x31;
    // Also covered are a lone tag, a four-byte long-form length (0x84) claiming one content byte
    // with none present, and empty input; both decoders must refuse each one.
    for (const Bytes& b : {longer, wrongTag, Bytes{0x30}, Bytes{0x30, 0x84, 0, 0, 0, 1}, Bytes{}}) {
        GrunddatenRecord g;
        EhicRecord e;
        EXPECT_FALSE(g.Parse(b.data(), b.size()));
        EXPECT_FALSE(e.Parse(b.data(), b.size()));
    }
    // The unmodified object parses, so the failures above come from the header alone.
    GrunddatenRecord g;
    EXPECT_TRUE(g.Parse(good.data(), good.size()));
}

TEST(SocialInsuranceObjects, EhicWritesAllFourAttributes)
{
    EhicRecord e;
    // Only attributes 20 and 23 are present, yet ToXml still writes 21 and 22 as empty
    // NumericStrings, in oid order. The Latin-1 0xD6 comes out as UTF-8 C3 96.
    const Bytes object =
        Tlv(0x30, Cat({Attr(Oid({1, 2, 40, 0, 10, 1, 4, 1, 20}), {Latin1("\xD6sterreich")}),
                       Attr(Oid({1, 2, 40, 0, 10, 1, 4, 1, 23}), {Tlv(0x18, Str("20201231235959Z"))})}));
    ASSERT_TRUE(e.Parse(object.data(), object.size()));
    const std::string xml = e.ToXml();
    EXPECT_EQ(xml,
              "<EHIC><Attribute oid='urn:oid: 1.2.40.0.10.1.4.1.20'><Latin1String>\xC3\x96sterreich</Latin1String>"
              "</Attribute><Attribute oid='urn:oid: 1.2.40.0.10.1.4.1.21'><NumericString></NumericString></Attribute>"
              "<Attribute oid='urn:oid: 1.2.40.0.10.1.4.1.22'><NumericString></NumericString></Attribute>"
              "<Attribute oid='urn:oid: 1.2.40.0.10.1.4.1.23'><GeneralizedTime>2020-12-31T23:59:59Z</GeneralizedTime>"
              "</Attribute></EHIC>");
    EXPECT_TRUE(WellFormed(xml));
}

TEST(SocialInsuranceObjects, TimeConversion)
{
    // These pin the conversion: a 14-digit time with Z becomes ISO form, longer or shorter inputs
    // give the partial forms shown, and eight digits or an empty string pass through unchanged.
    EXPECT_EQ(ConvertGeneralizedTime("19800101000000Z"), "1980-01-01T00:00:00Z");
    EXPECT_EQ(ConvertGeneralizedTime("19800101000000+0100"), "1980-01-01T00:00:00+");
    EXPECT_EQ(ConvertGeneralizedTime("198001010000"), "1980-01-01T00:00:");
    EXPECT_EQ(ConvertGeneralizedTime("19800101"), "19800101");
    EXPECT_EQ(ConvertGeneralizedTime(""), "");
}

struct KeyCase {
    int selector;
    const char* search;
    const char* key;
    std::vector<std::string> expected;
};

TEST(SvPersonendaten, KeySelection)
{
    // Selector 1 matches the search string as a substring of the lower-case names grunddaten and
    // ehic, ignoring case. An empty string gives both, "d" gives only grunddaten, and "*" gives
    // nothing, so it is no wildcard. Selector 3 returns the key exactly as given, and 0 and 2 give
    // no keys.
    const std::vector<KeyCase> cases = {
        {1, "Grund", "", {"grunddaten"}}, {1, "", "", {"grunddaten", "ehic"}}, {1, "*", "", {}},
        {1, "HIC", "", {"ehic"}},         {1, "d", "", {"grunddaten"}},        {3, "", "ehic", {"ehic"}},
        {3, "", "EHIC", {"EHIC"}},        {3, "", "Other", {"Other"}},         {2, "", "", {}},
        {0, "", "", {}},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(SvPersonendatenKeys(c.selector, c.search, c.key), c.expected) << c.selector << " " << c.search;
}

// ---------------------------------------------------------------------------
// CompressedIdentityLink

InfoboxReadResponseIdentityLink MakeLink(int kind, int version = SL_VERSION_12)
{
    // Every field a response needs is filled. The names carry &, < and > and non-ASCII UTF-8 to
    // exercise escaping, and both an RSA and an EC key are added.
    InfoboxReadResponseIdentityLink link(version, "/nonexistent");
    link.infoboxKind = kind;
    link.SetIssuerTemplate("http://www.quillon.example/t/idl-test-1.xslt?a=1&b=2");
    link.SetAssertionData("2026-01-15T10:00:00+01:00", "urn:uuid:1");
    link.SetPersonData("J\xC3\xB6rg & Co", "<M\xC3\xBCller>", "1970-04-01", "QUJD+/==");
    link.AddRSAPublicKeyInfo("AQAB", "AQAB");
    link.AddECDSAPublicKeyInfo("123", "456", "1.2.840.10045.3.1.7");
    link.SetSignatureData("cmVm", "bWFu", "bWFy", "c2ln");
    return link;
}

TEST(CompressedIdentityLink, EscapedAndWellFormedWithBothKeyKinds)
{
    // Kind 2 answers with the compressed link itself; kind 3 in OtherKindsGiveNoResponse gives no
    // answer.
    InfoboxReadResponseIdentityLink link = MakeLink(2);
    std::string response;
    ASSERT_TRUE(link.GetResponse(response));
    EXPECT_TRUE(WellFormed(response)) << response;
    // & becomes &amp;, < and > become &lt; and &gt;, and UTF-8 passes unchanged.
    EXPECT_NE(link.compressedXml.find("<pr:GivenName>J\xC3\xB6rg &amp; Co</pr:GivenName>"), std::string::npos);
    EXPECT_NE(link.compressedXml.find("<pr:FamilyName>&lt;M\xC3\xBCller&gt;</pr:FamilyName>"), std::string::npos);
    // Without SetWbPk the Type element is written empty.
    EXPECT_NE(link.compressedXml.find("<pr:Value>QUJD+/==</pr:Value><pr:Type/>"), std::string::npos);
    EXPECT_NE(link.compressedXml.find("<ecdsa:NamedCurve>urn:oid:1.2.840.10045.3.1.7</ecdsa:NamedCurve>"),
              std::string::npos);
    const size_t rsa = link.compressedXml.find("<dsig:RSAKeyValue>");
    const size_t ec = link.compressedXml.find("<ecdsa:ECDSAKeyValue>");
    // Keys appear in the order they were added, so RSA comes before EC.
    EXPECT_LT(rsa, ec);
    // rfind starting at 0 can only match at position 0, which makes this a prefix test: the
    // declaration, the wrapper in the SL12 namespace, then the link.
    EXPECT_EQ(response.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sl:InfoboxReadResponse xmlns:sl=\"" +
                                 std::string(ns::SL12) + "\"><sl:BinaryFileData><sl:XMLContent><CompressedIdentityLink",
                             0),
              0u)
        << response;
}

TEST(CompressedIdentityLink, OldProtocolAnswersInTheInfoboxReadNamespace)
{
    InfoboxReadResponseIdentityLink link = MakeLink(2, SL_VERSION_11);
    std::string response;
    ASSERT_TRUE(link.GetResponse(response));
    // Under SL_VERSION_11 the wrapper uses the sl11 prefix, bound to the SL10 namespace.
    EXPECT_NE(response.find("<sl11:InfoboxReadResponse xmlns:sl11=\"" + std::string(ns::SL10) + "\">"),
              std::string::npos);
    EXPECT_TRUE(WellFormed(response));
}

TEST(CompressedIdentityLink, WbPkMatchesOpensslAndTheDomainIsEscaped)
{
    const std::string base = "QUJDREVGR0hJSktMTU5PUA==";
    const std::string domain = "urn:publicid:gv.at:wbpk+FN+468924i&<x>";
    const std::string wbPk = ComputeWbPk(base, domain);
    // A SHA-1 digest is 20 bytes, and base64 of 20 bytes is ceil(20/3)*4 = 28 characters.
    ASSERT_EQ(wbPk.size(), 28u);
    const std::string input = cardtest::PrivateRoot() + "/wbpk.txt";
    // The oracle hashes base, '+' and domain, the same input ComputeWbPk is expected to hash.
    cardtest::WriteFile(input, base + "+" + domain);
    std::string oracle;
    ASSERT_EQ(cardtest::RunCommand({"sh", "-c", "openssl dgst -sha1 -binary '" + input + "' | base64"}, &oracle), 0);
    // The base64 tool ends its output with a newline, hence the added "\n".
    EXPECT_EQ(wbPk + "\n", oracle);

    InfoboxReadResponseIdentityLink link = MakeLink(2);
    link.SetWbPk(wbPk, domain);
    std::string response;
    ASSERT_TRUE(link.GetResponse(response));
    EXPECT_TRUE(WellFormed(response));
    // Value holds the wbPK, and Type holds the domain with &, < and > escaped.
    EXPECT_NE(response.find("<pr:Value>" + wbPk + "</pr:Value><pr:Type>urn:publicid:gv.at:wbpk+FN+468924i&amp;&lt;x&gt;"
                            "</pr:Type>"),
              std::string::npos);
}

TEST(CompressedIdentityLink, OtherKindsGiveNoResponse)
{
    InfoboxReadResponseIdentityLink link = MakeLink(3);
    // response starts non-empty to show that a failed call clears it.
    std::string response = "x";
    EXPECT_FALSE(link.GetResponse(response));
    EXPECT_EQ(response, "");
}

TEST(CompressedIdentityLink, KeyValuesBreakAfter76Characters)
{
    // 256 bytes encode to 344 characters with a CRLF after every 76, so the first break is at 76
    // and the next at 76+2+76 = 154.
    const std::string text = Base64Lines(std::vector<unsigned char>(256, 0xAB));
    EXPECT_EQ(text.substr(76, 2), "\r\n");
    EXPECT_EQ(text.find("\r\n", 78), 154u);
}

// ---------------------------------------------------------------------------
// Full identity link

const std::string kShipped = TESSERA_SOURCE_DIR + "/data/xslt";

// Records the downloads the stylesheet lookup asks for and serves one text.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every download request is recorded. A download succeeds only when served is non-empty,
        // so an empty served acts as a failed download.
        SetDownloadFunction([this](const std::string& url, std::string& body) {
            urls.push_back(url);
            body = served;
            return !served.empty();
        });
    }
    // Clearing the hook keeps later tests from calling into this fixture after it is destroyed.
    void TearDown() override { SetDownloadFunction(nullptr); }

    // Canonical XML from xmllint --c14n lets documents compare equal despite quoting or
    // namespace-declaration differences; the result is empty when xmllint fails.
    std::string Canonical(const std::string& xml)
    {
        const std::string path = cardtest::PrivateRoot() + "/c14n.xml";
        cardtest::WriteFile(path, xml);
        std::string out;
        cardtest::RunCommand({"xmllint", "--c14n", path}, &out);
        return out;
    }

    std::vector<std::string> urls;
    std::string served;
};

TEST_F(Downloads, FullLinkEqualsXsltprocWithTheShippedStylesheetAndNoDownload)
{
    // Kind 1 produces the full identity link by running the issuer's stylesheet over the
    // compressed link.
    InfoboxReadResponseIdentityLink link = MakeLink(1);
    link.stylesheetFolder = kShipped;
    link.SetIssuerTemplate("http://www.quillon.example/templates/identitylink/idl-test-1.xslt");
    // This builds compressedXml first, because DoIdentityLinkResponse works on it and the oracle
    // below reads it.
    link._DoCompressedIdentityLinkxml();
    std::string full;
    ASSERT_TRUE(link.DoIdentityLinkResponse(full));
    // The template's file name is found in the shipped folder, so nothing is downloaded.
    EXPECT_TRUE(urls.empty());

    const std::string compressed = cardtest::PrivateRoot() + "/compressed.xml";
    cardtest::WriteFile(compressed, link.compressedXml);
    std::string oracle;
    // The oracle is xsltproc with the same stylesheet over the same compressed document; both
    // outputs are canonicalised before comparing.
    ASSERT_EQ(cardtest::RunCommand({"xsltproc", kShipped + "/idl-test-1.xslt", compressed}, &oracle), 0);
    const std::string ours = Canonical(full);
    ASSERT_FALSE(ours.empty()) << full;
    EXPECT_EQ(ours, Canonical(oracle));
    EXPECT_NE(ours.find("<pr:Type>urn:publicid:gv.at:baseid</pr:Type>"), std::string::npos) << ours;
    EXPECT_NE(ours.find("J\xC3\xB6rg &amp; Co"), std::string::npos);

    std::string response;
    ASSERT_TRUE(link.GetResponse(response));
    EXPECT_TRUE(WellFormed(response)) << response;
    // Searching from offset 5 skips the leading declaration, so a second one would mean the
    // transformed document was embedded with its own.
    EXPECT_EQ(response.find("<?xml", 5), std::string::npos) << "one declaration only";
}

TEST_F(Downloads, WithADomainTheBaseIdentifierTypeIsReplacedEscaped)
{
    InfoboxReadResponseIdentityLink link = MakeLink(1);
    link.stylesheetFolder = kShipped;
    // The host differs but the file name is shipped, so the stylesheet still comes from the
    // folder, as the empty urls shows.
    link.SetIssuerTemplate("https://elsewhere.example/x/idl-test-1.xslt");
    // With a domain set, the baseid Type disappears and the escaped domain takes its place.
    link.SetWbPk(ComputeWbPk("QUJD+/==", "urn:publicid:gv.at:wbpk+A&B"), "urn:publicid:gv.at:wbpk+A&B");
    std::string response;
    ASSERT_TRUE(link.GetResponse(response));
    EXPECT_TRUE(WellFormed(response)) << response;
    EXPECT_EQ(response.find("urn:publicid:gv.at:baseid"), std::string::npos);
    EXPECT_NE(response.find("<pr:Type>urn:publicid:gv.at:wbpk+A&amp;B</pr:Type>"), std::string::npos);
    EXPECT_TRUE(urls.empty());
}

TEST_F(Downloads, UnshippedStylesheetsComeOnlyOverHttps)
{
    // served holds a valid stylesheet, so an https fetch succeeds.
    served = cardtest::ReadFile(kShipped + "/idl-test-1.xslt");
    InfoboxReadResponseIdentityLink link = MakeLink(1);
    link.stylesheetFolder = kShipped;
    link.SetIssuerTemplate("https://idl.quillon.example/templates/idl-unshipped.xslt");
    std::string response;
    EXPECT_TRUE(link.GetResponse(response));
    // Exactly one download happens, of the template URL as given.
    EXPECT_EQ(urls, std::vector<std::string>{"https://idl.quillon.example/templates/idl-unshipped.xslt"});

    urls.clear();
    // The same file over plain http is never requested, and the request fails with an empty
    // response.
    link.SetIssuerTemplate("http://idl.quillon.example/templates/idl-unshipped.xslt");
    EXPECT_FALSE(link.GetResponse(response));
    EXPECT_EQ(response, "");
    EXPECT_TRUE(urls.empty());

}

TEST_F(Downloads, BrokenStylesheetOrFailedDownloadGivesNoResponse)
{
    InfoboxReadResponseIdentityLink link = MakeLink(1);
    link.stylesheetFolder = kShipped;
    // The template is an unshipped https one; each step below changes only what the download
    // returns.
    link.SetIssuerTemplate("https://idl.quillon.example/templates/idl-unshipped.xslt");
    std::string response = "x";
    EXPECT_FALSE(link.GetResponse(response));  // nothing served
    EXPECT_EQ(response, "");
    // A truncated stylesheet must make the request fail.
    served = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:template";
    EXPECT_FALSE(link.GetResponse(response));
    // This well-formed stylesheet reads a local file through document(). The request must fail,
    // and no content of that file may appear in the response.
    served = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
             "<xsl:template match='/'><x><xsl:value-of select=\"document('file:///etc/passwd')\"/></x>"
             "</xsl:template></xsl:stylesheet>";
    EXPECT_FALSE(link.GetResponse(response));
    EXPECT_EQ(response.find("root:"), std::string::npos);
}

}  // namespace

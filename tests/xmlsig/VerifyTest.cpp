// Verification of XML signatures that xmlsec1 made (the independent signer),
// unchanged and tampered with, through the library's exported functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "libs/slcertificate/slCertificate.h"
#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/Verify.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/filigree.h"

// The library's byte buffer, as it lays it out.
struct NativeBuffer {
    std::vector<unsigned char> bytes;
};

using namespace FiligreeTest;

namespace {

const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
const std::string kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
// Canonical XML 1.1 as xmlsec1 names it.
const std::string kC14n11 = "http://www.w3.org/2006/12/xml-c14n11";
const std::string kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const std::string kEcdsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
const std::string kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
const std::string kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// A test CA and two end-entity certificates (RSA, EC P-256) it issued.
struct Keys {
    std::string dir, caCert, rsaKey, rsaCert, ecKey, ecCert;
    std::string caBase64, rsaBase64;
};

std::string PemBody(const std::string& pem)
{
    std::string body;
    bool inside = false;
    std::size_t start = 0;
    while (start < pem.size()) {
        std::size_t end = pem.find('\n', start);
        if (end == std::string::npos)
            end = pem.size();
        const std::string line = pem.substr(start, end - start);
        if (line.rfind("-----BEGIN", 0) == 0)
            inside = true;
        else if (line.rfind("-----END", 0) == 0)
            break;
        else if (inside)
            body += line;
        start = end + 1;
    }
    return body;
}

const Keys& TestKeys()
{
    static Keys k = [] {
        Keys keys;
        keys.dir = TempDir();
        const std::string d = keys.dir;
        std::string out;
        WriteFile(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        WriteFile(d + "/ee.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation\n");
        auto run = [&](std::vector<std::string> argv) {
            if (Run(argv, out) != 0)
                ADD_FAILURE() << "failed: " << argv[0] << " " << argv[1];
        };
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
             d + "/ca.pem", "-days", "30", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE"});
        run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", d + "/rsa.key"});
        run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", d + "/ec.key"});
        for (const char* name : {"rsa", "ec"}) {
            const std::string n = name;
            run({"openssl", "req", "-new", "-key", d + "/" + n + ".key", "-subj", "/CN=Signer " + n, "-out",
                 d + "/" + n + ".csr"});
            run({"openssl", "x509", "-req", "-in", d + "/" + n + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                 "-CAcreateserial", "-days", "30", "-extfile", d + "/ee.ext", "-out", d + "/" + n + ".pem"});
        }
        keys.caCert = d + "/ca.pem";
        keys.rsaKey = d + "/rsa.key";
        keys.rsaCert = d + "/rsa.pem";
        keys.ecKey = d + "/ec.key";
        keys.ecCert = d + "/ec.pem";
        keys.caBase64 = PemBody(ReadFile(keys.caCert));
        keys.rsaBase64 = PemBody(ReadFile(keys.rsaCert));
        return keys;
    }();
    return k;
}

// An empty signature template: one reference, X509Data for xmlsec1 to fill.
std::string Template(const std::string& id, const std::string& uri, const std::string& transforms,
                     const std::string& c14n = kC14n, const std::string& method = kRsaSha256, bool keyInfo = true)
{
    return "<ds:Signature xmlns:ds='" + kDsig + "' Id='" + id + "'><ds:SignedInfo><ds:CanonicalizationMethod Algorithm='" +
           c14n + "'/><ds:SignatureMethod Algorithm='" + method + "'/><ds:Reference URI='" + uri +
           "'><ds:Transforms>" + transforms + "</ds:Transforms><ds:DigestMethod Algorithm='" + kSha256 +
           "'/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>" +
           (keyInfo ? "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>" : "") +
           "</ds:Signature>";
}

std::string EnvelopedTransforms() { return "<ds:Transform Algorithm='" + kEnveloped + "'/>"; }

// Signs the first (or the Id-named) signature of xml with xmlsec1.
std::string Sign(const std::string& xml, bool ec = false, const std::string& nodeId = {})
{
    const Keys& k = TestKeys();
    const std::string dir = TempDir();
    WriteFile(dir + "/in.xml", xml);
    std::vector<std::string> argv{"xmlsec1", "--sign", "--privkey-pem",
                                  ec ? k.ecKey + "," + k.ecCert : k.rsaKey + "," + k.rsaCert,
                                  "--id-attr:Id", "urn:test:data", "--id-attr:Id", kDsig + ":Signature", "--output", dir + "/out.xml"};
    if (!nodeId.empty()) {
        argv.push_back("--node-id");
        argv.push_back(nodeId);
    }
    argv.push_back(dir + "/in.xml");
    std::string out;
    EXPECT_EQ(Run(argv, out), 0) << "xmlsec1 --sign failed";
    return ReadFile(dir + "/out.xml");
}

// xmlsec1's own verdict on a signed document.
bool XmlsecVerifies(const std::string& xml, const std::string& nodeId = {})
{
    const std::string dir = TempDir();
    WriteFile(dir + "/in.xml", xml);
    std::vector<std::string> argv{"xmlsec1", "--verify", "--trusted-pem", TestKeys().caCert, "--id-attr:Id", "urn:test:data",
                                  "--id-attr:Id", kDsig + ":Signature"};
    if (!nodeId.empty()) {
        argv.push_back("--node-id");
        argv.push_back(nodeId);
    }
    argv.push_back(dir + "/in.xml");
    std::string out;
    return Run(argv, out) == 0;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The text between the first <ds:tag> and </ds:tag>.
std::string Between(const std::string& text, const std::string& tag, std::size_t from = 0)
{
    const std::string open = "<ds:" + tag + ">", close = "</ds:" + tag + ">";
    const auto a = text.find(open, from);
    const auto b = text.find(close, a);
    if (a == std::string::npos || b == std::string::npos)
        return {};
    return text.substr(a + open.size(), b - a - open.size());
}

// Flips one Base64 digit of the first signature value (the second when second is set).
std::string TamperValue(const std::string& xml, bool second = false)
{
    std::size_t from = 0;
    if (second)
        from = xml.find("<ds:SignatureValue>", xml.find("<ds:SignatureValue>") + 1);
    const std::string value = Between(xml, "SignatureValue", from);
    std::string changed = value;
    changed[4] = changed[4] == 'A' ? 'B' : 'A';
    std::string result = xml;
    result.replace(xml.find(value, from), value.size(), changed);
    return result;
}

struct Outcome {
    bool initialized = false;
    bool called = false;
    bool signatureValid = false, manifestInvalid = false, imageInvalid = false;
    std::string references;
    std::string signer;
};

Outcome VerifyA(const std::string& xml, const std::string& xpath = {})
{
    Outcome o;
    XmlDSigVerifyHandle h = XmlDSigVerifyCreate();
    NativeBuffer certificate;
    o.initialized = XmlDSigVerifyInitializeA(h, xml.c_str(), xpath.c_str());
    char text[256] = {0};
    int length = sizeof text;
    o.called = XmlDSigVerifyA(h, &o.signatureValid, &o.manifestInvalid, &o.imageInvalid, text, &length, &certificate);
    if (o.called)
        o.references.assign(text, static_cast<std::size_t>(length));
    o.signer.assign(certificate.bytes.begin(), certificate.bytes.end());
    EXPECT_TRUE(XmlDSigVerifyCleanUp(h));
    return o;
}

class Verify : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("xmlsec1") || !HaveTool("openssl"))
            GTEST_SKIP() << "xmlsec1 or openssl missing";
    }
};

// One enveloped document per case, signed by xmlsec1, then changed.
TEST_F(Verify, SignedAndTamperedDocuments)
{
    const std::string envelopedRsa =
        Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" + Template("sig", "", EnvelopedTransforms()) + "</doc>");
    const std::string envelopedEc = Sign(
        "<doc xmlns='urn:test'><data Id='d1'>payload</data>" +
            Template("sig", "", EnvelopedTransforms(), kC14n, kEcdsaSha256) + "</doc>",
        true);
    const std::string c14n11 = Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" +
                                    Template("sig", "", EnvelopedTransforms(), kC14n11) + "</doc>");
    const std::string noKeyInfo = Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" +
                                       Template("sig", "", EnvelopedTransforms(), kC14n, kRsaSha256, false) + "</doc>",
                                       false);
    ASSERT_TRUE(XmlsecVerifies(envelopedRsa));
    ASSERT_TRUE(XmlsecVerifies(envelopedEc));

    const std::string rsaCertificate = TestKeys().rsaBase64;
    const std::string ecCertificate = PemBody(ReadFile(TestKeys().ecCert));
    const std::string caOnly = Replace(envelopedRsa, Between(envelopedRsa, "X509Certificate"), TestKeys().caBase64);
    const std::string tamperedDigest = Replace(envelopedRsa, ">payload<", ">payloaD<");

    struct Case {
        const char* name;
        std::string xml;
        bool signatureValid;
        std::string references;
        const char* error;  // a line the library must have logged, or null
        bool oracle;        // xmlsec1's verdict with the test CA trusted
        std::string signer;
    } cases[] = {
        {"valid RSA", envelopedRsa, true, "1T3#", nullptr, true, rsaCertificate},
        {"valid ECDSA (r||s)", envelopedEc, true, "1T3#", nullptr, true, ecCertificate},
        {"data changed after signing", tamperedDigest, true, "0T3#", "verification error", false, rsaCertificate},
        {"signature value changed", TamperValue(envelopedRsa), false, "1T3#", "signature invalid", false, ""},
        {"ECDSA value changed", TamperValue(envelopedEc), false, "1T3#", "signature invalid", false, ""},
        {"Canonical XML 1.1 method", c14n11, false, "1T3#", "invalid c14n uri in signed info", true, ""},
        {"only the CA certificate in KeyInfo", caOnly, false, "1T3#", nullptr, false, ""},
        {"no KeyInfo", noKeyInfo, false, "1T3#", nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(XmlsecVerifies(c.xml), c.oracle) << "the oracle's verdict";
        Log().Clear();
        const Outcome o = VerifyA(c.xml);
        EXPECT_TRUE(o.initialized);
        ASSERT_TRUE(o.called);
        EXPECT_EQ(o.signatureValid, c.signatureValid);
        EXPECT_EQ(o.references, c.references);
        EXPECT_FALSE(o.manifestInvalid);
        EXPECT_FALSE(o.imageInvalid);
        if (c.error) {
            EXPECT_TRUE(Log().HasError(c.error));
        }
        EXPECT_EQ(o.signer, c.signer);
    }
}

// Two signatures over two data elements; the second value is broken. Each
// XPath checks exactly its own signature; an XPath that selects both fails.
TEST_F(Verify, TwoSignaturesOneSelected)
{
    std::string xml = "<doc xmlns='urn:test'><data Id='d1'>one</data><data Id='d2'>two</data>" +
                      Template("s1", "#d1", "<ds:Transform Algorithm='" + kC14n + "'/>") +
                      Template("s2", "#d2", "<ds:Transform Algorithm='" + kC14n + "'/>") + "</doc>";
    xml = Sign(xml, false, "s1");
    xml = Sign(xml, false, "s2");
    ASSERT_TRUE(XmlsecVerifies(xml, "s1"));
    ASSERT_TRUE(XmlsecVerifies(xml, "s2"));
    const std::string broken = TamperValue(xml, true);
    EXPECT_TRUE(XmlsecVerifies(broken, "s1"));
    EXPECT_FALSE(XmlsecVerifies(broken, "s2"));

    Outcome first = VerifyA(broken, "//*[@Id='s1']");
    EXPECT_TRUE(first.initialized);
    EXPECT_TRUE(first.signatureValid);
    EXPECT_EQ(first.references, "1T3#");
    Outcome second = VerifyA(broken, "//*[@Id='s2']");
    EXPECT_TRUE(second.initialized);
    EXPECT_FALSE(second.signatureValid) << "the selected signature's own value is checked";
    EXPECT_EQ(second.references, "1T3#");

    Log().Clear();
    Outcome both = VerifyA(broken, "");  // the default XPath selects both signatures
    EXPECT_FALSE(both.initialized);
    EXPECT_TRUE(both.called);
    EXPECT_FALSE(both.signatureValid);
    EXPECT_EQ(both.references, "");
    EXPECT_TRUE(Log().HasError("XmlDocument not parsed"));
}

// The reference kinds by Type attribute and the form-data reference.
TEST_F(Verify, ReferenceKindsAndFormData)
{
    const std::string types[] = {
        "http://uri.etsi.org/01903#SignedProperties",
        "http://www.buergerkarte.at/specifications/Security-Layer/20020225#SignatureManifest",
        "http://www.w3.org/2000/09/xmldsig#Manifest",
        "urn:other",
    };
    std::string references;
    for (const std::string& type : types)
        references += "<ds:Reference URI='#d1' Type='" + type + "'><ds:Transforms><ds:Transform Algorithm='" +
                      kC14n + "'/></ds:Transforms><ds:DigestMethod Algorithm='" + kSha256 +
                      "'/><ds:DigestValue/></ds:Reference>";
    std::string xml = "<doc xmlns='urn:test'><data Id='d1'>one</data>" +
                      Replace(Template("s1", "#d1", "<ds:Transform Algorithm='" + kC14n + "'/>"),
                              "</ds:SignedInfo>", references + "</ds:SignedInfo>") +
                      "</doc>";
    xml = Sign(xml);
    const Outcome o = VerifyA(xml);
    EXPECT_TRUE(o.signatureValid);
    EXPECT_EQ(o.references, "1T3#1T4#1T0#1T2#1T3#");

    // A detached reference to form data: the digest of the bytes the host hands in.
    // SHA-256 of "form bytes", computed by openssl.
    const std::string dir = TempDir();
    WriteFile(dir + "/form", "form bytes");
    std::string digest;
    ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-binary", "-out", dir + "/digest", dir + "/form"}, digest), 0);
    ASSERT_EQ(FiligreeTest::Run({"openssl", "base64", "-A", "-in", dir + "/digest"}, digest), 0);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r'))
        digest.pop_back();
    std::string detached = "<doc xmlns='urn:test'>" + Template("s1", "formdata:field", "") + "</doc>";
    detached = Replace(detached, "<ds:Transforms></ds:Transforms>", "");
    detached = Replace(detached, "<ds:DigestValue/>", "<ds:DigestValue>" + digest + "</ds:DigestValue>");
    // xmlsec1 cannot fetch formdata: URIs; the template stays unsigned and
    // only the reference digest is checked here.
    XmlDSigVerifyHandle h = XmlDSigVerifyCreate();
    NativeBuffer form{{'f', 'o', 'r', 'm', ' ', 'b', 'y', 't', 'e', 's'}};
    EXPECT_FALSE(XmlDSigVerifyAddFormDataA(h, "field", nullptr));
    EXPECT_TRUE(XmlDSigVerifyAddFormDataA(h, "field", &form));
    ASSERT_TRUE(XmlDSigVerifyInitializeA(h, detached.c_str(), ""));
    bool valid = false, manifest = false, image = false;
    char text[64];
    int length = sizeof text;
    NativeBuffer certificate;
    ASSERT_TRUE(XmlDSigVerifyA(h, &valid, &manifest, &image, text, &length, &certificate));
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), "1T3#") << "form data digested";
    EXPECT_FALSE(valid) << "an unsigned template has no valid value";
    XmlDSigVerifyCleanUp(h);
}

// UTF-16 variants give what the 8-bit ones give; buffers and pointers are checked.
TEST_F(Verify, Utf16VariantsAndBadArguments)
{
    const std::string xml = Sign("<doc xmlns='urn:test'><data Id='d1'>\xC3\xA4rger</data>" +
                                 Template("sig", "", EnvelopedTransforms()) + "</doc>");
    ASSERT_TRUE(XmlsecVerifies(xml));
    XmlDSigVerifyHandle h = XmlDSigVerifyCreate();
    const std::u16string wide = Filigree::ToUtf16(xml);
    ASSERT_TRUE(XmlDSigVerifyInitialize(h, wide.c_str(), u""));
    bool valid = false, manifest = true, image = true;
    char16_t text[4];
    int length = 3;
    NativeBuffer certificate;
    Log().Clear();
    EXPECT_FALSE(XmlDSigVerify(h, &valid, &manifest, &image, text, &length, &certificate)) << "buffer too small";
    EXPECT_EQ(length, 3);
    length = 4;
    ASSERT_TRUE(XmlDSigVerify(h, &valid, &manifest, &image, text, &length, &certificate));
    EXPECT_EQ(std::u16string(text, 4), u"1T3#");
    EXPECT_EQ(length, 4);
    EXPECT_TRUE(valid);
    EXPECT_FALSE(manifest);
    EXPECT_FALSE(image);
    EXPECT_FALSE(certificate.bytes.empty());
    EXPECT_FALSE(XmlDSigVerify(h, nullptr, &manifest, &image, text, &length, &certificate));
    EXPECT_FALSE(XmlDSigVerify(h, &valid, &manifest, &image, text, &length, nullptr));
    XmlDSigVerifyCleanUp(h);

    // Null handles and broken documents: failure, never a crash.
    EXPECT_FALSE(XmlDSigVerifyInitializeA(nullptr, xml.c_str(), ""));
    EXPECT_FALSE(XmlDSigVerifyInitialize(nullptr, u"<a/>", u""));
    EXPECT_TRUE(XmlDSigVerifyCleanUp(nullptr));
    for (const std::string& bad : {std::string(), std::string("<doc><unclosed>"), xml.substr(0, xml.size() / 2),
                                   std::string("<doc/>"), std::string("\x01\x02garbage")}) {
        const Outcome o = VerifyA(bad, "");
        EXPECT_FALSE(o.initialized);
        EXPECT_FALSE(o.signatureValid);
    }
    XmlDSigVerifyHandle v = XmlDSigVerifyCreate();
    EXPECT_FALSE(XmlDSigVerifyInitializeA(v, nullptr, nullptr));
    EXPECT_FALSE(XmlDSigVerifyInitializeA(v, xml.c_str(), "count(//*)")) << "a number selects no signature";
    XmlDSigVerifyCleanUp(v);
}

// Signature values made by openssl over SHA-256 of the same bytes: RSA blocks
// with the DigestInfo, with the bare digest and with a wrong prefix in front of
// the right digest; ECDSA values in DER and as r||s.
TEST_F(Verify, SignatureValueForms)
{
    const Keys& k = TestKeys();
    const std::string dir = TempDir();
    const std::string data = "<ds:SignedInfo>canonical</ds:SignedInfo>";
    WriteFile(dir + "/data", data);
    std::string out;
    ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-binary", "-out", dir + "/digest", dir + "/data"}, out),
              0);
    const std::string digest = ReadFile(dir + "/digest");
    ASSERT_EQ(digest.size(), 32u);
    const std::string sha256Info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    const std::string sha512Oid("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x20", 19);
    std::string otherDigest = digest;
    otherDigest[0] = static_cast<char>(otherDigest[0] ^ 1);

    auto rsaSign = [&](const std::string& block) {
        WriteFile(dir + "/block", block);
        std::string ignored;
        EXPECT_EQ(FiligreeTest::Run({"openssl", "pkeyutl", "-sign", "-inkey", k.rsaKey, "-pkeyopt",
                                     "rsa_padding_mode:pkcs1", "-in", dir + "/block", "-out", dir + "/sig"},
                                    ignored),
                  0);
        const std::string sig = ReadFile(dir + "/sig");
        return std::vector<unsigned char>(sig.begin(), sig.end());
    };
    std::string ignored;
    ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-sign", k.ecKey, "-out", dir + "/ecsig", dir + "/data"},
                                ignored),
              0);
    const std::string ecDerText = ReadFile(dir + "/ecsig");
    const std::vector<unsigned char> ecDer(ecDerText.begin(), ecDerText.end());
    std::vector<unsigned char> ecRaw(64);
    {
        const unsigned char* p = ecDer.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(ecDer.size()));
        ASSERT_NE(sig, nullptr);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), ecRaw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), ecRaw.data() + 32, 32);
        ECDSA_SIG_free(sig);
    }
    std::vector<unsigned char> ecRawChanged = ecRaw;
    ecRawChanged[40] ^= 0x10;

    Quillon::slCertificate rsa, ec;
    ASSERT_TRUE(rsa.LoadBase64(k.rsaBase64));
    ASSERT_TRUE(ec.LoadBase64(PemBody(ReadFile(k.ecCert))));
    const std::vector<unsigned char> canonical(data.begin(), data.end());
    struct Case {
        const char* name;
        const Quillon::slCertificate* certificate;
        std::vector<unsigned char> value;
        bool valid;
    } cases[] = {
        {"RSA with DigestInfo", &rsa, rsaSign(sha256Info + digest), true},
        {"RSA with the bare digest", &rsa, rsaSign(digest), true},
        {"RSA with another algorithm's prefix", &rsa, rsaSign(sha512Oid + digest), false},
        {"RSA with junk before the digest", &rsa, rsaSign(std::string(7, '\x01') + digest), false},
        {"RSA over another digest", &rsa, rsaSign(sha256Info + otherDigest), false},
        {"RSA key, ECDSA value", &rsa, ecDer, false},
        {"ECDSA in DER", &ec, ecDer, true},
        {"ECDSA as r||s", &ec, ecRaw, true},
        {"ECDSA r||s changed", &ec, ecRawChanged, false},
        {"ECDSA too short", &ec, std::vector<unsigned char>(ecRaw.begin(), ecRaw.begin() + 5), false},
        {"ECDSA garbage", &ec, std::vector<unsigned char>(70, 0x30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Filigree::CheckSignatureValue(canonical, c.value, *c.certificate, 3), c.valid);
    }
}

// The schema exports on the library's schema cache.
TEST(SchemaExports, LoadAndCheck)
{
    const std::string dir = TempDir();
    WriteFile(dir + "/xmldsig-more.xsd", ReadFile(TESSERA_SOURCE_DIR "/data/schema/xmldsig-more.xsd"));
    WriteFile(dir + "/note.xsd",
              "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:note' "
              "elementFormDefault='qualified'><xs:element name='note' type='xs:int'/></xs:schema>");
    const std::u16string wideDir = Filigree::ToUtf16(dir);
    const std::u16string schema = Filigree::ToUtf16(dir + "/note.xsd");
    EXPECT_FALSE(SetSchemaPath(nullptr));
    ASSERT_TRUE(SetSchemaPath(wideDir.c_str()));
    ASSERT_TRUE(LoadSchema(u"verify-note", schema.c_str()));
    EXPECT_TRUE(CheckSchema(u"verify-note", u"<note xmlns='urn:note'>12</note>"));
    EXPECT_FALSE(CheckSchema(u"verify-note", u"<note xmlns='urn:note'>twelve</note>"));
    EXPECT_FALSE(CheckSchema(u"verify-unknown", u"<note xmlns='urn:note'>12</note>"));
    EXPECT_FALSE(LoadSchema(nullptr, schema.c_str()));
    EXPECT_FALSE(CheckSchema(u"verify-note", nullptr));
}

}  // namespace

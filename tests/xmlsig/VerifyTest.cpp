// Verification of XML signatures that xmlsec1 made (the independent signer)
// or the library's own creation side made, unchanged and tampered with,
// through the library's exported functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "libs/base64/Base64.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/slCertificate.h"
#include "libs/workbudget/WorkBudget.h"
#include "tests/support/SmallWorkBudget.h"
#include "tests/xmlsig/CreateSupport.h"
#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Verify.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/filigree.h"

// The library's byte buffer, as it lays it out.
struct NativeBuffer {
    // Filled by the verify export with the signer's certificate and read by the form-data export;
    // the tests build it directly and compare its bytes as a string.
    std::vector<unsigned char> bytes;
};

using namespace FiligreeTest;

namespace {

// Algorithm and namespace URIs written verbatim into the templates' Algorithm attributes, where
// xmlsec1 and the library read them when signing and verifying.
const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
const std::string kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
// Canonical XML 1.1 as xmlsec1 names it.
const std::string kC14n11 = "http://www.w3.org/2006/12/xml-c14n11";
const std::string kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const std::string kEcdsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
const std::string kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
const std::string kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// A test CA and three end-entity certificates (RSA, EC P-256, Ed25519) it issued.
struct Keys {
    // dir is the temporary directory of the generated files; the other strings here are paths to
    // PEM keys and certificates under it.
    std::string dir, caCert, rsaKey, rsaCert, ecKey, ecCert, edCert;
    // PEM bodies without the armour lines, the form that goes into ds:X509Certificate and that the
    // library reports as the signer.
    std::string caBase64, rsaBase64, edBase64;
};

// Joins the lines between the BEGIN line and the END line and drops the newlines; lines before
// BEGIN are skipped and anything after END is ignored. For "-----BEGIN X-----\nAB\nCD\n-----END
// X-----\n" it returns "ABCD". Input with no BEGIN line yields an empty string.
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
        // rfind at position 0 can only match at the start of the line, so it tests a prefix
        // without scanning the rest.
        if (line.rfind("-----BEGIN", 0) == 0)
            inside = true;
        else if (line.rfind("-----END", 0) == 0)
            break;
        else if (inside)
            body += line;
        // After the last line, end is pem.size(), so start moves past the end and the loop stops
        // even without a trailing newline.
        start = end + 1;
    }
    return body;
}

const Keys& TestKeys()
{
    // The lambda runs once, on the first call, as the initialiser of a function-local static.
    // Every later call returns the same keys, so all tests in the process share one CA and three
    // signers and pay for key generation once.
    static Keys k = [] {
        Keys keys;
        keys.dir = TempDir();
        const std::string d = keys.dir;
        std::string out;
        WriteFile(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        WriteFile(d + "/ee.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation\n");
        // A failing openssl command is recorded against the running test with its first two words,
        // but the remaining commands still run.
        auto run = [&](std::vector<std::string> argv) {
            if (Run(argv, out) != 0)
                ADD_FAILURE() << "failed: " << argv[0] << " " << argv[1];
        };
        // The CA certificate is self-signed, and its CA constraint is added on the command line.
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
             d + "/ca.pem", "-days", "30", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE"});
        // Three end-entity keys of different types; the Ed25519 one serves the cases where the
        // library must refuse a key that is neither RSA nor EC.
        run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", d + "/rsa.key"});
        run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", d + "/ec.key"});
        run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", d + "/ed.key"});
        // Each signer gets a request and is then issued by the CA with ee.ext, so its certificate
        // chains to ca.pem, which XmlsecVerifies trusts. -CAcreateserial creates the serial file
        // on the first issue, and the later issues reuse it.
        for (const char* name : {"rsa", "ec", "ed"}) {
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
        keys.edCert = d + "/ed.pem";
        // Only these three bodies are kept; the EC body is read from ecCert where a test needs it.
        keys.caBase64 = PemBody(ReadFile(keys.caCert));
        keys.rsaBase64 = PemBody(ReadFile(keys.rsaCert));
        keys.edBase64 = PemBody(ReadFile(keys.edCert));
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

// The one transform used for references with URI ''; it keeps the signature element, which is
// filled after digesting, out of the digest.
std::string EnvelopedTransforms() { return "<ds:Transform Algorithm='" + kEnveloped + "'/>"; }

// Signs the first (or the Id-named) signature of xml with xmlsec1.
std::string Sign(const std::string& xml, bool ec = false, const std::string& nodeId = {})
{
    // ec selects the EC key and certificate, otherwise RSA; xmlsec1 takes key and certificate as
    // one comma-joined argument.
    const Keys& k = TestKeys();
    const std::string dir = TempDir();
    WriteFile(dir + "/in.xml", xml);
    // The two --id-attr:Id options register Id as an ID attribute on urn:test data elements and on
    // ds:Signature, so '#d1' references and --node-id names resolve.
    std::vector<std::string> argv{"xmlsec1", "--sign", "--privkey-pem",
                                  ec ? k.ecKey + "," + k.ecCert : k.rsaKey + "," + k.rsaCert,
                                  "--id-attr:Id", "urn:test:data", "--id-attr:Id", kDsig + ":Signature", "--output", dir + "/out.xml"};
    if (!nodeId.empty()) {
        argv.push_back("--node-id");
        argv.push_back(nodeId);
    }
    argv.push_back(dir + "/in.xml");
    std::string out;
    // A failed run is recorded, but the function still reads out.xml, so later checks on the
    // result fail as well.
    EXPECT_EQ(Run(argv, out), 0) << "xmlsec1 --sign failed";
    return ReadFile(dir + "/out.xml");
}

// xmlsec1's own verdict on a signed document.
bool XmlsecVerifies(const std::string& xml, const std::string& nodeId = {})
{
    const std::string dir = TempDir();
    WriteFile(dir + "/in.xml", xml);
    // The test CA is given as the trust anchor, so certificates it issued chain to it and the
    // others do not.
    std::vector<std::string> argv{"xmlsec1", "--verify", "--trusted-pem", TestKeys().caCert, "--id-attr:Id", "urn:test:data",
                                  "--id-attr:Id", kDsig + ":Signature"};
    if (!nodeId.empty()) {
        argv.push_back("--node-id");
        argv.push_back(nodeId);
    }
    argv.push_back(dir + "/in.xml");
    std::string out;
    // Only the exit status counts; xmlsec1's output is discarded.
    return Run(argv, out) == 0;
}

// Replaces the first occurrence only. A missing from is recorded as a failure and the text comes
// back unchanged, so a template edit that stopped matching shows up.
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
    // Matches only the prefixed tag without attributes, "<ds:tag>"; elements with attributes or
    // another prefix are not found.
    const std::string open = "<ds:" + tag + ">", close = "</ds:" + tag + ">";
    const auto a = text.find(open, from);
    // The close tag is searched from the open tag, so with from = 0 and two SignatureValue
    // elements the first one's content comes back.
    const auto b = text.find(close, a);
    // If a is npos, the search for b starts at npos and returns npos too, so one check covers
    // both.
    if (a == std::string::npos || b == std::string::npos)
        return {};
    return text.substr(a + open.size(), b - a - open.size());
}

// Flips one Base64 digit of the first signature value (the second when second is set).
std::string TamperValue(const std::string& xml, bool second = false)
{
    // With second set, from is the start of the second <ds:SignatureValue>, found by searching
    // again one character past the first.
    std::size_t from = 0;
    if (second)
        from = xml.find("<ds:SignatureValue>", xml.find("<ds:SignatureValue>") + 1);
    const std::string value = Between(xml, "SignatureValue", from);
    std::string changed = value;
    // Index 4 is the fifth Base64 digit: 'A' becomes 'B' and anything else becomes 'A'. The value
    // changes either way while its length stays the same.
    changed[4] = changed[4] == 'A' ? 'B' : 'A';
    std::string result = xml;
    // The value is searched from the same offset, so when second is set the first signature's text
    // is not hit.
    result.replace(xml.find(value, from), value.size(), changed);
    return result;
}

// Everything one pass through VerifyA observed: whether initialisation and the verify call
// succeeded, the three flags the call writes, the reference text and the signer certificate's
// bytes.
struct Outcome {
    bool initialized = false;
    bool called = false;
    bool signatureValid = false, manifestInvalid = false, imageInvalid = false;
    std::string references;
    std::string signer;
};

// Runs the export sequence the host uses: create a handle, add form data, initialise with the
// document and the XPath that selects the signature, verify, clean up. Form data goes in before
// initialisation here. The verify call gets a 256-byte text buffer; its capacity goes in through
// length and the used size comes back in it.
Outcome VerifyA(const std::string& xml, const std::string& xpath = {},
               const std::map<std::string, std::string>& formData = {})
{
    Outcome o;
    XmlDSigVerifyHandle h = XmlDSigVerifyCreate();
    for (const auto& [name, value] : formData) {
        NativeBuffer data{std::vector<unsigned char>(value.begin(), value.end())};
        EXPECT_TRUE(XmlDSigVerifyAddFormDataA(h, name.c_str(), &data));
    }
    NativeBuffer certificate;
    o.initialized = XmlDSigVerifyInitializeA(h, xml.c_str(), xpath.c_str());
    char text[256] = {0};
    int length = sizeof text;
    // The call runs even when initialisation failed, so the tests see how the export answers an
    // uninitialised handle.
    o.called = XmlDSigVerifyA(h, &o.signatureValid, &o.manifestInvalid, &o.imageInvalid, text, &length, &certificate);
    // length is read only after a successful call; on failure references stays empty.
    if (o.called)
        o.references.assign(text, static_cast<std::size_t>(length));
    // The signer is taken whatever the call returned; the cases expect it to be empty wherever the
    // signature value does not verify.
    o.signer.assign(certificate.bytes.begin(), certificate.bytes.end());
    EXPECT_TRUE(XmlDSigVerifyCleanUp(h));
    return o;
}

class Verify : public ::testing::Test {
protected:
    // Every test of this fixture shells out to xmlsec1 and openssl, so without them the tests are
    // skipped rather than failed.
    void SetUp() override
    {
        if (!HaveTool("xmlsec1") || !HaveTool("openssl"))
            GTEST_SKIP() << "xmlsec1 or openssl missing";
    }
};

// One enveloped document per case, signed by xmlsec1, then changed.
TEST_F(Verify, SignedAndTamperedDocuments)
{
    // Four documents that differ only in signature method, canonicalisation method or the presence
    // of KeyInfo; all have the enveloped reference over the whole document.
    const std::string envelopedRsa =
        Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" + Template("sig", "", EnvelopedTransforms()) + "</doc>");
    const std::string envelopedEc = Sign(
        "<doc xmlns='urn:test'><data Id='d1'>payload</data>" +
            Template("sig", "", EnvelopedTransforms(), kC14n, kEcdsaSha256) + "</doc>",
        true);
    const std::string c14n11 = Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" +
                                    Template("sig", "", EnvelopedTransforms(), kC14n11) + "</doc>");
    // With keyInfo false the template has no X509Data, so xmlsec1 has no place to write a
    // certificate and the verifier gets no key.
    const std::string noKeyInfo = Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" +
                                       Template("sig", "", EnvelopedTransforms(), kC14n, kRsaSha256, false) + "</doc>",
                                       false);
    // Only the two plain signatures are checked up front; the oracle column below covers the rest.
    ASSERT_TRUE(XmlsecVerifies(envelopedRsa));
    ASSERT_TRUE(XmlsecVerifies(envelopedEc));

    const std::string rsaCertificate = TestKeys().rsaBase64;
    const std::string ecCertificate = PemBody(ReadFile(TestKeys().ecCert));
    // The signer's certificate is swapped for the CA's. SignedInfo and SignatureValue stay
    // untouched, but the verifier gets a key that did not sign.
    const std::string caOnly = Replace(envelopedRsa, Between(envelopedRsa, "X509Certificate"), TestKeys().caBase64);
    // Changes one byte of signed data outside SignedInfo. The reference digest no longer matches
    // (0T3#), yet the value over SignedInfo still verifies, so signatureValid stays true.
    const std::string tamperedDigest = Replace(envelopedRsa, ">payload<", ">payloaD<");
    // The same swap with the Ed25519 certificate, which the library answers with "unknown key
    // type".
    const std::string edOnly = Replace(envelopedRsa, Between(envelopedRsa, "X509Certificate"), TestKeys().edBase64);

    // Each reference in SignedInfo adds a four-character entry, in order. In the expectations
    // shown, the first character turns from 1 to 0 when that reference's data or digest no longer
    // matches, and the digit before # follows the reference's Type.
    struct Case {
        const char* name;
        std::string xml;
        // The library's verdict on the signature value over SignedInfo, separate from the
        // reference results.
        bool signatureValid;
        std::string references;
        const char* error;  // a line the library must have logged, or null
        bool oracle;        // xmlsec1's verdict with the test CA trusted
        // Expected signer Base64; in these cases it is empty exactly where the value does not
        // verify.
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
        {"an Ed25519 certificate in KeyInfo", edOnly, false, "1T3#", "unknown key type", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The oracle is checked for every case, so the table also records where the two disagree.
        // xmlsec1 accepts the Canonical XML 1.1 document that the library rejects. The
        // changed-data document fails in xmlsec1 while the library still reports a valid value.
        EXPECT_EQ(XmlsecVerifies(c.xml), c.oracle) << "the oracle's verdict";
        // The log is cleared before each call so that HasError sees only the lines of this
        // verification.
        Log().Clear();
        const Outcome o = VerifyA(c.xml);
        EXPECT_TRUE(o.initialized);
        // The test stops at the first case whose call fails, since the remaining checks read that
        // call's outputs.
        ASSERT_TRUE(o.called);
        EXPECT_EQ(o.signatureValid, c.signatureValid);
        EXPECT_EQ(o.references, c.references);
        // None of these documents has a manifest or image reference, so both flags must stay
        // false.
        EXPECT_FALSE(o.manifestInvalid);
        EXPECT_FALSE(o.imageInvalid);
        if (c.error) {
            EXPECT_TRUE(Log().HasError(c.error));
        }
        EXPECT_EQ(o.signer, c.signer);
    }
}

// A clock for the work budget that moves one millisecond at each look.
struct LookingClock {
    // Counts calls to Now across the whole process; the counter is static because the budget is
    // handed &LookingClock::Now and no object.
    static inline long looks = 0;
    static WorkBudget::Clock::time_point Now()
    {
        // Each look returns one millisecond more than the previous one; the fifth call, for
        // example, gives 5 ms after the clock's epoch. A time budget in milliseconds therefore
        // counts looks, not real time.
        return WorkBudget::Clock::time_point(std::chrono::milliseconds(++looks));
    }
};

// A verification its work budget stopped is an error of the call, never a
// verdict. A valid enveloped signature over 1 MB (xmlsec1 agrees) is measured
// in looks at the budget's clock; under budgets that run out ever earlier
// (in the reference's canonical form, at its end, in SignedInfo's, in the
// selection of the signature) the calls either give the valid verdict or
// fail, and they fail once the budget is short enough.
TEST_F(Verify, StopPastTheBudgetIsAnErrorNotAVerdict)
{
    std::string items;
    // Appends 17-byte elements until the text reaches a million bytes: 58,823 of them make 999,991
    // bytes, so a 58,824th brings it to 1,000,008.
    while (items.size() < 1000 * 1000)
        items += "<e a='1'>text</e>";
    const std::string xml = Sign("<doc xmlns='urn:test'>" + items + Template("sig", "", EnvelopedTransforms()) + "</doc>");
    ASSERT_TRUE(XmlsecVerifies(xml));
    // need becomes the number of looks one complete verification takes under a budget too large to
    // run out.
    long need = 0;
    {
        // One verification cannot use up a billion milliseconds of looks, so this run measures
        // need. The braces end this budget before the limited runs build their own.
        testsupport::SmallWorkBudget unlimited({std::chrono::milliseconds(1000L * 1000 * 1000),
                                                WorkBudget::kMemoryBudget, WorkBudget::kXsltMemoryBudget,
                                                &LookingClock::Now, testsupport::kBeyondTheWallClock});
        // Taking the difference rather than the total keeps looks from earlier tests out of need.
        const long before = LookingClock::looks;
        const Outcome o = VerifyA(xml);
        need = LookingClock::looks - before;
        ASSERT_TRUE(o.called);
        EXPECT_TRUE(o.signatureValid);
        EXPECT_EQ(o.references, "1T3#");
    }
    int stopped = 0;
    // For need = 1000 the budgets are 998, 750, 500 and 1 looks; need * 3 / 4 multiplies first, so
    // the integer division loses less.
    for (const long budget : {need - 2, need * 3 / 4, need / 2, 1L}) {
        SCOPED_TRACE("a budget of " + std::to_string(budget) + " of " + std::to_string(need) + " looks");
        testsupport::SmallWorkBudget limits({std::chrono::milliseconds(budget), WorkBudget::kMemoryBudget,
                                             WorkBudget::kXsltMemoryBudget, &LookingClock::Now, testsupport::kBeyondTheWallClock});
        Log().Clear();
        const Outcome o = VerifyA(xml);
        // A run either completes with the same verdict as the unlimited one or fails with a
        // work-budget error; a completed run with an invalid verdict fails these checks.
        if (o.initialized && o.called) {
            EXPECT_TRUE(o.signatureValid);
            EXPECT_EQ(o.references, "1T3#");
        } else {
            ++stopped;
            // The log line tells a budget stop apart from a refusal for any other reason.
            EXPECT_TRUE(Log().HasError("work budget")) << "stopped, not refused for another reason";
        }
    }
    // At least three of the four runs must stop, which leaves room for the budget just under need
    // to finish.
    EXPECT_GE(stopped, 3);
}

// Two signatures over two data elements; the second value is broken. Each
// XPath checks exactly its own signature; an XPath that selects both fails.
TEST_F(Verify, TwoSignaturesOneSelected)
{
    // Each reference points at its own data element and canonicalises it, so s1 covers d1 and s2
    // covers d2 independently.
    std::string xml = "<doc xmlns='urn:test'><data Id='d1'>one</data><data Id='d2'>two</data>" +
                      Template("s1", "#d1", "<ds:Transform Algorithm='" + kC14n + "'/>") +
                      Template("s2", "#d2", "<ds:Transform Algorithm='" + kC14n + "'/>") + "</doc>";
    // The two signatures are signed one at a time by Id; the second run signs the output of the
    // first.
    xml = Sign(xml, false, "s1");
    xml = Sign(xml, false, "s2");
    ASSERT_TRUE(XmlsecVerifies(xml, "s1"));
    ASSERT_TRUE(XmlsecVerifies(xml, "s2"));
    // second = true breaks the second SignatureValue in document order, which is s2's because its
    // template follows s1's.
    const std::string broken = TamperValue(xml, true);
    EXPECT_TRUE(XmlsecVerifies(broken, "s1"));
    EXPECT_FALSE(XmlsecVerifies(broken, "s2"));

    // An XPath over the Id attribute selects one signature; s1's value is intact and verifies
    // although s2's is broken.
    Outcome first = VerifyA(broken, "//*[@Id='s1']");
    EXPECT_TRUE(first.initialized);
    EXPECT_TRUE(first.signatureValid);
    EXPECT_EQ(first.references, "1T3#");
    Outcome second = VerifyA(broken, "//*[@Id='s2']");
    EXPECT_TRUE(second.initialized);
    EXPECT_FALSE(second.signatureValid) << "the selected signature's own value is checked";
    EXPECT_EQ(second.references, "1T3#");

    Log().Clear();
    // With two signatures selected, initialisation fails. The verify call still returns true, but
    // with no verdict and no references, and the log names the unparsed document.
    Outcome both = VerifyA(broken, "");  // the default XPath selects both signatures
    EXPECT_FALSE(both.initialized);
    EXPECT_TRUE(both.called);
    EXPECT_FALSE(both.signatureValid);
    EXPECT_EQ(both.references, "");
    EXPECT_TRUE(Log().HasError("XmlDocument not parsed"));
}

// The expression that selects the signature resolves the prefixes the
// document declares; an undeclared one fails the initialisation.
TEST_F(Verify, SelectionUsesTheDocumentsPrefixes)
{
    const std::string xml =
        Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" + Template("sig", "", EnvelopedTransforms()) + "</doc>");
    ASSERT_TRUE(XmlsecVerifies(xml));
    // The ds prefix is declared on the signature element, so the expression can use it without the
    // caller binding it.
    Outcome byPrefix = VerifyA(xml, "//ds:Signature");
    EXPECT_TRUE(byPrefix.initialized);
    EXPECT_TRUE(byPrefix.signatureValid);
    // The document declares nosuch nowhere, so the expression cannot be evaluated and the handle
    // stays uninitialised.
    Outcome undeclared = VerifyA(xml, "//nosuch:Signature");
    EXPECT_FALSE(undeclared.initialized);
}

// The reference kinds by Type attribute and the form-data reference.
TEST_F(Verify, ReferenceKindsAndFormData)
{
    // Type values for one extra reference each, including case and spelling variants of the first
    // two and an unrecognised urn. The expected string maps them as follows: no Type and urn:other
    // give 3, both SignedProperties forms give 4, both signature manifest forms give 0, the dsig
    // Manifest gives 2 and the SignedImage URL gives 1.
    const std::string types[] = {
        "http://uri.etsi.org/01903#SignedProperties",
        "http://www.buergerkarte.at/specifications/Security-Layer/20020225#SignatureManifest",
        "http://www.w3.org/2000/09/xmldsig#Manifest",
        "urn:other",
        "HTTP://uri.etsi.org/01903/v1.1.1#SignedProperties",
        "http://www.buergerkarte.at/specifications/securitylayer/20020225#signaturemanifest",
        "http://www.buergerkarte.at/specifications/Security-Layer/20031031?name=SignedImage&amp;InstanceDocRef=0,1",
    };
    std::string references;
    // Every added reference points at d1 with the same transform, so all digests match and only
    // the Type sets the digit.
    for (const std::string& type : types)
        references += "<ds:Reference URI='#d1' Type='" + type + "'><ds:Transforms><ds:Transform Algorithm='" +
                      kC14n + "'/></ds:Transforms><ds:DigestMethod Algorithm='" + kSha256 +
                      "'/><ds:DigestValue/></ds:Reference>";
    // The extra references go just before </ds:SignedInfo>, after the template's own reference,
    // which therefore comes first in the result.
    std::string xml = "<doc xmlns='urn:test'><data Id='d1'>one</data>" +
                      Replace(Template("s1", "#d1", "<ds:Transform Algorithm='" + kC14n + "'/>"),
                              "</ds:SignedInfo>", references + "</ds:SignedInfo>") +
                      "</doc>";
    // xmlsec1 fills all eight DigestValues and the one signature value.
    xml = Sign(xml);
    const Outcome o = VerifyA(xml);
    EXPECT_TRUE(o.signatureValid);
    // Eight entries: the template's own reference, then the seven Types in list order.
    EXPECT_EQ(o.references, "1T3#1T4#1T0#1T2#1T3#1T4#1T0#1T1#");

    // A detached reference to form data: the digest of the bytes the host hands in.
    // SHA-256 of "form bytes", computed by openssl.
    const std::string dir = TempDir();
    WriteFile(dir + "/form", "form bytes");
    std::string digest;
    // The digest is written in binary to a file and then Base64-encoded by a second openssl call,
    // whose output becomes digest.
    ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-binary", "-out", dir + "/digest", dir + "/form"}, digest), 0);
    ASSERT_EQ(FiligreeTest::Run({"openssl", "base64", "-A", "-in", dir + "/digest"}, digest), 0);
    // openssl ends its output with a line break; stripping CR and LF leaves the bare Base64 text
    // that goes into DigestValue.
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r'))
        digest.pop_back();
    // Empty transforms give an empty ds:Transforms element, which the next line removes; the URI
    // names the form field, not a node.
    std::string detached = "<doc xmlns='urn:test'>" + Template("s1", "formdata:field", "") + "</doc>";
    detached = Replace(detached, "<ds:Transforms></ds:Transforms>", "");
    detached = Replace(detached, "<ds:DigestValue/>", "<ds:DigestValue>" + digest + "</ds:DigestValue>");
    // xmlsec1 cannot fetch formdata: URIs; the template stays unsigned and
    // only the reference digest is checked here.
    XmlDSigVerifyHandle h = XmlDSigVerifyCreate();
    // The same ten bytes that openssl digested above.
    NativeBuffer form{{'f', 'o', 'r', 'm', ' ', 'b', 'y', 't', 'e', 's'}};
    // A null buffer is refused before the real bytes are added under the same name.
    EXPECT_FALSE(XmlDSigVerifyAddFormDataA(h, "field", nullptr));
    EXPECT_TRUE(XmlDSigVerifyAddFormDataA(h, "field", &form));
    ASSERT_TRUE(XmlDSigVerifyInitializeA(h, detached.c_str(), ""));
    bool valid = false, manifest = false, image = false;
    char text[64];
    int length = sizeof text;
    NativeBuffer certificate;
    ASSERT_TRUE(XmlDSigVerifyA(h, &valid, &manifest, &image, text, &length, &certificate));
    // The 1T3# entry shows that the digest of the handed-in bytes matched the DigestValue written
    // from openssl's output.
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), "1T3#") << "form data digested";
    // SignatureValue is still empty, so the value check cannot pass even though the reference
    // does.
    EXPECT_FALSE(valid) << "an unsigned template has no valid value";
    XmlDSigVerifyCleanUp(h);
}

// UTF-16 variants give what the 8-bit ones give; buffers and pointers are checked.
TEST_F(Verify, Utf16VariantsAndBadArguments)
{
    // The data holds a two-byte UTF-8 sequence, so the UTF-16 conversion must carry non-ASCII text
    // intact for the digest to match.
    const std::string xml = Sign("<doc xmlns='urn:test'><data Id='d1'>\xC3\xA4rger</data>" +
                                 Template("sig", "", EnvelopedTransforms()) + "</doc>");
    ASSERT_TRUE(XmlsecVerifies(xml));
    XmlDSigVerifyHandle h = XmlDSigVerifyCreate();
    const std::u16string wide = Filigree::ToUtf16(xml);
    // The UTF-16 exports take char16_t text; the empty XPath selects the document's one signature.
    ASSERT_TRUE(XmlDSigVerifyInitialize(h, wide.c_str(), u""));
    // manifest and image start true so that the checks below see the call clear them.
    bool valid = false, manifest = true, image = true;
    char16_t text[4];
    // The result needs four characters and the array holds four, but length says three. The call
    // must refuse on the stated capacity and leave length at 3.
    int length = 3;
    NativeBuffer certificate;
    Log().Clear();
    EXPECT_FALSE(XmlDSigVerify(h, &valid, &manifest, &image, text, &length, &certificate)) << "buffer too small";
    EXPECT_EQ(length, 3);
    length = 4;
    // With length 4 the result fits exactly; the check reads exactly four characters, so no
    // terminator is needed.
    ASSERT_TRUE(XmlDSigVerify(h, &valid, &manifest, &image, text, &length, &certificate));
    EXPECT_EQ(std::u16string(text, 4), u"1T3#");
    EXPECT_EQ(length, 4);
    EXPECT_TRUE(valid);
    EXPECT_FALSE(manifest);
    EXPECT_FALSE(image);
    EXPECT_FALSE(certificate.bytes.empty());
    // A null verdict pointer or a null certificate buffer is refused even on an initialised
    // handle.
    EXPECT_FALSE(XmlDSigVerify(h, nullptr, &manifest, &image, text, &length, &certificate));
    EXPECT_FALSE(XmlDSigVerify(h, &valid, &manifest, &image, text, &length, nullptr));
    XmlDSigVerifyCleanUp(h);

    // Null handles and broken documents: failure, never a crash.
    EXPECT_FALSE(XmlDSigVerifyInitializeA(nullptr, xml.c_str(), ""));
    EXPECT_FALSE(XmlDSigVerifyInitialize(nullptr, u"<a/>", u""));
    // Cleaning up a null handle succeeds, so a host may call it unconditionally.
    EXPECT_TRUE(XmlDSigVerifyCleanUp(nullptr));
    // Empty text, an unclosed element, the signed document cut in half, a document without a
    // signature and control bytes all fail initialisation, and none reports a valid signature.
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
// the right digest; ECDSA values in DER and as r||s (also one that looks like
// DER); a key of neither kind.
TEST_F(Verify, SignatureValueForms)
{
    const Keys& k = TestKeys();
    const std::string dir = TempDir();
    // The bytes the signature values cover. CheckSignatureValue takes them directly as the
    // canonical SignedInfo, so no canonicalisation is involved.
    const std::string data = "<ds:SignedInfo>canonical</ds:SignedInfo>";
    WriteFile(dir + "/data", data);
    std::string out;
    ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-binary", "-out", dir + "/digest", dir + "/data"}, out),
              0);
    // The binary SHA-256 digest, 32 bytes, that every RSA block below ends with.
    const std::string digest = ReadFile(dir + "/digest");
    ASSERT_EQ(digest.size(), 32u);
    // Two 19-byte prefixes that differ in a single byte. The first goes in the valid DigestInfo
    // case; the second is the wrong prefix placed before the right digest.
    const std::string sha256Info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    const std::string sha512Oid("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x20", 19);
    std::string otherDigest = digest;
    // Flipping the low bit of the first byte gives a different 32-byte digest.
    otherDigest[0] = static_cast<char>(otherDigest[0] ^ 1);

    // pkeyutl with PKCS#1 padding signs the block as given, without hashing it. Each case
    // therefore sets exactly what sits under the padding: DigestInfo and digest, the bare digest,
    // a wrong prefix, or seven filler bytes.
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
    // dgst -sign hashes the data with SHA-256 and writes the ECDSA signature in DER.
    ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-sign", k.ecKey, "-out", dir + "/ecsig", dir + "/data"},
                                ignored),
              0);
    const std::string ecDerText = ReadFile(dir + "/ecsig");
    const std::vector<unsigned char> ecDer(ecDerText.begin(), ecDerText.end());
    // For P-256, r and s take 32 bytes each, so the raw form is 64 bytes.
    std::vector<unsigned char> ecRaw(64);
    {
        const unsigned char* p = ecDer.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(ecDer.size()));
        ASSERT_NE(sig, nullptr);
        // BN_bn2binpad left-pads with zeros to 32 bytes, so r and s keep fixed positions even when
        // their leading bytes are zero.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), ecRaw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), ecRaw.data() + 32, 32);
        ECDSA_SIG_free(sig);
    }
    std::vector<unsigned char> ecRawChanged = ecRaw;
    // Byte 40 lies in s (bytes 32 to 63); one flipped bit there must make the value fail.
    ecRawChanged[40] ^= 0x10;

    // An r||s value whose bytes begin like a DER sequence (30 ?? 02): OpenSSL
    // signs the same digest again and again (a fresh nonce each time) until r
    // begins with 0x30 and its third byte is 0x02, one signature in 65536 on
    // average. Read as DER it would not even decode.
    std::vector<unsigned char> ecRawLikeDer(64);
    {
        BIO* bio = BIO_new_file(k.ecKey.c_str(), "r");
        EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        bool found = false;
        if (ctx && EVP_PKEY_sign_init(ctx) == 1) {
            // EVP_PKEY_sign takes the 32-byte digest as it is, so each signature covers the same
            // hash as the dgst -sign one above.
            const auto* hash = reinterpret_cast<const unsigned char*>(digest.data());
            // About 65536 tries are expected, and four million is about 61 times that, so the
            // chance of finding no match is about e to the minus 61.
            for (long attempt = 0; attempt < 4000000 && !found; ++attempt) {
                // A DER ECDSA signature for P-256 is at most 72 bytes, so 80 is enough.
                unsigned char der[80];
                std::size_t length = sizeof der;
                // A signing or decoding failure stops the search and leaves found false, which
                // fails the assertion below.
                if (EVP_PKEY_sign(ctx, der, &length, hash, digest.size()) != 1)
                    break;
                const unsigned char* p = der;
                ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
                if (!sig)
                    break;
                BN_bn2binpad(ECDSA_SIG_get0_r(sig), ecRawLikeDer.data(), 32);
                BN_bn2binpad(ECDSA_SIG_get0_s(sig), ecRawLikeDer.data() + 32, 32);
                ECDSA_SIG_free(sig);
                // Only the first and third bytes are tested; the second may hold any value.
                found = ecRawLikeDer[0] == 0x30 && ecRawLikeDer[2] == 0x02;
            }
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        // Key and context are freed before the assertion, so a failed search does not leave them
        // allocated.
        ASSERT_TRUE(found) << "no r of the form 30 ?? 02";
    }

    // The certificates load from their PEM bodies; the Ed25519 one supplies a key that the check
    // must refuse.
    Quillon::slCertificate rsa, ec, ed;
    ASSERT_TRUE(rsa.LoadBase64(k.rsaBase64));
    ASSERT_TRUE(ec.LoadBase64(PemBody(ReadFile(k.ecCert))));
    ASSERT_TRUE(ed.LoadBase64(k.edBase64));
    // The signed bytes again, as the vector that CheckSignatureValue takes.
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
        {"ECDSA as r||s beginning 30 ?? 02", &ec, ecRawLikeDer, true},
        {"ECDSA r||s changed", &ec, ecRawChanged, false},
        {"ECDSA too short", &ec, std::vector<unsigned char>(ecRaw.begin(), ecRaw.begin() + 5), false},
        {"ECDSA garbage", &ec, std::vector<unsigned char>(70, 0x30), false},
        {"Ed25519 key, neither RSA nor EC", &ed, ecRaw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case passes the same data and the same trailing argument, so only the certificate
        // and the value differ.
        EXPECT_EQ(Filigree::CheckSignatureValue(canonical, c.value, *c.certificate, 3), c.valid);
    }
}

// ---- signatures made by the library's own creation side ----

const std::string kSl12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";

// Wraps one DataObjectInfo in a security-layer 1.2 CreateXMLSignatureRequest that has a UTF-8
// declaration and a fixed key box name.
std::string Request(const std::string& dataObjectInfo)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sl:CreateXMLSignatureRequest xmlns:sl=\"" + kSl12 +
           "\"><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + dataObjectInfo +
           "</sl:CreateXMLSignatureRequest>";
}

// An enveloping data object whose final data carries the given MIME type; transforms, when given,
// come first in TransformsInfo, before the meta info.
std::string DataObjectInfo(const std::string& dataObject, const std::string& mime, const std::string& transforms = "")
{
    return "<sl:DataObjectInfo Structure=\"enveloping\">" + dataObject + "<sl:TransformsInfo>" + transforms +
           "<sl:FinalDataMetaInfo><sl:MimeType>" + mime + "</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo>"
           "</sl:DataObjectInfo>";
}

// The host's sequence on the creation side: form data handed in, the value by
// the virtual card's RSA key (SHA-256) pasted in. The signature element is the
// whole document.
std::string CreateSigned(const std::string& request, const std::map<std::string, std::string>& formData)
{
    // Every document made here is signed with this one virtual card RSA key and its certificate.
    const CardKey& key = CardKeyOf("rsa2048");
    XmlDSigHandle handle = XmlDSigCreate();
    std::string response;
    // Initialisation comes before the form data here, the opposite of the order VerifyA uses on
    // the verification side.
    EXPECT_TRUE(XmlDSigInitializeUTF8(handle, request.c_str()));
    for (const auto& [name, value] : formData) {
        ::NativeBuffer* buffer = CreateNativeBuffer();
        SetNativeBuffer(buffer, reinterpret_cast<const uint8_t*>(value.data()), value.size());
        EXPECT_TRUE(XmlDSigAddFormDataUTF8(handle, name.c_str(), buffer));
        FreeNativeBuffer(buffer);
    }
    ::NativeBuffer* toBeSigned = CreateNativeBuffer();
    int references = 0, images = 0, responseLength = 0;
    char id[64];
    int idLength = sizeof id;
    // On success the call fills toBeSigned with the bytes to sign, responseLength with the size of
    // the response and id with the signature element's Id, whose used length comes back in
    // idLength.
    if (XmlDSigMakeSignatureUTF8(handle, key.certificateBase64.c_str(), 0, 0, 3, 3, &references, &images, toBeSigned,
                                 &responseLength, id, &idLength)) {
        std::vector<unsigned char> bytes(GetNativeBufferSize(toBeSigned));
        GetNativeBufferData(toBeSigned, bytes.data(), bytes.size());
        // The response is first sized from responseLength, then cut to the length the export
        // actually wrote.
        response.resize(static_cast<std::size_t>(responseLength));
        int length = responseLength;
        EXPECT_TRUE(XmlDSigGetXMLResponseUTF8(handle, response.data(), &length));
        response.resize(static_cast<std::size_t>(length));
        // SignBase64 signs the to-be-signed bytes with the card key, and PasteSignatureValue puts
        // the Base64 value into the response at the signature with that Id.
        EXPECT_TRUE(PasteSignatureValue(response, std::string(id, static_cast<std::size_t>(idLength)),
                                        SignBase64(key, bytes, 3)));
    } else {
        // On failure the response stays empty, and the library's error code goes into the failure
        // message.
        ADD_FAILURE() << "creation failed with " << XmlDSigGetErrorCode(handle);
    }
    // The to-be-signed buffer and the handle are released on both paths.
    FreeNativeBuffer(toBeSigned);
    XmlDSigCleanUp(handle);
    return response;
}

// The text between the first start tag of element (any attributes) and its end tag.
std::string ContentOf(const std::string& text, const std::string& element, std::size_t from = 0)
{
    // Matches the first element whose name starts with element, then skips to the end of its start
    // tag, past any attributes. For "<a x='1'>hi</a>" and "a" it returns "hi"; a missing part
    // yields an empty string.
    const auto open = text.find("<" + element, from);
    // Each step carries npos forward, so the one check of end covers a missing open tag, a missing
    // '>' or a missing end tag.
    const auto start = open == std::string::npos ? open : text.find('>', open);
    const auto end = start == std::string::npos ? start : text.find("</" + element + ">", start);
    if (end == std::string::npos)
        return {};
    return text.substr(start + 1, end - start - 1);
}

// The oracle where xmlsec1 refuses the stylesheet's document() load: python3-lxml
// canonicalises dsig:SignedInfo and openssl checks the RSA SHA-256 value with
// the key of the certificate. lxml's canonical form of an element keeps
// namespace declarations that an ancestor already made (the stylesheet
// repeats xmlns:dsig), so SignedInfo is serialised on its own, read back as a
// document and canonicalised whole; that is the same form here, where
// SignedInfo inherits no xml: attributes.
bool OpensslVerifiesSignedInfo(const std::string& document, const std::string& certificatePem)
{
    // Each call writes into its own temporary directory, so calls do not share files.
    const std::string dir = TempDir();
    WriteFile(dir + "/doc.xml", document);
    std::string canonical, ignored;
    // The script parses without loading a DTD or using the network and selects the first
    // SignedInfo by local name. It serialises that element alone, reads it back and writes its
    // canonical form to stdout as bytes.
    const char* script = "import sys\n"
                         "from lxml import etree\n"
                         "tree = etree.parse(sys.argv[1], etree.XMLParser(load_dtd=False, no_network=True))\n"
                         "node = tree.xpath(\"//*[local-name()='SignedInfo']\")[0]\n"
                         "alone = etree.ElementTree(etree.fromstring(etree.tostring(node)))\n"
                         "sys.stdout.buffer.write(etree.tostring(alone, method='c14n'))\n";
    // A failed script or empty output counts as not verified.
    if (FiligreeTest::Run({"/usr/bin/python3", "-c", script, dir + "/doc.xml"}, canonical) != 0 || canonical.empty())
        return false;
    WriteFile(dir + "/signedinfo", canonical);
    std::vector<unsigned char> value;
    // A Base64Decode result of zero or less for the first dsig:SignatureValue counts as not
    // verified.
    if (Base64Decode(ContentOf(document, "dsig:SignatureValue"), value) <= 0)
        return false;
    WriteFile(dir + "/value", std::string(value.begin(), value.end()));
    // The public key is taken from the certificate. openssl then hashes the canonical SignedInfo
    // with SHA-256 and checks the value against it; both commands must exit with 0.
    return FiligreeTest::Run({"openssl", "x509", "-in", certificatePem, "-pubkey", "-noout", "-out", dir + "/key.pem"},
                             ignored) == 0 &&
           FiligreeTest::Run({"openssl", "dgst", "-sha256", "-verify", dir + "/key.pem", "-signature", dir + "/value",
                              dir + "/signedinfo"},
                             ignored) == 0;
}

// A minimal XML payload in the default namespace urn:test, used as the enveloping data object.
const std::string kXmlContent =
    "<sl:DataObject><sl:XMLContent><doc xmlns=\"urn:test\"><p>Inhalt</p></doc></sl:XMLContent></sl:DataObject>";

// The host's download callbacks, serving bodies from a table; installed for
// the lifetime of the object.
class HostDownloads {
public:
    // Shared by the static callbacks below, which get no pointer to an object; tests set a body
    // per URL before a download happens.
    static inline std::map<std::string, std::string> bodies;
    // Installs all five callbacks together, so the library has the whole download sequence from
    // this object.
    HostDownloads()
    {
        XMLDSIG2_SetExternal_NetFuncInit(Init);
        XMLDSIG2_SetExternal_NetFuncFree(Free);
        XMLDSIG2_SetExternal_NetFuncWebCall(WebCall);
        XMLDSIG2_SetExternal_NetFuncGetBuffer(GetBuffer);
        XMLDSIG2_SetExternal_NetFuncGetContentType(GetContentType);
    }
    // Unsets every callback and empties the table, so later tests see neither the callbacks nor
    // old bodies.
    ~HostDownloads()
    {
        XMLDSIG2_SetExternal_NetFuncInit(nullptr);
        XMLDSIG2_SetExternal_NetFuncFree(nullptr);
        XMLDSIG2_SetExternal_NetFuncWebCall(nullptr);
        XMLDSIG2_SetExternal_NetFuncGetBuffer(nullptr);
        XMLDSIG2_SetExternal_NetFuncGetContentType(nullptr);
        bodies.clear();
    }
    // Copying is deleted, so no copy's destructor can unset the callbacks while the original
    // object still lives.
    HostDownloads(const HostDownloads&) = delete;
    HostDownloads& operator=(const HostDownloads&) = delete;

private:
    // Each download gets its own string as its handle, which lives until Free deletes it.
    static void* Init() { return new std::string; }
    static void Free(void* handle) { delete static_cast<std::string*>(handle); }
    // Copies the body on an exact URL match; an unknown URL fails the call and leaves the handle's
    // string empty.
    static bool WebCall(void* handle, const char* url)
    {
        const auto it = bodies.find(url);
        if (it == bodies.end())
            return false;
        *static_cast<std::string*>(handle) = it->second;
        return true;
    }
    // Hands out a pointer into the handle's string, valid until the next WebCall on that handle or
    // until Free.
    static bool GetBuffer(void* handle, const unsigned char** data, uint32_t* length)
    {
        const std::string& body = *static_cast<std::string*>(handle);
        *data = reinterpret_cast<const unsigned char*>(body.data());
        *length = static_cast<uint32_t>(body.size());
        return true;
    }
    // The content type is fixed; 8 is the character count of "text/xml", with no terminator
    // counted.
    static bool GetContentType(void*, const char** data, uint32_t* length)
    {
        *data = "text/xml";
        *length = 8;
        return true;
    }
};

// A stylesheet of the data reference loads a document; the creation side
// covered it with a signature manifest. The verifier loads it again (through
// the host's download) and holds it against the manifest's digest.
TEST_F(Verify, DocumentLoadedByStylesheetAgainstItsManifest)
{
    const std::string url = "http://127.0.0.1:1/extra.xml";  // served by the callbacks only
    const std::string loaded = "<x a=\"1\">geladen</x>";
    // The XSLT transform outputs, as text, the string value of the x element of the document it
    // loads. Only x's text reaches the data reference's digest, not x's attributes.
    const std::string transforms =
        "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><dsig:Transform "
        "Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\"><xsl:stylesheet version=\"1.0\" "
        "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output method=\"text\"/><xsl:template match=\"/\">"
        "<xsl:value-of select=\"document('" + url + "')/x\"/></xsl:template></xsl:stylesheet>"
        "</dsig:Transform></dsig:Transforms>";
    // The callbacks must be in place before creation, because the creation side loads the same
    // document.
    HostDownloads downloads;
    HostDownloads::bodies[url] = loaded;
    const std::string made = CreateSigned(Request(DataObjectInfo(kXmlContent, "text/plain", transforms)), {});
    // The creation side added a reference typed as a signature manifest for the loaded document.
    ASSERT_NE(made.find("#SignatureManifest\""), std::string::npos) << made;
    // Here lxml and openssl check that the value over SignedInfo verifies with the card
    // certificate.
    EXPECT_TRUE(OpensslVerifiesSignedInfo(made, CardKeyOf("rsa2048").certificatePath));
    // The first DigestValue after the start of the Manifest is the manifest reference's digest.
    const std::string manifestDigest = ContentOf(made, "dsig:DigestValue", made.find("<dsig:Manifest"));
    ASSERT_FALSE(manifestDigest.empty());
    std::string otherDigest = manifestDigest;
    // Changing the first Base64 digit keeps the length and makes the digest differ.
    otherDigest[0] = otherDigest[0] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::string xml;
        std::string loaded;  // what the host's download gives the verifier
        std::string references;
        bool manifestInvalid;
    } cases[] = {
        {"as signed", made, loaded, "1T3#1T0#", false},
        {"loaded document changed where the stylesheet does not look", made, "<x a=\"2\">geladen</x>", "1T3#1T0#",
         true},
        {"loaded document changed where it looks", made, "<x a=\"1\">anders</x>", "0T3#1T0#", true},
        {"manifest digest changed", Replace(made, manifestDigest, otherDigest), loaded, "1T3#0T0#", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log().Clear();
        // Each case installs its own body for the URL before verifying, so the verifier loads the
        // document that case describes.
        HostDownloads::bodies[url] = c.loaded;
        const Outcome o = VerifyA(c.xml);
        EXPECT_TRUE(o.initialized);
        ASSERT_TRUE(o.called);
        // Even the changed manifest digest leaves the value valid: the Manifest lies outside
        // SignedInfo, and only its own reference entry turns to 0.
        EXPECT_TRUE(o.signatureValid) << "SignedInfo is unchanged";
        EXPECT_EQ(o.references, c.references);
        // Any change to the loaded document, even in an attribute the stylesheet ignores, marks
        // the manifest invalid. Only a change in x's text also breaks the data reference (0T3#).
        EXPECT_EQ(o.manifestInvalid, c.manifestInvalid);
        EXPECT_EQ(Log().HasError("Manifest invalid!"), c.manifestInvalid);
        EXPECT_FALSE(o.imageInvalid);
        // The signer is the card certificate in every case, whatever the manifest outcome.
        EXPECT_EQ(o.signer, CardKeyOf("rsa2048").certificateBase64);
    }
}

// The decoder's result is not checked; the caller gets whatever bytes it produced.
std::string Decoded(const std::string& base64)
{
    std::vector<unsigned char> bytes;
    Base64Decode(base64, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// An image that signed XHTML shows is held against the signed-image reference
// of its URL. An image that cannot be had or read is skipped; one that no
// reference covers (XHTML signed as plain text has no image reference) is not.
TEST_F(Verify, ImagesOfSignedXhtmlAgainstTheirReferences)
{
    // The image bytes, given inline as Base64 and decoded once for all cases.
    const std::string png = Decoded(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    // The XHTML data object shows one image whose src is a formdata: URL; the form data named
    // bild.png supplies it.
    const std::string xhtml =
        "<sl:DataObject><sl:XMLContent><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head>"
        "<body><p><img src=\"formdata:bild.png\" alt=\"a\"/></p></body></html></sl:XMLContent></sl:DataObject>";
    // Signed as XHTML, the document gets a SignedImage reference for the image; signed as plain
    // text it gets none, as the two assertions below confirm.
    const std::string asXhtml =
        CreateSigned(Request(DataObjectInfo(xhtml, "application/xhtml+xml")), {{"bild.png", png}});
    const std::string asText = CreateSigned(Request(DataObjectInfo(xhtml, "text/plain")), {{"bild.png", png}});
    ASSERT_NE(asXhtml.find("SignedImage&amp;InstanceDocRef=0\""), std::string::npos) << asXhtml;
    ASSERT_EQ(asText.find("SignedImage"), std::string::npos) << asText;

    const std::string dir = TempDir();
    WriteFile(dir + "/bild.png", png);
    // The changed image is the same bytes plus one more, so its digest must differ.
    WriteFile(dir + "/changed.png", png + "x");
    std::string out;
    // xmlsec1's url map serves the formdata: URL from a file, so xmlsec1 can check the image
    // reference on its own.
    EXPECT_TRUE(FiligreeTest::XmlsecVerifies(asXhtml, {"--url-map:formdata:bild.png", dir + "/bild.png"}, out)) << out;
    EXPECT_FALSE(FiligreeTest::XmlsecVerifies(asXhtml, {"--url-map:formdata:bild.png", dir + "/changed.png"}, out));

    struct Case {
        const char* name;
        std::string xml;
        std::map<std::string, std::string> formData;
        std::string references;
        bool imageInvalid;
        const char* error;  // a line the library must have logged, or null
    } cases[] = {
        {"as signed", asXhtml, {{"bild.png", png}}, "1T3#1T1#", false, nullptr},
        {"image bytes changed", asXhtml, {{"bild.png", png + "x"}}, "1T3#0T1#", true, "Manifest invalid!"},
        {"no image at the URL", asXhtml, {{"bild.png", "kein Bild"}}, "1T3#0T1#", false, "error parsing image"},
        {"nothing at the URL", asXhtml, {}, "1T3#0T1#", false, "error loading image from url formdata:bild.png"},
        {"no image reference", asText, {{"bild.png", png}}, "1T3#", true, "Manifest invalid!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log().Clear();
        // Form data is added per case, so each case sets what the formdata: URL yields: the signed
        // bytes, changed bytes, bytes that are no image, or nothing.
        const Outcome o = VerifyA(c.xml, "", c.formData);
        EXPECT_TRUE(o.initialized);
        ASSERT_TRUE(o.called);
        EXPECT_TRUE(o.signatureValid);
        EXPECT_EQ(o.references, c.references);
        // imageInvalid is set when the image was read but does not match, and when no reference
        // covers it. An image that cannot be loaded or parsed leaves it false, though its
        // reference entry is 0.
        EXPECT_EQ(o.imageInvalid, c.imageInvalid);
        EXPECT_FALSE(o.manifestInvalid);
        if (c.error) {
            EXPECT_TRUE(Log().HasError(c.error));
        }
    }
}

// The verification exports clear the caller's whole buffer before the
// reference results go in, as the creation exports do; the verification is
// timed, and form data handed in is logged with its digest in the library's
// own log file, the first time with the resolver it creates.
TEST_F(Verify, ExportConventionsAndLogLines)
{
    const std::string xml =
        Sign("<doc xmlns='urn:test'><data Id='d1'>payload</data>" + Template("sig", "", EnvelopedTransforms()) + "</doc>");
    // The test's log hooks are saved so they can be put back after logging is initialised, and
    // again at the end.
    const Filigree::LogHooks saved = Filigree::Hooks();
    const std::string dir = TempDir();
    // The directory is widened character by character for the UTF-16 export; the library's log
    // files go there.
    const std::u16string wideDir(dir.begin(), dir.end());
    // This export reports success with 0.
    ASSERT_EQ(XMLDSIG2_InitLogging(wideDir.c_str(), 3), 0);
    Filigree::Hooks() = saved;  // everything but the exports' own lines reaches the test's hooks

    XmlDSigVerifyHandle h = XmlDSigVerifyCreate();
    const std::string form = "form bytes";
    // Two form fields of ten bytes and one byte, so the log must show two adds with their sizes.
    NativeBuffer first{std::vector<unsigned char>(form.begin(), form.end())};
    NativeBuffer second{{'x'}};
    EXPECT_TRUE(XmlDSigVerifyAddFormDataA(h, "field", &first));
    EXPECT_TRUE(XmlDSigVerifyAddFormDataA(h, "other", &second));
    ASSERT_TRUE(XmlDSigVerifyInitializeA(h, xml.c_str(), ""));
    bool valid = false, manifest = true, image = true;
    char text[64];
    // Prefilling with 'x' makes any byte that the call leaves uncleared visible in the check
    // below.
    std::memset(text, 'x', sizeof text);
    int length = sizeof text;
    NativeBuffer certificate;
    // The log is cleared just before the call, so the timer line found below belongs to this
    // verification.
    Log().Clear();
    ASSERT_TRUE(XmlDSigVerifyA(h, &valid, &manifest, &image, text, &length, &certificate));
    EXPECT_TRUE(valid);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(text, 4), "1T3#");
    // Bytes 4 to 63 must all be zero, not 'x', so the export cleared the buffer beyond the four
    // characters it wrote.
    EXPECT_EQ(std::string(text + 4, sizeof text - 4), std::string(sizeof text - 4, '\0')) << "all 64 bytes cleared";

    // One line of the timer per verification, through the performance hook.
    std::vector<std::string> timed;
    // Only lines that start with the tag count; rfind at position 0 tests the prefix.
    for (const std::string& line : Log().messages)
        if (line.rfind("[PerfCounter] ", 0) == 0)
            timed.push_back(line);
    ASSERT_EQ(timed.size(), 1u);
    // Accepts any number of whole milliseconds followed by exactly four decimals.
    EXPECT_TRUE(std::regex_match(timed[0], std::regex(R"(\[PerfCounter\] XmlDSigSignatureVerify::Verify: \d+\.\d{4} msec)")))
        << timed[0];

    char16_t wide[16];
    // The wide buffer is prefilled the same way for the UTF-16 export.
    std::fill(std::begin(wide), std::end(wide), u'x');
    length = 16;
    ASSERT_TRUE(XmlDSigVerify(h, &valid, &manifest, &image, wide, &length, &certificate));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::u16string(wide, 4), u"1T3#");
    EXPECT_EQ(std::u16string(wide + 4, 12), std::u16string(12, u'\0')) << "all 16 characters cleared";
    XmlDSigVerifyCleanUp(h);
    // Logging is torn down before the log files are read and the hooks are restored.
    Logger::getHandle()->Destroy();
    Filigree::Hooks() = saved;

    // SHA-256 of the form bytes, by openssl.
    WriteFile(dir + "/form", form);
    std::string digest;
    // The digest line expected for the first field, computed as in the form-data test above.
    ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-binary", "-out", dir + "/digest", dir + "/form"}, digest), 0);
    ASSERT_EQ(FiligreeTest::Run({"openssl", "base64", "-A", "-in", dir + "/digest"}, digest), 0);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r'))
        digest.pop_back();
    std::string out;
    // The shell expands the XmlDSigLog_tid*.log glob and concatenates the matching files from dir.
    ASSERT_EQ(FiligreeTest::Run({"sh", "-c", "cat " + dir + "/XmlDSigLog_tid*.log"}, out), 0);
    std::vector<std::string> debug;  // the debug lines' texts in order
    std::istringstream lines(out);
    // Keeps the text after "DEBUG:" or "DEBUG (n):" that follows two leading fields; lines of
    // other levels are ignored.
    const std::regex debugLine(R"(^\S+ \S+ +DEBUG(?: \(\d+\))?: (.*)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, debugLine))
            debug.push_back(match[1]);
    }
    // Gives the index of the first equal line at or after from, with from clamped to the list
    // size; a miss gives debug.size().
    auto at = [&](const std::string& line, std::size_t from) {
        return std::find(debug.begin() + static_cast<std::ptrdiff_t>(std::min(from, debug.size())), debug.end(), line) -
               debug.begin();
    };
    // The sequence is checked from the first "start AddFormData" on, so lines logged earlier do
    // not matter.
    const std::size_t start = static_cast<std::size_t>(at("start AddFormData", 0));
    ASSERT_LT(start, debug.size()) << out;
    // The first add logs its name, creates the resolver and reports 10 bytes and the digest. The
    // second add logs no resolver line between "other" and its size.
    const std::vector<std::string> expected{"start AddFormData", "field", "create new resolver",
                                            "form parameter added: 10 bytes", "hash of data: " + digest,
                                            "end AddFormData", "start AddFormData", "other",
                                            "form parameter added: 1 bytes"};
    ASSERT_GE(debug.size(), start + expected.size()) << out;
    EXPECT_EQ(std::vector<std::string>(debug.begin() + static_cast<std::ptrdiff_t>(start),
                                       debug.begin() + static_cast<std::ptrdiff_t>(start + expected.size())),
              expected)
        << out;
    // A second "create new resolver" anywhere in the log would mean the second add built another
    // resolver.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "create new resolver"), 1) << "one resolver per handle";
}

// The schema exports on the library's schema cache.
TEST(SchemaExports, LoadAndCheck)
{
    const std::string dir = TempDir();
    // Copies the dsig-more schema from the source tree into the directory that becomes the schema
    // path.
    WriteFile(dir + "/xmldsig-more.xsd", ReadFile(TESSERA_SOURCE_DIR + "/data/schema/xmldsig-more.xsd"));
    // The test schema declares element note in urn:note with integer content, so "12" validates
    // and "twelve" does not.
    WriteFile(dir + "/note.xsd",
              "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:note' "
              "elementFormDefault='qualified'><xs:element name='note' type='xs:int'/></xs:schema>");
    const std::u16string wideDir = Filigree::ToUtf16(dir);
    const std::u16string schema = Filigree::ToUtf16(dir + "/note.xsd");
    // A null path is refused before the real directory is set.
    EXPECT_FALSE(SetSchemaPath(nullptr));
    ASSERT_TRUE(SetSchemaPath(wideDir.c_str()));
    // The schema is registered under a name that CheckSchema then uses; a name that was never
    // loaded fails.
    ASSERT_TRUE(LoadSchema(u"verify-note", schema.c_str()));
    EXPECT_TRUE(CheckSchema(u"verify-note", u"<note xmlns='urn:note'>12</note>"));
    EXPECT_FALSE(CheckSchema(u"verify-note", u"<note xmlns='urn:note'>twelve</note>"));
    EXPECT_FALSE(CheckSchema(u"verify-unknown", u"<note xmlns='urn:note'>12</note>"));
    // A null name or a null document fails.
    EXPECT_FALSE(LoadSchema(nullptr, schema.c_str()));
    EXPECT_FALSE(CheckSchema(u"verify-note", nullptr));
}

}  // namespace

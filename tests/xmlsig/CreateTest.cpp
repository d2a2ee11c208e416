// Signature creation through filigree's exports, signed with the virtual
// card's keys as the host does; xmlsec1 verifies the results.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "tests/support/FixedPorts.h"
#include "tests/support/SmallWorkBudget.h"
#include "tests/xmlsig/CreateSupport.h"
#include "tests/xmlsig/FiligreeTestSupport.h"
#include "libs/logging/LibLogging.h"
#include "libs/workbudget/WorkBudget.h"
#include "xmlsig/DataObjects.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Reference.h"
#include "xmlsig/TransformData.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/filigree.h"

using namespace FiligreeTest;

namespace {

const std::string kSl12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";
const std::string kSl11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020225#";

std::string Request(const std::string& body, const std::string& ns = kSl12)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sl:CreateXMLSignatureRequest xmlns:sl=\"" + ns +
           "\"><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + body +
           "</sl:CreateXMLSignatureRequest>";
}

std::string DataObjectInfo(const std::string& structure, const std::string& dataObject,
                           const std::string& mime = "text/plain", const std::string& transforms = "")
{
    return "<sl:DataObjectInfo Structure=\"" + structure + "\">" + dataObject + "<sl:TransformsInfo>" + transforms +
           "<sl:FinalDataMetaInfo><sl:MimeType>" + mime +
           "</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo>";
}

struct Options {
    std::string keySet = "rsa2048";
    int xades = 0;
    int responseNamespace = 0;
    int referenceHash = 3;
    int signatureHash = 3;
    std::map<std::string, std::string> formData;
    std::map<std::string, std::string> urlData;
    std::function<void()> betweenCalls;  // the host's own work: reading the card
};

struct Made {
    bool initialized = false;
    bool made = false;
    int errorCode = 0;
    int referenceCount = 0;
    int imageCount = 0;
    std::vector<unsigned char> toBeSigned;
    std::string valueId;
    std::string response;  // with the signature value pasted in
    std::vector<std::string> sigObjects;
    std::vector<std::string> mimeTypes;
};

NativeBuffer* BufferOf(const std::string& bytes)
{
    NativeBuffer* buffer = CreateNativeBuffer();
    SetNativeBuffer(buffer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return buffer;
}

std::string BufferText(NativeBuffer* buffer)
{
    std::string text(GetNativeBufferSize(buffer), '\0');
    if (!text.empty())
        GetNativeBufferData(buffer, reinterpret_cast<uint8_t*>(text.data()), text.size());
    return text;
}

// The host's calling sequence, the card's signature by the test key.
Made MakeSigned(const std::string& request, const Options& options = {})
{
    Made result;
    const CardKey& key = CardKeyOf(options.keySet);
    XmlDSigHandle handle = XmlDSigCreate();
    result.initialized = XmlDSigInitializeUTF8(handle, request.c_str());
    if (result.initialized) {
        for (const auto& [name, value] : options.formData) {
            NativeBuffer* buffer = BufferOf(value);
            EXPECT_TRUE(XmlDSigAddFormDataUTF8(handle, name.c_str(), buffer));
            FreeNativeBuffer(buffer);
        }
        for (const auto& [url, value] : options.urlData) {
            NativeBuffer* buffer = BufferOf(value);
            EXPECT_TRUE(XmlDSigAddUrlDataUTF8(handle, url.c_str(), buffer));
            FreeNativeBuffer(buffer);
        }
        if (options.betweenCalls)
            options.betweenCalls();
        NativeBuffer* toBeSigned = CreateNativeBuffer();
        int responseLength = 0;
        char id[2048];
        int idLength = sizeof id;
        result.made = XmlDSigMakeSignatureUTF8(handle, key.certificateBase64.c_str(), options.xades,
                                               options.responseNamespace, options.referenceHash,
                                               options.signatureHash, &result.referenceCount, &result.imageCount,
                                               toBeSigned, &responseLength, id, &idLength);
        if (result.made) {
            const std::string tbs = BufferText(toBeSigned);
            result.toBeSigned.assign(tbs.begin(), tbs.end());
            result.valueId.assign(id, static_cast<std::size_t>(idLength));
            for (int i = 0; i < result.referenceCount; ++i) {
                NativeBuffer* data = CreateNativeBuffer();
                char mime[256];
                int mimeLength = sizeof mime;
                EXPECT_TRUE(XmlDSigGetSigObjectUTF8(handle, i, mime, &mimeLength, data));
                result.sigObjects.push_back(BufferText(data));
                result.mimeTypes.emplace_back(mime, static_cast<std::size_t>(mimeLength));
                // Asked again, the same index gives the same bytes.
                mimeLength = sizeof mime;
                EXPECT_TRUE(XmlDSigGetSigObjectUTF8(handle, i, mime, &mimeLength, data));
                EXPECT_TRUE(BufferText(data) == result.sigObjects.back()) << "reference " << i << " asked again";
                FreeNativeBuffer(data);
            }
            std::string response(static_cast<std::size_t>(responseLength), '\0');
            int length = responseLength;
            EXPECT_TRUE(XmlDSigGetXMLResponseUTF8(handle, response.data(), &length));
            response.resize(static_cast<std::size_t>(length));
            EXPECT_TRUE(PasteSignatureValue(response, result.valueId,
                                            SignBase64(key, result.toBeSigned, options.signatureHash)));
            result.response = response;
        }
        FreeNativeBuffer(toBeSigned);
    }
    result.errorCode = XmlDSigGetErrorCode(handle);
    XmlDSigCleanUp(handle);
    return result;
}

void ExpectVerifies(const std::string& document, const std::vector<std::string>& extra = {}, int seconds = 60)
{
    ASSERT_TRUE(HaveTool("xmlsec1"));
    std::string out;
    EXPECT_TRUE(XmlsecVerifies(document, extra, out, seconds)) << document;
}

const std::string kXmlContent =
    "<sl:DataObject><sl:XMLContent><doc xmlns=\"urn:test\"><p a=\"1\">Grüße &amp; mehr</p></doc></sl:XMLContent>"
    "</sl:DataObject>";
const std::string kBase64Content =
    "<sl:DataObject><sl:Base64Content>SGFsbG8gV2VsdCEK</sl:Base64Content></sl:DataObject>";

}  // namespace

// Enveloping signatures of the three content kinds, RSA and EC keys, several
// hashes: each verifies with xmlsec1 against the test CA.
TEST(CreateSignature, EnvelopingContentVerifiesWithXmlsec)
{
    struct Case {
        const char* name;
        std::string dataObject;
        std::string keySet;
        int signatureHash;
        std::string expectedData;
    } cases[] = {
        {"base64 rsa sha256", kBase64Content, "rsa2048", 3, "Hallo Welt!\n"},
        // The canonical node-set keeps the namespaces in scope in the signature.
        {"xml rsa sha1", kXmlContent, "rsa2048", 0,
         "<doc xmlns=\"urn:test\" xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><p a=\"1\">Grüße &amp; mehr</p>"
         "</doc>"},
        {"mixed xml p256 sha256", "<sl:DataObject><sl:XMLContent>vorher <b>fett</b> nachher</sl:XMLContent>"
                                  "</sl:DataObject>", "p256", 3, "vorher "},
        {"base64 p384 sha384", kBase64Content, "p384", 8, "Hallo Welt!\n"},
        {"base64 rsa4096 sha512", kBase64Content, "rsa4096", 4, "Hallo Welt!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.keySet = c.keySet;
        options.signatureHash = c.signatureHash;
        Made made = MakeSigned(Request(DataObjectInfo("enveloping", c.dataObject)), options);
        ASSERT_TRUE(made.made) << made.errorCode;
        EXPECT_EQ(made.errorCode, 0);
        EXPECT_EQ(made.referenceCount, 1);
        EXPECT_EQ(made.valueId, "signaturevalue-1-1");
        ASSERT_EQ(made.sigObjects.size(), 1u);
        EXPECT_EQ(made.sigObjects[0].substr(0, c.expectedData.size()), c.expectedData);
        EXPECT_EQ(made.mimeTypes[0], "text/plain");
        ExpectVerifies(made.response);
    }
}

// Reference hash 2 writes SHA-224 in the XML Encryption namespace, for the
// data, the XAdES properties and the certificate digest alike; the digest is
// SHA-224 of the signed data, and the library's own verification reads it.
TEST(CreateSignature, Sha224DigestMethod)
{
    Options options;
    options.referenceHash = 2;
    options.xades = 2;
    Made made = MakeSigned(Request(DataObjectInfo("enveloping", kBase64Content)), options);
    ASSERT_TRUE(made.made) << made.errorCode;
    const std::string written = "<dsig:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha224\"/>";
    std::size_t count = 0;
    for (std::size_t at = made.response.find(written); at != std::string::npos;
         at = made.response.find(written, at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << made.response;
    EXPECT_EQ(made.response.find("xmldsig-more#sha224"), std::string::npos);
    ASSERT_EQ(made.sigObjects.size(), 1u);
    unsigned char digest[SHA224_DIGEST_LENGTH];
    SHA224(reinterpret_cast<const unsigned char*>(made.sigObjects[0].data()), made.sigObjects[0].size(), digest);
    std::string digestText;
    Base64Encode(std::vector<unsigned char>(digest, digest + sizeof digest), digestText);
    EXPECT_NE(made.response.find(written + "<dsig:DigestValue>" + digestText + "</dsig:DigestValue>"),
              std::string::npos)
        << made.response;

    XmlDSigVerifyHandle verify = XmlDSigVerifyCreate();
    ASSERT_TRUE(XmlDSigVerifyInitializeA(verify, made.response.c_str(), ""));
    bool valid = false, manifest = true, image = true;
    char results[64];
    int length = sizeof results;
    NativeBuffer* signer = CreateNativeBuffer();
    ASSERT_TRUE(XmlDSigVerifyA(verify, &valid, &manifest, &image, results, &length, signer));
    EXPECT_TRUE(valid);
    EXPECT_EQ(std::string(results, static_cast<std::size_t>(length)), "1T3#1T4#");
    FreeNativeBuffer(signer);
    XmlDSigVerifyCleanUp(verify);
}

// Mixed content is enveloped whole: every top-level node is signed, and
// top-level text stays text (escaped characters are never read as markup).
TEST(CreateSignature, MixedXmlContentIsSignedWhole)
{
    struct Case {
        const char* content;
        const char* object;
    } cases[] = {
        {"vorher <b>fett</b> nachher", "vorher <b>fett</b> nachher</dsig:Object>"},
        {"a &lt;b/&gt; c <i>x</i>", "a &lt;b/&gt; c <i>x</i></dsig:Object>"},
        {"Tom &amp; Jerry <i>x</i>", "Tom &amp; Jerry <i>x</i></dsig:Object>"},
        {"<![CDATA[1 < 2 & 3]]> <i>x</i>", "<![CDATA[1 < 2 & 3]]> <i>x</i></dsig:Object>"},
    };
    for (const Case& c : cases) {
        Made made = MakeSigned(Request(DataObjectInfo(
            "enveloping", std::string("<sl:DataObject><sl:XMLContent>") + c.content + "</sl:XMLContent></sl:DataObject>")));
        ASSERT_TRUE(made.made) << c.content;
        EXPECT_EQ(made.errorCode, 0) << c.content;
        EXPECT_NE(made.response.find(c.object), std::string::npos) << made.response;
        ExpectVerifies(SignatureElement(made.response));
    }
}

// XML content is signed as written wherever its tree does not simply move
// into the signature: a second enveloped content beside the first, one after
// a content of text only, and content of a signature that goes into a
// SignatureEnvironment.
TEST(CreateSignature, EveryEnvelopedXmlContentIsSignedAsWritten)
{
    const std::string first = "<sl:DataObject><sl:XMLContent><p:a xmlns:p=\"urn:p\">eins<b/></p:a></sl:XMLContent>"
                              "</sl:DataObject>";
    const std::string second = "<sl:DataObject><sl:XMLContent><c>zwei</c></sl:XMLContent></sl:DataObject>";
    const std::string environment =
        "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><env:Doc xmlns:env=\"urn:env\"/>"
        "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation xmlns:env=\"urn:env\" Index=\"0\">"
        "/env:Doc</sl:SignatureLocation></sl:SignatureInfo>";
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> objects;  // what the response holds
        bool inEnvironment;                // verified where it stands, with the namespaces in scope there
    } cases[] = {
        {"two contents",
         DataObjectInfo("enveloping", first, "application/xml") + DataObjectInfo("enveloping", second, "application/xml"),
         {"<p:a xmlns:p=\"urn:p\">eins<b/></p:a></dsig:Object>", "<c>zwei</c></dsig:Object>"},
         false},
        {"after a content of text only",
         DataObjectInfo("enveloping", "<sl:DataObject><sl:XMLContent>nur Text</sl:XMLContent></sl:DataObject>",
                        "application/xml") +
             DataObjectInfo("enveloping", first, "application/xml"),
         {">nur Text</dsig:Object>", "<p:a xmlns:p=\"urn:p\">eins<b/></p:a></dsig:Object>"},
         false},
        {"in an environment", DataObjectInfo("enveloping", first, "application/xml") + environment,
         {"<p:a xmlns:p=\"urn:p\">eins<b/></p:a></dsig:Object>", "<env:Doc xmlns:env=\"urn:env\"><dsig:Signature"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made made = MakeSigned(Request(c.body));
        ASSERT_TRUE(made.made) << made.errorCode;
        EXPECT_EQ(made.errorCode, 0);
        for (const std::string& object : c.objects)
            EXPECT_NE(made.response.find(object), std::string::npos) << made.response;
        ExpectVerifies(c.inEnvironment ? made.response : SignatureElement(made.response));
    }
}

// The response element of each protocol version wraps the signature; taken
// out of it, the signature verifies.
TEST(CreateSignature, ResponseElementWrapsTheSignature)
{
    struct Case {
        int responseNamespace;
        std::string ns;
    } cases[] = {{4, kSl12}, {1, kSl11}, {3, "http://www.buergerkarte.at/namespaces/securitylayer/20020831#"}};
    for (const Case& c : cases) {
        Options options;
        options.responseNamespace = c.responseNamespace;
        Made made = MakeSigned(Request(DataObjectInfo("enveloping", kBase64Content), c.ns), options);
        ASSERT_TRUE(made.made);
        EXPECT_NE(made.response.find("<sl:CreateXMLSignatureResponse xmlns:sl=\"" + c.ns + "\"><dsig:Signature"),
                  std::string::npos)
            << made.response;
        ExpectVerifies(SignatureElement(made.response));
    }
}

// Detached data: from a form parameter, from the host's copy of a URL, and
// with the content in the request; the digest covers the referenced bytes.
TEST(CreateSignature, DetachedReferencesVerifyWithUrlMaps)
{
    const std::string dir = TempDir();
    const std::string formFile = dir + "/form.txt";
    const std::string urlFile = dir + "/page.txt";
    WriteFile(formFile, std::string("Formulardaten\n"));
    WriteFile(urlFile, std::string("Seite aus dem Netz\n"));
    Options options;
    options.formData["feld"] = "Formulardaten\n";
    options.urlData["http://127.0.0.1:1/page.txt"] = "Seite aus dem Netz\n";
    const std::string request = Request(
        DataObjectInfo("detached", "<sl:DataObject Reference=\"formdata:feld\"/>") +
        DataObjectInfo("detached", "<sl:DataObject Reference=\"http://127.0.0.1:1/page.txt\"/>") +
        DataObjectInfo("detached",
                       "<sl:DataObject Reference=\"http://example.invalid/x.txt\"><sl:Base64Content>"
                       "SGFsbG8gV2VsdCEK</sl:Base64Content></sl:DataObject>"));
    const std::string contentFile = dir + "/content.txt";
    WriteFile(contentFile, std::string("Hallo Welt!\n"));
    Made made = MakeSigned(request, options);
    ASSERT_TRUE(made.made) << made.errorCode;
    EXPECT_EQ(made.referenceCount, 3);
    EXPECT_EQ(made.sigObjects, (std::vector<std::string>{"Formulardaten\n", "Seite aus dem Netz\n", "Hallo Welt!\n"}));
    ExpectVerifies(made.response, {"--url-map:formdata:feld", formFile, "--url-map:http://127.0.0.1:1/page.txt",
                                   urlFile, "--url-map:http://example.invalid/x.txt", contentFile});
}

// The signature inside a SignatureEnvironment at Index 0, in the middle, past
// the end; Index -1 leaves it out. The data reference signs the environment
// with the enveloped-signature transform.
TEST(CreateSignature, EnvironmentPlacesTheSignatureByIndex)
{
    const std::string environment =
        "<env:Doc xmlns:env=\"urn:env\" Id=\"doc-1\"><!-- c --><env:a>1</env:a>\n<env:b>2</env:b></env:Doc>";
    const std::string transforms =
        "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><dsig:Transform "
        "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></dsig:Transforms>";
    struct Case {
        const char* index;
        std::string before;  // what precedes the signature
        bool placed;
    } cases[] = {
        {"0", "<env:Doc xmlns:env=\"urn:env\" Id=\"doc-1\"><dsig:Signature", true},
        {"2", "<env:a>1</env:a><dsig:Signature", true},
        {"99", "<env:b>2</env:b><dsig:Signature", true},
        {"-1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string request = Request(
            DataObjectInfo("detached", "<sl:DataObject Reference=\"#xpointer(id('doc-1'))\"/>", "application/xml",
                           transforms) +
            "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent>" + environment +
            "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation xmlns:env=\"urn:env\" Index=\"" +
            c.index + "\">/env:Doc</sl:SignatureLocation></sl:SignatureInfo>");
        Made made = MakeSigned(request);
        if (!c.placed) {
            // Without the environment the reference finds no document.
            EXPECT_FALSE(made.made);
            EXPECT_EQ(made.errorCode, 4003);
            continue;
        }
        ASSERT_TRUE(made.made) << made.errorCode;
        std::string flat = made.response;
        flat.erase(std::remove(flat.begin(), flat.end(), '\n'), flat.end());
        EXPECT_NE(flat.find(c.before), std::string::npos) << made.response;
        ExpectVerifies(made.response, {"--id-attr:Id", "urn:env:Doc"});
    }
}

// An environment that already holds a signature of ours (Ids signature-1-1
// and signaturevalue-1-1), in every form it can come in: the new signature
// gets Ids unused in the result, the whole-document reference with the
// enveloped-signature transform removes only the new signature, and the
// value is pasted into the new SignatureValue.
TEST(CreateSignature, EnvironmentWithAnEarlierSignatureGetsFreshIds)
{
    const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
    const std::string environment =
        "<env:Doc xmlns:env=\"urn:env\"><env:a>1</env:a><dsig:Signature xmlns:dsig=\"" + dsig +
        "\" Id=\"signature-1-1\"><dsig:SignedInfo/><dsig:SignatureValue Id=\"signaturevalue-1-1\">AAAA"
        "</dsig:SignatureValue></dsig:Signature></env:Doc>";
    std::string environmentBase64;
    Base64Encode(std::vector<unsigned char>(environment.begin(), environment.end()), environmentBase64);
    const std::string transforms =
        "<dsig:Transforms xmlns:dsig=\"" + dsig + "\"><dsig:Transform Algorithm=\"" + dsig +
        "enveloped-signature\"/></dsig:Transforms>";
    const std::string location =
        "<sl:SignatureLocation xmlns:env=\"urn:env\" Index=\"1\">/env:Doc</sl:SignatureLocation>";
    struct Case {
        const char* form;
        std::string signatureEnvironment;
    } cases[] = {
        {"XMLContent", "<sl:SignatureEnvironment><sl:XMLContent>" + environment +
                           "</sl:XMLContent></sl:SignatureEnvironment>"},
        {"Base64Content", "<sl:SignatureEnvironment><sl:Base64Content>" + environmentBase64 +
                              "</sl:Base64Content></sl:SignatureEnvironment>"},
        {"LocRefContent", "<sl:SignatureEnvironment><sl:LocRefContent>formdata:env</sl:LocRefContent>"
                          "</sl:SignatureEnvironment>"},
        {"Reference and LocRefContent", "<sl:SignatureEnvironment Reference=\"formdata:env\"><sl:LocRefContent>"
                                        "formdata:env</sl:LocRefContent></sl:SignatureEnvironment>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        Options options;
        options.formData["env"] = environment;
        Made made = MakeSigned(Request(DataObjectInfo("detached", "<sl:DataObject Reference=\"\"/>", "application/xml",
                                                      transforms) +
                                       "<sl:SignatureInfo>" + c.signatureEnvironment + location + "</sl:SignatureInfo>"),
                               options);
        ASSERT_TRUE(made.made) << made.errorCode;
        EXPECT_EQ(made.valueId, "signaturevalue-1-2");
        const std::string& r = made.response;
        EXPECT_NE(r.find("<dsig:Signature xmlns:dsig=\"" + dsig + "\" Id=\"signature-1-2\">"), std::string::npos) << r;
        EXPECT_NE(r.find("Id=\"signaturevalue-1-1\">AAAA</dsig:SignatureValue>"), std::string::npos) << r;
        EXPECT_EQ(r.find("Id=\"signature-1-1\">"), r.rfind("Id=\"signature-1-1\">")) << r;
        ExpectVerifies(r, {"--id-attr:Id", dsig + ":Signature", "--node-id", "signature-1-2"});
    }
}

// Data transformed by an XPath transform on the signature environment: the
// namespace nodes the expression keeps or drops are written one by one, and
// a node-set that ends empty is digested as no bytes. xmlsec1 verifies.
TEST(CreateSignature, XPathNodeSetsWithNamespaceNodesAndEmptyOnes)
{
    const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
    const std::string environment = "<doc xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><a:e><b:f/><c>t</c></a:e></doc>";
    struct Case {
        const char* expression;
        std::string data;
    } cases[] = {
        {"ancestor-or-self::a:e and count(../namespace::*) != count(../namespace::* | .)", "<a:e><b:f></b:f><c>t</c></a:e>"},
        {"parent::a:e and count(../namespace::*) = count(../namespace::* | .)", " xmlns:a=\"urn:a\" xmlns:b=\"urn:b\""},
        {"ancestor-or-self::b:f", "<b:f xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"></b:f>"},
        {"self::nosuch", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string transforms = "<dsig:Transforms xmlns:dsig=\"" + dsig + "\"><dsig:Transform Algorithm=\""
                                       "http://www.w3.org/TR/1999/REC-xpath-19991116\"><dsig:XPath xmlns:a=\"urn:a\" "
                                       "xmlns:b=\"urn:b\">" + c.expression + "</dsig:XPath></dsig:Transform></dsig:Transforms>";
        Log().Clear();
        Made made = MakeSigned(Request(
            DataObjectInfo("detached", "<sl:DataObject Reference=\"\"/>", "application/xml", transforms) +
            "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent>" + environment +
            "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation Index=\"99\">/doc"
            "</sl:SignatureLocation></sl:SignatureInfo>"));
        std::string errors;
        for (const std::string& e : Log().errors)
            errors += e + "\n";
        ASSERT_TRUE(made.made) << made.errorCode << "\n" << errors;
        ASSERT_EQ(made.sigObjects.size(), 1u);
        EXPECT_EQ(made.sigObjects[0], c.data);
        ExpectVerifies(made.response);
    }
}

// XAdES 1.3.2 and 1.1.1: the qualifying properties are signed, carry the
// card certificate's digest, issuer and decimal serial, one DataObjectFormat
// per data reference, and a signing time near now.
TEST(CreateSignature, XadesPropertiesVerifyAndDescribeTheSigner)
{
    const CardKey& key = CardKeyOf("rsa2048");
    struct Case {
        int version;
        std::string ns;
        std::string digestElement;
        std::string expectedDigest;
        std::vector<std::string> idAttr;
    };
    unsigned char sha1[SHA_DIGEST_LENGTH], sha256[SHA256_DIGEST_LENGTH];
    SHA1(key.certificateDer.data(), key.certificateDer.size(), sha1);
    SHA256(key.certificateDer.data(), key.certificateDer.size(), sha256);
    std::string sha1Text, sha256Text;
    Base64Encode(std::vector<unsigned char>(sha1, sha1 + sizeof sha1), sha1Text);
    Base64Encode(std::vector<unsigned char>(sha256, sha256 + sizeof sha256), sha256Text);
    const Case cases[] = {
        {2, "http://uri.etsi.org/01903/v1.3.2#", "dsig:DigestValue", sha256Text,
         {"--id-attr:Id", "http://uri.etsi.org/01903/v1.3.2#:SignedProperties"}},
        {1, "http://uri.etsi.org/01903/v1.1.1#", "etsi:DigestValue", sha1Text, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Options options;
        options.xades = c.version;
        const std::time_t before = std::time(nullptr);
        Made made = MakeSigned(Request(DataObjectInfo("enveloping", kBase64Content) +
                                       DataObjectInfo("enveloping", kXmlContent, "application/xml")),
                               options);
        ASSERT_TRUE(made.made) << made.errorCode;
        const std::string& r = made.response;
        EXPECT_NE(r.find("<etsi:QualifyingProperties xmlns:etsi=\"" + c.ns + "\" Target=\"#signature-1-1\">"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find("<" + c.digestElement + ">" + c.expectedDigest + "</" + c.digestElement + ">"),
                  std::string::npos);
        EXPECT_NE(r.find("<dsig:X509SerialNumber>1001</dsig:X509SerialNumber>"), std::string::npos);
        EXPECT_NE(r.find("<etsi:DataObjectFormat ObjectReference=\"#reference-1-1\"><etsi:MimeType>text/plain"),
                  std::string::npos);
        EXPECT_NE(r.find("<etsi:DataObjectFormat ObjectReference=\"#reference-1-2\"><etsi:MimeType>application/xml"),
                  std::string::npos);
        const std::size_t time = r.find("<etsi:SigningTime>");
        ASSERT_NE(time, std::string::npos);
        std::tm tm{};
        ASSERT_TRUE(strptime(r.substr(time + 18, 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm));
        const std::time_t signedAt = timegm(&tm);
        EXPECT_LE(std::abs(signedAt - before), 5);
        ExpectVerifies(r, c.idAttr);
    }
}

// Failures keep the first error code; the handle stays usable for reading it.
// A row marked "at start-up" holds for the library as its start-up leaves it,
// whatever ran before in this process (a stylesheet takes the XSLT engine's
// functions away when it ends): it runs in a process of its own, which the
// death test starts by executing the binary again for this test alone.
TEST(CreateSignature, FailuresGiveTheirErrorCodes)
{
    struct Case {
        const char* name;
        std::string request;
        int xades;
        bool initialized;
        int code;
        bool atStartUp = false;
    } cases[] = {
        {"not xml", "<sl:CreateXMLSignatureRequest", 0, false, 3000},
        {"no keybox", "<a xmlns=\"" + kSl12 + "\"><b/></a>", 0, false, 3000},
        {"unknown structure", Request(DataObjectInfo("sideways", kBase64Content)), 0, true, 4000},
        {"unknown xades version", Request(DataObjectInfo("enveloping", kBase64Content)), 3, true, 4000},
        {"unresolvable reference", Request(DataObjectInfo("detached", "<sl:DataObject Reference=\"formdata:nix\"/>")),
         0, true, 4003},
        // An enveloped object that cannot be loaded is a failure of the
        // creation itself, not of a reference's input.
        {"unresolvable enveloped reference",
         Request(DataObjectInfo("enveloping", "<sl:DataObject Reference=\"formdata:nix\"/>")), 0, true, 4000},
        {"unresolvable LocRefContent",
         Request(DataObjectInfo("enveloping",
                                "<sl:DataObject><sl:LocRefContent>formdata:nix</sl:LocRefContent></sl:DataObject>")),
         0, true, 4000},
        {"environment missing", Request(DataObjectInfo("enveloping", kBase64Content) +
                                        "<sl:SignatureInfo><sl:SignatureEnvironment Reference=\"formdata:nix\">"
                                        "<sl:LocRefContent>formdata:nix</sl:LocRefContent></sl:SignatureEnvironment>"
                                        "<sl:SignatureLocation Index=\"0\">/a</sl:SignatureLocation>"
                                        "</sl:SignatureInfo>"),
         0, true, 4100},
        {"environment not xml", Request(DataObjectInfo("enveloping", kBase64Content) +
                                        "<sl:SignatureInfo><sl:SignatureEnvironment><sl:Base64Content>PGE+"
                                        "</sl:Base64Content></sl:SignatureEnvironment>"
                                        "<sl:SignatureLocation Index=\"0\">/a</sl:SignatureLocation>"
                                        "</sl:SignatureInfo>"),
         0, true, 4101},
        {"location selects nothing", Request(DataObjectInfo("enveloping", kBase64Content) +
                                             "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/>"
                                             "</sl:XMLContent></sl:SignatureEnvironment>"
                                             "<sl:SignatureLocation Index=\"0\">/b</sl:SignatureLocation>"
                                             "</sl:SignatureInfo>"),
         0, true, 4102},
        {"location not an element", Request(DataObjectInfo("enveloping", kBase64Content) +
                                            "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a>t</a>"
                                            "</sl:XMLContent></sl:SignatureEnvironment>"
                                            "<sl:SignatureLocation Index=\"0\">/a/text()</sl:SignatureLocation>"
                                            "</sl:SignatureInfo>"),
         0, true, 4102},
        {"location bad xpath", Request(DataObjectInfo("enveloping", kBase64Content) +
                                       "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/>"
                                       "</sl:XMLContent></sl:SignatureEnvironment>"
                                       "<sl:SignatureLocation Index=\"0\">/a[</sl:SignatureLocation>"
                                       "</sl:SignatureInfo>"),
         0, true, 4102},
        // here() belongs to the transforms; the XSLT engine's extension
        // functions to stylesheets.
        {"location calls here()", Request(DataObjectInfo("enveloping", kBase64Content) +
                                          "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/>"
                                          "</sl:XMLContent></sl:SignatureEnvironment>"
                                          "<sl:SignatureLocation Index=\"0\">/a[not(here())]</sl:SignatureLocation>"
                                          "</sl:SignatureInfo>"),
         0, true, 4102},
        {"location calls prefixed here()",
         Request(DataObjectInfo("enveloping", kBase64Content) +
                 "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/></sl:XMLContent>"
                 "</sl:SignatureEnvironment><sl:SignatureLocation xmlns:d=\"http://www.w3.org/2000/09/xmldsig#\" "
                 "Index=\"0\">/a[not(d:here())]</sl:SignatureLocation></sl:SignatureInfo>"),
         0, true, 4102},
        {"location calls an EXSLT function",
         Request(DataObjectInfo("enveloping", kBase64Content) +
                 "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/></sl:XMLContent>"
                 "</sl:SignatureEnvironment><sl:SignatureLocation xmlns:exsl=\"http://exslt.org/common\" "
                 "Index=\"0\">/a[exsl:object-type(.) = 'node-set']</sl:SignatureLocation></sl:SignatureInfo>"),
         0, true, 4102, true},
    };
    // The rows at start-up first, so that the new process reaches them
    // before any other work of this test.
    for (const Case& c : cases) {
        if (!c.atStartUp)
            continue;
        SCOPED_TRACE(c.name);
        const std::string outcome = "initialized " + std::to_string(c.initialized) + " made 0 code " +
                                    std::to_string(c.code) + "\n";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                Options options;
                options.xades = c.xades;
                const Made made = MakeSigned(c.request, options);
                std::fprintf(stderr, "initialized %d made %d code %d\n", made.initialized ? 1 : 0,
                             made.made ? 1 : 0, made.errorCode);
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), outcome);
    }
    for (const Case& c : cases) {
        if (c.atStartUp)
            continue;
        SCOPED_TRACE(c.name);
        Options options;
        options.xades = c.xades;
        Made made = MakeSigned(c.request, options);
        EXPECT_EQ(made.initialized, c.initialized);
        EXPECT_EQ(made.errorCode, c.code);
        if (c.initialized) {
            EXPECT_FALSE(made.made);
        }
    }
}

// A SignatureEnvironment given by its Reference attribute alone is loaded
// from there and holds the signature; one that cannot be loaded fails the
// creation with the environment's codes instead of giving a signature that
// stands outside the document the request named.
TEST(CreateSignature, EnvironmentByReferenceIsLoadedOrRefused)
{
    TestServer server;
    ASSERT_GT(server.port(), 0) << "test server did not start";
    const int closed = testsupport::FreeLoopbackPort();
    ASSERT_GT(closed, 0);
    struct Case {
        const char* name;
        std::string reference;
        int code;  // 0: signed inside the environment
        const char* error;
    } cases[] = {
        {"served XML", server.Url("/doc.xml"), 0, nullptr},
        {"form data", "formdata:umgebung", 0, nullptr},
        {"unreachable", "http://127.0.0.1:" + std::to_string(closed) + "/doc.xml", 4100,
         "cannot load SignatureEnvironment"},
        {"404", server.Url("/missing"), 4100, "cannot load SignatureEnvironment"},
        {"empty answer", server.Url("/empty"), 4100, "cannot load SignatureEnvironment"},
        {"not XML", server.Url("/ok"), 4101, "cannot parse SignatureEnvironment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.formData["umgebung"] = "<e:Doc xmlns:e='urn:e'><e:a>1</e:a></e:Doc>";
        const std::string request = Request(
            DataObjectInfo("enveloping", kBase64Content) + "<sl:SignatureInfo><sl:SignatureEnvironment Reference=\"" +
            c.reference + "\"/><sl:SignatureLocation xmlns:e=\"urn:e\" Index=\"1\">/e:Doc</sl:SignatureLocation>"
            "</sl:SignatureInfo>");
        Log().Clear();
        Made made = MakeSigned(request, options);
        ASSERT_TRUE(made.initialized);
        EXPECT_EQ(made.errorCode, c.code);
        if (c.code) {
            EXPECT_FALSE(made.made);
            EXPECT_TRUE(Log().HasError(c.error));
            continue;
        }
        ASSERT_TRUE(made.made);
        EXPECT_NE(made.response.find("<e:Doc xmlns:e=\"urn:e\"><e:a>1</e:a><dsig:Signature"), std::string::npos)
            << made.response;
        ExpectVerifies(made.response);
    }
}

// A SignatureEnvironment that is loaded (Base64, a location, a reference) is
// read in the encoding its own bytes declare, as a loaded data object is: an
// XML declaration naming ISO-8859-1, a UTF-16 byte order mark. The signature
// over the whole environment verifies with xmlsec1, and the text of the
// environment reaches the response unchanged.
TEST(CreateSignature, EnvironmentIsReadInTheEncodingItDeclares)
{
    TestServer server;
    ASSERT_GT(server.port(), 0) << "test server did not start";
    const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
    const std::string transforms = "<dsig:Transforms xmlns:dsig=\"" + dsig + "\"><dsig:Transform Algorithm=\"" + dsig +
                                   "enveloped-signature\"/></dsig:Transforms>";
    const struct {
        const char* file;
        const char* text;  // the environment's text, as the response holds it
    } documents[] = {
        {"declaration-latin1.xml", "<an>Müller &amp; Söhne</an><posten>1</posten>"},
        {"environment-utf16.xml", "<an>Grüße an Jiří Dvořák &amp; Söhne</an><posten>2</posten>"},
    };
    for (const auto& d : documents) {
        const std::string bytes = ReadFile(std::string(XMLSIG_VECTOR_DIR) + "/documents/" + d.file);
        ASSERT_FALSE(bytes.empty()) << d.file;
        std::string base64;
        Base64Encode(std::vector<unsigned char>(bytes.begin(), bytes.end()), base64);
        const std::string url = server.Url(std::string("/documents/") + d.file);
        const struct {
            const char* form;
            std::string environment;
        } forms[] = {
            {"Base64Content",
             "<sl:SignatureEnvironment><sl:Base64Content>" + base64 + "</sl:Base64Content></sl:SignatureEnvironment>"},
            {"LocRefContent",
             "<sl:SignatureEnvironment><sl:LocRefContent>" + url + "</sl:LocRefContent></sl:SignatureEnvironment>"},
            {"Reference", "<sl:SignatureEnvironment Reference=\"" + url + "\"/>"},
        };
        for (const auto& f : forms) {
            SCOPED_TRACE(std::string(d.file) + " by " + f.form);
            Log().Clear();
            Made made = MakeSigned(Request(
                DataObjectInfo("detached", "<sl:DataObject Reference=\"\"/>", "application/xml", transforms) +
                "<sl:SignatureInfo>" + f.environment +
                "<sl:SignatureLocation xmlns:r=\"urn:rechnung\" Index=\"2\">/r:rechnung</sl:SignatureLocation>"
                "</sl:SignatureInfo>"));
            EXPECT_TRUE(made.made) << made.errorCode << " " << (Log().errors.empty() ? "" : Log().errors.back());
            if (!made.made)
                continue;
            EXPECT_NE(made.response.find(std::string(d.text) + "<dsig:Signature"), std::string::npos)
                << made.response;
            ExpectVerifies(made.response);
        }
    }
}

// Supplements serve a reference's URI; the signature's own Ids avoid Ids of
// the request, ignoring case.
TEST(CreateSignature, SupplementsAndIdsInUse)
{
    const std::string dir = TempDir();
    WriteFile(dir + "/s.txt", std::string("Hallo Welt!\n"));
    const std::string request = Request(
        "<sl:DataObjectInfo Structure=\"detached\"><sl:DataObject Reference=\"urn:supplied\"/>"
        "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:FinalDataMetaInfo>"
        "</sl:TransformsInfo><sl:Supplement><sl:Content Reference=\"urn:supplied\"><sl:Base64Content>"
        "SGFsbG8gV2VsdCEK</sl:Base64Content></sl:Content></sl:Supplement></sl:DataObjectInfo>"
        "<sl:DataObjectInfo Structure=\"enveloping\"><sl:DataObject><sl:XMLContent><x Id=\"SIGNATUREVALUE-1-1\"/>"
        "</sl:XMLContent></sl:DataObject><sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>text/xml"
        "</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo>");
    Made made = MakeSigned(request);
    ASSERT_TRUE(made.made) << made.errorCode;
    EXPECT_EQ(made.valueId, "signaturevalue-1-2");
    EXPECT_EQ(made.sigObjects[0], "Hallo Welt!\n");
    ExpectVerifies(made.response, {"--url-map:urn:supplied", dir + "/s.txt"});

    // A Supplement whose Content lacks its Reference fails the parse.
    const std::string bad = Request(
        "<sl:DataObjectInfo Structure=\"detached\"><sl:DataObject Reference=\"urn:supplied\"/>"
        "<sl:Supplement><sl:Content><sl:Base64Content>AA==</sl:Base64Content></sl:Content></sl:Supplement>"
        "</sl:DataObjectInfo>");
    Made refused = MakeSigned(bad);
    EXPECT_FALSE(refused.initialized);
    EXPECT_EQ(refused.errorCode, 3000);
}

// The output-buffer convention, idLength, null pointers, NativeBuffer, and a
// second MakeSignature on one handle.
TEST(CreateSignature, ExportConventions)
{
    NativeBuffer* buffer = CreateNativeBuffer();
    const uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(SetNativeBuffer(buffer, bytes, 4), 4u);
    uint8_t two[2] = {0, 0};
    EXPECT_EQ(GetNativeBufferData(buffer, two, 2), 2u);
    EXPECT_EQ(two[1], 2);
    EXPECT_EQ(SetNativeBuffer(buffer, nullptr, 4), 0u);
    EXPECT_EQ(GetNativeBufferSize(buffer), 0u);
    EXPECT_EQ(GetNativeBufferData(buffer, two, 2), 0u);
    EXPECT_EQ(SetNativeBuffer(nullptr, bytes, 4), 0u);
    EXPECT_EQ(GetNativeBufferSize(nullptr), 0u);
    ClearNativeBuffer(nullptr);
    FreeNativeBuffer(nullptr);

    XmlDSigHandle handle = XmlDSigCreate();
    ASSERT_TRUE(XmlDSigInitializeUTF8(handle, Request(DataObjectInfo("enveloping", kBase64Content)).c_str()));
    // Exactly fitting: no terminating zero, the length is the text's.
    char keybox[22];
    std::memset(keybox, 'x', sizeof keybox);
    int length = 22;
    EXPECT_TRUE(XmlDSigGetKeyBoxIdentifierUTF8(handle, keybox, &length));
    EXPECT_EQ(length, 22);
    EXPECT_EQ(std::string(keybox, 22), "SecureSignatureKeypair");
    length = 21;
    EXPECT_FALSE(XmlDSigGetKeyBoxIdentifierUTF8(handle, keybox, &length));
    EXPECT_EQ(length, 21);
    char ns[100];
    length = sizeof ns;
    EXPECT_TRUE(XmlDSigGetSlNamespaceUTF8(handle, ns, &length));
    EXPECT_EQ(std::string(ns, length), kSl12);
    EXPECT_FALSE(XmlDSigGetSlNamespaceUTF8(handle, nullptr, &length));
    EXPECT_FALSE(XmlDSigGetSlNamespaceUTF8(handle, ns, nullptr));

    const std::string certificate = CardKeyOf("rsa2048").certificateBase64;
    int references = -1, images = -1, responseLength = 0;
    char id[64];
    int idLength = 20;
    EXPECT_FALSE(XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 0, 0, -1, -1, &references, &images, buffer,
                                          &responseLength, id, &idLength));
    EXPECT_EQ(references, 0);
    idLength = 18 + 3;  // signaturevalue-1-1 is 18 characters
    EXPECT_FALSE(XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 0, 0, -1, -1, nullptr, &images, buffer,
                                          &responseLength, id, &idLength));
    EXPECT_FALSE(XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 0, 0, -1, -1, &references, &images, nullptr,
                                          &responseLength, id, &idLength));
    EXPECT_TRUE(XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 0, 0, -1, -1, &references, &images, buffer,
                                         &responseLength, id, &idLength));
    EXPECT_EQ(idLength, 18);
    EXPECT_EQ(references, 1);
    EXPECT_EQ(images, 0);
    const std::string signedInfo = BufferText(buffer);
    // Defaults: SHA-256 for both hashes.
    EXPECT_NE(signedInfo.find("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"), std::string::npos);
    EXPECT_NE(signedInfo.find("http://www.w3.org/2001/04/xmlenc#sha256"), std::string::npos);
    // Getter indices out of range, and a second creation on the same handle.
    char mime[16];
    int mimeLength = sizeof mime;
    EXPECT_FALSE(XmlDSigGetSigObjectUTF8(handle, 1, mime, &mimeLength, buffer));
    EXPECT_FALSE(XmlDSigGetSigObjectUTF8(handle, -1, mime, &mimeLength, buffer));
    EXPECT_FALSE(XmlDSigGetImageObjectUTF8(handle, 0, mime, &mimeLength, buffer));
    mimeLength = 4;
    EXPECT_FALSE(XmlDSigGetSigObjectUTF8(handle, 0, mime, &mimeLength, buffer));
    EXPECT_EQ(GetNativeBufferSize(buffer), 0u);
    // Every call for a valid index delivers the same data, also after the
    // buffer was cleared, and a cleared buffer is empty.
    for (int call = 0; call < 2; ++call) {
        mimeLength = sizeof mime;
        ASSERT_TRUE(XmlDSigGetSigObjectUTF8(handle, 0, mime, &mimeLength, buffer)) << call;
        EXPECT_EQ(std::string(mime, static_cast<std::size_t>(mimeLength)), "text/plain");
        EXPECT_EQ(BufferText(buffer), "Hallo Welt!\n") << call;
        ClearNativeBuffer(buffer);
        EXPECT_EQ(GetNativeBufferSize(buffer), 0u);
    }
    EXPECT_EQ(XmlDSigGetErrorCode(handle), 0);
    idLength = sizeof id;
    EXPECT_FALSE(XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 0, 0, -1, -1, &references, &images, buffer,
                                          &responseLength, id, &idLength));
    XmlDSigCleanUp(handle);

    // Null handles and an unreadable certificate.
    EXPECT_EQ(XmlDSigGetErrorCode(nullptr), 0);
    EXPECT_TRUE(XmlDSigCleanUp(nullptr));
    EXPECT_FALSE(XmlDSigInitializeUTF8(nullptr, "<a/>"));
    handle = XmlDSigCreate();
    ASSERT_TRUE(XmlDSigInitializeUTF8(handle, Request(DataObjectInfo("enveloping", kBase64Content)).c_str()));
    EXPECT_FALSE(XmlDSigMakeSignatureUTF8(handle, "bm90IGEgY2VydA==", 0, 0, -1, -1, &references, &images, buffer,
                                          &responseLength, id, &idLength));
    EXPECT_EQ(XmlDSigGetErrorCode(handle), 4000);
    XmlDSigCleanUp(handle);
    FreeNativeBuffer(buffer);
}

// The allocator's figures, glibc's own (a sanitizer's allocator has others).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
namespace {

// The bytes the process's allocator has handed out and not taken back.
std::size_t BytesInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The process's resident memory in bytes.
std::size_t Resident()
{
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(statm);
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace
#endif

// Large Base64 content is kept once after the host has had its data: the
// response holds its text, the library gives its decoded data away at the
// first ask and decodes the response's text for every later one, the same
// bytes each time. Where the data is not just the text decoded (a transform
// of the request after the decoding), the library keeps it.
TEST(CreateSignature, Base64DataIsNotKeptBesideTheResponse)
{
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the allocator's figures are glibc's (a sanitizer's allocator gives none)";
#else
    std::vector<unsigned char> data(3 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + i / 4093);
    std::string plain;
    Base64Encode(data, plain);
    std::string lines;
    for (std::size_t i = 0; i < plain.size(); i += 64)
        lines += (i ? "\n\t " : "\n") + plain.substr(i, 64);
    lines += "\n";
    const std::string selfTransform = "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">"
                                      "<dsig:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>"
                                      "</dsig:Transforms>";
    const std::string afterDecoding =
        "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">"
        "<dsig:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>"
        "<dsig:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/></dsig:Transforms>";
    std::string twice;
    Base64Encode(std::vector<unsigned char>(plain.begin(), plain.end()), twice);
    const struct {
        const char* name;
        std::string text;
        std::string transforms;
        bool keptOnce;
    } cases[] = {
        {"one line", plain, "", true},
        {"lines with blanks and tabs", lines, "", true},
        {"the request's own Base64 transform", plain, selfTransform, true},
        {"decoded twice", twice, afterDecoding, false},
    };
    const CardKey& key = CardKeyOf("rsa2048");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = BytesInUse();
        std::string request = Request(DataObjectInfo(
            "enveloping", "<sl:DataObject><sl:Base64Content>" + c.text + "</sl:Base64Content></sl:DataObject>",
            "application/octet-stream", c.transforms));
        XmlDSigHandle handle = XmlDSigCreate();
        ASSERT_TRUE(XmlDSigInitializeUTF8(handle, request.c_str()));
        std::string().swap(request);
        NativeBuffer* buffer = CreateNativeBuffer();
        int references = 0, images = 0, responseLength = 0;
        char id[256];
        int idLength = sizeof id;
        ASSERT_TRUE(XmlDSigMakeSignatureUTF8(handle, key.certificateBase64.c_str(), 0, 0, 3, 3, &references, &images,
                                             buffer, &responseLength, id, &idLength));
        ClearNativeBuffer(buffer);
        ASSERT_EQ(references, 1);
        const std::size_t response = static_cast<std::size_t>(responseLength);
        for (int call = 0; call < 3; ++call) {
            char mime[64];
            int mimeLength = sizeof mime;
            ASSERT_TRUE(XmlDSigGetSigObjectUTF8(handle, 0, mime, &mimeLength, buffer)) << call;
            EXPECT_TRUE(BufferText(buffer) == std::string(data.begin(), data.end())) << call;
            ClearNativeBuffer(buffer);
            // Once the host has had the data, the library holds the response
            // and not the decoded data (3 MiB) beside it.
            const std::size_t held = BytesInUse() - std::min(BytesInUse(), before);
            if (c.keptOnce)
                EXPECT_LT(held, response + data.size() / 3) << "held beside a response of " << response << ", " << call;
            else
                EXPECT_GT(held, response + data.size() / 2) << "the data is kept where it cannot be made again";
        }
        std::string answer(response, '\0');
        int length = responseLength;
        ASSERT_TRUE(XmlDSigGetXMLResponseUTF8(handle, answer.data(), &length));
        answer.resize(static_cast<std::size_t>(length));
        EXPECT_NE(answer.find(">" + c.text + "</dsig:Object>"), std::string::npos);
        FreeNativeBuffer(buffer);
        XmlDSigCleanUp(handle);
    }
#endif
}

// A cleared buffer's storage of many megabytes goes back to the system: the
// host clears the viewer's buffer before it takes the response, which would
// not fit into the freed block.
TEST(CreateSignature, AClearedLargeBufferLeavesNoResidentPages)
{
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the allocator's behaviour is glibc's (a sanitizer's allocator keeps its own)";
#else
    // A freed block above the allocator's mapping threshold raises it: the
    // blocks that follow lie in its heap, as the host's do after it released
    // the request.
    constexpr std::size_t kLarge = 12 << 20;
    void* large = std::malloc(kLarge);
    ASSERT_NE(large, nullptr);
    std::memset(large, 1, kLarge);
    EXPECT_EQ(static_cast<const volatile unsigned char*>(large)[kLarge / 2], 1);
    std::free(large);
    NativeBuffer* buffer = CreateNativeBuffer();
    {
        const std::vector<unsigned char> bytes(8 << 20, 7);
        SetNativeBuffer(buffer, bytes.data(), bytes.size());
    }
    const std::size_t filled = Resident();
    ClearNativeBuffer(buffer);
    const std::size_t cleared = Resident();
    EXPECT_GT(filled - std::min(filled, cleared), std::size_t{6} << 20)
        << "resident " << filled << " bytes with the buffer, " << cleared << " after it was cleared";
    FreeNativeBuffer(buffer);
#endif
}

namespace {

std::string Decoded(const std::string& base64)
{
    std::vector<unsigned char> bytes;
    Base64Decode(base64, bytes);
    return std::string(bytes.begin(), bytes.end());
}

const std::string kPng = Decoded(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");

std::string XhtmlObject(const std::string& images)
{
    return "<sl:DataObject><sl:XMLContent><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>"
           "</head><body><p>" + images + "</p></body></html></sl:XMLContent></sl:DataObject>";
}

}  // namespace

// The UTF-16 forms of the creation exports make the same signature as the
// UTF-8 family: the same signed bytes, Ids, data, images and response.
TEST(CreateSignature, Utf16ExportsMakeTheSameSignature)
{
    Options options;
    options.formData["feld"] = "Formulardaten\n";
    options.urlData["http://127.0.0.1:1/bild.png"] = kPng;
    const std::string request =
        Request(DataObjectInfo("enveloping", XhtmlObject("<img src=\"http://127.0.0.1:1/bild.png\" alt=\"a\"/>"),
                               "application/xhtml+xml") +
                DataObjectInfo("detached", "<sl:DataObject Reference=\"formdata:feld\"/>") +
                DataObjectInfo("enveloping", kXmlContent, "application/xml"));
    const Made utf8 = MakeSigned(request, options);
    ASSERT_TRUE(utf8.made) << utf8.errorCode;
    ASSERT_EQ(utf8.imageCount, 1);

    auto wide = [](const std::string& text) { return Filigree::ToUtf16(text); };
    auto narrow = [](const char16_t* text, int length) {
        return Filigree::ToUtf8(text, static_cast<std::size_t>(length));
    };
    XmlDSigHandle handle = XmlDSigCreate();
    ASSERT_TRUE(XmlDSigInitialize(handle, wide(request).c_str()));
    NativeBuffer* form = BufferOf("Formulardaten\n");
    EXPECT_TRUE(XmlDSigAddFormData(handle, u"feld", form));
    NativeBuffer* image = BufferOf(kPng);
    EXPECT_TRUE(XmlDSigAddUrlData(handle, u"http://127.0.0.1:1/bild.png", image));
    NativeBuffer* toBeSigned = CreateNativeBuffer();
    int references = 0, images = 0, responseLength = 0;
    char16_t id[64];
    int idLength = 64;
    ASSERT_TRUE(XmlDSigMakeSignature(handle, wide(CardKeyOf("rsa2048").certificateBase64).c_str(), 0, 0, &references,
                                     &images, toBeSigned, &responseLength, id, &idLength));
    EXPECT_EQ(references, utf8.referenceCount);
    EXPECT_EQ(images, utf8.imageCount);
    EXPECT_EQ(BufferText(toBeSigned), std::string(utf8.toBeSigned.begin(), utf8.toBeSigned.end()));
    EXPECT_EQ(narrow(id, idLength), utf8.valueId);
    for (int i = 0; i < references; ++i) {
        char16_t mime[64];
        int mimeLength = 64;
        ASSERT_TRUE(XmlDSigGetSigObject(handle, i, mime, &mimeLength, form));
        EXPECT_EQ(narrow(mime, mimeLength), utf8.mimeTypes[static_cast<std::size_t>(i)]);
        EXPECT_EQ(BufferText(form), utf8.sigObjects[static_cast<std::size_t>(i)]);
    }
    char16_t url[64];
    int urlLength = 64;
    ASSERT_TRUE(XmlDSigGetImageObject(handle, 0, url, &urlLength, image));
    EXPECT_EQ(narrow(url, urlLength).rfind("http://127.0.0.1:1/", 0), 0u);
    EXPECT_EQ(BufferText(image), kPng);

    // The response: too small a buffer is refused; the text has one UTF-16
    // character per character of the UTF-8 text, and the value pasted into it
    // gives the UTF-8 family's signed document.
    std::u16string response(static_cast<std::size_t>(responseLength), u'\0');
    int length = responseLength - 1;
    EXPECT_FALSE(XmlDSigGetXMLResponse(handle, response.data(), &length));
    length = responseLength;
    ASSERT_TRUE(XmlDSigGetXMLResponse(handle, response.data(), &length));
    response.resize(static_cast<std::size_t>(length));
    std::string signedDocument = Filigree::ToUtf8(response.c_str());
    EXPECT_LT(static_cast<std::size_t>(length), signedDocument.size());  // the content holds "Grüße"
    ASSERT_TRUE(PasteSignatureValue(signedDocument, utf8.valueId,
                                    SignBase64(CardKeyOf("rsa2048"), utf8.toBeSigned, 3)));
    EXPECT_EQ(signedDocument, utf8.response);
    EXPECT_EQ(XmlDSigGetErrorCode(handle), 0);
    FreeNativeBuffer(form);
    FreeNativeBuffer(image);
    FreeNativeBuffer(toBeSigned);
    XmlDSigCleanUp(handle);
}

// Images that signed XHTML shows get one signed-image reference each (URLs
// equal but for case are one image); the host receives their bytes. An image
// that may not be signed fails the creation with 5006.
TEST(CreateSignature, ImagesOfXhtmlContentAreSigned)
{
    const std::string dir = TempDir();
    WriteFile(dir + "/bild.png", kPng);
    Options options;
    options.urlData["http://127.0.0.1:1/bild.png"] = kPng;
    options.urlData["http://127.0.0.1:1/BILD.png"] = kPng;
    const std::string request = Request(DataObjectInfo(
        "enveloping",
        XhtmlObject("<img src=\"http://127.0.0.1:1/bild.png\" alt=\"a\"/><img src=\"http://127.0.0.1:1/BILD.png\" "
                    "alt=\"b\"/>"),
        "application/xhtml+xml"));
    Made made = MakeSigned(request, options);
    ASSERT_TRUE(made.made) << made.errorCode;
    EXPECT_EQ(made.imageCount, 1);
    EXPECT_NE(made.response.find("Type=\"http://www.buergerkarte.at/specifications/Security-Layer/"
                                 "20031031?name=SignedImage&amp;InstanceDocRef=0\""),
              std::string::npos)
        << made.response;
    const std::size_t uri = made.response.find("URI=\"http://127.0.0.1:1/");
    ASSERT_NE(uri, std::string::npos);
    const std::string url = made.response.substr(uri + 5, made.response.find('"', uri + 5) - uri - 5);
    ExpectVerifies(made.response, {"--url-map:" + url, dir + "/bild.png"});

    // The image as the host's viewer gets it.
    XmlDSigHandle handle = XmlDSigCreate();
    ASSERT_TRUE(XmlDSigInitializeUTF8(handle, request.c_str()));
    for (const auto& [name, value] : options.urlData) {
        NativeBuffer* buffer = BufferOf(value);
        XmlDSigAddUrlDataUTF8(handle, name.c_str(), buffer);
        FreeNativeBuffer(buffer);
    }
    NativeBuffer* buffer = CreateNativeBuffer();
    int references = 0, images = 0, responseLength = 0;
    char id[64];
    int idLength = sizeof id;
    ASSERT_TRUE(XmlDSigMakeSignatureUTF8(handle, CardKeyOf("rsa2048").certificateBase64.c_str(), 2, 0, 3, 3,
                                         &references, &images, buffer, &responseLength, id, &idLength));
    char location[128];
    int locationLength = sizeof location;
    ASSERT_TRUE(XmlDSigGetImageObjectUTF8(handle, 0, location, &locationLength, buffer));
    EXPECT_EQ(std::string(location, locationLength), url);
    EXPECT_EQ(BufferText(buffer), kPng);
    FreeNativeBuffer(buffer);
    XmlDSigCleanUp(handle);

    // Not an image at all, and an image that is not there.
    Options bad;
    bad.urlData["http://127.0.0.1:1/x.png"] = "kein Bild";
    Made notImage = MakeSigned(
        Request(DataObjectInfo("enveloping", XhtmlObject("<img src=\"http://127.0.0.1:1/x.png\" alt=\"x\"/>"),
                               "application/xhtml+xml")),
        bad);
    EXPECT_FALSE(notImage.made);
    EXPECT_EQ(notImage.errorCode, 4000);
    Made missing = MakeSigned(Request(DataObjectInfo(
        "enveloping", XhtmlObject("<img src=\"formdata:nichtda.png\" alt=\"x\"/>"), "application/xhtml+xml")));
    EXPECT_FALSE(missing.made);
    EXPECT_EQ(missing.errorCode, 4003);
}

// A document that an XSLT transform loads is signed through a signature
// manifest: its digest is that of the loaded bytes.
TEST(CreateSignature, DocumentLoadedByXsltGetsAManifest)
{
    const std::string extra = "<x>geladen</x>";
    Options options;
    options.urlData["http://127.0.0.1:1/extra.xml"] = extra;
    const std::string transforms =
        "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><dsig:Transform "
        "Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\"><xsl:stylesheet version=\"1.0\" "
        "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output method=\"text\"/><xsl:template match=\"/\">"
        "<xsl:value-of select=\"document('http://127.0.0.1:1/extra.xml')/x\"/></xsl:template></xsl:stylesheet>"
        "</dsig:Transform></dsig:Transforms>";
    Made made = MakeSigned(Request(DataObjectInfo("enveloping", kXmlContent, "text/plain", transforms)), options);
    ASSERT_TRUE(made.made) << made.errorCode;
    EXPECT_EQ(made.sigObjects[0], "geladen");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(extra.data()), extra.size(), digest);
    std::string digestText;
    Base64Encode(std::vector<unsigned char>(digest, digest + sizeof digest), digestText);
    EXPECT_NE(made.response.find("<dsig:Manifest Id=\"manifest-1-1\"><dsig:Reference URI=\"http://127.0.0.1:1/"
                                 "extra.xml\"><dsig:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
                                 "<dsig:DigestValue>" + digestText + "</dsig:DigestValue>"),
              std::string::npos)
        << made.response;
    EXPECT_NE(made.response.find("Id=\"manifest-reference-1-1\" Type=\"http://www.buergerkarte.at/specifications/"
                                 "Security-Layer/20020225#SignatureManifest\" URI=\"#manifest-1-1\""),
              std::string::npos)
        << made.response;
}

// A stylesheet calls the XSLT engine's extension functions while it runs;
// afterwards a selection in a document knows none of them.
TEST(CreateSignature, StylesheetFunctionsOnlyWhileAStylesheetRuns)
{
    const std::string transforms =
        "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><dsig:Transform "
        "Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\"><xsl:stylesheet version=\"1.0\" "
        "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" xmlns:exsl=\"http://exslt.org/common\" "
        "extension-element-prefixes=\"exsl\"><xsl:output method=\"text\"/><xsl:template match=\"/\">"
        "<xsl:variable name=\"v\"><x>b</x><x>a</x></xsl:variable><xsl:for-each select=\"exsl:node-set($v)/x\">"
        "<xsl:sort select=\".\"/><xsl:value-of select=\".\"/>;</xsl:for-each>"
        "<xsl:value-of select=\"exsl:object-type($v)\"/></xsl:template></xsl:stylesheet>"
        "</dsig:Transform></dsig:Transforms>";
    Made made = MakeSigned(Request(DataObjectInfo("enveloping", kXmlContent, "text/plain", transforms)));
    ASSERT_TRUE(made.made) << made.errorCode;
    ASSERT_EQ(made.sigObjects.size(), 1u);
    EXPECT_EQ(made.sigObjects[0], "a;b;RTF");
    Made after = MakeSigned(Request(DataObjectInfo("enveloping", kBase64Content) +
                                    "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/></sl:XMLContent>"
                                    "</sl:SignatureEnvironment><sl:SignatureLocation "
                                    "xmlns:exsl=\"http://exslt.org/common\" Index=\"0\">"
                                    "/a[exsl:object-type(.) = 'node-set']</sl:SignatureLocation></sl:SignatureInfo>"));
    EXPECT_FALSE(after.made);
    EXPECT_EQ(after.errorCode, 4102);
}

// The SignatureLocation resolves prefixes the environment document declares
// and starts at its document element; of several selected elements the
// signature goes to the later sibling. xmlsec1 verifies.
TEST(CreateSignature, SignatureLocationSelection)
{
    const std::string environment =
        "<env:Doc xmlns:env=\"urn:env\"><env:Part n=\"1\"/><env:Part n=\"2\"/></env:Doc>";
    struct Case {
        const char* location;
        const char* placed;
    } cases[] = {
        {"/env:Doc/env:Part[@n='1']", "<env:Part n=\"1\"><dsig:Signature"},
        {"//env:Part", "<env:Part n=\"2\"><dsig:Signature"},
        {"env:Part[1]", "<env:Part n=\"1\"><dsig:Signature"},
        {"/env:Doc | //env:Part", "<env:Doc xmlns:env=\"urn:env\"><dsig:Signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Made made = MakeSigned(Request(DataObjectInfo("enveloping", kBase64Content) +
                                       "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent>" + environment +
                                       "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation Index=\"0\">" +
                                       c.location + "</sl:SignatureLocation></sl:SignatureInfo>"));
        ASSERT_TRUE(made.made) << made.errorCode;
        EXPECT_NE(made.response.find(c.placed), std::string::npos) << made.response;
        ExpectVerifies(made.response);
    }
}

// The prefix of the XPath transform's own element is declared again by the
// content after it in the signature document (enveloping content, or the
// contents of two references under 300 namespace declarations): each
// request is signed and verifies, or, past the budget, answers 4007; the
// next request is signed as before.
TEST(CreateSignature, XPathTransformsOverPrefixesDeclaredAgain)
{
    const std::string content = "<sl:DataObject><sl:XMLContent><d:doc xmlns:d='urn:d'><d:p>Grüße</d:p></d:doc>"
                                "</sl:XMLContent></sl:DataObject>";
    auto xpath = [](const std::string& expression, const std::string& declaration, const std::string& after = "") {
        return "<dsig:Transforms xmlns:dsig='http://www.w3.org/2000/09/xmldsig#'><dsig:Transform "
               "Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'><dsig:XPath " + declaration + ">" +
               expression + "</dsig:XPath></dsig:Transform>" + after + "</dsig:Transforms>";
    };
    const std::string exclusive = "<dsig:Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'>";
    const std::string prefixList =
        "<ec:InclusiveNamespaces xmlns:ec='http://www.w3.org/2001/10/xml-exc-c14n#' PrefixList='d #default'/>";
    auto namespaced = [](int elements) {
        std::string object = "<sl:DataObject><sl:XMLContent><doc";
        for (int i = 0; i < 300; ++i)
            object += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
        object += ">";
        for (int i = 0; i < elements; ++i)
            object += "<p1:a>t</p1:a>";
        return object + "</doc></sl:XMLContent></sl:DataObject>";
    };
    auto twice = [](const std::string& info) { return info + info; };
    const WorkBudget::Limits tight{WorkBudget::kTimeBudget, std::size_t{64} << 20};
    struct Case {
        const char* name;
        std::string body;
        WorkBudget::Limits limits;
        int code;  // 0: signed and verified; -1: signed, or 4007 at the budget
    } cases[] = {
        {"document element",
         DataObjectInfo("enveloping", content, "text/plain", xpath("ancestor-or-self::d:doc", "xmlns:d='urn:d'")),
         WorkBudget::LimitsInUse(), 0},
        {"inner element",
         DataObjectInfo("enveloping", content, "text/plain", xpath("ancestor-or-self::d:p", "xmlns:d='urn:d'")),
         WorkBudget::LimitsInUse(), 0},
        {"then exclusive",
         DataObjectInfo("enveloping", content, "text/plain",
                        xpath("ancestor-or-self::d:doc", "xmlns:d='urn:d'", exclusive + "</dsig:Transform>")),
         WorkBudget::LimitsInUse(), 0},
        {"then exclusive with a prefix list",
         DataObjectInfo("enveloping", content, "text/plain",
                        xpath("ancestor-or-self::d:p", "xmlns:d='urn:d'", exclusive + prefixList + "</dsig:Transform>")),
         WorkBudget::LimitsInUse(), 0},
        {"two references under 300 namespaces",
         twice(DataObjectInfo("enveloping", namespaced(20), "text/plain",
                              xpath("ancestor-or-self::p1:a", "xmlns:p1='urn:1'"))),
         WorkBudget::LimitsInUse(), 0},
        // The first transform's preparation reaches the second content
        // before the memory cap ends it.
        {"two references under 300 namespaces past the budget",
         twice(DataObjectInfo("enveloping", namespaced(300), "text/plain",
                              xpath("ancestor-or-self::p1:a", "xmlns:p1='urn:1'"))),
         tight, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made made;
        {
            testsupport::SmallWorkBudget limits(c.limits);
            made = MakeSigned(Request(c.body));
        }
        if (c.code == 0 || made.made) {
            ASSERT_TRUE(made.made) << made.errorCode;
            // xmlsec1 judges each of the 180,000 namespace nodes of the
            // largest case by the expression: most of a minute of
            // processor time on a quiet machine.
            ExpectVerifies(made.response, {}, 600);
        } else {
            EXPECT_EQ(made.errorCode, 4007);
        }
        Made next = MakeSigned(Request(DataObjectInfo("enveloping", kXmlContent)));
        EXPECT_TRUE(next.made) << next.errorCode;
    }
}

// XPath and XSLT work that would run for minutes or take gigabytes ends at
// the budget with the transform's or the SignatureLocation's error, and the
// next request is signed as before.
// Once the answer is written, the tree it was written from is let go: the
// memory of the request's parse goes back to the request's budget before the
// host reads the answer, for content of each kind, whatever the transforms
// found on the way.
TEST(CreateSignature, TheSignatureDocumentGoesOnceTheAnswerIsWritten)
{
    std::string text;
    Base64Encode(std::vector<unsigned char>(1 << 20, 'x'), text);
    std::string rows;
    for (int i = 0; i < 20000; ++i)
        rows += "<row n='" + std::to_string(i) + "'>Zeile &amp; Wert</row>";
    const std::string xmlContent = "<sl:DataObject><sl:XMLContent><doc>" + rows + "</doc></sl:XMLContent></sl:DataObject>";
    const std::string dsig = "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">";
    const struct {
        const char* name;
        std::string dataObjectInfo;
    } cases[] = {
        {"Base64 content", DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + text +
                                                            "</sl:Base64Content></sl:DataObject>")},
        {"XML content", DataObjectInfo("enveloping", xmlContent, "application/xml")},
        {"XML content under an XPath transform",
         DataObjectInfo("enveloping", xmlContent, "application/xml",
                        dsig + "<dsig:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><dsig:XPath>"
                               "self::row or parent::row</dsig:XPath></dsig:Transform></dsig:Transforms>")},
    };
    const CardKey& key = CardKeyOf("rsa2048");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkBudget::Request budget;
        WorkBudget::Request::Enter working(budget);
        XmlDSigHandle handle = XmlDSigCreate();
        ASSERT_TRUE(XmlDSigInitializeUTF8(handle, Request(c.dataObjectInfo).c_str()));
        const std::size_t parsed = budget.Get().Held();
        EXPECT_GT(parsed, std::size_t{1} << 20);
        NativeBuffer* toBeSigned = CreateNativeBuffer();
        int references = 0, images = 0, responseLength = 0;
        char id[256];
        int idLength = sizeof id;
        EXPECT_TRUE(XmlDSigMakeSignatureUTF8(handle, key.certificateBase64.c_str(), 0, 0, 3, 3, &references, &images,
                                             toBeSigned, &responseLength, id, &idLength));
        EXPECT_LT(budget.Get().Held(), parsed / 4) << "held after the request's parse: " << parsed;
        FreeNativeBuffer(toBeSigned);
        XmlDSigCleanUp(handle);
    }
}

// Large Base64 content, and long plain text inside XML content, is kept out
// of the parsed tree where it reads as one text node, and its answer is the
// one the parse of the whole text gives. The same request with the content's first character written as a
// character reference parses to the same tree but is parsed whole: each row
// compares the two answers and what the viewer gets, for content kept out
// and for content that must be read back (same-document references, an
// environment, a transform before the decoding, markup the scan must not
// misread).
TEST(CreateSignature, LargeBase64ContentSignsAsTheWholeParseSignsIt)
{
    std::vector<unsigned char> data(200 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::string plain;
    Base64Encode(data, plain);
    std::string lines;
    for (std::size_t i = 0; i < plain.size(); i += 76)
        lines += (i ? "\n\t " : "") + plain.substr(i, 76);
    const std::string dsig = "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">";
    const std::string decode = "<dsig:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>";
    // The marker stands for the content; the whole parse gets its first
    // character as a reference.
    const std::string marker = "@CONTENT@";
    std::string escaped;
    while (escaped.size() < 100 * 1024)
        escaped += "Lorem ipsum &amp; dolor &lt;sit&gt; amet, \"quoted\" 'x'\n\t";
    auto xml = [&](const std::string& inner, const std::string& transforms = "") {
        return DataObjectInfo("enveloping", "<sl:DataObject><sl:XMLContent>" + inner + "</sl:XMLContent></sl:DataObject>",
                              "application/xml", transforms);
    };
    auto content = [&](const std::string& structure, const std::string& extra = "") {
        return DataObjectInfo(structure, "<sl:DataObject" + extra + "><sl:Base64Content>" + marker +
                                             "</sl:Base64Content></sl:DataObject>");
    };
    const struct {
        const char* name;
        std::string body;
        std::string text;
        std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        bool signs = true;
    } cases[] = {
        {"one line", content("enveloping"), plain},
        {"lines with blanks and tabs", content("enveloping"), lines},
        {"two contents beside XML content",
         content("enveloping") + DataObjectInfo("enveloping", kXmlContent, "application/xml") + content("enveloping"),
         plain},
        {"a transform of the request decodes first",
         DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + marker + "</sl:Base64Content></sl:DataObject>",
                        "text/plain", dsig + decode + "</dsig:Transforms>"),
         plain},
        {"a transform before the decoding",
         DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + marker + "</sl:Base64Content></sl:DataObject>",
                        "text/plain",
                        dsig + "<dsig:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><dsig:XPath>"
                               "string-length(.) &gt; 1</dsig:XPath></dsig:Transform>" + decode + "</dsig:Transforms>"),
         plain},
        {"a detached reference to the signed object",
         content("enveloping") + DataObjectInfo("detached", "<sl:DataObject Reference=\"#signed-data-1-1\"/>",
                                                "application/xml"),
         plain},
        {"in a signature environment",
         content("enveloping") + "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><env/></sl:XMLContent>"
                                 "</sl:SignatureEnvironment><sl:SignatureLocation Index=\"0\">/env"
                                 "</sl:SignatureLocation></sl:SignatureInfo>",
         plain},
        {"an XML 1.1 request", content("enveloping"), plain, "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n"},
        {"markup that looks like content in a comment and an attribute",
         "<!-- <sl:DataObjectInfo><sl:DataObject><sl:Base64Content> -->" +
             DataObjectInfo("enveloping", "<sl:DataObject a=\"/>\" b=\"x>\"><sl:Base64Content>" + marker +
                                              "</sl:Base64Content></sl:DataObject>"),
         plain},
        {"XML content", xml("<doc xmlns=\"urn:d\"><p a=\"1\">" + marker + "</p></doc>"), escaped},
        {"XML content, two texts beside a comment and CDATA",
         xml("<doc><p><!--c-->" + marker + "<![CDATA[x]]>" + marker + "<?pi x?></p>" + marker + "</doc>"), escaped},
        {"XML content under an XPath transform",
         xml("<doc><p>" + marker + "</p></doc>",
             dsig + "<dsig:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><dsig:XPath>"
                    "not(self::text()) or string-length(.) &gt; 1</dsig:XPath></dsig:Transform></dsig:Transforms>"),
         escaped},
        {"XML content after the first", xml("<a/>") + xml("<doc><p>" + marker + "</p></doc>"), escaped},
        {"XML content at the top of the content", xml(marker + "<doc/>"), escaped},
        {"XML content beside Base64 content",
         xml("<doc><p>" + marker + "</p></doc>") + DataObjectInfo("enveloping", kBase64Content), escaped},
        {"XML content in a signature environment",
         xml("<doc><p>" + marker + "</p></doc>") +
             "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><env/></sl:XMLContent>"
             "</sl:SignatureEnvironment><sl:SignatureLocation Index=\"0\">/env</sl:SignatureLocation></sl:SignatureInfo>",
         escaped},
        {"XML content beside a character that reads as the placeholder",
         xml("<doc><p>" + marker + "</p><q>&#127;</q></doc>"), escaped},
        {"XML content beside the placeholder's byte", xml("<doc><p>" + marker + "</p><q>\x7f</q></doc>"), escaped},
        {"XML content under a document type", xml("<doc><p>" + marker + "&e;</p></doc>"), escaped,
         "<?xml version=\"1.0\"?>\n<!DOCTYPE sl:CreateXMLSignatureRequest [<!ENTITY e \"x\">]>\n", false},
        {"a request cut short", content("enveloping") + "<!-- no end", plain,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", false},
        {"XML content that is not well-formed", xml("<doc><p>" + marker + "</q></doc>"), escaped,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", false},
        {"a content the last content element overrides",
         DataObjectInfo("enveloping", "<sl:DataObject><sl:Base64Content>" + marker +
                                          "</sl:Base64Content><sl:Base64Content>SGFsbG8=</sl:Base64Content>"
                                          "</sl:DataObject>"),
         plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = [&](const std::string& text) {
            std::string body = c.body;
            for (std::size_t at; (at = body.find(marker)) != std::string::npos;)
                body.replace(at, marker.size(), text);
            std::string r = Request(body);
            r.replace(0, r.find('\n') + 1, c.declaration);
            return r;
        };
        const std::string reference = "&#" + std::to_string(static_cast<int>(c.text[0])) + ";";
        const Made whole = MakeSigned(request(reference + c.text.substr(1)));
        const Made cut = MakeSigned(request(c.text));
        EXPECT_EQ(whole.made, c.signs) << whole.errorCode;
        EXPECT_EQ(cut.made, whole.made);
        EXPECT_EQ(cut.errorCode, whole.errorCode);
        EXPECT_TRUE(cut.response == whole.response) << "the answers differ";
        EXPECT_TRUE(cut.sigObjects == whole.sigObjects) << "the viewer's data differs";
        EXPECT_TRUE(cut.toBeSigned == whole.toBeSigned);
        if (std::string(c.name) == "XML content")
            ExpectVerifies(cut.response);
        if (std::string(c.name) == "one line") {
            ASSERT_TRUE(cut.made);
            ASSERT_EQ(cut.sigObjects.size(), 1u);
            EXPECT_TRUE(cut.sigObjects[0] == std::string(data.begin(), data.end()));
            ExpectVerifies(cut.response);
        }
    }
}

TEST(CreateSignature, HostileWorkEndsAtTheBudget)
{
    const std::string dsig = "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">";
    const std::string xpath = dsig + "<dsig:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
                                     "<dsig:XPath>";
    const std::string xpathEnd = "</dsig:XPath></dsig:Transform></dsig:Transforms>";
    const std::string longInvalid = std::string(20000, '-') + "1";
    std::string filter = dsig + "<dsig:Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">";
    // 300 steps over 150 KB take seconds of processor time, while the
    // request stays small enough to be parsed well within the budget also
    // in a sanitizer build on a busy machine (5000 steps made the parse
    // itself pass the budget there).
    for (int i = 0; i < 300; ++i)
        filter += "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"union\">//e</f:XPath>";
    filter += "</dsig:Transform></dsig:Transforms>";
    const std::string recursion =
        dsig + "<dsig:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\"><xsl:stylesheet "
               "version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template match=\"/\">"
               "<xsl:call-template name=\"r\"/></xsl:template><xsl:template name=\"r\"><xsl:param name=\"n\" "
               "select=\"0\"/><xsl:call-template name=\"r\"><xsl:with-param name=\"n\" select=\"$n + 1\"/>"
               "</xsl:call-template></xsl:template></xsl:stylesheet></dsig:Transform></dsig:Transforms>";
    std::string large = "<sl:DataObject><sl:XMLContent><doc>";
    while (large.size() < 150 * 1024)
        large += "<e a=\"1\">text</e>";
    large += "</doc></sl:XMLContent></sl:DataObject>";
    const std::string environment = "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/>"
                                    "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation Index=\"0\">" +
                                    longInvalid + "</sl:SignatureLocation></sl:SignatureInfo>";
    // 20,000 elements under 300 namespace declarations: every element has
    // 300 namespace nodes.
    std::string namespaced = "<sl:DataObject><sl:XMLContent><doc";
    for (int i = 0; i < 300; ++i)
        namespaced += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    namespaced += ">";
    for (int i = 0; i < 20000; ++i)
        namespaced += "<a/>";
    namespaced += "</doc></sl:XMLContent></sl:DataObject>";
    const std::string intersect = dsig + "<dsig:Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">"
                                         "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" "
                                         "Filter=\"intersect\">//a</f:XPath></dsig:Transform></dsig:Transforms>";
    struct Case {
        const char* name;
        std::string request;
        int code;
    } cases[] = {
        {"XPath transform of 20000 tokens",
         Request(DataObjectInfo("enveloping", kXmlContent, "text/plain", xpath + longInvalid + xpathEnd)), 4007},
        {"XPath transform evaluated per node of 150 KB",
         Request(DataObjectInfo("enveloping", large, "text/plain", xpath + "count(//node() | //@*) &gt; 0" + xpathEnd)),
         4007},
        {"filter of 300 steps", Request(DataObjectInfo("enveloping", large, "text/plain", filter)), 4007},
        {"stylesheet template calling itself",
         Request(DataObjectInfo("enveloping", kXmlContent, "text/plain", recursion)), 4007},
        {"SignatureLocation of 20000 tokens", Request(DataObjectInfo("enveloping", kBase64Content) + environment),
         4102},
        {"Filter 2.0 over 20000 elements with 300 namespaces",
         Request(DataObjectInfo("enveloping", namespaced, "text/plain", intersect)), 4007},
        {"XPath transform over 20000 elements with 300 namespaces",
         Request(DataObjectInfo("enveloping", namespaced, "text/plain", xpath + "self::a" + xpathEnd)), 4007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log().Clear();
        {
            testsupport::SmallWorkBudget small;
            Made made = MakeSigned(c.request);
            EXPECT_FALSE(made.made);
            std::string errors;
            for (const std::string& e : Log().errors)
                errors += e + "\n";
            EXPECT_EQ(made.errorCode, c.code) << errors;
        }
        EXPECT_TRUE(Log().HasError("work budget exceeded"));
        Made next = MakeSigned(Request(DataObjectInfo("enveloping", kXmlContent)));
        EXPECT_TRUE(next.made) << next.errorCode;
    }
}

namespace {

// A clock for the work budget that moves one millisecond at each look, so
// that work is measured in the budget's looks, whatever the machine's speed.
struct LookingClock {
    static inline long looks = 0;
    static WorkBudget::Clock::time_point Now()
    {
        return WorkBudget::Clock::time_point(std::chrono::milliseconds(++looks));
    }
};

// The program's limits with a deadline of that many looks.
WorkBudget::Limits Looking(long looks)
{
    return {std::chrono::milliseconds(looks), WorkBudget::kMemoryBudget, WorkBudget::kXsltMemoryBudget,
            &LookingClock::Now, testsupport::kBeyondTheWallClock};
}

}  // namespace

// One work budget for all the work of a request: the XPath work of its
// references adds up, in creation and in verification alike. A request with
// one reference under an XPath transform is measured first; under a budget
// of twice its work it is signed, and so it is when the host spends an hour
// between the calls (its own time is not the request's); with eight such
// references it ends with 4007, though each would fit alone. Verifying a
// signature with eight of them under twice the verification of one ends
// with an error.
// Wherever in the request the budget runs out, the answer is 4007. The
// memory cap is on what the work holds at once: eight canonical forms, each
// taking more than half of the cap, are signed.
TEST(CreateSignature, OneWorkBudgetForTheWholeRequest)
{
    // The expression is evaluated for each of the about 600 nodes of the
    // content and counts its 200 elements each time.
    std::string content = "<doc>";
    for (int i = 0; i < 200; ++i)
        content += "<e>t</e>";
    content += "</doc>";
    const std::string xpath = "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><dsig:Transform "
                              "Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><dsig:XPath>"
                              "count(//e) &gt; 0</dsig:XPath></dsig:Transform></dsig:Transforms>";
    auto references = [&](int count, Options& options) {
        std::string body;
        for (int i = 0; i < count; ++i) {
            const std::string name = "feld" + std::to_string(i);
            options.formData[name] = content;
            body += DataObjectInfo("detached", "<sl:DataObject Reference=\"formdata:" + name + "\"/>",
                                   "application/xml", xpath);
        }
        return Request(body);
    };
    auto verify = [](const std::string& document, const Options& options, std::string& results) {
        XmlDSigVerifyHandle handle = XmlDSigVerifyCreate();
        for (const auto& [name, value] : options.formData) {
            NativeBuffer* buffer = BufferOf(value);
            EXPECT_TRUE(XmlDSigVerifyAddFormDataA(handle, name.c_str(), buffer));
            FreeNativeBuffer(buffer);
        }
        bool valid = false, manifest = true, image = true;
        char text[256];
        int length = sizeof text;
        NativeBuffer* signer = CreateNativeBuffer();
        EXPECT_TRUE(XmlDSigVerifyInitializeA(handle, document.c_str(), ""));
        if (XmlDSigVerifyA(handle, &valid, &manifest, &image, text, &length, signer))
            results.assign(text, static_cast<std::size_t>(length));
        else
            results = "error";
        FreeNativeBuffer(signer);
        XmlDSigVerifyCleanUp(handle);
        return valid;
    };

    Options one, eight;
    const std::string oneReference = references(1, one);
    const std::string eightReferences = references(8, eight);
    const long unlimited = 1000L * 1000 * 1000;
    long signing = 0, verifying = 0;
    Made made, signedEight;
    std::string results;
    {
        testsupport::SmallWorkBudget limits(Looking(unlimited));
        long before = LookingClock::looks;
        made = MakeSigned(oneReference, one);
        signing = LookingClock::looks - before;
        ASSERT_TRUE(made.made) << made.errorCode;
        before = LookingClock::looks;
        ASSERT_TRUE(verify(made.response, one, results)) << results;
        verifying = LookingClock::looks - before;
        signedEight = MakeSigned(eightReferences, eight);
        ASSERT_TRUE(signedEight.made) << signedEight.errorCode;
        ASSERT_TRUE(verify(signedEight.response, eight, results)) << results;
    }
    ASSERT_GT(signing, 100) << "the work of one reference is measured";
    {
        testsupport::SmallWorkBudget limits(Looking(2 * signing));
        made = MakeSigned(oneReference, one);
        EXPECT_TRUE(made.made) << made.errorCode;
        Options later = one;
        later.betweenCalls = [] { LookingClock::looks += 3600 * 1000; };
        made = MakeSigned(oneReference, later);
        EXPECT_TRUE(made.made) << made.errorCode;
        Log().Clear();
        made = MakeSigned(eightReferences, eight);
        EXPECT_FALSE(made.made);
        EXPECT_EQ(made.errorCode, 4007);
        EXPECT_TRUE(Log().HasError("xpath evaluation stopped: work budget exceeded (time)"));
    }
    {
        testsupport::SmallWorkBudget limits(Looking(2 * verifying));
        results.clear();
        EXPECT_FALSE(verify(signedEight.response, eight, results));
        EXPECT_EQ(results, "error") << "a stopped verification is no verdict";
    }
    // Wherever in the request the budget runs out, the answer is 4007: the
    // budget is lowered look by look from what a request needs, so that it
    // runs out ever earlier, in the canonical SignedInfo, the reference's
    // canonical form, and before the reference's XPointer input is found.
    {
        const std::string environment =
            Request(DataObjectInfo("detached", "<sl:DataObject Reference=\"#xpointer(/*)\"/>", "application/xml",
                                   "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><dsig:Transform "
                                   "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                                   "</dsig:Transforms>") +
                    "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><doc><e>t</e></doc>"
                    "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation Index=\"0\">/doc"
                    "</sl:SignatureLocation></sl:SignatureInfo>");
        long need = 0;
        {
            testsupport::SmallWorkBudget limits(Looking(unlimited));
            const long before = LookingClock::looks;
            made = MakeSigned(environment);
            need = LookingClock::looks - before;
            ASSERT_TRUE(made.made) << made.errorCode;
        }
        std::vector<std::string> endedIn;
        for (long budget = need; budget > 0; --budget) {
            testsupport::SmallWorkBudget limits(Looking(budget));
            Log().Clear();
            made = MakeSigned(environment);
            if (made.made)
                continue;
            EXPECT_EQ(made.errorCode, 4007) << "budget " << budget << " of " << need;
            for (const char* where : {"error in c14n of signedinfo", "error executing transform list",
                                      "no input data for reference"})
                if (Log().HasError(where) && (endedIn.empty() || endedIn.back() != where))
                    endedIn.push_back(where);
            if (Log().HasError("no input data for reference"))
                break;
        }
        EXPECT_EQ(endedIn, (std::vector<std::string>{"error in c14n of signedinfo", "error executing transform list",
                                                     "no input data for reference"}));
    }
    // About 1.2 MB of canonical form per reference (its storage grows up to
    // twice that) and the tree of its document: about 50 MiB of work per
    // reference under a cap of 96 MiB, which eight would pass were their
    // memory not given back after each.
    std::string large = "<doc>";
    while (large.size() < 1200 * 1000)
        large += "<e a=\"1\">text</e>";
    large += "</doc>";
    const std::string c14n = "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\"><dsig:Transform "
                             "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></dsig:Transforms>";
    Options canonical;
    std::string body;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "gross" + std::to_string(i);
        canonical.formData[name] = large;
        body += DataObjectInfo("detached", "<sl:DataObject Reference=\"formdata:" + name + "\"/>", "application/xml",
                               c14n);
    }
    {
        // The memory cap is what is judged: the processor time and the
        // wall-clock ceiling, which a loaded two-core machine reaches with
        // this much work under the sanitizers, are set beyond reach.
        testsupport::SmallWorkBudget limits({std::chrono::hours(1), std::size_t{96} << 20,
                                             WorkBudget::kXsltMemoryBudget, &WorkBudget::Clock::now,
                                             std::chrono::hours(1)});
        made = MakeSigned(Request(body), canonical);
        EXPECT_TRUE(made.made) << made.errorCode;
    }
}

// The debug log shows the data after each transform as the work left it and
// never makes a canonical form of its own: sixteen transforms whose data is
// written to the debug log take the budget's clock no more than the same
// work without the log, and a result past 64 KiB is logged as its length
// and SHA-256, the same as openssl's digest of it.
TEST(CreateSignature, DebugOutputNeverRepeatsTheWork)
{
    std::string content = "<doc>";
    for (int i = 0; i < 10000; ++i)
        content += "<e>t</e>";
    content += "</doc>";
    std::string transforms = "<dsig:Transforms xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">";
    for (int i = 0; i < 16; ++i)
        transforms += "<dsig:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
    transforms += "<dsig:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>";
    transforms += "</dsig:Transforms>";
    Options options;
    options.formData["feld"] = content;
    const std::string request =
        Request(DataObjectInfo("detached", "<sl:DataObject Reference=\"formdata:feld\"/>", "application/xml",
                               transforms));
    Filigree::LogHooks& hooks = Filigree::Hooks();
    const auto debug = hooks.debug;
    ASSERT_NE(debug, nullptr);
    long work = 0;
    {
        testsupport::SmallWorkBudget limits(Looking(1000L * 1000 * 1000));
        hooks.debug = nullptr;
        const long before = LookingClock::looks;
        Made made = MakeSigned(request, options);
        work = LookingClock::looks - before;
        hooks.debug = debug;
        ASSERT_TRUE(made.made) << made.errorCode;
    }
    {
        testsupport::SmallWorkBudget limits(Looking(work + work / 10));
        Log().Clear();
        const long before = LookingClock::looks;
        Made made = MakeSigned(request, options);
        const long taken = LookingClock::looks - before;
        EXPECT_TRUE(made.made) << made.errorCode;
        EXPECT_LE(taken, work + work / 10) << "the work needs " << work;
    }
    std::string expected;
    {
        const std::string dir = TempDir();
        WriteFile(dir + "/content.xml", content);
        std::string digest;
        ASSERT_EQ(FiligreeTest::Run({"openssl", "dgst", "-sha256", "-r", dir + "/content.xml"}, digest), 0);
        expected = std::to_string(content.size()) + " bytes, SHA-256 " + digest.substr(0, 64);
        std::filesystem::remove_all(dir);
    }
    int transformLines = 0;
    bool digestLogged = false;
    for (const std::string& line : Log().debug) {
        transformLines += line.rfind("After Transform:", 0) == 0;
        digestLogged = digestLogged || line.find(expected) != std::string::npos;
        EXPECT_LT(line.size(), std::size_t{70} * 1024) << line.substr(0, 200);
    }
    EXPECT_GE(transformLines, 17);
    EXPECT_TRUE(digestLogged) << expected;
}

// The library's own log file: its writers replace the hooks the level reaches
// (level 2: errors, messages and performance; debug stays), and the lines of
// the exports themselves reach only that file.
TEST(CreateSignature, OwnLogFileByLevel)
{
    const Filigree::LogHooks saved = Filigree::Hooks();
    const std::string dir = TempDir();
    const std::u16string wide(dir.begin(), dir.end());
    Log().Clear();
    EXPECT_EQ(XMLDSIG2_InitLogging(wide.c_str(), 2), 0);
    EXPECT_NE(Filigree::Hooks().error, saved.error);
    EXPECT_NE(Filigree::Hooks().message, saved.message);
    EXPECT_EQ(Filigree::Hooks().debug, saved.debug);
    XmlDSigHandle handle = XmlDSigCreate();
    EXPECT_FALSE(XmlDSigInitializeUTF8(handle, "<kaputt"));
    XmlDSigCleanUp(handle);
    Logger::getHandle()->Destroy();
    Filigree::Hooks() = saved;

    std::string out;
    ASSERT_EQ(FiligreeTest::Run({"sh", "-c", "cat " + dir + "/XmlDSigLog_tid*.log"}, out), 0);
    EXPECT_NE(out.find("Logging started"), std::string::npos) << out;
    EXPECT_NE(out.find("error parsing XMLDSig Signature Request"), std::string::npos) << out;
    // The export's own debug line goes straight to the file, never to the host's hook.
    EXPECT_NE(out.find("start InitializeXmlDsigUTF8"), std::string::npos);
    for (const std::string& line : Log().debug)
        EXPECT_EQ(line.find("start InitializeXmlDsigUTF8"), std::string::npos);
}

// XAdES writes the certificate's serial number in decimal, of any length.
TEST(CreateSignature, SerialNumbersInDecimal)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0x3E9", "1001"},
        {"0x100000000", "4294967296"},                                      // 2^32
        {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},  // 16 octets
        {"0x0", "0"},
        {"", "0"},
    };
    for (const auto& [hex, decimal] : cases)
        EXPECT_EQ(Filigree::HexToDecimal(hex), decimal) << hex;
}

// A written reference reads back with its transforms in the order written
// (filter first, then Base64 decoding), and its digest verifies until the
// enveloped data is changed.
TEST(CreateSignature, ReferencesReadBackAndVerify)
{
    Made made = MakeSigned(Request(DataObjectInfo("enveloping", kBase64Content)));
    ASSERT_TRUE(made.made);
    for (const bool tampered : {false, true}) {
        SCOPED_TRACE(tampered);
        std::string text = made.response;
        if (tampered)
            text.replace(text.find("SGFsbG8gV2VsdCEK"), 16, "SGFsbG8gV2VsdCEh");
        auto context = std::make_shared<Filigree::FiligreeContext>();
        context->document = Parse(text);
        Filigree::DeclareIdAttributes(context->document.get());
        xercesc::DOMNodeList* list = context->document->getElementsByTagNameNS(
            u"http://www.w3.org/2000/09/xmldsig#", u"Reference");
        ASSERT_GT(list->getLength(), 0u);
        Filigree::XmlDSigReference reference(context);
        ASSERT_TRUE(reference.Parse(static_cast<xercesc::DOMElement*>(list->item(0))));
        EXPECT_EQ(reference.GetUri(), "#signed-data-1-1");
        EXPECT_EQ(reference.GetId(), "reference-1-1");
        std::vector<int> types;
        for (const auto& transform : reference.GetTransforms())
            types.push_back(transform->GetType());
        EXPECT_EQ(types, (std::vector<int>{Filigree::kTransformXPath2, Filigree::kTransformBase64}));
        auto resolver = std::make_shared<Filigree::XmlDSigEntityResolver>(context);
        EXPECT_EQ(reference.Verify(resolver), !tampered);
        EXPECT_EQ(std::string(reference.GetTransformedData().begin(), reference.GetTransformedData().end()),
                  tampered ? "Hallo Welt!!" : "Hallo Welt!\n");
    }
}

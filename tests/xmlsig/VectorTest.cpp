// Table-driven vectors: every case is data under vectors/, byte-compared with
// an independent tool run on the same input.
//   chains.txt: signature templates; xmlsec1 signs each and prints the bytes
//     its reference digests; the library's chain must give the same bytes.
//   c14n.txt: documents canonicalised whole (with comments) by xmllint.
//   subsets.txt: canonical forms of subtrees and without comments by lxml.
//   xpath-exclusive.txt: templates with an XPath transform followed by
//     canonicalisation or Filter 2.0; as chains.txt, and the library signs
//     the same document with the same transforms for xmlsec1 to verify.
//   interop.txt: as xpath-exclusive.txt for other reference URIs and
//     signature places (a fourth column gives the library's SignatureLocation).
//   documents.txt: XML documents served over HTTP that the library envelops
//     by LocRefContent and by reference; signed both ways.
//   published.txt: published interoperability signatures; every reference
//     verifies in the library and in xmlsec1.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "tests/support/SmallWorkBudget.h"
#include "tests/xmlsig/CreateSupport.h"
#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/Canonicalizer.h"
#include "xmlsig/EntityResolver.h"
#include "xmlsig/Reference.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/Verify.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"
#include "xmlsig/XPathEval.h"
#include "xmlsig/filigree.h"

using namespace Filigree;
using namespace FiligreeTest;

namespace {

struct Vector {
    std::string file;
    std::vector<std::string> options;
    std::string note;
    std::string location;  // SignatureLocation of the library's signature
};

std::string Trim(std::string s)
{
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<Vector> LoadManifest(const std::string& name)
{
    std::vector<Vector> vectors;
    std::ifstream in(std::string(XMLSIG_VECTOR_DIR) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (Trim(line).empty() || Trim(line)[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '|'))
            fields.push_back(Trim(field));
        Vector v;
        v.file = fields.size() > 0 ? fields[0] : "";
        if (fields.size() > 1) {
            std::stringstream opts(fields[1]);
            std::string o;
            while (opts >> o)
                v.options.push_back(o);
        }
        v.note = fields.size() > 2 ? fields[2] : "";
        // The location may hold "|" itself: the rest of the line.
        for (std::size_t i = 3; i < fields.size(); ++i)
            v.location += (i > 3 ? " | " : "") + fields[i];
        if (v.location.empty())
            v.location = "/*";
        vectors.push_back(v);
    }
    return vectors;
}

std::string VectorPath(const std::string& file) { return std::string(XMLSIG_VECTOR_DIR) + "/" + file; }

// Key pairs as PEM files for xmlsec1, each made once per run.
struct Keys {
    std::string dir, privateKey, publicKey;
};
// writePrivate makes the private key's file; the public key is taken from it.
template <typename F>
Keys KeyFiles(F&& writePrivate)
{
    Keys k;
    k.dir = TempDir();
    k.privateKey = k.dir + "/key.pem";
    k.publicKey = k.dir + "/pub.pem";
    writePrivate(k.privateKey);
    std::string out;
    Run({"openssl", "pkey", "-in", k.privateKey, "-pubout", "-out", k.publicKey}, out);
    return k;
}
// The key xmlsec1 signs the templates with.
const Keys& TestKeys()
{
    static Keys keys = KeyFiles([](const std::string& path) {
        std::string out;
        Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path}, out);
    });
    return keys;
}
// The card's RSA key, for xmlsec1 to sign what the library's RSA signatures
// hold.
const Keys& CardRsaKeys()
{
    static Keys keys = KeyFiles([](const std::string& path) {
        BIO* out = BIO_new_file(path.c_str(), "w");
        if (out)
            PEM_write_bio_PrivateKey(out, CardKeyOf("rsa2048").key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(out);
    });
    return keys;
}

// What xmlsec1 digests for the first reference of the signed document.
bool OraclePreDigest(const std::string& signedFile, const std::vector<std::string>& options, std::string& bytes,
                     const Keys& keys = TestKeys())
{
    std::vector<std::string> argv{"xmlsec1", "--verify", "--pubkey-pem", keys.publicKey, "--store-references",
                                  "--print-debug"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(signedFile);
    std::string out;
    if (Run(argv, out) != 0)
        return false;
    const std::string start = "== PreDigest data - start buffer:\n";
    const std::string end = "\n== PreDigest data - end buffer";
    const auto b = out.find(start);
    const auto e = out.find(end, b == std::string::npos ? 0 : b);
    if (b == std::string::npos && e == std::string::npos) {
        // xmlsec1 prints no buffer for no bytes: then the digest must be
        // SHA-256 of nothing.
        bytes.clear();
        return ReadFile(signedFile).find(">47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=</") != std::string::npos;
    }
    if (b == std::string::npos || e == std::string::npos)
        return false;
    bytes = out.substr(b + start.size(), e - b - start.size());
    return true;
}

xercesc::DOMElement* FindFirst(xercesc::DOMNode* root, const std::string& local, const std::string& ns)
{
    xercesc::DOMElement* found = nullptr;
    ForEachInSubtree(root, [&](const xercesc::DOMNode* n) {
        if (!found && n->getNodeType() == xercesc::DOMNode::ELEMENT_NODE && LocalName(n) == local &&
            NamespaceUri(n) == ns)
            found = const_cast<xercesc::DOMElement*>(static_cast<const xercesc::DOMElement*>(n));
    });
    return found;
}

// The library's bytes for the first reference of the signed document.
bool LibraryPreDigest(const std::string& signedXml, std::string& bytes, std::string& why)
{
    SharedDocument document = Parse(signedXml);
    if (!document)
        return why = "parse", false;
    xercesc::DOMElement* reference = FindFirst(document.get(), "Reference", Uri::kDsigNs);
    if (!reference)
        return why = "no reference", false;
    auto context = std::make_shared<FiligreeContext>();
    context->document = document;
    const std::string uri = Attribute(reference, "URI");
    TransformData data;
    if (uri.empty()) {
        data.SetDocument(document);  // the whole document, comments left out
    } else {
        auto resolver = std::make_shared<XmlDSigEntityResolver>(context);
        if (!resolver->ResolveUri(uri))
            return why = "resolve " + uri, false;
        data = resolver->GetResolvedData();
    }
    std::vector<TransformPtr> transforms;
    if (xercesc::DOMElement* list = FindFirst(reference, "Transforms", Uri::kDsigNs)) {
        for (xercesc::DOMElement* t = FirstChildElement(list); t; t = NextSiblingElement(t)) {
            TransformPtr transform;
            if (!CreateTransform(t, transform, context))
                return why = "transform " + Attribute(t, "Algorithm"), false;
            transforms.push_back(transform);
        }
    }
    std::vector<unsigned char> result;
    if (!RunTransformChain(transforms, data, context, std::make_shared<XmlDSigEntityResolver>(context), result))
        return why = "chain", false;
    bytes.assign(result.begin(), result.end());
    return true;
}

// The verification side: the first reference's own digest check against the
// DigestValue xmlsec1 wrote.
bool LibraryVerifiesReference(const std::string& signedXml)
{
    SharedDocument document = Parse(signedXml);
    xercesc::DOMElement* element = document ? FindFirst(document.get(), "Reference", Uri::kDsigNs) : nullptr;
    if (!element)
        return false;
    DeclareIdAttributes(document.get());
    // As verification selects the signature: by an expression that finds it
    // in a copy of the document as well.
    auto context = std::make_shared<FiligreeContext>();
    context->document = document;
    context->signature = FindFirst(document.get(), "Signature", Uri::kDsigNs);
    context->signatureXPath = "//*[local-name() = 'Signature']";
    XmlDSigReference reference(context);
    return reference.Parse(element) && reference.Verify(std::make_shared<XmlDSigEntityResolver>(context));
}

// xmlsec1 signs the template at path with keys; the library must digest the
// bytes xmlsec1 digests for the first reference and verify that reference.
void ExpectLibraryDigestsWhatXmlsecDigests(const std::string& path, const std::vector<std::string>& options,
                                           const std::string& note, const Keys& keys = TestKeys())
{
    const std::string dir = TempDir();
    const std::string signedFile = dir + "/signed.xml";
    std::vector<std::string> sign{"xmlsec1", "--sign", "--privkey-pem", keys.privateKey, "--output", signedFile};
    sign.insert(sign.end(), options.begin(), options.end());
    sign.push_back(path);
    std::string out;
    ASSERT_EQ(FiligreeTest::Run(sign, out), 0) << "xmlsec1 could not sign " << path;
    std::string expected;
    ASSERT_TRUE(OraclePreDigest(signedFile, options, expected, keys)) << path;
    std::string actual, why;
    Log().Clear();
    ASSERT_TRUE(LibraryPreDigest(ReadFile(signedFile), actual, why))
        << path << ": " << why << "\n" << (Log().errors.empty() ? "" : Log().errors.back());
    EXPECT_EQ(actual, expected) << path << " (" << note << ")";
    EXPECT_TRUE(LibraryVerifiesReference(ReadFile(signedFile))) << path;
    std::filesystem::remove_all(dir);
}

void ExpectLibraryDigestsWhatXmlsecDigests(const Vector& v)
{
    ExpectLibraryDigestsWhatXmlsecDigests(VectorPath(v.file), v.options, v.note);
}

class ChainVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(ChainVectors, LibraryDigestsWhatXmlsecDigests)
{
    if (!HaveTool("xmlsec1"))
        GTEST_SKIP() << "xmlsec1 missing";
    ExpectLibraryDigestsWhatXmlsecDigests(GetParam());
}

std::string LibrarySignsRequest(const std::string& request, std::string& why);

// The library signs the document of template (its signature left out) with
// the template's reference URI and transforms, as a request with the
// document as signature environment asks, the signature appended to the
// element location selects, with the test card's key: the signed response.
std::string LibrarySigns(const std::string& templateXml, const std::string& location, std::string& why)
{
    const std::string dsigNs = Uri::kDsigNs;
    const auto open = templateXml.find("<ds:Signature");
    const auto close = templateXml.find("</ds:Signature>");
    const auto transformsOpen = templateXml.find("<ds:Transforms>");
    const auto transformsClose = templateXml.find("</ds:Transforms>");
    // The document element: the first tag that is no declaration, comment
    // or processing instruction.
    std::size_t root = templateXml.find('<');
    while (root != std::string::npos && root + 1 < templateXml.size() &&
           (templateXml[root + 1] == '?' || templateXml[root + 1] == '!'))
        root = templateXml.find('<', root + 1);
    if (open == std::string::npos || close == std::string::npos || transformsOpen == std::string::npos ||
        transformsClose == std::string::npos || root == std::string::npos)
        return why = "template", std::string();
    const std::string environment = templateXml.substr(root, open - root) +
                                    templateXml.substr(close + std::strlen("</ds:Signature>"));
    const auto uriAt = templateXml.find("URI=\"", open);
    const auto uriEnd = uriAt == std::string::npos ? uriAt : templateXml.find('"', uriAt + 5);
    if (uriEnd == std::string::npos)
        return why = "template", std::string();
    const std::string uri = templateXml.substr(uriAt + 5, uriEnd - uriAt - 5);
    const std::string transforms = "<ds:Transforms xmlns:ds=\"" + dsigNs + "\">" +
                                   templateXml.substr(transformsOpen + 15, transformsClose - transformsOpen - 15) +
                                   "</ds:Transforms>";
    const std::string request =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sl:CreateXMLSignatureRequest "
        "xmlns:sl=\"http://www.buergerkarte.at/namespaces/securitylayer/1.2#\"><sl:KeyboxIdentifier>"
        "SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo Structure=\"detached\"><sl:DataObject "
        "Reference=\"" + uri + "\"/><sl:TransformsInfo>" + transforms + "<sl:FinalDataMetaInfo><sl:MimeType>application/xml"
        "</sl:MimeType></sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo><sl:SignatureInfo>"
        "<sl:SignatureEnvironment><sl:XMLContent>" + environment + "</sl:XMLContent></sl:SignatureEnvironment>"
        "<sl:SignatureLocation Index=\"99\">" + location + "</sl:SignatureLocation></sl:SignatureInfo>"
        "</sl:CreateXMLSignatureRequest>";
    return LibrarySignsRequest(request, why);
}

// The library's signature for a CreateXMLSignatureRequest, with the test
// card's RSA key: the signed response, empty on failure (why says where).
std::string LibrarySignsRequest(const std::string& request, std::string& why)
{
    const CardKey& key = CardKeyOf("rsa2048");
    XmlDSigHandle handle = XmlDSigCreate();
    std::string response;
    if (!XmlDSigInitializeUTF8(handle, request.c_str())) {
        why = "initialise";
    } else {
        NativeBuffer* toBeSigned = CreateNativeBuffer();
        int referenceCount = 0, imageCount = 0, responseLength = 0;
        char id[2048];
        int idLength = sizeof id;
        if (!XmlDSigMakeSignatureUTF8(handle, key.certificateBase64.c_str(), 0, 0, 3, 3, &referenceCount,
                                      &imageCount, toBeSigned, &responseLength, id, &idLength)) {
            why = "make signature, error " + std::to_string(XmlDSigGetErrorCode(handle));
        } else {
            std::vector<unsigned char> tbs(GetNativeBufferSize(toBeSigned));
            if (!tbs.empty())
                GetNativeBufferData(toBeSigned, tbs.data(), tbs.size());
            response.assign(static_cast<std::size_t>(responseLength), '\0');
            int length = responseLength;
            XmlDSigGetXMLResponseUTF8(handle, response.data(), &length);
            response.resize(static_cast<std::size_t>(length));
            if (!PasteSignatureValue(response, std::string(id, static_cast<std::size_t>(idLength)),
                                     SignBase64(key, tbs, 3)))
                why = "paste", response.clear();
        }
        FreeNativeBuffer(toBeSigned);
    }
    XmlDSigCleanUp(handle);
    return response;
}

// The local names of the elements from the signature's parent up to the
// signed document's element (the response's own elements left out): where a
// signature stands in the document.
const std::string kSlNamespace = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";

std::string SignaturePlace(const std::string& xml)
{
    SharedDocument document = Parse(xml);
    const xercesc::DOMElement* signature = document ? FindFirst(document.get(), "Signature", Uri::kDsigNs) : nullptr;
    std::string place;
    for (const xercesc::DOMNode* n = signature ? signature->getParentNode() : nullptr;
         n && n->getNodeType() == xercesc::DOMNode::ELEMENT_NODE && NamespaceUri(n) != kSlNamespace;
         n = n->getParentNode())
        place = "/" + LocalName(n) + place;
    return place;
}

// Templates signed both ways: xmlsec1's signatures digest the same bytes in
// the library and verify there, and the library's own signatures over the
// same document with the same reference, at the same place, verify with
// xmlsec1.
class BothWaysVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(BothWaysVectors, XmlsecAndLibraryAgreeBothWays)
{
    if (!HaveTool("xmlsec1"))
        GTEST_SKIP() << "xmlsec1 missing";
    const Vector& v = GetParam();
    ExpectLibraryDigestsWhatXmlsecDigests(v);
    std::string why;
    Log().Clear();
    const std::string templateXml = ReadFile(VectorPath(v.file));
    const std::string response = LibrarySigns(templateXml, v.location, why);
    ASSERT_FALSE(response.empty()) << v.file << ": " << why << "\n"
                                   << (Log().errors.empty() ? "" : Log().errors.back());
    std::string out;
    EXPECT_TRUE(XmlsecVerifies(response, {}, out)) << v.file << " (" << v.note << ")\n" << out << "\n" << response;
    EXPECT_EQ(SignaturePlace(response), SignaturePlace(templateXml)) << v.file << ": " << v.location;
}


// Documents as servers hand them out (an XML declaration with an encoding, a
// DOCTYPE with an internal subset), enveloped by LocRefContent and by a
// DataObject reference: the library's signature verifies with xmlsec1, and
// xmlsec1's signature over the library's result digests in the library what
// it digests in xmlsec1.
class EnvelopedDocumentVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(EnvelopedDocumentVectors, XmlsecAndLibraryAgreeBothWays)
{
    if (!HaveTool("xmlsec1"))
        GTEST_SKIP() << "xmlsec1 missing";
    const Vector& v = GetParam();
    TestServer server;
    ASSERT_GT(server.port(), 0) << "test server did not start";
    const std::string url = server.Url("/documents/" + std::filesystem::path(v.file).filename().string());
    for (const std::string& dataObject :
         {"<sl:DataObject><sl:LocRefContent>" + url + "</sl:LocRefContent></sl:DataObject>",
          "<sl:DataObject Reference=\"" + url + "\"/>"}) {
        SCOPED_TRACE(dataObject);
        const std::string request =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sl:CreateXMLSignatureRequest "
            "xmlns:sl=\"http://www.buergerkarte.at/namespaces/securitylayer/1.2#\"><sl:KeyboxIdentifier>"
            "SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo Structure=\"enveloping\">" + dataObject +
            "<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>application/xml</sl:MimeType>"
            "</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>";
        std::string why;
        Log().Clear();
        const std::string response = LibrarySignsRequest(request, why);
        ASSERT_FALSE(response.empty()) << v.file << ": " << why << "\n"
                                       << (Log().errors.empty() ? "" : Log().errors.back());
        std::string out;
        EXPECT_TRUE(XmlsecVerifies(response, {}, out)) << v.file << " (" << v.note << ")\n" << out << "\n" << response;
        const std::string dir = TempDir();
        WriteFile(dir + "/template.xml", response);
        ExpectLibraryDigestsWhatXmlsecDigests(dir + "/template.xml", {}, v.note, CardRsaKeys());
        std::filesystem::remove_all(dir);
    }
}

std::string VectorName(const ::testing::TestParamInfo<Vector>& info)
{
    std::string name = std::filesystem::path(info.param.file).stem().string();
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Served, EnvelopedDocumentVectors, ::testing::ValuesIn(LoadManifest("documents.txt")),
                         VectorName);

INSTANTIATE_TEST_SUITE_P(Xmlsec, ChainVectors, ::testing::ValuesIn(LoadManifest("chains.txt")), VectorName);
INSTANTIATE_TEST_SUITE_P(Xmlsec, BothWaysVectors, ::testing::ValuesIn(LoadManifest("xpath-exclusive.txt")),
                         VectorName);
INSTANTIATE_TEST_SUITE_P(Interop, BothWaysVectors, ::testing::ValuesIn(LoadManifest("interop.txt")), VectorName);

// Whole documents with comments: the library's canonical form against xmllint.
class C14nVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(C14nVectors, WholeDocumentMatchesXmllint)
{
    if (!HaveTool("xmllint"))
        GTEST_SKIP() << "xmllint missing";
    const Vector& v = GetParam();
    for (bool exclusive : {false, true}) {
        std::string expected;
        ASSERT_EQ(FiligreeTest::Run({"xmllint", exclusive ? "--exc-c14n" : "--c14n", VectorPath(v.file)}, expected), 0) << v.file;
        TransformData data;
        data.SetBytesFromText(ReadFile(VectorPath(v.file)));
        std::vector<unsigned char> out;
        ASSERT_TRUE(CanonicalizeData(data, exclusive, true, out)) << v.file;
        EXPECT_EQ(std::string(out.begin(), out.end()), expected)
            << v.file << (exclusive ? " exclusive" : " inclusive") << " (" << v.note << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Xmllint, C14nVectors, ::testing::ValuesIn(LoadManifest("c14n.txt")), VectorName);

}  // namespace

namespace {

// Subtrees and documents without comments, PrefixLists, entity references:
// the library's canonical form against lxml's.
class SubsetVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(SubsetVectors, MatchesLxml)
{
    std::string probe;
    if (FiligreeTest::Run({"/usr/bin/python3", "-c", "import lxml"}, probe) != 0)
        GTEST_SKIP() << "python3-lxml missing";
    const Vector& v = GetParam();
    ASSERT_FALSE(v.options.empty());
    const std::string apex = v.options[0];
    bool exclusive = false, comments = false;
    std::string prefixList;
    for (std::size_t i = 1; i < v.options.size(); ++i) {
        const std::string& o = v.options[i];
        if (o == "exclusive")
            exclusive = true;
        else if (o == "comments")
            comments = true;
        else if (o.rfind("prefixes=", 0) == 0)
            prefixList = StrReplaceAll(o.substr(9), ",", " ");
    }
    std::vector<std::string> argv{"/usr/bin/python3", std::string(XMLSIG_VECTOR_DIR) + "/../LxmlC14n.py",
                                  VectorPath(v.file)};
    argv.insert(argv.end(), v.options.begin(), v.options.end());
    std::string expected;
    ASSERT_EQ(FiligreeTest::Run(argv, expected), 0) << v.file;

    TransformData data;
    data.SetBytesFromText(ReadFile(VectorPath(v.file)));
    ASSERT_TRUE(data.ToXml());
    xercesc::DOMNode* start = nullptr;
    if (apex != "/") {
        XPathResult found;
        ASSERT_EQ(EvaluateXPathRaw(data.document.get(), apex, {}, nullptr, found), kXPathOk) << apex;
        ASSERT_FALSE(found.nodes.empty());
        start = const_cast<xercesc::DOMNode*>(found.nodes.front());
    }
    std::vector<unsigned char> out;
    ASSERT_TRUE(CanonicalizeNode(start, exclusive, comments, out, data.document.get(), nullptr, prefixList));
    EXPECT_EQ(std::string(out.begin(), out.end()), expected) << v.file << " " << apex << " (" << v.note << ")";
}

std::string SubsetName(const ::testing::TestParamInfo<Vector>& info)
{
    return VectorName(info) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Lxml, SubsetVectors, ::testing::ValuesIn(LoadManifest("subsets.txt")), SubsetName);

}  // namespace

namespace {

// Published interoperability signatures: every reference verifies in the
// library, as in xmlsec1.
class PublishedVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(PublishedVectors, EveryReferenceVerifies)
{
    const Vector& v = GetParam();
    const std::string xml = ReadFile(VectorPath(v.file));
    if (HaveTool("xmlsec1")) {
        std::string out;
        std::vector<std::string> argv{"xmlsec1", "--verify"};
        argv.insert(argv.end(), v.options.begin(), v.options.end());
        argv.push_back(VectorPath(v.file));
        EXPECT_EQ(FiligreeTest::Run(argv, out), 0) << v.file << ": the oracle disagrees";
    }
    XmlDSigSignatureVerify verify;
    ASSERT_TRUE(verify.InitializeA(xml, "//*[local-name() = 'Signature']")) << v.file;
    const VerifyResult result = verify.Verify();
    std::string failed;
    for (std::size_t i = 0; i < result.references.size(); ++i)
        if (!result.references[i].valid)
            failed += " " + std::to_string(i + 1);
    EXPECT_FALSE(result.references.empty()) << v.file;
    EXPECT_EQ(failed, "") << v.file << ": references that do not verify (" << v.note << ")";
}

INSTANTIATE_TEST_SUITE_P(W3c, PublishedVectors, ::testing::ValuesIn(LoadManifest("published.txt")), VectorName);

}  // namespace

namespace {

// Texts and attribute values longer than the canonicaliser's slices, full of
// characters to escape (& < > " and carriage returns, tabs and line feeds in
// attributes, characters beyond the BMP), in every node kind that carries
// text: the canonical forms of the whole document, of a subtree and of the
// document as an explicit node-set are those of xmllint and lxml, at a small
// size and past a slice, for large texts alone and with large attributes.
TEST(LargeValues, CanonicalFormsMatchTheOracles)
{
    if (!HaveTool("xmllint"))
        GTEST_SKIP() << "xmllint missing";
    std::string probe;
    const bool lxml = FiligreeTest::Run({"/usr/bin/python3", "-c", "import lxml"}, probe) == 0;
    auto repeat = [](const std::string& piece, std::size_t times) {
        std::string s;
        for (std::size_t i = 0; i < times; ++i)
            s += piece;
        return s;
    };
    const std::string textPiece = "a&amp;b&lt;c&gt;d\"e&#xD;f\tg\nh \xc3\xbc\xe2\x82\xac\xf0\x9d\x84\x9e ";
    const std::string attributePiece = "a&amp;b&lt;c>d&quot;e&#xD;f&#x9;g&#xA;h'i \xc3\xbc\xf0\x9d\x84\x9e ";
    struct Size {
        const char* name;
        std::size_t text, attribute;  // repetitions of the pieces
        bool shifted;                 // each piece of text after 0 to 8 more plain characters
    };
    const Size sizes[] = {{"small", 1, 1, false},
                          {"large text", 4000, 1, false},
                          {"large text and attributes", 4000, 4000, false},
                          {"text read in groups, every character at every place of a group", 400, 1, true}};
    const std::string dir = TempDir();
    for (const Size& size : sizes) {
        std::string text = repeat(textPiece, size.text);
        if (size.shifted) {
            text.clear();
            for (std::size_t i = 0; i < size.text; ++i)
                text += std::string(i % 9, 'x') + textPiece;
        }
        const std::string attribute = repeat(attributePiece, size.attribute);
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--before-->\n<?pi before?>\n"
                                "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\" big=\"" + attribute + "\">\n"
                                "<p:e p:a=\"" + attribute + "\" z=\"1\">" + text + "</p:e><![CDATA[" +
                                repeat("<&>]\r\n", size.text) + "]]>\n<f xmlns=\"\" q=\"" + attribute + "\">" +
                                text + "<g/><!--" + repeat("a&b<c>", size.text) + "--><?pi " +
                                repeat("&<x>", size.text) + "?></f>\n</r>\n<!--after-->\n";
        const std::string path = dir + "/doc.xml";
        WriteFile(path, xml);
        auto ours = [&](bool exclusive, bool comments, const std::string& apex, bool asNodeSet) {
            TransformData data;
            data.SetBytesFromText(xml);
            EXPECT_TRUE(data.ToXml());
            std::vector<unsigned char> out;
            if (asNodeSet) {
                auto set = data.Materialize();
                EXPECT_TRUE(CanonicalizeNode(nullptr, exclusive, comments, out, data.document.get(), set.get()));
            } else if (apex == "/") {
                EXPECT_TRUE(CanonicalizeData(data, exclusive, comments, out));
            } else {
                XPathResult found;
                EXPECT_EQ(EvaluateXPathRaw(data.document.get(), apex, {}, nullptr, found), kXPathOk);
                EXPECT_FALSE(found.nodes.empty());
                if (found.nodes.empty())
                    return std::string();
                auto* start = const_cast<xercesc::DOMNode*>(found.nodes.front());
                EXPECT_TRUE(CanonicalizeNode(start, exclusive, comments, out, data.document.get()));
            }
            return std::string(out.begin(), out.end());
        };
        for (bool exclusive : {false, true}) {
            const std::string how = std::string(size.name) + (exclusive ? ", exclusive" : ", inclusive");
            std::string expected;
            ASSERT_EQ(FiligreeTest::Run({"xmllint", exclusive ? "--exc-c14n" : "--c14n", path}, expected), 0);
            EXPECT_EQ(ours(exclusive, true, "/", false), expected) << how << ": the whole document";
            EXPECT_EQ(ours(exclusive, true, "/", true), expected) << how << ": the document as a node-set";
            if (!lxml)
                continue;
            for (const char* apex : {"/*/*[1]", "/*/*[2]"}) {
                std::vector<std::string> argv{"/usr/bin/python3", std::string(XMLSIG_VECTOR_DIR) + "/../LxmlC14n.py",
                                              path, apex};
                if (exclusive)
                    argv.push_back("exclusive");
                ASSERT_EQ(FiligreeTest::Run(argv, expected), 0);
                EXPECT_EQ(ours(exclusive, false, apex, false), expected) << how << ": the subtree " << apex;
            }
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A clock for the work budget that watches the canonical form being written:
// each look notes its size, and once it holds stopAt bytes the deadline has
// passed.
struct WatchingClock {
    static inline const std::vector<unsigned char>* out = nullptr;
    static inline std::size_t stopAt = 0;
    static inline std::vector<std::size_t> seen;
    static WorkBudget::Clock::time_point Now()
    {
        const std::size_t size = out ? out->size() : 0;
        seen.push_back(size);
        return WorkBudget::Clock::time_point(size >= stopAt ? std::chrono::hours(1) : std::chrono::hours(0));
    }
};

// One text node or attribute value of megabytes is written in slices that
// look at the budget: between two looks at its clock the canonical form grows
// by less than a megabyte, and a deadline that passes in the middle of the
// value stops the work there instead of at its end.
TEST(LargeValues, OneValueLooksAtTheBudgetWhileItIsWritten)
{
    const std::string value(4 * 1024 * 1024, 'a');
    const std::string documents[] = {"<r>" + value + "&amp;&lt;</r>", "<r a=\"" + value + "&amp;&lt;\"/>"};
    for (const std::string& xml : documents) {
        const std::string what = xml.substr(0, 5);
        WorkBudget::Limits limits;
        limits.now = &WatchingClock::Now;
        for (const std::size_t stopAt : {std::size_t(-1), std::size_t{1} << 20}) {
            std::vector<unsigned char> out;
            WatchingClock::out = &out;
            testsupport::SmallWorkBudget watched(limits);
            WatchingClock::stopAt = stopAt;
            WatchingClock::seen.clear();
            TransformData data;
            data.SetBytesFromText(xml);
            ASSERT_TRUE(data.ToXml());
            Log().Clear();
            const bool done = CanonicalizeData(data, false, false, out);
            if (stopAt == std::size_t(-1)) {
                ASSERT_TRUE(done) << what;
                EXPECT_GT(out.size(), value.size()) << what;
                std::size_t widest = 0;
                for (std::size_t i = 1; i < WatchingClock::seen.size(); ++i)
                    if (WatchingClock::seen[i] > WatchingClock::seen[i - 1])
                        widest = std::max(widest, WatchingClock::seen[i] - WatchingClock::seen[i - 1]);
                widest = std::max(widest, out.size() - WatchingClock::seen.back());
                EXPECT_LT(widest, std::size_t{1} << 20) << what << ": written between two looks at the clock";
            } else {
                EXPECT_FALSE(done) << what;
                EXPECT_TRUE(Log().HasError("c14n stopped: work budget exceeded (time)")) << what;
                EXPECT_LT(out.size(), std::size_t{2} << 20) << what << ": the work went on past its deadline";
            }
            WatchingClock::out = nullptr;
        }
    }
}

}  // namespace

namespace {

// The canonical form of a whole document or subtree is that of the same nodes
// listed one by one: inherited and redeclared bindings, undeclarations of the
// default namespace and their ends, xml: attributes above the apex, sorted
// attributes and declarations, comments and processing instructions at the
// top and inside, with and without comments.
TEST(SubtreeForms, AgreeWithTheSameNodesListed)
{
    const std::string documents[] = {
        "<?pi top?><!--c0--><r xmlns=\"urn:d\" xmlns:a=\"urn:a\" xml:lang=\"de\" z=\"1\" a:y=\"2\">"
        "<s xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" b:x=\"1\" a=\"&lt;&amp;&quot;&#9;\" xml:space=\"preserve\">"
        "<t xmlns=\"\" xmlns:a=\"urn:a2\"><u xmlns=\"urn:d\"><v xmlns=\"\"/></u><!--c1--><?p d?>x&amp;y&gt;"
        "<![CDATA[<z>]]></t><w xmlns:b=\"urn:b\"/></s><b:e xmlns:b=\"urn:b2\"/></r><!--c2-->",
        "<a:r xmlns:a=\"urn:a\"><e xmlns=\"\" a:k=\"v\" k=\"w\"><f xmlns:c=\"urn:c\" c:q=\"1\"/></e>\n"
        "<g xml:lang=\"en\"><h xml:lang=\"fr\"/><i/></g></a:r>",
    };
    const char* apexes[] = {"/", "/*", "/*/*[1]", "/*/*[1]/*[1]", "/*/*[last()]", "/*/*[1]/*[1]/*[1]"};
    for (const std::string& xml : documents) {
        for (const char* apex : apexes) {
            if (std::strcmp(apex, "/*/*[1]/*[1]/*[1]") == 0 && xml.find("<v") == std::string::npos)
                continue;
            for (bool comments : {false, true}) {
                TransformData data;
                data.SetBytesFromText(xml);
                ASSERT_TRUE(data.ToXml());
                xercesc::DOMNode* start = nullptr;
                if (std::strcmp(apex, "/") != 0) {
                    XPathResult found;
                    ASSERT_EQ(EvaluateXPathRaw(data.document.get(), apex, {}, nullptr, found), kXPathOk) << apex;
                    ASSERT_FALSE(found.nodes.empty()) << apex;
                    start = const_cast<xercesc::DOMNode*>(found.nodes.front());
                }
                NodeSelection listed;
                ForEachInSubtree(start ? start : data.document.get(),
                                 [&](const xercesc::DOMNode* node) { listed.insert(node); });
                std::vector<unsigned char> whole, one;
                ASSERT_TRUE(CanonicalizeNode(start, false, comments, whole, data.document.get()));
                ASSERT_TRUE(CanonicalizeNode(nullptr, false, comments, one, data.document.get(), &listed));
                EXPECT_EQ(std::string(whole.begin(), whole.end()), std::string(one.begin(), one.end()))
                    << xml.substr(0, 40) << " " << apex << (comments ? " with comments" : "");
            }
        }
    }
}

// Short texts and attribute values are steps of the budget: the clocks (a
// system call each) are looked at now and then while many of them are
// written, not once per value.
TEST(SubtreeForms, ShortValuesLookAtTheClocksNowAndThen)
{
    std::string xml = "<r>";
    for (int i = 0; i < 5000; ++i)
        xml += "<p n=\"1\">Zeile 100 EUR</p>";
    xml += "</r>";
    for (bool exclusive : {false, true}) {
        WorkBudget::Limits limits;
        limits.now = &WatchingClock::Now;
        testsupport::SmallWorkBudget watched(limits);
        WatchingClock::out = nullptr;
        WatchingClock::stopAt = std::size_t(-1);
        WatchingClock::seen.clear();
        TransformData data;
        data.SetBytesFromText(xml);
        ASSERT_TRUE(data.ToXml());
        WatchingClock::seen.clear();
        std::vector<unsigned char> out;
        ASSERT_TRUE(CanonicalizeData(data, exclusive, false, out));
        EXPECT_LT(WatchingClock::seen.size(), 1000u) << (exclusive ? "exclusive" : "inclusive")
                                                     << ": looks for 15,000 nodes";
    }
}

}  // namespace

// filigree's transform chain as a web page's signature request drives it:
// XPath and XPath Filter 2.0 transforms, inclusive and exclusive canonical
// forms (with an InclusiveNamespaces prefix list), the enveloped-signature
// transform, over enveloping content (imported into a dsig:Object) and over
// a signature environment the signature goes into; one to three references,
// each with its own chain, under a memory cap the input chooses, so that
// the work budget stops the work at any point of it.
//
// The input drives a generator: the documents are rich in namespace
// declarations, default namespace undeclarations (xmlns=""), xml:lang and
// xml:space, prefixed elements and attributes, comments, processing
// instructions and text; the expressions use the prefixes the document
// declares (sometimes bound to other namespaces), namespace and ancestor
// axes, here() and id(). An input starting with '<' is a request body
// itself (what stands inside sl:CreateXMLSignatureRequest after the
// KeyboxIdentifier), for hand-written cases.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "libs/workbudget/WorkBudget.h"
#include "xmlsig/filigree.h"

namespace {

// kDsig is the signature namespace, used for the Transforms element and the enveloped-signature
// URI; kSl is the request's namespace.
const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
const std::string kSl = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#";

// Reads choices from the input; past its end every choice is the first.
class Choices {
public:
    // Choices only reads forward, so the order of calls across the makers decides which byte feeds
    // which choice; reordering those calls changes what a saved corpus input produces.
    Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Past the end Byte returns 0, so Below returns 0 and OneIn returns true; an empty input
    // yields the smallest body every maker allows.
    unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Below(0) reads no byte and returns 0; otherwise it takes one byte modulo n, so byte 13 with
    // n = 5 gives 3.
    unsigned Below(unsigned n) { return n ? Byte() % n : 0; }
    bool OneIn(unsigned n) { return Below(n) == 0; }
    // Pick takes its bound from the array's own size, so a list can grow without changes here.
    template <typename T, size_t N>
    const T& Pick(const T (&items)[N]) { return items[Below(N)]; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Prefixes and namespaces the documents and expressions share. "dsig" also
// names a namespace that is not the signature's, and one URI is bound to
// two prefixes.
const char* const kPrefixes[] = {"a", "b", "c", "dsig", "xml2"};
// Index 4 repeats index 0 and index 3 is the signature namespace, so independent picks can bind a
// second prefix to a URI already in scope or bind any prefix to the signature namespace.
const char* const kUris[] = {"urn:a", "urn:b", "urn:c", "http://www.w3.org/2000/09/xmldsig#", "urn:a"};
const char* const kLocalNames[] = {"e", "f", "g", "doc", "p"};
// Texts are inserted as they stand, so each one is already escaped markup and its entity
// references stay references in the XML.
const char* const kTexts[] = {"Grüße", " ", "a &amp; b", "&lt;x&gt;", "\t\r\n", "x", "€ 1,-", "  t  "};

// Builds ` name="value"` with a leading space and the value unescaped; every caller passes values
// without quotes, '<' or '&'.
std::string Attribute(const std::string& name, const std::string& value)
{
    return " " + name + "=\"" + value + "\"";
}

// A document of at most kMaxElements elements; its prefixes are declared
// where they are used.
class DocumentMaker {
public:
    explicit DocumentMaker(Choices& choices) : c_(choices) {}

    std::string Make()
    {
        // scope is one stack shared down the recursion, with inner declarations at the back, so a
        // search from the back finds the binding in force.
        std::vector<std::pair<std::string, std::string>> scope;  // prefix, uri ("" prefix: default)
        return Element(scope, 0);
    }

private:
    static constexpr int kMaxElements = 24;
    static constexpr int kMaxDepth = 6;

    // Returns the URI of the innermost binding of the prefix, or nullptr when neither this element
    // nor an ancestor declares it.
    static const std::string* Bound(const std::vector<std::pair<std::string, std::string>>& scope,
                                    const std::string& prefix)
    {
        for (auto it = scope.rbegin(); it != scope.rend(); ++it)
            if (it->first == prefix)
                return &it->second;
        return nullptr;
    }

    std::string Element(std::vector<std::pair<std::string, std::string>>& scope, int depth)
    {
        // elements_ counts every element of the document, not just this level, so kMaxElements
        // caps the whole tree.
        ++elements_;
        // The size is kept so the declarations this element pushes can be popped at its end tag.
        const size_t scopeSize = scope.size();
        std::string attributes;
        // names holds every attribute name on this start tag, declarations included, so no name is
        // written twice, which would make the document ill-formed.
        std::set<std::string> names;
        // Declarations: prefixes, a default namespace or its undeclaration.
        for (unsigned n = c_.Below(4); n > 0; --n) {
            // Kind 0 (one in six) is the default namespace, and half of those undeclare it with an
            // empty value.
            const unsigned kind = c_.Below(6);
            if (kind == 0) {
                if (names.insert("xmlns").second) {
                    const bool undeclare = c_.OneIn(2);
                    const std::string uri = undeclare ? "" : c_.Pick(kUris);
                    attributes += Attribute("xmlns", uri);
                    scope.emplace_back("", uri);
                }
                continue;
            }
            const std::string prefix = c_.Pick(kPrefixes);
            // A prefix already declared on this element is skipped, and no URI choice is read for
            // it.
            if (names.insert("xmlns:" + prefix).second) {
                const std::string uri = c_.Pick(kUris);
                attributes += Attribute("xmlns:" + prefix, uri);
                scope.emplace_back(prefix, uri);
            }
        }
        // The element's name, prefixed when the prefix is bound here.
        std::string name = c_.Pick(kLocalNames);
        // Two elements in three try a prefix; an unbound one leaves the name unprefixed, so no
        // element uses an undeclared prefix.
        if (!c_.OneIn(3)) {
            const std::string prefix = c_.Pick(kPrefixes);
            if (Bound(scope, prefix))
                name = prefix + ":" + name;
        }
        for (unsigned n = c_.Below(4); n > 0; --n) {
            std::string attribute;
            std::string value = "v" + std::to_string(c_.Below(3));
            switch (c_.Below(6)) {
            case 0:
                attribute = "xml:lang";
                value = c_.OneIn(3) ? "" : c_.OneIn(2) ? "de" : "en-GB";
                break;
            case 1:
                attribute = "xml:space";
                value = c_.OneIn(2) ? "preserve" : "default";
                break;
            case 2:
                attribute = "Id";
                // Ids run i0, i1, ... across the document, so the expressions' id('i0') to
                // id('i2') can find them.
                value = "i" + std::to_string(ids_++);
                break;
            case 3: {
                // One local name per prefix: two prefixes of one URI never
                // make the same attribute twice.
                const unsigned which = c_.Below(sizeof kPrefixes / sizeof kPrefixes[0]);
                const std::string prefix = kPrefixes[which];
                if (Bound(scope, prefix))
                    attribute = prefix + ":at" + std::to_string(which);
                break;
            }
            default:
                attribute = c_.OneIn(2) ? "at" : "b";
                break;
            }
            // Case 3 with an unbound prefix leaves attribute empty, and nothing is written.
            if (!attribute.empty() && names.insert(attribute).second)
                attributes += Attribute(attribute, value);
        }
        std::string out = "<" + name + attributes + ">";
        // Up to four children; kinds 0 and 1 recurse only while the tree is under both the element
        // and the depth limit.
        for (unsigned n = c_.Below(5); n > 0; --n) {
            switch (c_.Below(6)) {
            case 0:
            case 1:
                if (elements_ < kMaxElements && depth < kMaxDepth) {
                    out += Element(scope, depth + 1);
                    break;
                }
                // At either limit the child becomes text instead.
                [[fallthrough]];
            case 2:
                out += c_.Pick(kTexts);
                break;
            case 3:
                out += "<!-- c" + std::to_string(c_.Below(3)) + " -->";
                break;
            case 4:
                out += "<?pi d" + std::to_string(c_.Below(3)) + "?>";
                break;
            default:
                out += "<![CDATA[<&>]]>";
                break;
            }
        }
        out += "</" + name + ">";
        // Pops this element's declarations so its siblings do not see them.
        scope.resize(scopeSize);
        return out;
    }

    Choices& c_;
    int elements_ = 0;
    int ids_ = 0;
};

// An expression with the given prefixes (some of them bound to other
// namespaces than the document's).
class ExpressionMaker {
public:
    explicit ExpressionMaker(Choices& choices) : c_(choices) {}

    // Evaluated per node, as the XPath transform does.
    std::string Predicate(int depth = 0)
    {
        // Below depth 2, three kinds in eight combine subexpressions, so and/or/not nest at most
        // two levels.
        if (depth < 2) {
            switch (c_.Below(8)) {
            case 0:
                return "(" + Predicate(depth + 1) + ") and (" + Predicate(depth + 1) + ")";
            case 1:
                return "(" + Predicate(depth + 1) + ") or (" + Predicate(depth + 1) + ")";
            case 2:
                return "not(" + Predicate(depth + 1) + ")";
            default:
                break;
            }
        }
        static const char* const kAxes[] = {"self", "ancestor-or-self", "parent", "ancestor", "child"};
        switch (c_.Below(14)) {
        case 0:
            return std::string(c_.Pick(kAxes)) + "::" + Name();
        case 1:
            return "self::text()";
        case 2:
            return c_.OneIn(2) ? "self::comment()" : "self::processing-instruction()";
        case 3:
            // The > is written as &gt; because the expression is element text in the request.
            return "count(namespace::*) " + std::string(c_.OneIn(2) ? "&gt; " : "= ") + std::to_string(c_.Below(5));
        case 4:
            // The union adds one node unless the node is already among its parent's namespace
            // nodes, so this holds exactly for nodes that are not.
            return "count(../namespace::*) != count(../namespace::* | .)";
        case 5:
            return c_.OneIn(2) ? "lang('de')" : "ancestor-or-self::*[@xml:lang='en-GB']";
        case 6:
            return "ancestor-or-self::*[@xml:space='preserve']";
        case 7:
            return "local-name()='" + std::string(c_.Pick(kLocalNames)) + "'";
        case 8:
            return "namespace-uri()='" + std::string(c_.Pick(kUris)) + "'";
        case 9:
            // The dsig prefix here is the one Transforms binds to the signature namespace, since
            // Declarations never redeclares it.
            return "count(ancestor-or-self::dsig:Signature) = 0";
        case 10:
            return "self::node()[@" + Name() + "]";
        case 11:
            return "string(self::node()) = '" + std::string(c_.OneIn(2) ? "x" : "") + "'";
        case 12:
            // here() refers to the node of the expression itself inside the transform.
            return c_.OneIn(2) ? "true()" : "id('i0') or here()";
        default:
            return "name()='" + Name() + "'";
        }
    }

    // A node-set, as the steps of a Filter 2.0 transform select one.
    std::string NodeSet()
    {
        switch (c_.Below(12)) {
        case 0:
            return "/";
        case 1:
            return "//" + Name();
        case 2:
            return "//@*";
        case 3:
            return "//namespace::*";
        case 4:
            return "//text() | //comment()";
        case 5:
            return "id('i" + std::to_string(c_.Below(3)) + "')";
        case 6:
            return "here()/ancestor::dsig:Signature[1]";
        case 7:
            return "//*[@xml:lang or @xml:space]";
        case 8:
            return "//*[namespace-uri()='" + std::string(c_.Pick(kUris)) + "']";
        case 9:
            return "//" + Name() + "/..";
        case 10:
            return "//processing-instruction()";
        default:
            // Predicate(1) allows one level of and/or/not inside the filter.
            return "//*[" + Predicate(1) + "]";
        }
    }

    // Declarations for the element holding the expression.
    std::string Declarations()
    {
        std::string out;
        // Starts with dsig so the signature prefix is never rebound on the expression's element;
        // other prefixes may go to any URI, including one the document binds to a different
        // prefix.
        std::set<std::string> declared{"dsig"};
        for (unsigned n = c_.Below(4); n > 0; --n) {
            const std::string prefix = c_.Pick(kPrefixes);
            if (declared.insert(prefix).second)
                out += Attribute("xmlns:" + prefix, c_.Pick(kUris));
        }
        // An XPath 1.0 name test without a prefix ignores the default namespace, so this
        // declaration does not change what unprefixed names select.
        if (c_.OneIn(4))
            out += Attribute("xmlns", c_.Pick(kUris));
        return out;
    }

private:
    // A quarter of names are the wildcard and one in three stays unprefixed; the rest take any
    // prefix, whether or not this context declares it.
    std::string Name()
    {
        std::string local = c_.OneIn(4) ? "*" : c_.Pick(kLocalNames);
        if (c_.OneIn(3))
            return local;
        return std::string(c_.Pick(kPrefixes)) + ":" + local;
    }

    Choices& c_;
};

std::string Transforms(Choices& c, bool enveloped)
{
    ExpressionMaker expressions(c);
    std::string out = "<dsig:Transforms xmlns:dsig=\"" + kDsig + "\">";
    // One to three transforms per reference.
    for (unsigned n = 1 + c.Below(3); n > 0; --n) {
        // Kind 5, the enveloped-signature transform, is reachable only through Below(6), that is,
        // only when the references point at the signature environment.
        switch (c.Below(enveloped ? 6 : 5)) {
        case 0:
        case 1:
            out += "<dsig:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><dsig:XPath" +
                   expressions.Declarations() + ">" + expressions.Predicate() + "</dsig:XPath></dsig:Transform>";
            break;
        case 2: {
            static const char* const kFilters[] = {"union", "intersect", "subtract"};
            out += "<dsig:Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">";
            // One to three filter steps, each with its own declarations and one of union,
            // intersect or subtract.
            for (unsigned steps = 1 + c.Below(3); steps > 0; --steps)
                out += "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\"" + expressions.Declarations() +
                       " Filter=\"" + c.Pick(kFilters) + "\">" + expressions.NodeSet() + "</f:XPath>";
            out += "</dsig:Transform>";
            break;
        }
        case 3: {
            // The exclusive form's URI ends in # either way, and WithComments is appended after
            // it.
            out += "<dsig:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#" +
                   std::string(c.OneIn(2) ? "WithComments" : "") + "\">";
            if (!c.OneIn(3)) {
                // The list may repeat a token and may name a prefix that no element declares, as
                // "none" is.
                static const char* const kListed[] = {"#default", "a", "b", "c", "dsig", "xml2", "none"};
                std::string list;
                for (unsigned k = 1 + c.Below(3); k > 0; --k)
                    list += (list.empty() ? "" : " ") + std::string(c.Pick(kListed));
                out += "<ec:InclusiveNamespaces xmlns:ec=\"http://www.w3.org/2001/10/xml-exc-c14n#\" PrefixList=\"" +
                       list + "\"/>";
            }
            out += "</dsig:Transform>";
            break;
        }
        case 4:
            // The inclusive form, with or without comments.
            out += "<dsig:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315" +
                   std::string(c.OneIn(2) ? "#WithComments" : "") + "\"/>";
            break;
        default:
            out += "<dsig:Transform Algorithm=\"" + kDsig + "enveloped-signature\"/>";
            break;
        }
    }
    return out + "</dsig:Transforms>";
}

std::string DataObjectInfo(const std::string& structure, const std::string& dataObject, const std::string& transforms)
{
    // Every data object declares application/xml as its final MIME type.
    return "<sl:DataObjectInfo Structure=\"" + structure + "\">" + dataObject + "<sl:TransformsInfo>" + transforms +
           "<sl:FinalDataMetaInfo><sl:MimeType>application/xml</sl:MimeType></sl:FinalDataMetaInfo>"
           "</sl:TransformsInfo></sl:DataObjectInfo>";
}

std::string MakeBody(Choices& c)
{
    // One choice covers the whole body: either every reference is detached with Reference="" on
    // the signature environment, or every reference encloses its own document.
    const bool enveloped = c.OneIn(2);
    std::string body;
    const unsigned references = 1 + c.Below(3);
    for (unsigned i = 0; i < references; ++i) {
        // Each reference's transforms are drawn from the input before its document is.
        const std::string transforms = Transforms(c, enveloped);
        if (enveloped) {
            body += DataObjectInfo("detached", "<sl:DataObject Reference=\"\"/>", transforms);
        } else {
            DocumentMaker maker(c);
            body += DataObjectInfo("enveloping", "<sl:DataObject><sl:XMLContent>" + maker.Make() +
                                                     "</sl:XMLContent></sl:DataObject>", transforms);
        }
    }
    if (enveloped) {
        DocumentMaker maker(c);
        static const char* const kLocations[] = {"/*", "/*/*[1]", "//*[last()]", "/*/*[2]"};
        // Index 0 to 2 and an XPath location choose where in the environment the signature goes;
        // the location may select no element of the generated document.
        body += "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent>" + maker.Make() +
                "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation Index=\"" +
                std::to_string(c.Below(3)) + "\">" + c.Pick(kLocations) + "</sl:SignatureLocation></sl:SignatureInfo>";
    }
    return body;
}

// A self-signed P-256 certificate, Base64 DER, made once.
std::string SigningCertificate()
{
    // A fresh P-256 key signs its own certificate, with subject and issuer the same name.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // Version value 2 is X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    // Valid from now for 365 days of 86400 seconds.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Fuzz"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL: 300 bytes need 4*100+1 =
    // 401, of which the 400 written are kept.
    std::string base64(4 * ((static_cast<size_t>(length) + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, length);
    base64.resize(static_cast<size_t>(written));
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return base64;
}

const std::string& Certificate()
{
    // A function-local static runs this once per process, on the first input, so library setup and
    // key generation are not repeated for each input.
    static const std::string certificate = [] {
        // The library is initialized before the certificate is made and before any XmlDSig call
        // below.
        XMLDSIG2_InitLoggingWithCallbacks(nullptr, nullptr, nullptr);
        XMLDSIG2_Initialize();
        return SigningCertificate();
    }();
    return certificate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& certificate = Certificate();
    Choices c(data, size);
    // Memory caps from a few KiB (the work stops early, wherever it stands)
    // to the program's own; the deadline keeps slow inputs short.
    static const size_t kCaps[] = {size_t{16} << 10, size_t{128} << 10, size_t{1} << 20, size_t{16} << 20,
                                   WorkBudget::kMemoryBudget};
    // The first input byte picks the cap, before any choice for the body.
    WorkBudget::LimitsInUse() = {std::chrono::milliseconds(2000), c.Pick(kCaps)};
    std::string body;
    // Byte 0 still picks the cap; when byte 1 is '<', everything from there on is the body as
    // written, so a 2 followed by '<' runs a hand-written body under the 1 MiB cap.
    if (size > 1 && data[1] == '<')
        body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    else
        body = MakeBody(c);
    const std::string request = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sl:CreateXMLSignatureRequest xmlns:sl=\"" +
                                kSl + "\"><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>" + body +
                                "</sl:CreateXMLSignatureRequest>";
    XmlDSigHandle handle = XmlDSigCreate();
    if (XmlDSigInitializeUTF8(handle, request.c_str())) {
        NativeBuffer* toBeSigned = CreateNativeBuffer();
        // Out values that the signing call fills: the reference and image counts and the response
        // length.
        int referenceCount = 0, imageCount = 0, responseLength = 0;
        char id[256];
        // idLength starts as the buffer's size, 256.
        int idLength = sizeof id;
        if (XmlDSigMakeSignatureUTF8(handle, certificate.c_str(), 0, 0, 3, 3, &referenceCount, &imageCount,
                                     toBeSigned, &responseLength, id, &idLength)) {
            // The response buffer is sized from the length the signing call reported.
            std::string response(static_cast<size_t>(responseLength), '\0');
            int length = responseLength;
            XmlDSigGetXMLResponseUTF8(handle, response.data(), &length);
            // Fetches each reference's object once, into a fresh buffer that is freed right after.
            for (int i = 0; i < referenceCount; ++i) {
                NativeBuffer* object = CreateNativeBuffer();
                char mime[256];
                int mimeLength = sizeof mime;
                XmlDSigGetSigObjectUTF8(handle, i, mime, &mimeLength, object);
                FreeNativeBuffer(object);
            }
        }
        // Freed whether or not the signature was made.
        FreeNativeBuffer(toBeSigned);
    }
    // Cleanup runs even when initialization failed.
    XmlDSigCleanUp(handle);
    // The limits are reset before returning, so the caps chosen for this input do not stay in
    // force after it.
    WorkBudget::LimitsInUse() = {};
    return 0;
}

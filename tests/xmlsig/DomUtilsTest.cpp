// DOM utilities and the safe parser: walking, serialising, importing, and
// hostile input that must fail cleanly.
#include <vector>

#include <gtest/gtest.h>
#include <xercesc/framework/MemBufFormatTarget.hpp>

#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/TransformData.h"
#include "xmlsig/XmlDSigString.h"

using namespace Filigree;
using namespace FiligreeTest;
using xercesc::DOMNode;

namespace {

// Collects what the walk callback sees: order gets each visited name in call order, and stopAt
// names the node whose first call asks the walk to stop going down.
struct Visit {
    std::vector<std::string> order;
    std::string stopAt;
};

// Callback handed to WalkDom, with the Visit passed through user; a call made after a node's
// children is written with a leading "/", so r's pair of calls gives "r" and later "/r".
void Record(DOMNode* node, bool* goOn, void* user, bool after)
{
    auto* v = static_cast<Visit*>(user);
    v->order.push_back((after ? "/" : "") + NodeName(node));
    // Only the call before the children can stop, so a stop at "a" still records "/a" but never
    // reaches its child x.
    if (!after && NodeName(node) == v->stopAt)
        *goOn = false;
}

// WalkDom is expected to visit a node, then its children from last to first, depth first: for r
// with children a(x), b, c that gives r, c, b, a, x; with the second flag set, every node also
// gets a closing call after its children.
TEST(DomUtils, WalkVisitsChildrenLastToFirst)
{
    SharedDocument doc = Parse("<r><a><x/></a><b/><c/></r>");
    Visit v;
    ASSERT_TRUE(WalkDom(doc->getDocumentElement(), &v, true, false, Record, nullptr));
    EXPECT_EQ(v.order, (std::vector<std::string>{"r", "c", "b", "a", "x"}));
    Visit stop{{}, "a"};
    ASSERT_TRUE(WalkDom(doc->getDocumentElement(), &stop, true, true, Record, nullptr));
    // The stop at "a" drops only x; the closing calls of a and r still come, and since a is
    // visited last nothing else is left to skip.
    EXPECT_EQ(stop.order, (std::vector<std::string>{"r", "c", "/c", "b", "/b", "a", "/a", "/r"}));
    Log().Clear();
    // Both call flags false is refused with a logged error, as are a null callback and a null
    // start node; Clear first so HasError sees only these lines.
    EXPECT_FALSE(WalkDom(doc->getDocumentElement(), &v, false, false, Record, nullptr));
    EXPECT_TRUE(Log().HasError("callback function will never be called"));
    EXPECT_FALSE(WalkDom(doc->getDocumentElement(), &v, true, false, nullptr, nullptr));
    EXPECT_TRUE(Log().HasError("sorry no callback function"));
    EXPECT_FALSE(WalkDom(nullptr, &v, true, false, Record, nullptr));
    EXPECT_TRUE(Log().HasError("parent node is NULL"));
}

TEST(DomUtils, Serialisation)
{
    SharedDocument doc = Parse("<r><t>a&lt;b</t><m>one<e/>two</m><empty/></r>");
    DOMNode* t = doc->getDocumentElement()->getFirstChild();
    // A null node gives an empty string, while a lone text node gives its data unescaped ("a<b")
    // and the same text inside its element comes back escaped.
    EXPECT_EQ(SerializeDomNode(nullptr), "");
    EXPECT_EQ(SerializeDomNode(t->getFirstChild()), "a<b");
    EXPECT_EQ(SerializeDomNode(t), "<t>a&lt;b</t>");
    // SerializeChildNodes writes only the children, joined without separators, so an element with
    // none gives the empty string.
    EXPECT_EQ(SerializeChildNodes(t->getNextSibling()), "one<e/>two");
    EXPECT_EQ(SerializeChildNodes(t->getNextSibling()->getNextSibling()), "");
}

// The serialiser's own bytes for node, without the library's text writer.
std::string XercesSerialized(const DOMNode* node)
{
    // The "LS" feature asks the registry for an implementation that can make serialisers; the
    // bytes go to an in-memory target as UTF-8.
    xercesc::DOMImplementation* impl = xercesc::DOMImplementationRegistry::getDOMImplementation(u"LS");
    xercesc::MemBufFormatTarget target;
    xercesc::DOMLSSerializer* serializer = impl->createLSSerializer();
    xercesc::DOMLSOutput* output = impl->createLSOutput();
    output->setEncoding(u"UTF-8");
    output->setByteStream(&target);
    bool written = false;
    try {
        // Any exception or a false return from write leaves written false, and the result is then
        // the empty string rather than a partial buffer.
        written = serializer->write(node, output);
    } catch (...) {
    }
    // Both objects come from the implementation and are released here by hand; the memory target
    // lives on the stack.
    output->release();
    serializer->release();
    return written ? std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen()) : "";
}

// Text nodes are written by the library itself: the bytes are the
// serialiser's for every kind of character, text between elements and
// adjacent text nodes included.
TEST(DomUtils, TextIsWrittenAsTheSerialiserWritesIt)
{
    // Beyond ordinary text, the list holds unpaired surrogates, control characters, non-characters
    // and the empty string, so both writers are compared on input that is not well-formed.
    std::vector<std::u16string> cases = {
        u"plain text",
        u"a&b<c>d\"e'f ]]> &amp;",
        u"tab\tline\nreturn\r\nend",
        u"\u007f\u0085\u00a0\u00e9\u07ff\u0800\u20ac\u2028\ud7ff\ue000\ufffd",
        u"pair \U0001F600 and \U0010FFFF",
        std::u16string(u"lone high ") + char16_t(0xD800) + u" here",
        std::u16string(u"lone low ") + char16_t(0xDC00),
        std::u16string(u"ends high ") + char16_t(0xDBFF),
        std::u16string(u"control ") + char16_t(0x01) + u" x",
        std::u16string(u"not a character ") + char16_t(0xFFFE) + char16_t(0xFFFF),
        u"",
    };
    // Text is read in groups of characters: each character that is not
    // written as it is, at every place of a group and at the text's end.
    const std::u16string odd[] = {u"&", u"<", u">", u"\r", u"\t", u"\n", u"\u00e9", u"\u20ac", u"\U0001F600",
                                  u"\u0001", std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                  u"\uFFFE", u"\u007f"};
    // Each of the 14 odd characters goes into 18 texts: at offsets 0 to 8 followed by twelve
    // characters, and at the very end after 10 to 18 characters, adding 252 texts to the 11 above.
    for (const std::u16string& c : odd)
        for (std::size_t at = 0; at < 9; ++at) {
            cases.push_back(std::u16string(at, u'x') + c + u"yz0123456789");
            cases.push_back(u"0123456789" + std::u16string(at, u'x') + c);
        }
    for (const std::u16string& text : cases) {
        SCOPED_TRACE(ToUtf8(text.data(), text.size()));
        // A fresh document per text keeps the nodes of one case out of the next.
        SharedDocument doc = Parse("<r a='1'><e/></r>");
        xercesc::DOMElement* root = doc->getDocumentElement();
        // The text is placed before <e/>, after it and inside it, and "next<" right after the
        // second copy makes two adjacent text nodes, so text between elements and merged runs are
        // both covered.
        root->insertBefore(doc->createTextNode(text.c_str()), root->getFirstChild());
        root->appendChild(doc->createTextNode(text.c_str()));
        root->appendChild(doc->createTextNode(u"next<"));
        root->getFirstChild()->getNextSibling()->appendChild(doc->createTextNode(text.c_str()));
        // Both the whole document and the root element must match the serialiser byte for byte.
        EXPECT_EQ(SerializeDomNode(doc.get()), XercesSerialized(doc.get()));
        EXPECT_EQ(SerializeDomNode(root), XercesSerialized(root));
    }
    // A text node of its own gives its data, unescaped, as before.
    SharedDocument doc = Parse("<r>x&amp;y</r>");
    // Unlike text inside an element, a text node serialised by itself gives its data unescaped:
    // "x&amp;y" parses to "x&y" and comes back as exactly that.
    EXPECT_EQ(SerializeDomNode(doc->getDocumentElement()->getFirstChild()), "x&y");
}

// The children of node as text: kinds, names, namespaces, values, and every
// attribute in the element's own order.
std::string Dump(const DOMNode* node)
{
    // Writes each child as "[type name {namespace} value", its attributes as "
    // @name{namespace}=value" in map order, then its own children the same way before the closing
    // "]".
    std::string out;
    for (const DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) {
        // The type is the DOM node-type number, for example 1 for an element and 3 for text.
        out += "[" + std::to_string(child->getNodeType()) + " " + NodeName(child) + " {" + NamespaceUri(child) + "} " +
               ToUtf8(child->getNodeValue());
        if (const xercesc::DOMNamedNodeMap* attributes = child->getAttributes())
            for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
                out += " @" + NodeName(attributes->item(i)) + "{" + NamespaceUri(attributes->item(i)) + "}=" +
                       ToUtf8(attributes->item(i)->getNodeValue());
        out += Dump(child) + "]";
    }
    return out;
}

// Content nodes given namespace declarations in place are the tree that
// writing them out and parsing the text gives, declarations inherited from
// above the content included; where that text reads back differently in
// other ways, nothing is claimed.
TEST(DomUtils, NamespacesAsWrittenEqualAParseOfTheText)
{
    // Each content is put under a holder whose ancestors declare h, r, s and a default namespace,
    // so prefixes used but not declared in the content come from above.
    struct Case {
        const char* content;
        bool same;  // the tree in place equals the parsed text
    } cases[] = {
        {"<doc xmlns='urn:d'><row n='1'>t</row><row n='2'/></doc>", true},
        {"lead <a:x xmlns:a='urn:a' z='1' xml:lang='de' b:y='2' xmlns:b='urn:b' m='&amp;&lt;&gt;&quot;'><!-- c -->"
         "<inner xmlns='urn:i'><nons xmlns=''><k/></nons></inner></a:x> tail > text <?pi data?><!-- end -->",
         true},
        {"<p:a xmlns:p='urn:p' xmlns='urn:v'><b/><c xmlns=''><d/></c></p:a>", true},
        {"<r:x r:a='1' h:b='2'><y/></r:x>text<s:z xmlns:s='urn:other'/><plain xmlns=''/>", true},
        {"<e z='1' a='2' xmlns:q='urn:q' q:w='3' xmlns='urn:e'><q:f/><g><![CDATA[<c>]]></g></e>", true},
        {"<a t='x&#9;y'/>", false},
        {"<a t='x&#10;y'/>", false},
        {"<a>line&#13;end</a>", false},
        {"top &amp; text<a/>", false},
        {"top &lt;b/&gt;", false},
        {"top<![CDATA[<c/>]]>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The outer element declares h, the default namespace, r and s, which the fourth case
        // relies on for r: and h: without declaring them itself.
        SharedDocument doc = Parse(std::string("<h:outer xmlns:h='urn:h' xmlns='urn:default' xmlns:r='urn:r' "
                                               "xmlns:s='urn:s'><h:holder>") +
                                   c.content + "</h:holder></h:outer>");
        ASSERT_TRUE(doc);
        auto* holder = static_cast<xercesc::DOMElement*>(doc->getDocumentElement()->getFirstChild());
        const std::string before = Dump(holder);
        std::string error;
        SharedDocument parsed =
            ParseDocument("<filigree-content>" + SerializeChildNodes(holder) + "</filigree-content>", error);
        // If the text does not parse, the expected string starts with "unparsable:", which no Dump
        // can equal.
        const std::string expected = parsed ? Dump(parsed->getDocumentElement()) : "unparsable: " + error;
        // The call must return true exactly for the cases marked same, and then leave the holder's
        // subtree identical to the reparsed one.
        const bool declared = DeclareNamespacesAsWritten(holder);
        EXPECT_EQ(declared, c.same);
        if (c.same)
            EXPECT_EQ(Dump(holder), expected);
        else
            EXPECT_NE(before, expected);  // refused only where the text differs
    }
    // A null holder is refused.
    EXPECT_FALSE(DeclareNamespacesAsWritten(nullptr));
}

// Character data the scanner hands over in pieces (at references, at CDATA,
// comments and instructions, across megabytes) becomes the same nodes as
// ever: one text node for each run of text, the other nodes between them.
TEST(DomUtils, TextInPiecesBecomesOneNodePerRun)
{
    // Each document is paired with the Dump of its root's children: a character reference merges
    // into its surrounding text, while CDATA, comments, instructions and elements split the text
    // into separate runs.
    const struct {
        const char* document;
        const char* nodes;
    } cases[] = {
        {"<r>a&amp;b&lt;c&#x41;d</r>", "[3 #text {} a&b<cAd]"},
        {"<r>a<![CDATA[x&y]]>b</r>", "[3 #text {} a][4 #cdata-section {} x&y][3 #text {} b]"},
        {"<r>a<!--c-->b<?p d?>c</r>", "[3 #text {} a][8 #comment {} c][3 #text {} b][7 p {} d][3 #text {} c]"},
        {"<!DOCTYPE r [<!ENTITY e 'E<i/>F'>]><r>a&e;b</r>", "[3 #text {} aE][1 i {} ][3 #text {} Fb]"},
        {"<r>a<e/>b</r>", "[3 #text {} a][1 e {} ][3 #text {} b]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        SharedDocument doc = Parse(c.document);
        ASSERT_TRUE(doc);
        EXPECT_EQ(Dump(doc->getDocumentElement()), c.nodes);
    }
    // Megabytes of text with references in it: one node holding all of it.
    std::string text, expected;
    // Each round adds 26 characters of input and 16 of expected text, so 100000 rounds give about
    // 2.6 MB to parse and 1.6 MB in one node.
    for (int i = 0; i < 100000; ++i) {
        text += "0123456789 &amp; &lt;&gt; ";
        expected += "0123456789 & <> ";
    }
    SharedDocument doc = Parse("<r>" + text + "</r>");
    ASSERT_TRUE(doc);
    const DOMNode* only = doc->getDocumentElement()->getFirstChild();
    ASSERT_NE(only, nullptr);
    // No next sibling means the whole run, references included, stayed in a single text node.
    EXPECT_EQ(only->getNextSibling(), nullptr);
    EXPECT_EQ(ToUtf8(only->getNodeValue()), expected);
}

TEST(DomUtils, SerialisationOfUtf16InputIsUtf8)
{
    // FF FE is the little-endian UTF-16 byte-order mark; each code unit is then written low byte
    // first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : ToUtf16("<r>Grüße €</r>")) {
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    SharedDocument doc = Parse(utf16);
    ASSERT_TRUE(doc);
    // Whatever the input encoding, serialisation gives UTF-8 text.
    EXPECT_EQ(SerializeDomNode(doc->getDocumentElement()), "<r>Grüße €</r>");
}

TEST(DomUtils, Import)
{
    SharedDocument target = Parse("<target/>");
    // The returned element belongs to the target document but has no parent, so the caller still
    // has to insert it.
    xercesc::DOMElement* imported = ImportXmlToActualDocument(target.get(), "<a xmlns='urn:x'><b/></a>");
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(imported->getOwnerDocument(), target.get());
    EXPECT_EQ(imported->getParentNode(), nullptr);
    Log().Clear();
    // Input without a root element gives null and logs an error.
    EXPECT_EQ(ImportXmlToActualDocument(target.get(), "<!-- no root -->"), nullptr);
    EXPECT_TRUE(Log().HasError("Fehler in ImportXmlToActualDocument, root element is NULL"));
    // Without a target document the overload returns a document of its own holding the parsed
    // tree.
    SharedDocument own = ImportXmlToActualDocument("<a><b/></a>");
    ASSERT_TRUE(own);
    EXPECT_EQ(SerializeDomNode(own->getDocumentElement()), "<a><b/></a>");
}

TEST(DomUtils, TransformDataContentTypes)
{
    SharedDocument doc = Parse("<r><a/><b/></r>");
    TransformData data;
    // The content type follows the last setter or conversion: unknown when empty, XML after
    // SetNode, node list after SetNodes, and bytes after ToBytes.
    EXPECT_EQ(data.GetContentType(), ctUnknown);
    data.SetNode(doc->getDocumentElement()->getFirstChild(), doc);
    EXPECT_EQ(data.GetContentType(), ctXml);
    data.SetNodes({doc->getDocumentElement()->getFirstChild(), doc->getDocumentElement()->getLastChild()}, doc);
    EXPECT_EQ(data.GetContentType(), ctXmlNodeList);
    ASSERT_TRUE(data.ToBytes());
    // The node list is written as the two elements in order, each with start and end tags, unlike
    // SerializeDomNode's "<b/>".
    EXPECT_EQ(data.GetBytesAsText(), "<a></a><b></b>");
    EXPECT_EQ(data.GetContentType(), ctBytes);
    TransformData parsed;
    parsed.SetBytesFromText("<!-- only a comment -->");
    Log().Clear();
    // A comment-only document and an unclosed element both make ToXml fail with their own logged
    // errors.
    EXPECT_FALSE(parsed.ToXml());
    EXPECT_TRUE(Log().HasError("parsed document has no root node"));
    parsed.SetBytesFromText("<open>");
    EXPECT_FALSE(parsed.ToXml());
    EXPECT_TRUE(Log().HasError("parsed document has Fatalas"));
    // A failed ToXml leaves the bytes as they were.
    EXPECT_EQ(parsed.GetBytesAsText(), "<open>");
}

TEST(BadInput, ExternalEntitiesAreNeverRead)
{
    const std::string dir = TempDir();
    WriteFile(dir + "/secret.txt", "TOP-SECRET");
    // Both a general entity and a parameter entity point at the file; the parameter entity is
    // referenced inside the DTD and the general one in the content.
    const std::string xml = "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + dir +
                            "/secret.txt'><!ENTITY % p SYSTEM 'file://" + dir + "/secret.txt'> %p;]><r>&x;</r>";
    std::string error;
    SharedDocument doc = ParseDocument(xml, error);
    // Refusing the document passes too; if it parses, the file's text must not appear in it.
    if (doc) {
        EXPECT_EQ(SerializeDomNode(doc->getDocumentElement()).find("TOP-SECRET"), std::string::npos);
    }
    TransformData data;
    data.SetBytesFromText(xml);
    // The same document through TransformData must also never carry the file's text into its
    // bytes.
    if (data.ToXml() && data.ToBytes()) {
        EXPECT_EQ(data.GetBytesAsText().find("TOP-SECRET"), std::string::npos);
    }
}

TEST(BadInput, EntityExpansionIsLimited)
{
    std::string xml = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>";
    std::string previous = "lol";
    // lol1 to lol9 each hold ten references to the one before, so lol9 expands to 10^9 copies of
    // "lol", which the parser must refuse.
    for (int i = 1; i <= 9; ++i) {
        const std::string name = "lol" + std::to_string(i);
        xml += "<!ENTITY " + name + " '";
        for (int k = 0; k < 10; ++k)
            xml += "&" + previous + ";";
        xml += "'>";
        previous = name;
    }
    xml += "]><lolz>&" + previous + ";</lolz>";
    std::string error;
    EXPECT_FALSE(ParseDocument(xml, error)) << "a billion laughs must be refused";
}

TEST(BadInput, HostileDocumentsFailCleanly)
{
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    for (int i = 0; i < 100000; ++i)
        deep += "</a>";
    // Nesting 100000 deep, bytes that are not valid UTF-8 in text and in an attribute, empty
    // input, plain text and mismatched tags must each fail with a non-empty error.
    const std::string cases[] = {
        deep,
        "<r>\xC3\x28 invalid UTF-8</r>",
        "<r attr='\xFF'/>",
        "",
        "not xml at all",
        "<r><unclosed></r>",
    };
    for (const std::string& xml : cases) {
        std::string error;
        EXPECT_FALSE(ParseDocument(xml, error)) << xml.substr(0, 40);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace

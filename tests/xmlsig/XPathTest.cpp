// XPath evaluation, XPointer parsing and the transform factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/SmallWorkBudget.h"
#include "tests/xmlsig/CreateSupport.h"
#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/Canonicalizer.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/EntityResolver.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/XPathEval.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"
#include "xmlsig/filigree.h"

using namespace Filigree;
using namespace FiligreeTest;

namespace {

const std::string kDoc =
    "<r xmlns:dsig='http://www.w3.org/2000/09/xmldsig#' Id='root'><a Id='x'>one</a><b>two</b></r>";

TEST(XPath, ResultTypes)
{
    struct Case {
        const char* expression;
        int status;
        const char* bytes;
    } cases[] = {
        {"count(//*)", kXPathOk, "3.0000"},
        {"1=1", kXPathOk, "true"},
        {"1=2", kXPathOk, "false"},
        {"string(/*/@Id)", kXPathOk, "root"},
        {"//*[@Id='missing']", kXPathEmpty, ""},
        {"//undeclared:x", kXPathError, ""},
        {"//dsig:x", kXPathEmpty, ""},  // the document's own declarations resolve
        {"count(b)", kXPathOk, "1.0000"},  // the document element is the context node
        {"//*[", kXPathError, ""},
    };
    for (const Case& c : cases) {
        SharedDocument doc = Parse(kDoc);
        TransformData out;
        Log().Clear();
        EXPECT_EQ(EvaluateXPath(out, {}, doc, c.expression), c.status) << c.expression;
        EXPECT_EQ(out.GetBytesAsText(), c.bytes) << c.expression;
    }
    SharedDocument doc = Parse(kDoc);
    TransformData out;
    Log().Clear();
    EXPECT_EQ(EvaluateXPath(out, {}, doc, "//*[@Id='missing']"), kXPathEmpty);
    EXPECT_TRUE(Log().HasError("no node in nodeset"));
}

TEST(XPath, NodeSetsAndPrefixes)
{
    SharedDocument doc = Parse(kDoc);
    TransformData out;
    ASSERT_EQ(EvaluateXPath(out, {}, doc, "/r/a | /r/b"), kXPathOk);
    ASSERT_TRUE(out.ToBytes());
    EXPECT_EQ(out.GetBytesAsText(),
              "<a xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"x\">one</a>"
              "<b xmlns:dsig=\"http://www.w3.org/2000/09/xmldsig#\">two</b>")
        << "every node of the set is kept, with the namespaces in scope";
    TransformData root;
    ASSERT_EQ(EvaluateXPath(root, {}, doc, "/"), kXPathOk);
    EXPECT_TRUE(root.nodes.empty()) << "the root node is the whole document";
    SharedDocument ns = Parse("<r xmlns='urn:x'><e/></r>");
    TransformData viaPair;
    EXPECT_EQ(EvaluateXPath(viaPair, {{"p", "urn:x \n"}}, ns, "//p:e"), kXPathOk) << "trailing blanks trimmed";
    SharedDocument ids = Parse("<r><e ID='upper'/><e id='lower'/></r>");
    TransformData byId;
    EXPECT_EQ(EvaluateXPath(byId, {}, ids, "id('upper') | id('lower')"), kXPathOk);
    EXPECT_EQ(byId.nodes.size(), 2u);
}

// Id references and the enveloping filter are answered from the DOM without
// the engine; the answer must be the engine's own, which a parenthesised
// expression (never taken from the DOM) gives.
// Selections in a document take the document's declarations first (the
// first in document order wins), then the given pairs, and start at the
// document element; transforms take only the pairs and start at the root.
TEST(XPath, DocumentAndTransformFrames)
{
    // Two elements in urn:one, one in urn:two: the count tells the binding.
    const std::string doc =
        "<r xmlns:p='urn:one'><p:e/><p:e/><s xmlns:p='urn:two' xmlns:q='urn:q'><p:e/><q:f/></s></r>";
    struct Case {
        const char* expression;
        NamespacePairs pairs;
        XPathFrame frame;
        int status;
        std::size_t count;  // node-set members
    } cases[] = {
        {"//p:e", {}, XPathFrame::kDocument, kXPathOk, 2},                  // the first declaration wins
        {"//p:e", {{"p", "urn:two"}}, XPathFrame::kDocument, kXPathOk, 2},  // the document's binding wins
        {"//p:e", {{"p", "urn:none"}}, XPathFrame::kDocument, kXPathOk, 2},
        {"//q:f", {}, XPathFrame::kDocument, kXPathOk, 1},                  // declared below the root
        {"//x:e", {{"x", "urn:two"}}, XPathFrame::kDocument, kXPathOk, 1},
        {"s", {}, XPathFrame::kDocument, kXPathOk, 1},   // relative to the document element
        {"r", {}, XPathFrame::kDocument, kXPathEmpty, 0},
        {"//p:e", {}, XPathFrame::kTransform, kXPathError, 0},
        {"//p:e", {{"p", "urn:two"}}, XPathFrame::kTransform, kXPathOk, 1},
        {"r", {}, XPathFrame::kTransform, kXPathOk, 1},  // relative to the root
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        SharedDocument parsed = Parse(doc);
        XPathResult result;
        EXPECT_EQ(EvaluateXPathRaw(parsed.get(), c.expression, c.pairs, nullptr, result, c.frame), c.status);
        EXPECT_EQ(result.nodes.size(), c.count);
    }
    SharedDocument parsed = Parse(doc);
    TransformData second;
    ASSERT_EQ(EvaluateXPath(second, {{"p", "urn:two"}}, parsed, "//x:f | //p:e"), kXPathError)
        << "prefixes the document does not declare come from the pairs only";
    ASSERT_EQ(EvaluateXPath(second, {{"x", "urn:q"}}, parsed, "//x:f"), kXPathOk);
    ASSERT_EQ(second.nodes.size(), 1u);
    EXPECT_EQ(LocalName(second.nodes.front()), "f");
}

// The node a selection keeps of several: the later of two siblings, an
// ancestor before its descendants.
TEST(XPath, SelectionKeepsTheNodeItsWalkMeetsFirst)
{
    SharedDocument doc = Parse("<r><a><b/><c><d/></c></a><e/></r>");
    struct Case {
        const char* expression;
        const char* kept;
    } cases[] = {
        {"/r/a | /r/e", "e"},
        {"//b | //c", "c"},
        {"//d | //a", "a"},
        {"//b | //d", "d"},
        {"//*", "r"},
        {"//b | //d | //e", "e"},
    };
    for (const Case& c : cases) {
        XPathResult result;
        ASSERT_EQ(EvaluateXPathRaw(doc.get(), c.expression, {}, nullptr, result), kXPathOk) << c.expression;
        const xercesc::DOMNode* kept = SelectionKeeps(result.nodes);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(LocalName(kept), c.kept) << c.expression;
    }
    EXPECT_EQ(SelectionKeeps({}), nullptr);
}

// The declarations the XPath transform prepares for the engine (every
// namespace in scope on every element) count against the work budget: with
// 300 namespaces over 2,000 elements (600,000 declarations, far past the
// small budget's cap) the budget ends the preparation itself, before the
// engine starts, and the document is left as it was.
TEST(XPath, BudgetStopsTheNamespacePreparation)
{
    std::string text = "<doc";
    for (int i = 0; i < 300; ++i)
        text += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    text += ">";
    for (int i = 0; i < 2000; ++i)
        text += "<a/>";
    text += "</doc>";
    SharedDocument doc = Parse(text);
    TransformData data;
    data.SetDocument(doc);
    Log().Clear();
    {
        testsupport::SmallWorkBudget small;
        EXPECT_EQ(EvaluateXPathTransform(nullptr, data, "self::a", {}), kXPathError);
    }
    EXPECT_TRUE(Log().HasError("xpath transform stopped: work budget exceeded"));
    EXPECT_FALSE(Log().HasError("xpath evaluation stopped")) << "the engine started";
    std::size_t attributes = 0;
    ForEachInSubtree(doc.get(), [&](const xercesc::DOMNode* node) {
        attributes += node->getNodeType() == xercesc::DOMNode::ATTRIBUTE_NODE;
    });
    EXPECT_EQ(attributes, 300u) << "the prepared declarations are taken away again";
}

// The XPath transform evaluates its expression with each node of the input
// as the context node, alone: context position and size are 1. The engine's
// view of the document maps the document's nodes only for id(), which still
// finds its element; CDATA sections are text, and attributes and namespace
// nodes are judged by themselves.
TEST(XPathTransform, EvaluatesTheExpressionForEachNodeAlone)
{
    const std::string doc = "<r xmlns:p='urn:p'><a Id='x' p:f='1'>one<![CDATA[<c>]]></a><b>two</b><!--k--></r>";
    struct Case {
        const char* expression;
        const char* kept;
    } cases[] = {
        {"position() = 1 and last() = 1", "<r xmlns:p=\"urn:p\"><a Id=\"x\" p:f=\"1\">one&lt;c&gt;</a><b>two</b></r>"},
        {"position() = 2", ""},
        {"boolean(ancestor-or-self::node()[count(. | id('x')) = 1])",
         "<a xmlns:p=\"urn:p\" Id=\"x\" p:f=\"1\">one&lt;c&gt;</a>"},
        {"not(self::text())", "<r xmlns:p=\"urn:p\"><a Id=\"x\" p:f=\"1\"></a><b></b></r>"},
        {"not(self::node()[parent::a and not(self::*)] | self::b)", "<r xmlns:p=\"urn:p\"><a></a>two</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        TransformData data;
        data.SetBytesFromText(doc);
        ASSERT_TRUE(data.ToXml());
        Log().Clear();
        ASSERT_EQ(EvaluateXPathTransform(nullptr, data, c.expression, {{"p", "urn:p"}}), kXPathOk)
            << (Log().errors.empty() ? "" : Log().errors.back());
        std::vector<unsigned char> out;
        ASSERT_TRUE(CanonicalizeData(data, false, false, out));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.kept);
    }
}

// The transform judges only the nodes of its input node-set: subtrees of
// apexes (nested in other nodes, the second apex below the first), the
// explicit node-set of an earlier transform, a document with or without its
// comments.
TEST(XPathTransform, JudgesOnlyTheNodesOfItsInput)
{
    const std::string doc = "<r xmlns:p='urn:p'><a Id='x'>one<!--c--><p:i>in</p:i></a><b>two<!--d--></b></r>";
    struct Case {
        const char* name;
        std::function<void(TransformData&)> input;
        const char* kept;
    } cases[] = {
        {"whole document, comments left out", [](TransformData&) {},
         "<r xmlns:p=\"urn:p\"><a Id=\"x\">one<p:i>in</p:i></a><b>two</b></r>"},
        {"whole document with its comments", [](TransformData& d) { d.commentsSelected = true; },
         "<r xmlns:p=\"urn:p\"><a Id=\"x\">one<!--c--><p:i>in</p:i></a><b>two<!--d--></b></r>"},
        {"apexes, one inside the other",
         [](TransformData& d) {
             xercesc::DOMNode* a = d.document->getDocumentElement()->getFirstChild();
             xercesc::DOMNode* b = a->getNextSibling();
             SharedDocument document = d.document;
             d.SetNodes({b->getFirstChild(), a->getLastChild(), a}, document);
         },
         "<a xmlns:p=\"urn:p\" Id=\"x\">one<p:i>in</p:i></a>two"},
        {"an earlier transform's node-set",
         [](TransformData& d) { ASSERT_EQ(EvaluateXPathTransform(nullptr, d, "not(self::b)", {}), kXPathOk); },
         "<r xmlns:p=\"urn:p\"><a Id=\"x\">one<p:i>in</p:i></a>two</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransformData data;
        data.SetDocument(Parse(doc));
        c.input(data);
        ASSERT_EQ(EvaluateXPathTransform(nullptr, data, "true()", {}), kXPathOk);
        std::vector<unsigned char> out;
        ASSERT_TRUE(CanonicalizeData(data, false, true, out));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.kept);
    }
}

// An input of subtrees (one apex, or siblings in document order) is judged
// subtree by subtree on a view that makes only the nodes the evaluation
// reaches (subtrees that are most of the document on the view made at once).
// It keeps what the same node-set listed node by node keeps, for
// expressions that look beyond the input (ancestors, the whole document,
// id(), here(), the namespace axis), drop nodes part way through, and meet
// CDATA sections, comments and inherited declarations.
TEST(XPathTransform, SubtreesKeepWhatTheSameNodesListedKeep)
{
    const std::string doc =
        "<r xmlns='urn:d' xmlns:p='urn:p'><x Id='x'>out<![CDATA[<o>]]></x>"
        "<s xmlns:q='urn:q' p:a='1'><a Id='a'>one<![CDATA[<c>]]><!--k--><q:i xmlns:p='urn:p2'>in</q:i></a>"
        "<b xmlns=''>two<?pi t?><e/></b>tail</s><t>after<u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/>"
        "<u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/><u/></t>"
        "<dsig:XPath xmlns:dsig='http://www.w3.org/2000/09/xmldsig#'>h</dsig:XPath></r>";
    using Pick = std::function<std::vector<xercesc::DOMNode*>(xercesc::DOMDocument*)>;
    auto s = [](xercesc::DOMDocument* d) { return d->getDocumentElement()->getFirstChild()->getNextSibling(); };
    const struct Input {
        const char* name;
        Pick apexes;
    } inputs[] = {
        {"one element", [&](xercesc::DOMDocument* d) { return std::vector<xercesc::DOMNode*>{s(d)}; }},
        {"siblings in order",
         [&](xercesc::DOMDocument* d) {
             std::vector<xercesc::DOMNode*> children;
             for (xercesc::DOMNode* n = s(d)->getFirstChild(); n; n = n->getNextSibling())
                 children.push_back(n);
             return children;
         }},
        {"a text node", [&](xercesc::DOMDocument* d) { return std::vector<xercesc::DOMNode*>{s(d)->getLastChild()}; }},
        {"most of the document",
         [&](xercesc::DOMDocument* d) {
             std::vector<xercesc::DOMNode*> children;
             for (xercesc::DOMNode* n = d->getDocumentElement()->getFirstChild(); n; n = n->getNextSibling())
                 children.push_back(n);
             return children;
         }},
    };
    const char* expressions[] = {
        "not(self::comment())",
        "not(self::text())",
        "not(self::d:b) and not(parent::d:a)",
        "count(ancestor::*) > 2 or self::q:i",
        "count(//text()) = 9 and not(self::processing-instruction())",
        "not(ancestor-or-self::node()[count(. | id('a')) = 1])",
        "count(namespace::*) = 3",
        "not(self::node() = ../namespace::p)",
        "count(. | here()) = 2 and not(self::p:i)",
        "boolean(self::node()[not(@p:a)])",
    };
    for (const Input& input : inputs) {
        for (const char* expression : expressions) {
            SCOPED_TRACE(std::string(input.name) + ": " + expression);
            std::string kept[2];
            for (int listed = 0; listed < 2; ++listed) {
                TransformData data;
                data.SetDocument(Parse(doc));
                DeclareIdAttributes(data.document.get());
                SharedDocument document = data.document;
                data.SetNodes(input.apexes(document.get()), document);
                data.commentsSelected = true;
                if (listed) {
                    auto set = data.Materialize();
                    data.SetSelection(set, document);
                    data.commentsSelected = true;
                }
                const xercesc::DOMNode* here = document->getDocumentElement()->getLastChild();
                Log().Clear();
                ASSERT_EQ(EvaluateXPathTransform(here, data, expression,
                                                 {{"d", "urn:d"}, {"p", "urn:p"}, {"q", "urn:q"}}),
                          kXPathOk)
                    << (Log().errors.empty() ? "" : Log().errors.back());
                std::vector<unsigned char> out;
                ASSERT_TRUE(CanonicalizeData(data, false, true, out));
                kept[listed].assign(out.begin(), out.end());
            }
            EXPECT_EQ(kept[0], kept[1]);
        }
    }
}

// A reference's XPath transform over its own subtree of a large document
// holds memory for that subtree, not for the whole document: the budget's
// peak for a few nodes beside 60,000 others stays below a fiftieth of what
// the same transform over the whole document holds. (It once built the
// engine's view of every node of the document and declared inherited
// namespaces on every element, for each reference of a request.)
TEST(XPathTransform, ASubtreeCostsItsOwnNodes)
{
    std::string doc = "<r xmlns='urn:d' xmlns:p='urn:p'><big>";
    for (int i = 0; i < 20000; ++i)
        doc += "<row n='" + std::to_string(i) + "'><v>x</v></row>";
    doc += "</big><small><a>1</a><b>2</b></small></r>";
    std::size_t peak[2] = {};
    for (int whole = 0; whole < 2; ++whole) {
        SCOPED_TRACE(whole ? "the whole document" : "the small subtree");
        TransformData data;
        data.SetDocument(Parse(doc));
        if (!whole) {
            SharedDocument document = data.document;
            data.SetNode(document->getDocumentElement()->getLastChild(), document);
        }
        WorkBudget::Request request;
        WorkBudget::Request::Enter working(request);
        Log().Clear();
        // A name test: judged node by node (not by the kind of node alone).
        ASSERT_EQ(EvaluateXPathTransform(nullptr, data, "not(self::q)", {}), kXPathOk)
            << (Log().errors.empty() ? "" : Log().errors.back());
        peak[whole] = request.Get().PeakHeld();
    }
    EXPECT_LT(peak[0] * 50, peak[1]) << peak[0] << " bytes for the subtree, " << peak[1] << " for the whole";
}

// An expression that looks at the kind of its node alone (not(self::comment()),
// the usual way to leave comments out) keeps what the same expression judged
// node by node keeps, for inputs with and without comments, of every kind of
// node; where it keeps every member it costs no view of the document and no
// declarations on its elements: a small part of what judging 60,000 nodes
// one by one holds.
TEST(XPathTransform, KindExpressionsKeepWhatNodeByNodeKeeps)
{
    const std::string doc = "<?pi top?><!--top--><r xmlns='urn:d' xmlns:p='urn:p' a='1'><p:e b='2'>t<!--c-->"
                            "<![CDATA[x]]><?q d?></p:e><f xmlns=''/></r>";
    const char* expressions[] = {"not(self::comment())",  "self::node()", "not(self::text())",
                                 "self::comment() or true()", "not(self::processing-instruction())",
                                 "self::text() or self::comment()"};
    for (const char* expression : expressions) {
        for (bool comments : {false, true}) {
            std::string forms[2];
            for (int nodeByNode = 0; nodeByNode < 2; ++nodeByNode) {
                TransformData data;
                data.SetDocument(Parse(doc));
                data.commentsSelected = comments;
                const std::string judged =
                    nodeByNode ? "(" + std::string(expression) + ") and not(self::zz)" : expression;
                ASSERT_EQ(EvaluateXPathTransform(nullptr, data, judged, {}), kXPathOk) << judged;
                std::vector<unsigned char> out;
                ASSERT_TRUE(CanonicalizeData(data, false, true, out)) << judged;
                forms[nodeByNode].assign(out.begin(), out.end());
            }
            EXPECT_EQ(forms[0], forms[1]) << expression << (comments ? " with comments" : "");
        }
    }
    std::string rows = "<r xmlns='urn:d' xmlns:p='urn:p'>";
    for (int i = 0; i < 20000; ++i)
        rows += "<p n='1'>Zeile 100 EUR</p>";
    rows += "</r>";
    std::size_t peak[2] = {};
    for (int nodeByNode = 0; nodeByNode < 2; ++nodeByNode) {
        TransformData data;
        data.SetDocument(Parse(rows));
        WorkBudget::Request request;
        WorkBudget::Request::Enter working(request);
        const char* expression = nodeByNode ? "not(self::comment()) and not(self::zz)" : "not(self::comment())";
        ASSERT_EQ(EvaluateXPathTransform(nullptr, data, expression, {}), kXPathOk) << expression;
        EXPECT_FALSE(data.selection) << expression << ": every node kept";
        peak[nodeByNode] = request.Get().PeakHeld();
    }
    EXPECT_LT(peak[0] * 10, peak[1]) << peak[0] << " bytes by kind, " << peak[1] << " node by node";
}

// A clock for the work budget that counts its looks; from the stopAt-th look
// on (stopAt > 0) the deadline has passed.
struct CountingClock {
    static inline long looks = 0;
    static inline long stopAt = 0;
    static WorkBudget::Clock::time_point Now()
    {
        ++looks;
        return WorkBudget::Clock::time_point(stopAt > 0 && looks >= stopAt ? std::chrono::hours(1)
                                                                           : std::chrono::hours(0));
    }
};

// The XPath transform stops wherever its deadline passes (preparing the
// namespace nodes and CDATA sections for the engine, building the engine's
// view, evaluating node by node) and leaves no trace: the data is still the
// input node-set, the document is as it was parsed, and a run with time enough
// then keeps what a run that was never stopped keeps.
// Legitimate documents of many small nodes under the transform true() are
// signed within the program's memory cap: 357,000 rows of 10 MB and 1.25
// million empty elements of 5 MB, each the XML content of a request, whose
// trees once needed 885 and 2010 MiB. The clocks are left out (this judges
// memory, which load does not change).
TEST(XPathTransform, ManySmallNodesAreSignedWithinTheMemoryCap)
{
    std::string rows, empty;
    for (int i = 0; i < 357000; ++i)
        rows += "<p n='1'>Zeile 100 EUR</p>";
    for (int i = 0; i < 1250000; ++i)
        empty += "<e/>";
    const CardKey& key = CardKeyOf("rsa2048");
    for (const std::string* content : {&rows, &empty}) {
        SCOPED_TRACE(content == &rows ? "rows" : "empty elements");
        const std::string request =
            "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest "
            "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'><sl:KeyboxIdentifier>"
            "SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo Structure='enveloping'><sl:DataObject>"
            "<sl:XMLContent><doc>" + *content + "</doc></sl:XMLContent></sl:DataObject><sl:TransformsInfo>"
            "<dsig:Transforms xmlns:dsig='http://www.w3.org/2000/09/xmldsig#'><dsig:Transform "
            "Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'><dsig:XPath>true()</dsig:XPath>"
            "</dsig:Transform></dsig:Transforms><sl:FinalDataMetaInfo><sl:MimeType>application/xml</sl:MimeType>"
            "</sl:FinalDataMetaInfo></sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>";
        WorkBudget::Limits limits;
        limits.time = limits.wallTime = std::chrono::hours(1);
        testsupport::SmallWorkBudget memoryOnly(limits);
        WorkBudget::Request budget;
        WorkBudget::Request::Enter working(budget);
        XmlDSigHandle handle = XmlDSigCreate();
        NativeBuffer* toBeSigned = CreateNativeBuffer();
        char id[256];
        int idLength = sizeof id;
        int references = 0, images = 0, responseLength = 0;
        Log().Clear();
        EXPECT_TRUE(XmlDSigInitializeUTF8(handle, request.c_str()) &&
                    XmlDSigMakeSignatureUTF8(handle, key.certificateBase64.c_str(), 0, 0, 3, 3, &references,
                                             &images, toBeSigned, &responseLength, id, &idLength))
            << XmlDSigGetErrorCode(handle) << " " << (Log().errors.empty() ? "" : Log().errors.back());
        EXPECT_FALSE(budget.Get().IsExceeded()) << budget.Get().Reason();
        EXPECT_LE(budget.Get().PeakHeld(), WorkBudget::kMemoryBudget);
        FreeNativeBuffer(toBeSigned);
        XmlDSigCleanUp(handle);
    }
}

TEST(XPathTransform, StopsCleanlyWhereverTheBudgetEnds)
{
    std::string text = "<doc xmlns='urn:d' xmlns:p='urn:p'>";
    for (int i = 0; i < 2000; ++i)
        text += "<p:row n='" + std::to_string(i) + "'>t<![CDATA[<c>]]>u<!--k--><e/></p:row>";
    text += "</doc>";
    const std::string expression = "not(self::text()) and not(local-name() = 'e')";
    WorkBudget::Limits limits;
    limits.time = std::chrono::minutes(1);
    limits.now = &CountingClock::Now;
    testsupport::SmallWorkBudget counted(limits);
    auto canonical = [](TransformData& data) {
        std::vector<unsigned char> out;
        EXPECT_TRUE(CanonicalizeData(data, false, false, out));
        return std::string(out.begin(), out.end());
    };

    SharedDocument reference = Parse(text);
    TransformData whole;
    whole.SetDocument(reference);
    CountingClock::stopAt = 0;
    CountingClock::looks = 0;
    ASSERT_EQ(EvaluateXPathTransform(nullptr, whole, expression, {}), kXPathOk);
    const long looks = CountingClock::looks;
    const std::string expected = canonical(whole);
    ASSERT_NE(expected.find("<p:row n=\"1999\"></p:row></doc>"), std::string::npos) << expected.substr(0, 200);

    // The looks of a run vary by a few in a hundred (what the engines keep
    // between runs): the last stop comes well before the end.
    for (const double share : {0.02, 0.3, 0.6, 0.9}) {
        SCOPED_TRACE(share);
        SharedDocument doc = Parse(text);
        const std::string parsed = SerializeDomNode(doc.get());
        TransformData data;
        data.SetDocument(doc);
        CountingClock::looks = 0;
        CountingClock::stopAt = std::max(2L, static_cast<long>(share * static_cast<double>(looks)));
        Log().Clear();
        EXPECT_EQ(EvaluateXPathTransform(nullptr, data, expression, {}), kXPathError);
        EXPECT_TRUE(Log().HasError("work budget exceeded (time)"));
        EXPECT_EQ(data.document, doc);
        EXPECT_TRUE(!data.selection && !data.namespaceNodes && data.nodes.empty()) << "the input node-set stays";
        EXPECT_EQ(SerializeDomNode(doc.get()), parsed) << "the document is left as it was";
        CountingClock::stopAt = 0;
        ASSERT_EQ(EvaluateXPathTransform(nullptr, data, expression, {}), kXPathOk);
        EXPECT_EQ(canonical(data), expected);
    }
}

TEST(XPath, IdFormsAnswerAsTheEngineDoes)
{
    const std::string doc =
        "<r xmlns:p='urn:p' Id='top'><a Id='x'>t<!--c--><?pi d?><b Id='y'/>u</a><c p:Id='x' ID='z'/>"
        "<d Id='x'/><e Id='two words'/><f id='w'></f><g Id='q&apos;'/></r>";
    const char* expressions[] = {
        "id('x')",           "id(\"x\")/node()", "id('x')/node()", "id('y')/node()", "id('z')",
        "id('w')",           "id('nothing')",    "id('top')",      "//*[@Id='x']",   "//*[@Id=\"top\"]",
        "//*[@Id='y']",      "//*[@Id='z']",     "//*[@Id='two words']", "//*[@Id='none']",
        "//*[@Id=\"q'\"]",   "//*[@Id='']",
    };
    SharedDocument parsed = Parse(doc);
    // Attributes made without namespace awareness, as the library writes its own Ids.
    auto* added = parsed->createElement(u"h");
    added->setAttribute(u"Id", u"x");
    parsed->getDocumentElement()->appendChild(added);
    auto* colon = parsed->createElement(u"i");
    colon->setAttribute(u"n:Id", u"x");
    SharedDocument withColon = Parse(doc);
    withColon->getDocumentElement()->appendChild(withColon->importNode(colon, true));
    for (const SharedDocument& document : {parsed, withColon}) {
        for (const char* expression : expressions) {
            SCOPED_TRACE(expression);
            XPathResult fast, engine;
            const int status = EvaluateXPathRaw(document.get(), expression, {}, nullptr, fast);
            const int engineStatus =
                EvaluateXPathRaw(document.get(), "(" + std::string(expression) + ")", {}, nullptr, engine);
            EXPECT_EQ(status, engineStatus);
            EXPECT_EQ(fast.type, engine.type);
            EXPECT_EQ(fast.nodes, engine.nodes);
        }
    }
}

TEST(XPath, HereRewriting)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"here()", "heredsig:here()"},
        {"/here()", "/heredsig:here()"},
        {"ancestor::here()", "ancestor::heredsig:here()"},
        {"nothere()", "nothere()"},
        {"dsig:here()", "dsig:here()"},
        {"count(here()/a)", "count(heredsig:here()/a)"},
        {"'here()' = here()", "'here()' = heredsig:here()"},
        {"\"a here() b\"", "\"a here() b\""},
        // After any character but an ASCII letter or a colon.
        {"count(//a)-here()", "count(//a)-heredsig:here()"},
        {"x_here()", "x_heredsig:here()"},
        {"a.here()", "a.heredsig:here()"},
        {"a1here()", "a1heredsig:here()"},
        {"a | here()", "a | heredsig:here()"},
        {"éhere()", "éheredsig:here()"},
        {"a:here()", "a:here()"},
        {"aXhere()", "aXhere()"},
        // Position 1, whatever stands before it.
        {"(here())", "(heredsig:here())"},
        {"ahere()", "aheredsig:here()"},
        // The search goes on nine characters after each occurrence: a
        // second call that close behind the first is passed over.
        {"here()|here()", "heredsig:here()|here()"},
        {"here() | here()", "heredsig:here() | heredsig:here()"},
        {"ahere()here()", "aheredsig:here()here()"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RewriteHere(c.in), c.out) << c.in;
}

TEST(XPath, DescendantSteps)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"//text()", "/descendant::text()"},
        {"//*", "/descendant::*"},
        {"//ds:Signature", "/descendant::ds:Signature"},
        {"//p:*", "/descendant::p:*"},
        {"// node ( )", "/descendant::node ( )"},
        {"//child::e | //comment()", "/descendant::e | /descendant::comment()"},
        {"//e//f", "/descendant::e/descendant::f"},
        {"id('x')//processing-instruction('pi')", "id('x')/descendant::processing-instruction('pi')"},
        // Left as written: predicates, other axes, the literal, a function call.
        {"//e[1]", "//e[1]"},
        {"//e [@a]", "//e [@a]"},
        {"//@a", "//@a"},
        {"//.", "//."},
        {"//self::e", "//self::e"},
        {"//text()[2]", "//text()[2]"},
        {"'//e' = //e", "'//e' = /descendant::e"},
        {"//processing-instruction(')')", "//processing-instruction(')')"},
        {"//f(x)", "//f(x)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DescendantSteps(c.in), c.out) << c.in;
}

TEST(XPath, RootSteps)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/self::node()"},
        {"/ | //e", "/self::node() | //e"},
        {"count(/|//.)", "count(/self::node()|//.)"},
        {"(/)[1]", "(/self::node())[1]"},
        {"/ =/", "/self::node() =/self::node()"},
        // Left as written: a step follows, the literal.
        {"/r", "/r"},
        {"/ r", "/ r"},
        {"//e", "//e"},
        {"/*", "/*"},
        {"/@a", "/@a"},
        {"/.", "/."},
        {"/descendant::e", "/descendant::e"},
        {"'/' = '|/|'", "'/' = '|/|'"},
        {"e/f", "e/f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RootSteps(c.in), c.out) << c.in;
}

TEST(XPath, ConstantExpressions)
{
    struct Case {
        const char* expression;
        bool constant;
    } cases[] = {
        {"true()", true},
        {" true ( ) ", true},
        {"1 = 1", true},
        {"not(false()) and 2.5 > .5", true},
        {"concat('a', \"/b\") = 'a/b'", true},
        {"string-length('x') mod 2 != 0", true},
        // The context node or the document decide these.
        {"string-length() > 0", false},
        {"number() = 1", false},
        {"normalize-space ( )", false},
        {"position() = 1", false},
        {"name()", false},
        {"e", false},
        {"not(e)", false},
        {"true() and .", false},
        {"/", false},
        {"count(//e)", false},
        {"@a", false},
        {"2 * 3", false},
        {"$x", false},
        {"here()", false},
        {"id('x')", false},
        {"self::node()", false},
        {"true() | e", false},
        {"'unclosed", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsConstantExpression(c.expression), c.constant) << c.expression;
}

TEST(XPathExpression, KindExpressions)
{
    struct Case {
        const char* expression;
        bool kind;
    } cases[] = {
        {"not(self::comment())", true},
        {" not ( self::comment() ) ", true},
        {"self::node()", true},
        {"self::text() or self::processing-instruction()", true},
        {"(self::comment() and false()) or true()", true},
        // A name, another axis, a predicate, a function of the node, or
        // nothing about the node at all.
        {"not(self::e)", false},
        {"not(self::*)", false},
        {"not(ancestor-or-self::comment())", false},
        {"self::node()[1]", false},
        {"self::comment()or(name())", false},
        {"self::processing-instruction('q')", false},
        {"not(self :: comment())", false},
        {"notself::node()", false},
        {"()", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNodeKindExpression(c.expression), c.kind) << c.expression;
}

TEST(XPointer, Parts)
{
    struct Case {
        const char* text;
        std::vector<std::pair<int, std::string>> parts;
    } cases[] = {
        {"xpointer(id('a'))", {{2, "id('a')"}}},
        {"xmlns(p=urn:p) xpointer(//p:e)", {{1, "p=urn:p"}, {2, "//p:e"}}},
        {"xpointer(a^(b^)c^^)", {{2, "a(b)c^"}}},
        {"element(intro/2)other(x)", {{3, "intro/2"}, {0, "x"}}},
        {"xpointer(unbalanced", {}},
        {"xpointer(bad^escape)", {}},
        {"no parentheses", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> got;
        std::size_t position = 0;
        XPointerPart part;
        while (NextXPointerPart(c.text, position, part))
            got.emplace_back(part.kind, part.data);
        EXPECT_EQ(got, c.parts) << c.text;
    }
    EXPECT_EQ(ElementSchemeToXPath("intro/2/1"), "id(\"intro\")/*[2]/*[1]");
    EXPECT_EQ(ElementSchemeToXPath("/1/3"), "/*[1]/*[3]");
    EXPECT_EQ(ElementSchemeToXPath("0"), "id(\"0\")");
    NamespacePair pair;
    EXPECT_TRUE(ParseXmlnsPart("p=urn:p", pair));
    EXPECT_EQ(pair, NamespacePair("p", "urn:p"));
    EXPECT_FALSE(ParseXmlnsPart("nothing", pair));
}

// XPointers follow the XPointer framework: their xmlns() parts bind
// prefixes (the document's own declarations do not), the root node is the
// context.
TEST(XPointer, Resolution)
{
    struct Case {
        const char* pointer;
        bool ok;
        const char* bytes;
        const char* debug;  // a line the resolution writes
    } cases[] = {
        {"#xpointer(id('x'))", true, "<a Id=\"x\">one</a>", "xpointer -> xpath part"},
        {"#xpointer(id(%27x%27))", true, "<a Id=\"x\">one</a>", nullptr},
        {"#xmlns(q=urn:q)xpointer(//q:none)xpointer(/r/b)", true, "<b>two</b>", "xpointer namespace"},
        {"#xpointer(r/b)", true, "<b>two</b>", nullptr},
        {"#xmlns(p=urn:q)xpointer(//p:e)", true, "<q:e xmlns:p=\"urn:p\" xmlns:q=\"urn:q\">pointer's</q:e>",
         nullptr},
        {"#xpointer(//p:e)", false, "", nullptr},  // the document's binding is not the pointer's
        {"#xpointer(count(//*))", false, "", nullptr},  // no node-set, no resolution
        {"#xpointer(id('x')+1)", false, "", nullptr},   // "+" is not a blank
        {"#xpointer(((((", false, "", nullptr},
        {"#element(/1/2)", true, "<b>two</b>", "element -> xpath part"},
        {"#garbage(1)", false, "", nullptr},
    };
    for (const Case& c : cases) {
        SharedDocument doc = Parse("<r Id='root'><a Id='x'>one</a><b>two</b><s xmlns:p='urn:p'><p:e>document's</p:e>"
                                   "<q:e xmlns:q='urn:q'>pointer's</q:e></s></r>");
        TransformData out;
        Log().Clear();
        EXPECT_EQ(ResolveXPointer(doc, c.pointer, out), c.ok) << c.pointer;
        if (c.ok) {
            ASSERT_TRUE(out.ToBytes());
            EXPECT_EQ(out.GetBytesAsText(), c.bytes) << c.pointer;
        }
        if (c.debug) {
            bool written = false;
            for (const std::string& line : Log().debug)
                written = written || line == c.debug;
            EXPECT_TRUE(written) << c.pointer << ": " << c.debug;
        }
    }
}

xercesc::DOMElement* TransformElement(SharedDocument& holder, const std::string& algorithm, const std::string& body)
{
    holder = Parse("<ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Algorithm='" + algorithm + "'>" +
                   body + "</ds:Transform>");
    return holder->getDocumentElement();
}

TEST(TransformFactory, AlgorithmTable)
{
    struct Case {
        std::string uri;
        bool ok;
        int type;
    } cases[] = {
        {Uri::kBase64, true, kTransformBase64},
        {Uri::kC14n, true, kTransformC14N},
        {Uri::kC14nComments, true, kTransformC14N},
        {Uri::kExcC14n, true, kTransformC14N},
        {Uri::kExcC14nComments, true, kTransformC14N},
        {Uri::kEnvelopedSignature, true, kTransformEnvelopedSignature},
        {Uri::kC14n11, false, -1},
        {Uri::kC14n11Comments, false, -1},
        {Uri::kC14n + "#withcomments", false, -1},
        {"urn:unknown", false, -1},
    };
    for (const Case& c : cases) {
        SharedDocument holder;
        TransformPtr t;
        EXPECT_EQ(CreateTransform(TransformElement(holder, c.uri, ""), t, nullptr), c.ok) << c.uri;
        if (c.ok) {
            ASSERT_TRUE(t);
            EXPECT_EQ(t->GetType(), c.type);
            EXPECT_EQ(GetAlgorithmUri(*t), c.uri);
        } else {
            EXPECT_FALSE(t);
        }
    }
}

TEST(TransformFactory, XPathRoundTrip)
{
    SharedDocument holder;
    TransformPtr t;
    ASSERT_TRUE(CreateTransform(
        TransformElement(holder, Uri::kXPath,
                         "<ds:XPath xmlns:p='urn:p'>not(ancestor-or-self::ds:Signature) and not(self::p:x)</ds:XPath>"),
        t, nullptr));
    auto& xpath = static_cast<XmlDSigTransformXPath&>(*t);
    SharedDocument out = Parse("<ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Algorithm='" + Uri::kXPath +
                               "'/>");
    ASSERT_TRUE(xpath.AppendXml(out->getDocumentElement()));
    TransformPtr again;
    SharedDocument reparsed = Parse(SerializeDomNode(out->getDocumentElement()));
    ASSERT_TRUE(CreateTransform(reparsed->getDocumentElement(), again, nullptr));
    auto& second = static_cast<XmlDSigTransformXPath&>(*again);
    EXPECT_EQ(second.expression, xpath.expression);
    for (const NamespacePair& pair : xpath.namespaces)
        EXPECT_NE(std::find(second.namespaces.begin(), second.namespaces.end(), pair), second.namespaces.end())
            << pair.first << " was not written as a declaration";
}

TEST(TransformFactory, Filter2ParseAndWrite)
{
    const std::string f2 = "xmlns:f='" + Uri::kXPathFilter2Ns + "'";
    struct Case {
        std::string filter;
        bool ok;
    } cases[] = {{"Union", true}, {"union", true}, {"UNION", false}, {"", false}, {"subtract", true}};
    for (const Case& c : cases) {
        SharedDocument holder;
        TransformPtr t;
        const std::string attr = c.filter.empty() ? "" : " Filter='" + c.filter + "'";
        EXPECT_EQ(CreateTransform(TransformElement(holder, Uri::kXPathFilter2, "<f:XPath " + f2 + attr + ">/</f:XPath>"),
                                  t, nullptr),
                  c.ok)
            << c.filter;
    }
    SharedDocument holder;
    TransformPtr t;
    ASSERT_TRUE(CreateTransform(
        TransformElement(holder, Uri::kXPathFilter2, "<XPath xmlns='" + Uri::kXPathFilter2Ns + "' Filter='intersect'>/</XPath>"),
        t, nullptr));
    SharedDocument out = Parse("<Transform/>");
    ASSERT_TRUE(t->AppendXml(out->getDocumentElement()));
    const std::string written = SerializeDomNode(out->getDocumentElement()->getFirstChild());
    EXPECT_EQ(written, "<xpf:XPath xmlns:xpf=\"" + Uri::kXPathFilter2Ns + "\" Filter=\"intersect\" "
                       "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">/</xpf:XPath>")
        << "the declarations in scope at the step are written with it";
}

TEST(Transforms, Filter2StepsThatSelectNoNodeSet)
{
    const std::string f2 = "<f:XPath xmlns:f='" + Uri::kXPathFilter2Ns + "' Filter='";
    struct Case {
        std::string steps;
        bool ok;
        std::string bytes;
    } cases[] = {
        {f2 + "intersect'>count(//*)</f:XPath>", false, ""},
        {f2 + "subtract'>//none</f:XPath>", true, "<r><a></a><b></b></r>"},
        {f2 + "intersect'>//none</f:XPath>", true, ""},  // an empty node-set: no bytes to digest
        {f2 + "intersect'>//a</f:XPath>" + f2 + "union'>//b</f:XPath>", true, "<a></a><b></b>"},
    };
    for (const Case& c : cases) {
        SharedDocument holder;
        TransformPtr t;
        ASSERT_TRUE(CreateTransform(TransformElement(holder, Uri::kXPathFilter2, c.steps), t, nullptr));
        TransformData data;
        data.SetBytesFromText("<r><a/><b/></r>");
        std::vector<unsigned char> result;
        EXPECT_EQ(RunTransformChain({t}, data, nullptr, nullptr, result), c.ok) << c.steps;
        EXPECT_EQ(std::string(result.begin(), result.end()), c.bytes) << c.steps;
    }
}

TEST(Transforms, EnvelopedWithoutSignaturePassesDataOn)
{
    SharedDocument holder;
    TransformPtr t;
    ASSERT_TRUE(CreateTransform(TransformElement(holder, Uri::kEnvelopedSignature, ""), t, nullptr));
    auto context = std::make_shared<FiligreeContext>();
    context->signatureXPath = "//*[@Id='sig']";
    TransformData data;
    data.SetBytesFromText("<r><a/></r>");
    std::vector<unsigned char> result;
    ASSERT_TRUE(RunTransformChain({t}, data, context, nullptr, result));
    EXPECT_EQ(std::string(result.begin(), result.end()), "<r><a></a></r>");
}

TEST(Transforms, ChainsWithoutTransformsAndBase64)
{
    TransformData bytes;
    bytes.SetBytesFromText("raw \x01 bytes");
    std::vector<unsigned char> result;
    ASSERT_TRUE(RunTransformChain({}, bytes, nullptr, nullptr, result));
    EXPECT_EQ(std::string(result.begin(), result.end()), "raw \x01 bytes");
    SharedDocument holder;
    TransformPtr base64;
    ASSERT_TRUE(CreateTransform(TransformElement(holder, Uri::kBase64, ""), base64, nullptr));
    TransformData text;
    text.SetBytesFromText("SGVs\nbG8=");
    ASSERT_TRUE(RunTransformChain({base64}, text, nullptr, nullptr, result));
    EXPECT_EQ(std::string(result.begin(), result.end()), "Hello");
    TransformData empty;
    empty.SetBytesFromText("<r/>");
    Log().Clear();
    EXPECT_FALSE(RunTransformChain({base64}, empty, nullptr, nullptr, result)) << "markup is no Base64";
}

TEST(Transforms, XsltKeepsTheDeclarationsInScopeWhereItStands)
{
    SharedDocument holder = Parse(
        "<sig xmlns:d='urn:d'><ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Algorithm='" + Uri::kXslt +
        "'><xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:output method='text'/><xsl:template match='/'><xsl:value-of select='count(//d:e)'/></xsl:template>"
        "</xsl:stylesheet></ds:Transform></sig>");
    TransformPtr t;
    ASSERT_TRUE(CreateTransform(FirstChildElement(holder->getDocumentElement()), t, nullptr));
    TransformData data;
    data.SetBytesFromText("<r xmlns='urn:d'><e/><e/></r>");
    std::vector<unsigned char> result;
    ASSERT_TRUE(RunTransformChain({t}, data, nullptr, nullptr, result));
    EXPECT_EQ(std::string(result.begin(), result.end()), "2");
}

TEST(Transforms, XsltLoadsDocumentsThroughTheResolver)
{
    SharedDocument holder;
    TransformPtr t;
    ASSERT_TRUE(CreateTransform(
        TransformElement(holder, Uri::kXslt,
                         "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                         "<xsl:output method='text'/><xsl:template match='/'>"
                         "<xsl:value-of select=\"document('http://cached.example/extra.xml')/extra\"/>"
                         "</xsl:template></xsl:stylesheet>"),
        t, nullptr));
    auto resolver = std::make_shared<XmlDSigEntityResolver>();
    const std::string extra = "<extra>from the cache</extra>";
    resolver->AddUrlData(std::vector<unsigned char>(extra.begin(), extra.end()), "http://cached.example/extra.xml");
    TransformData data;
    data.SetBytesFromText("<r/>");
    std::vector<unsigned char> result;
    ASSERT_TRUE(RunTransformChain({t}, data, nullptr, resolver, result));
    EXPECT_EQ(std::string(result.begin(), result.end()), "from the cache");
    ASSERT_EQ(resolver->GetXsltDocuments().count("http://cached.example/extra.xml"), 1u);
    const auto& recorded = resolver->GetXsltDocuments().at("http://cached.example/extra.xml");
    EXPECT_EQ(std::string(recorded.begin(), recorded.end()), extra);
}

// The transform's input and every document the stylesheet loads are parsed
// by the hardened parser: no entity of a DTD is fetched (not even through the
// resolver), and an entity bomb ends at the expansion cap.
TEST(Transforms, XsltInputAndLoadedDocumentsGoThroughTheHardenedParser)
{
    const std::string bomb =
        "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
        "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
        "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
        "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>]><r>&h;</r>";
    const std::string external =
        "<!DOCTYPE r [<!ENTITY x SYSTEM 'http://cached.example/entity.xml'>]><r>[&x;]</r>";
    const std::string plain = "<r>plain</r>";
    struct Case {
        const char* name;
        std::string input;   // the data the transform gets
        std::string loaded;  // what document('http://cached.example/doc.xml') finds
        int ok;              // the transform's result; -1: either
    } cases[] = {
        {"entity bomb as input", bomb, plain, 0},
        {"external entity in the input", external, plain, -1},
        {"entity bomb in a loaded document", plain, bomb, 1},
        {"external entity in a loaded document", plain, external, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedDocument holder;
        TransformPtr t;
        ASSERT_TRUE(CreateTransform(
            TransformElement(holder, Uri::kXslt,
                             "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                             "<xsl:output method='text'/><xsl:template match='/'>"
                             "<xsl:value-of select=\"concat(string(.), '|', "
                             "string(document('http://cached.example/doc.xml')))\"/>"
                             "</xsl:template></xsl:stylesheet>"),
            t, nullptr));
        auto resolver = std::make_shared<XmlDSigEntityResolver>();
        const std::string leaked = "<m>LEAKED</m>";
        resolver->AddUrlData(std::vector<unsigned char>(leaked.begin(), leaked.end()),
                             "http://cached.example/entity.xml");
        resolver->AddUrlData(std::vector<unsigned char>(c.loaded.begin(), c.loaded.end()),
                             "http://cached.example/doc.xml");
        TransformData data;
        data.SetBytesFromText(c.input);
        std::vector<unsigned char> result;
        Log().Clear();
        const bool ok = RunTransformChain({t}, data, nullptr, resolver, result);
        if (c.ok >= 0) {
            EXPECT_EQ(ok, c.ok == 1);
        }
        const std::string text(result.begin(), result.end());
        EXPECT_EQ(text.find("LEAKED"), std::string::npos) << text;
        EXPECT_EQ(text.find("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), std::string::npos) << text.size();
        if (c.ok == 1) {
            EXPECT_NE(text.find("plain"), std::string::npos) << text;
        }
    }
}

TEST(Transforms, XsltFailuresAndLocalFiles)
{
    const std::string dir = TempDir();
    WriteFile(dir + "/secret.xml", "<secret>TOP-SECRET</secret>");
    const std::string xsl = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                            "<xsl:output method='text'/><xsl:template match='/'>[<xsl:value-of select=\"document('file://" +
                            dir + "/secret.xml')\"/>]</xsl:template></xsl:stylesheet>";
    SharedDocument holder;
    TransformPtr t;
    ASSERT_TRUE(CreateTransform(TransformElement(holder, Uri::kXslt, xsl), t, nullptr));
    TransformData data;
    data.SetBytesFromText("<r/>");
    std::vector<unsigned char> result;
    if (RunTransformChain({t}, data, nullptr, std::make_shared<XmlDSigEntityResolver>(), result)) {
        EXPECT_EQ(std::string(result.begin(), result.end()).find("TOP-SECRET"), std::string::npos);
    }
    SharedDocument broken;
    TransformPtr bad;
    ASSERT_TRUE(CreateTransform(
        TransformElement(broken, Uri::kXslt,
                         "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                         "<xsl:template match='/'><xsl:value-of select='(('/></xsl:template></xsl:stylesheet>"),
        bad, nullptr));
    TransformData input;
    input.SetBytesFromText("<r/>");
    Log().Clear();
    EXPECT_FALSE(RunTransformChain({bad}, input, nullptr, nullptr, result));
    EXPECT_TRUE(Log().HasError("error compile stylesheet"));
}

// Every transform of a chain counts against the request's one work budget:
// the canonical form as it is written, and a transform after a stylesheet
// under the budget's cap, not under the stylesheet's lower one, which ends
// with the stylesheet. The stylesheet writes about 1.5 MB from a small
// document, more than the cap of 1.25 MiB of its failing cases. The
// canonical form is charged as it grows: 300 elements under 40 long
// namespace declarations, taken by Filter 2.0 as subtrees of their own, are
// written with every declaration each, 12 MB from a document of 41 KB whose
// parse, selection and evaluation fit a cap of 4 MiB many times over.
TEST(Transforms, EachTransformCountsAgainstTheBudget)
{
    std::string small = "<r>";
    for (int i = 0; i < 300; ++i)
        small += "<e/>";
    small += "</r>";
    std::string declared = "<r";
    std::string prefixes;
    for (int i = 0; i < 40; ++i) {
        declared += " xmlns:n" + std::to_string(i) + "='urn:" + std::string(1000, char('a' + i % 26)) + "'";
        prefixes += " n" + std::to_string(i);
    }
    declared += ">";
    for (int i = 0; i < 300; ++i)
        declared += "<e/>";
    declared += "</r>";
    const std::string stylesheet =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:template match='/'>"
        "<out><xsl:for-each select='//e'><xsl:for-each select='//e'><x>0123456789</x></xsl:for-each>"
        "</xsl:for-each></out></xsl:template></xsl:stylesheet>";
    const std::string children = "<f:XPath xmlns:f='" + Uri::kXPathFilter2Ns + "' Filter='intersect'>/r/e</f:XPath>";
    const std::string listed = "<ec:InclusiveNamespaces xmlns:ec='" + Uri::kExcC14nNs + "' PrefixList='" + prefixes +
                               "'/>";
    const auto time = WorkBudget::kTimeBudget;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    using Step = std::pair<std::string, std::string>;  // algorithm, content
    struct Case {
        const char* name;
        const std::string& input;
        std::vector<Step> chain;
        WorkBudget::Limits limits;
        bool ok;
        std::size_t least;  // bytes of the result when it is ok
    } cases[] = {
        {"inclusive after a stylesheet", small, {{Uri::kXslt, stylesheet}, {Uri::kC14n, ""}},
         {time, 64 * kMiB, 1 * kMiB}, true, 1500000},
        {"exclusive after a stylesheet", small, {{Uri::kXslt, stylesheet}, {Uri::kExcC14n, ""}},
         {time, 64 * kMiB, 1 * kMiB}, true, 1500000},
        {"inclusive past the budget's cap", small, {{Uri::kXslt, stylesheet}, {Uri::kC14n, ""}},
         {time, 5 * kMiB / 4, 1 * kMiB}, false, 0},
        {"exclusive past the budget's cap", small, {{Uri::kXslt, stylesheet}, {Uri::kExcC14n, ""}},
         {time, 5 * kMiB / 4, 1 * kMiB}, false, 0},
        {"inclusive, large canonical form", declared, {{Uri::kXPathFilter2, children}, {Uri::kC14n, ""}},
         {time, 64 * kMiB, 1 * kMiB}, true, 12000000},
        {"exclusive, large canonical form", declared, {{Uri::kXPathFilter2, children}, {Uri::kExcC14n, listed}},
         {time, 64 * kMiB, 1 * kMiB}, true, 12000000},
        {"inclusive, canonical form past the cap", declared, {{Uri::kXPathFilter2, children}, {Uri::kC14n, ""}},
         {time, 4 * kMiB, 1 * kMiB}, false, 0},
        {"exclusive, canonical form past the cap", declared,
         {{Uri::kXPathFilter2, children}, {Uri::kExcC14n, listed}}, {time, 4 * kMiB, 1 * kMiB}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SharedDocument> holders(c.chain.size());
        std::vector<TransformPtr> transforms(c.chain.size());
        for (std::size_t i = 0; i < c.chain.size(); ++i)
            ASSERT_TRUE(CreateTransform(TransformElement(holders[i], c.chain[i].first, c.chain[i].second),
                                        transforms[i], nullptr));
        TransformData data;
        data.SetBytesFromText(c.input);
        std::vector<unsigned char> result;
        Log().Clear();
        {
            testsupport::SmallWorkBudget limits(c.limits);
            WorkBudget::Request request;
            WorkBudget::Request::Enter working(request);
            EXPECT_EQ(RunTransformChain(transforms, data, nullptr, nullptr, result), c.ok);
            EXPECT_EQ(request.Get().IsExceeded(), !c.ok) << "the chain works under the request's budget";
            // The canonical form's input, parsed from the stylesheet's
            // result, or the form as it is written.
            if (!c.ok) {
                EXPECT_STREQ(request.Get().Reason(), "memory");
            }
        }
        if (c.ok) {
            EXPECT_GT(result.size(), c.least);
        }
    }
}

// The engines allocate while their objects are destroyed, also on a normal
// return after the budget ran out (a deadline passing during the
// evaluation's last steps): held in EngineObjects, they go without a throw
// out of their destructors, which would end the program.
TEST(WorkBudget, EngineObjectsGoQuietlyPastTheBudget)
{
    struct AllocatesWhenDestroyed {
        explicit AllocatesWhenDestroyed(WorkBudget::Budget& budget) : budget(budget) {}
        ~AllocatesWhenDestroyed()
        {
            for (unsigned i = 0; i < 2 * WorkBudget::kGraceAllocations; ++i)
                budget.deallocate(budget.allocate(16));
        }
        WorkBudget::Budget& budget;
    };
    WorkBudget::Budget budget(WorkBudget::Limits{WorkBudget::kTimeBudget, 1024});
    {
        WorkBudget::EngineObjects<AllocatesWhenDestroyed> objects(budget);
        EXPECT_THROW(budget.Charge(4096), WorkBudget::Exceeded);
    }
    EXPECT_TRUE(budget.IsExceeded());
    EXPECT_THROW(budget.Check(), WorkBudget::Exceeded) << "quiet only while the objects go";
}

// The budget's clock is its worker's processor time: while the worker waits
// for another thread that works three times the budget's figure, nothing of
// the budget is spent; the worker's own work then spends it.
TEST(WorkBudget, CountsTheWorkersProcessorTimeNotItsWaits)
{
    using namespace std::chrono_literals;
    WorkBudget::Limits limits;
    limits.time = 100ms;
    WorkBudget::Budget budget(limits);
    std::promise<void> worked;
    std::thread other([&worked] {
        const auto start = WorkBudget::ThreadCpuClock::now();
        while (WorkBudget::ThreadCpuClock::now() - start < 300ms) {
        }
        worked.set_value();
    });
    worked.get_future().wait();
    other.join();
    EXPECT_NO_THROW(budget.Check()) << "waiting spends nothing";
    bool spent = false;
    while (!spent) {
        try {
            budget.Check();
        } catch (const WorkBudget::Exceeded&) {
            spent = true;
        }
    }
    EXPECT_TRUE(budget.IsExceeded());
}

TEST(XPath, NestingTooDeepIsRefusedBeforeTheEngine)
{
    struct Case {
        std::string expression;
        std::size_t depth;
    } depths[] = {
        {"/a/b", 0},
        {"(/a)[1]", 1},
        {"not(not(/a[b[c]]))", 4},
        {"'((((' = \"[[\"", 0},
        {"))((", 2},
        {std::string(300, '('), 300},
    };
    for (const Case& c : depths)
        EXPECT_EQ(XPathNestingDepth(c.expression), c.depth) << c.expression;

    // Deep enough to overflow the engine's stack if it were ever reached.
    const std::string deep[] = {
        std::string(50000, '(') + "/r" + std::string(50000, ')'),
        std::string(50000, '('),
        [] {
            std::string text = "/r";
            for (int i = 0; i < 20000; ++i)
                text += "[./*";
            return text + std::string(20000, ']');
        }(),
    };
    for (const std::string& expression : deep) {
        SharedDocument doc = Parse(kDoc);
        TransformData out;
        Log().Clear();
        EXPECT_EQ(EvaluateXPath(out, {}, doc, expression), kXPathError);
        EXPECT_TRUE(Log().HasError("xpath expression nested too deeply"));
    }
    SharedDocument doc = Parse(kDoc);
    TransformData out;
    const std::string allowed = std::string(kMaxXPathNesting, '(') + "/r" + std::string(kMaxXPathNesting, ')');
    EXPECT_EQ(EvaluateXPath(out, {}, doc, allowed), kXPathOk);

    SharedDocument holder;
    TransformPtr t;
    std::string select = std::string(20000, '(') + "." + std::string(20000, ')');
    ASSERT_TRUE(CreateTransform(
        TransformElement(holder, Uri::kXslt,
                         "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                         "<xsl:template match='/'><xsl:value-of select='" + select +
                             "'/></xsl:template></xsl:stylesheet>"),
        t, nullptr) == false);
    EXPECT_TRUE(Log().HasError("stylesheet expression nested too deeply"));
}

TEST(XPath, HereNamesItsPlaceInACopyOfTheDocument)
{
    SharedDocument original = Parse("<r xmlns:dsig='http://www.w3.org/2000/09/xmldsig#'><a/><s><x/></s></r>");
    const xercesc::DOMNode* here = original->getDocumentElement()->getLastChild()->getFirstChild();
    SharedDocument copy = ShareDocument(static_cast<xercesc::DOMDocument*>(original->cloneNode(true)));
    SharedDocument lookalike = Parse("<r xmlns:dsig='http://www.w3.org/2000/09/xmldsig#'><a/><s><x/></s></r>");
    const auto parentOfHere = [&](xercesc::DOMDocument* document) {
        XPathResult result;
        EvaluateXPathRaw(document, "here()/..", {}, here, result);
        return result.nodes;
    };
    const xercesc::DOMNode* inCopy = copy->getDocumentElement()->getLastChild();
    EXPECT_TRUE(parentOfHere(copy.get()).empty()) << "not marked as a copy: here() stays in the original";
    MarkDocumentCopy(copy.get(), original.get());
    EXPECT_EQ(parentOfHere(copy.get()), std::vector<const xercesc::DOMNode*>{inCopy});
    EXPECT_TRUE(parentOfHere(lookalike.get()).empty()) << "a document of the same shape that is no copy";
}

}  // namespace

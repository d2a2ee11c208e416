// XPath and XPointer evaluation on DOM documents through the XPath engine.
// Transforms resolve prefixes from the namespace pairs given (the
// declarations in scope at their XPath element) and start at the root node;
// here() is the XPath element that holds the expression. Selections in a
// document (SignatureLocation, the signature to verify) resolve them from the
// document's own declarations first, then from the pairs, and start at the
// document element. XPointers resolve them from their xmlns() parts only and
// start at the root node. here() belongs to transforms alone.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "xmlsig/TransformData.h"

namespace Filigree {

enum XPathStatus : int { kXPathOk = 0, kXPathError = 1, kXPathEmpty = 2 };

using NamespacePair = std::pair<std::string, std::string>;  // prefix, URI
using NamespacePairs = std::vector<NamespacePair>;

// The declarations in scope at element (its own first, then its ancestors'),
// the default namespace left out.
NamespacePairs InScopeNamespaces(const xercesc::DOMElement* element);

// Where an evaluation takes its prefixes and context node from.
enum class XPathFrame {
    kTransform,  // the pairs only; the root node; here()
    kDocument,   // the declarations of the whole document (the first binding of
                 // a prefix in document order), then the pairs; the document element
    kPointer,    // the pairs only; the root node
};

// Raw result of one evaluation.
struct XPathResult {
    int type = 0;                                 // the engine's result type number
    std::vector<const xercesc::DOMNode*> nodes;   // node-set members mapped to DOM nodes
    std::string text;                             // boolean, number or string results
};

// Evaluates expression on document in frame. here (may be null, may belong
// to another document) is what here() returns in the transform frame. Status
// 0 with the result, 2 for an empty node-set, 1 for an error (logged).
int EvaluateXPathRaw(xercesc::DOMDocument* document, const std::string& expression, const NamespacePairs& pairs,
                     const xercesc::DOMNode* here, XPathResult& result, XPathFrame frame = XPathFrame::kTransform);

// As above (by default in the document frame); a node-set becomes the
// subtrees of its nodes (document order), other results their text as bytes.
int EvaluateXPath(TransformData& out, const NamespacePairs& pairs, SharedDocument document,
                  const std::string& expression, XPathFrame frame = XPathFrame::kDocument);
int SelectByXPath(TransformData& out, SharedDocument document, const std::string& expression);

// Of a node-set in document order, the node a selection keeps: the first one
// met by a pre-order walk of the tree's nodes (not their attributes) that
// visits children from the last to the first, i.e. the topmost selected
// ancestor-or-self of the last node that is no attribute. Null for none.
const xercesc::DOMNode* SelectionKeeps(const std::vector<const xercesc::DOMNode*>& nodes);

// The XPath transform: keeps the members of data's node-set for which
// boolean(expression) holds with the member as context node; data is left as
// it is when every member is kept.
int EvaluateXPathTransform(const xercesc::DOMNode* here, TransformData& data, const std::string& expression,
                           const NamespacePairs& pairs);

const char* XPathResultTypeName(int type);

// The deepest nesting of parentheses and brackets outside string literals.
// The engine parses nesting by recursion, so expressions nested deeper than
// kMaxXPathNesting are refused before they reach it.
constexpr std::size_t kMaxXPathNesting = 256;
std::size_t XPathNestingDepth(const std::string& expression);

// Notes that copy was made from original with cloneNode, so that here() of an
// XPath element in original names the element at the same place in copy.
void MarkDocumentCopy(xercesc::DOMDocument* copy, const xercesc::DOMDocument* original);
// Puts "heredsig:" before here() where it stands at position 0 or 1, after a
// character that is neither an ASCII letter nor a colon, or after "::"; the
// search goes on nine characters after each occurrence. Never inside a
// string literal.
std::string RewriteHere(const std::string& expression);
// Writes "//" followed by a child step without predicates (a name test,
// node(), text(), comment(), processing-instruction(), or child:: one of
// those) as "/descendant::" and the step: the same node-set, which the engine
// gathers in one walk instead of merging every node's children into document
// order one by one. Never inside a string literal.
std::string DescendantSteps(const std::string& expression);
// Writes "/" that stands for the root node alone (no step follows it, as in
// "/ | //e") as "/self::node()": the same node-set, which the engine parses
// wherever an expression may stand. Never inside a string literal.
std::string RootSteps(const std::string& expression);
// Whether expression has one value whatever its context node and document:
// it calls only functions that look at neither when given their arguments
// (true(), not(...), concat(...), ...) on literals and numbers, with the
// operators of those. Judged conservatively: any path, node test, variable
// or other function makes it depend on them.
bool IsConstantExpression(const std::string& expression);
// Whether expression's value depends on the kind of its context node alone:
// self:: steps with a node type test (node(), text(), comment(),
// processing-instruction()), true(), false(), not(...), and, or and
// parentheses, as in not(self::comment()). Judged conservatively: anything
// else (a name test, a predicate, another axis) makes it depend on more.
bool IsNodeKindExpression(const std::string& expression);

// XPointer: "#xpointer(...)", "#xmlns(...)xpointer(...)", "#element(...)".
struct XPointerPart {
    int kind = 0;  // 1 xmlns, 2 xpointer, 3 element, 0 other
    std::string scheme;
    std::string data;
};
bool NextXPointerPart(const std::string& text, std::size_t& position, XPointerPart& part);
bool ParseXmlnsPart(const std::string& data, NamespacePair& pair);
std::string ElementSchemeToXPath(const std::string& data);
bool ResolveXPointer(SharedDocument document, const std::string& text, TransformData& out);
bool XPointerFunction(SharedDocument document, const std::string& text, TransformData& out, NamespacePairs pairs);

}  // namespace Filigree

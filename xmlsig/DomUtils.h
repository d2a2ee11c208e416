// DOM utilities: the one parser factory every parse of the library uses,
// serialising nodes, importing XML text, and the reverse-order tree walker.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "libs/workbudget/BudgetedParsing.h"
#include "xmlsig/FiligreeContext.h"

namespace Filigree {

using SharedDocument = std::shared_ptr<xercesc::DOMDocument>;

// Deepest element nesting a parsed document may have; the parse stops as it
// reaches deeper input, so that no recursive walk can exhaust the stack.
constexpr int kMaxNestingDepth = 2000;
// Entity expansions allowed per document (internal-subset entities only).
constexpr unsigned kEntityExpansionLimit = 10000;

// A DOM parser in the library's safe form: no validation, namespaces on, no
// schema processing, no external DTD or entity ever loaded, internal-subset
// entities expanded up to the expansion limit. Its parse runs under the work
// budget in force (or one of its own) and stops at kMaxNestingDepth: it throws
// WorkBudget::Exceeded or WorkBudget::NestingTooDeep then. handler may be null.
std::unique_ptr<WorkBudget::DomParser> CreateDomParser(xercesc::ErrorHandler* handler);

// Wraps a document in a shared pointer that releases it with its last owner.
SharedDocument ShareDocument(xercesc::DOMDocument* document);

// Parses bytes (encoding from the bytes, or forced when encoding is set) into
// a document owned by the result, under the work budget in force. Returns null
// and sets error to one of the texts below on failure: "parsed xml document
// contains no data", "parsed document has no root node", "parsed document has
// errors", "parsed document has Fatalas", "document nesting too deep", "work
// budget exceeded while parsing", or the parser's exception text.
SharedDocument ParseDocument(const std::string& bytes, std::string& error, const char16_t* encoding = nullptr);

// Text and CDATA give their data unescaped; other nodes are serialised as
// UTF-8 markup. Empty for null or on failure.
std::string SerializeDomNode(const xercesc::DOMNode* node);
// As above; every cut text (CutText.h) written is listed with the offset of
// its bytes in the result.
std::string SerializeDomNode(const xercesc::DOMNode* node,
                             std::vector<std::pair<const xercesc::DOMNode*, std::size_t>>& cutPlaces);
std::string SerializeChildNodes(const xercesc::DOMNode* node);
// As above, but text and CDATA children are written as markup (escaped text,
// CDATA sections), so that a parse of the result gives the same nodes.
std::string SerializeChildNodesAsMarkup(const xercesc::DOMNode* node);

// Makes the children of holder, in place, the tree that parsing
// SerializeChildNodes(holder) inside a plain wrapper element gives: every
// element gets the namespace declarations the serialiser writes on it (each
// child is written on its own, so declarations inherited from above holder
// are repeated where used) and loses the ones it leaves out. False, with the
// tree possibly changed, where that text would read back differently in other
// ways (carriage returns, whitespace in attribute values, defaulted
// attributes, entity references, top-level text that reads as markup, top-level
// CDATA); then only the text is faithful.
bool DeclareNamespacesAsWritten(xercesc::DOMElement* holder);

// First overload: a new document, empty on failure.
SharedDocument ImportXmlToActualDocument(const std::string& text);
// Second overload: the text's root element imported into target (no parent yet).
xercesc::DOMElement* ImportXmlToActualDocument(xercesc::DOMDocument* target, const std::string& text);

using NodeCallback = void (*)(xercesc::DOMNode* node, bool* goOn, void* user, bool after);
using AttributeCallback = void (*)(xercesc::DOMNode* attribute, void* user, bool after);

// Depth-first walk visiting children from the last to the first.
bool WalkDom(xercesc::DOMNode* node, void* user, bool before, bool after, NodeCallback nodeCallback,
             AttributeCallback attributeCallback);
void VisitAttributes(xercesc::DOMNode* node, void* user, bool after, AttributeCallback attributeCallback);

// Helpers for the XML library's names and values as UTF-8.
std::string NodeName(const xercesc::DOMNode* node);
std::string LocalName(const xercesc::DOMNode* node);
std::string NamespaceUri(const xercesc::DOMNode* node);
std::string Attribute(const xercesc::DOMElement* element, const char* name);
xercesc::DOMElement* FirstChildElement(const xercesc::DOMNode* node);
xercesc::DOMElement* NextSiblingElement(const xercesc::DOMNode* node);
// The whole text of an element (all its text and CDATA children).
std::string ElementText(const xercesc::DOMNode* element);

}  // namespace Filigree

// Canonical XML 1.0 and exclusive canonicalisation through the XML security
// library's canonicaliser.
#pragma once

#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "xmlsig/TransformData.h"

namespace Filigree {

// Appends the canonical form to out: of the subtree at start (null: the whole
// document), or, with selection set, of exactly the selected nodes of the
// document (start is then ignored). prefixList is the InclusiveNamespaces
// PrefixList for exclusive canonicalisation ("#default" for the default
// namespace). Never throws; false (with an error line) when the canonicaliser fails.
bool CanonicalizeNode(xercesc::DOMNode* start, bool exclusive, bool comments, std::vector<unsigned char>& out,
                      xercesc::DOMDocument* document, const NodeSelection* selection = nullptr,
                      const std::string& prefixList = {});

// Appends the canonical form of a text, CDATA, comment or processing
// instruction node (nothing for other kinds). Whether comments belong to the
// output is the caller's choice.
void AppendCanonicalLeaf(const xercesc::DOMNode* node, std::vector<unsigned char>& out);

// Appends the canonical form of an explicit node-set whose namespace nodes
// are chosen one by one (namespaces: per element the prefixes in the set).
// Canonical XML 1.0 writes namespace and attribute nodes whose element is
// not in the node-set as well, as the recommendation asks; exclusive
// canonicalisation writes the namespaces each output element visibly
// utilises and those of prefixList, from namespace nodes in the node-set.
bool CanonicalizeNodeSet(const xercesc::DOMDocument& document, const NodeSelection& selection,
                         const NamespaceSelection& namespaces, bool comments, std::vector<unsigned char>& out,
                         bool exclusive = false, const std::string& prefixList = {});

}  // namespace Filigree

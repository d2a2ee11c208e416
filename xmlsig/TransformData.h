// What flows through a reference's transform chain: bytes, or a node-set of a
// DOM document. A node-set is the whole document, the subtrees of listed apex
// nodes, or an explicit selection of nodes; transforms narrow node-sets by
// selection and never change the document itself.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "xmlsig/DomUtils.h"

namespace Filigree {

enum ContentType : int { ctXml = 0, ctBytes = 1, ctXmlNodeList = 2, ctUnknown = 3 };

using NodeSelection = std::unordered_set<const xercesc::DOMNode*>;
// The namespace nodes of an explicit node-set: per element, the prefixes
// ("" for the default namespace) whose namespace node is in the node-set.
using NamespaceSelection = std::unordered_map<const xercesc::DOMNode*, std::vector<std::u16string>>;

class TransformData {
public:
    TransformData() = default;

    int GetContentType() const;
    void SetBytes(const unsigned char* data, std::size_t length);
    void SetBytes(std::vector<unsigned char> data);
    void SetBytesFromText(const std::string& text);
    // Decodes Base64 (white space ignored); invalid text gives no bytes.
    void SetBytesFromBase64(const std::string& text);
    void AppendBytes(const std::string& text);
    void SetDocument(SharedDocument document);
    void SetNode(xercesc::DOMNode* node, SharedDocument document);
    void SetNodes(std::vector<xercesc::DOMNode*> nodes, SharedDocument document);
    // An explicit node-set of document (every member listed, attributes included).
    void SetSelection(std::shared_ptr<NodeSelection> selection, SharedDocument document);
    void Clear();
    // Parses bytes into a document (comments belong to the node-set then).
    bool ToXml();
    // Canonical bytes of the node-set (Canonical XML 1.0 without comments) unless bytes are set.
    bool ToBytes();
    xercesc::DOMNode* GetFirstNode() const;
    std::string GetBytesAsText() const { return std::string(bytes.begin(), bytes.end()); }

    // True when node belongs to the node-set (attributes by their own membership).
    bool Contains(const xercesc::DOMNode* node) const;
    // True when the namespace node of element for prefix belongs to the node-set.
    bool ContainsNamespace(const xercesc::DOMNode* element, const std::u16string& prefix) const;
    // Every member of the node-set, listed explicitly.
    std::shared_ptr<NodeSelection> Materialize() const;

    SharedDocument document;
    std::vector<xercesc::DOMNode*> nodes;       // subtree apexes; empty: the whole document
    std::shared_ptr<NodeSelection> selection;   // explicit node-set; overrides nodes
    // With selection: its namespace nodes, chosen one by one. Null: every
    // element of the node-set has all its namespace nodes in it.
    std::shared_ptr<NamespaceSelection> namespaceNodes;
    bool commentsSelected = false;              // comment nodes belong to the node-set
    std::vector<unsigned char> bytes;
};

// True when nodes are children of one element, in document order, none
// twice: their subtrees are then disjoint and follow each other, and the
// canonical form of their node-set is that of each subtree in turn.
bool AreOrderedSiblings(const std::vector<xercesc::DOMNode*>& nodes);
bool AreOrderedSiblings(const std::vector<const xercesc::DOMNode*>& nodes);

// Canonicalises the node-set of data (parsed first when it holds bytes) into
// out (emptied first). exclusive/comments select the algorithm; prefixList is
// the InclusiveNamespaces PrefixList of exclusive canonicalisation.
bool CanonicalizeData(TransformData& data, bool exclusive, bool comments, std::vector<unsigned char>& out,
                      const std::string& prefixList = {});

// Bytes as the debug log shows them: as they are up to 64 KiB, past that
// their length and SHA-256 (the log never holds a copy of a large result).
std::string DescribeBytes(const unsigned char* data, std::size_t size);
// What data holds, for the debug log: its bytes (DescribeBytes), or what its
// node-set is made of. Nothing is canonicalised for it.
std::string DescribeData(const TransformData& data);

// Adds to ids every non-empty "Id" attribute value of the document (document order).
void CollectIds(std::vector<std::string>& ids, const xercesc::DOMDocument* document);
// Declares every attribute named "id" in any case as its element's ID.
void DeclareIdAttributes(xercesc::DOMDocument* document);

// Visits root and everything below it in document order, attributes after
// their element, calling visit(node, depth) (root 0, a node one deeper than
// its parent, an attribute one deeper than its element) until it returns
// false; iterative, so depth is no concern. The way back up is kept on a
// stack of its own: the DOM's parent lookup costs far more than a step down.
// Node is a DOM node or a node of the XPath engine's view of a document,
// which navigate alike.
template <typename Node, typename F>
void WalkTree(Node* root, F&& visit)
{
    std::vector<Node*> ancestors;
    Node* node = root;
    while (node) {
        if (!visit(node, ancestors.size()))
            return;
        if (const auto* attributes = node->getAttributes()) {
            for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
                if (!visit(static_cast<Node*>(attributes->item(i)), ancestors.size() + 1))
                    return;
        }
        if (Node* child = node->getFirstChild()) {
            ancestors.push_back(node);
            node = child;
            continue;
        }
        while (node != root && !node->getNextSibling()) {
            node = ancestors.back();
            ancestors.pop_back();
        }
        if (node == root)
            return;
        node = node->getNextSibling();
    }
}

// Visits node and everything below it in document order, attributes after
// their element.
template <typename F>
void ForEachInSubtree(const xercesc::DOMNode* root, F&& visit)
{
    WalkTree(root, [&](const xercesc::DOMNode* node, std::size_t) {
        visit(node);
        return true;
    });
}

}  // namespace Filigree

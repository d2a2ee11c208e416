/*
 * Holds what moves along a transform chain, either bytes or a node-set of a shared DOM document,
 * and converts between the two: ToXml parses bytes into a document, and ToBytes canonicalises the
 * node-set. Every setter calls Clear first, so no bytes, apex list or explicit selection is
 * carried over from an earlier value. Callers that must keep commentsSelected or namespaceNodes
 * save them and set them again after the setter. Contains, ContainsNamespace and Materialize
 * answer membership for each node-set form. CanonicalizeData picks a canonicalisation path that
 * fits the form it finds, all under one work budget.
 */
#include "xmlsig/TransformData.h"

#include <algorithm>

#include <openssl/evp.h>

#include "libs/base64/Base64.h"
#include "libs/workbudget/WorkBudget.h"
#include "xmlsig/Canonicalizer.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

// Bytes win when both bytes and a document are set. A document with no selection and at most one
// apex gives ctXml. Two apexes, or any explicit selection, give ctXmlNodeList.
int TransformData::GetContentType() const
{
    if (!bytes.empty())
        return ctBytes;
    if (document)
        return (!selection && nodes.size() <= 1) ? ctXml : ctXmlNodeList;
    return ctUnknown;
}

// Null data or a zero length leaves bytes empty after Clear, so GetContentType then reports
// ctUnknown, not ctBytes.
void TransformData::SetBytes(const unsigned char* data, std::size_t length)
{
    Clear();
    if (data && length)
        bytes.assign(data, data + length);
}

void TransformData::SetBytes(std::vector<unsigned char> data)
{
    Clear();
    bytes = std::move(data);
}

void TransformData::SetBytesFromText(const std::string& text)
{
    SetBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void TransformData::SetBytesFromBase64(const std::string& text)
{
    // The codec passes over white space itself.
    SetBytes(Base64().Decode(text));
}

// Unlike the setters this does not clear, so a document or selection already held stays beside the
// bytes, and the bytes then win in GetContentType and ToBytes.
void TransformData::AppendBytes(const std::string& text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

void TransformData::SetDocument(SharedDocument doc)
{
    Clear();
    document = std::move(doc);
}

// A null node, or the document node itself, leaves nodes empty, which stands for the whole
// document.
void TransformData::SetNode(DOMNode* node, SharedDocument doc)
{
    Clear();
    document = std::move(doc);
    if (node && node != document.get())
        nodes.push_back(node);
}

// When a document is given, null entries are skipped. An entry equal to the document node empties
// the list and ends the loop, so {a, doc, b} becomes the whole document.
void TransformData::SetNodes(std::vector<DOMNode*> list, SharedDocument doc)
{
    Clear();
    document = std::move(doc);
    for (DOMNode* node : list)
        if (node && node != document.get())
            nodes.push_back(node);
        else if (node == document.get()) {
            nodes.clear();  // the document node: the whole document
            return;
        }
}

void TransformData::SetSelection(std::shared_ptr<NodeSelection> set, SharedDocument doc)
{
    Clear();
    document = std::move(doc);
    selection = std::move(set);
}

void TransformData::Clear()
{
    document.reset();
    nodes.clear();
    selection.reset();
    namespaceNodes.reset();
    commentsSelected = false;
    bytes.clear();
}

// Content that is already a document with no bytes keeps its node-set. Otherwise the bytes, even
// when empty, are parsed and the new document replaces everything. On a parse failure the parser's
// message is logged and data is left unchanged.
bool TransformData::ToXml()
{
    if (bytes.empty() && document)
        return true;
    std::string text(bytes.begin(), bytes.end());
    std::string error;
    SharedDocument parsed = ParseDocument(text, error);
    if (!parsed) {
        LogError(error);
        return false;
    }
    SetDocument(parsed);
    // This must come after SetDocument, because the Clear inside it resets the flag. A freshly
    // parsed document selects its comments.
    commentsSelected = true;
    return true;
}

// Bytes already held are kept as they are. Otherwise the node-set is canonicalised as inclusive
// with comments off, and the document stays, so data ends up holding both.
bool TransformData::ToBytes()
{
    if (!bytes.empty())
        return true;
    if (!document) {
        LogError("TransformToBytes no nodes and nod document");
        return false;
    }
    std::vector<unsigned char> out;
    if (!CanonicalizeData(*this, false, false, out))
        return false;
    bytes = std::move(out);
    return true;
}

// With an explicit selection, nodes is empty after SetSelection, so this returns the root element
// and does not consult the selection.
DOMNode* TransformData::GetFirstNode() const
{
    if (!nodes.empty())
        return nodes.front();
    return document ? document->getDocumentElement() : nullptr;
}

// The tests run in order. Comments are out unless commentsSelected, even inside an explicit
// selection. A selection is a plain lookup, and an empty apex list takes every node. Otherwise the
// node must have an apex among itself and its ancestors.
bool TransformData::Contains(const DOMNode* node) const
{
    if (!node || !document)
        return false;
    if (node->getNodeType() == DOMNode::COMMENT_NODE && !commentsSelected)
        return false;
    if (selection)
        return selection->count(node) != 0;
    if (nodes.empty())
        return true;
    const DOMNode* n = node;
    // Attributes have no DOM parent, so the ancestor walk starts at the owner element.
    if (n->getNodeType() == DOMNode::ATTRIBUTE_NODE)
        n = static_cast<const DOMAttr*>(n)->getOwnerElement();
    for (; n; n = n->getParentNode())
        for (const DOMNode* apex : nodes)
            if (apex == n)
                return true;
    return false;
}

// With no per-prefix map, a namespace node is in the set exactly when its element is.
bool TransformData::ContainsNamespace(const DOMNode* element, const std::u16string& prefix) const
{
    if (!selection || !namespaceNodes)
        return Contains(element);
    // An element that is missing from the map has none of its namespace nodes selected.
    auto it = namespaceNodes->find(element);
    return it != namespaceNodes->end() && std::find(it->second.begin(), it->second.end(), prefix) != it->second.end();
}

// Returns a new set the caller may change. It is either a copy of the selection, or every node
// under the apexes (or the whole document when there are none), with attributes included and
// comments only when commentsSelected. With no document it is empty.
std::shared_ptr<NodeSelection> TransformData::Materialize() const
{
    auto set = std::make_shared<NodeSelection>();
    if (!document)
        return set;
    if (selection) {
        *set = *selection;
        return set;
    }
    auto add = [&](const DOMNode* node) {
        if (node->getNodeType() != DOMNode::COMMENT_NODE || commentsSelected)
            set->insert(node);
    };
    if (nodes.empty()) {
        ForEachInSubtree(document.get(), add);
    } else {
        for (const DOMNode* apex : nodes)
            ForEachInSubtree(apex, add);
    }
    return set;
}

namespace {

// Walks the first node's sibling chain and advances through the list each time the current entry
// is met. For children c1, c2, c3, the list {c1, c3} matches, while {c3, c1} and {c1, c1} stop
// with next at 1. A parent that is not an element, such as the document node, fails.
template <typename Node>
bool OrderedSiblings(const std::vector<Node*>& nodes)
{
    if (nodes.empty())
        return false;
    const DOMNode* parent = nodes.front()->getParentNode();
    if (!parent || parent->getNodeType() != DOMNode::ELEMENT_NODE)
        return false;
    std::size_t next = 0;
    for (const DOMNode* child = nodes.front(); child && next < nodes.size(); child = child->getNextSibling())
        if (child == nodes[next])
            ++next;
    return next == nodes.size();
}

// The canonical form of the subtrees at apexes, children of one element in
// document order: each subtree in turn, with no walk over the rest of the
// document and no node list. False (nothing written) where a child is of a
// kind this does not write.
bool CanonicalizeSiblings(TransformData& data, bool exclusive, bool withComments, std::vector<unsigned char>& out,
                          const std::string& prefixList, bool& done)
{
    // done stays false when any apex is of another kind, such as an attribute, so that nothing is
    // written and the caller falls back to an explicit set.
    done = false;
    for (const DOMNode* apex : data.nodes) {
        const auto type = apex->getNodeType();
        if (type != DOMNode::ELEMENT_NODE && type != DOMNode::TEXT_NODE && type != DOMNode::CDATA_SECTION_NODE &&
            type != DOMNode::COMMENT_NODE && type != DOMNode::PROCESSING_INSTRUCTION_NODE)
            return true;
    }
    done = true;
    WorkBudget::Scope scope;
    WorkBudget::Budget& budget = scope.Get();
    for (DOMNode* apex : data.nodes) {
        budget.Check();
        switch (apex->getNodeType()) {
        case DOMNode::ELEMENT_NODE:
            // Each element subtree is written whole, with the document as namespace context and no
            // selection, and appended to out after the earlier apexes.
            if (!CanonicalizeNode(apex, exclusive, withComments, out, data.document.get(), nullptr, prefixList))
                return false;
            break;
        // A comment apex is written only when both the algorithm and the input node-set include
        // comments.
        case DOMNode::COMMENT_NODE:
            if (withComments)
                AppendCanonicalLeaf(apex, out);
            break;
        default:
            AppendCanonicalLeaf(apex, out);
            break;
        }
    }
    return true;
}

}  // namespace

bool AreOrderedSiblings(const std::vector<DOMNode*>& nodes) { return OrderedSiblings(nodes); }
bool AreOrderedSiblings(const std::vector<const DOMNode*>& nodes) { return OrderedSiblings(nodes); }

namespace {

// Picks a writer by the node-set's form: a selection with per-prefix namespaces, a selection
// alone, ordered sibling subtrees, a materialised set, or one element subtree (the whole document
// when start is null).
bool Canonicalize(TransformData& data, bool exclusive, bool comments, std::vector<unsigned char>& out,
                  const std::string& prefixList)
{
    if (!data.ToXml()) {
        LogError("c14n, cannot convert inputdata to xml");
        return false;
    }
    if (!data.document) {
        LogError("c14n, doc pointer is NULL");
        return false;
    }
    out.clear();
    // For example, a with-comments algorithm on a node-set that excludes its comments writes none.
    const bool withComments = comments && data.commentsSelected;
    if (data.selection && data.namespaceNodes)
        return CanonicalizeNodeSet(*data.document, *data.selection, *data.namespaceNodes, withComments, out,
                                   exclusive, prefixList);
    if (data.selection)
        return CanonicalizeNode(nullptr, exclusive, withComments, out, data.document.get(), data.selection.get(),
                                prefixList);
    DOMNode* start = data.nodes.empty() ? nullptr : data.nodes.front();
    // A single element apex goes straight to the subtree writer. Several apexes, or one apex that
    // is not an element, need one of the other paths.
    if (data.nodes.size() > 1 || (start && start->getNodeType() != DOMNode::ELEMENT_NODE)) {
        if (AreOrderedSiblings(data.nodes)) {
            bool done = false;
            const bool ok = CanonicalizeSiblings(data, exclusive, withComments, out, prefixList, done);
            // When done is false nothing was written to out, so the set path below starts from
            // empty output.
            if (done)
                return ok;
        }
        // Nested, scattered or at the top of the document: an explicit set.
        auto set = data.Materialize();
        return CanonicalizeNode(nullptr, exclusive, withComments, out, data.document.get(), set.get(), prefixList);
    }
    return CanonicalizeNode(start, exclusive, withComments, out, data.document.get(), nullptr, prefixList);
}

}  // namespace

// The scope opened here covers every subtree written below, and an Exceeded from any of them
// becomes a logged false.
bool CanonicalizeData(TransformData& data, bool exclusive, bool comments, std::vector<unsigned char>& out,
                      const std::string& prefixList)
{
    // One budget for the whole canonical form, however many subtrees it has.
    WorkBudget::Scope scope;
    try {
        return Canonicalize(data, exclusive, comments, out, prefixList);
    } catch (const WorkBudget::Exceeded&) {
        LogError(std::string("c14n stopped: work budget exceeded (") + scope.Get().Reason() + ")");
    }
    return false;
}

std::string DescribeBytes(const unsigned char* data, std::size_t size)
{
    // For example, 100000 bytes become "100000 bytes, SHA-256 " followed by 64 hex digits.
    constexpr std::size_t kShownBytes = 64 * 1024;
    if (size <= kShownBytes)
        return std::string(reinterpret_cast<const char*>(data), size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If the digest fails, length is zeroed and only the size part is returned.
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        length = 0;
    static const char hex[] = "0123456789abcdef";
    std::string text = std::to_string(size) + " bytes, SHA-256 ";
    for (unsigned int i = 0; i < length; ++i) {
        // Writes the high nibble and then the low nibble, two lowercase hex digits per byte.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string DescribeData(const TransformData& data)
{
    // Bytes are described when present, and also when there is no document, which gives an empty
    // description.
    if (!data.bytes.empty() || !data.document)
        return DescribeBytes(data.bytes.data(), data.bytes.size());
    if (data.selection)
        return "node-set of " + std::to_string(data.selection->size()) + " nodes";
    if (data.nodes.empty())
        return "node-set: the whole document";
    return "node-set: " + std::to_string(data.nodes.size()) + " subtrees";
}

// Reads only the attribute named exactly Id, with no prefix. Elements with an empty or missing
// value add nothing. A null or childless document logs and leaves ids unchanged.
void CollectIds(std::vector<std::string>& ids, const DOMDocument* document)
{
    if (!document || !document->getFirstChild()) {
        LogError("parent node is NULL");
        return;
    }
    ForEachInSubtree(document, [&](const DOMNode* node) {
        if (node->getNodeType() != DOMNode::ELEMENT_NODE)
            return;
        const std::string id = ToUtf8(static_cast<const DOMElement*>(node)->getAttribute(u"Id"));
        if (!id.empty())
            ids.push_back(id);
    });
}

void DeclareIdAttributes(DOMDocument* document)
{
    if (!document)
        return;
    auto isIdName = [](const XMLCh* name) {
        return name && (name[0] == u'i' || name[0] == u'I') && (name[1] == u'd' || name[1] == u'D') && !name[2];
    };
    // Declaring an ID changes no node of the tree, so it happens during the walk.
    ForEachInSubtree(document, [&](const DOMNode* node) {
        if (node->getNodeType() != DOMNode::ATTRIBUTE_NODE)
            return;
        // The walk hands out const nodes, while setIdAttributeNode needs a mutable attribute.
        auto* attribute = const_cast<DOMAttr*>(static_cast<const DOMAttr*>(node));
        if (!attribute->isId() && isIdName(attribute->getName()))
            attribute->getOwnerElement()->setIdAttributeNode(attribute, true);
    });
}

}  // namespace Filigree

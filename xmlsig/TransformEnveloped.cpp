/*
 * Applies the enveloped-signature transform, which removes the subtree of a Signature element from
 * the node-set. The signature is found by walking up from the transform's own element. When that
 * element belongs to another document, the signature XPath from the context is used instead.
 * AppendXml only records the transform element that Execute later searches from.
 */
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

namespace {

// Climbs through element ancestors only, so reaching the document node, or starting from a node
// that is not an element, ends the search with null.
const DOMNode* EnclosingSignature(const DOMNode* node)
{
    for (; node && node->getNodeType() == DOMNode::ELEMENT_NODE; node = node->getParentNode())
        if (LocalName(node) == "Signature" && NamespaceUri(node) == Uri::kDsigNs)
            return node;
    return nullptr;
}

// The node-set of data without the subtree of signature.
void RemoveSubtree(TransformData& data, const DOMNode* signature)
{
    // Works on a materialised copy, so removal behaves the same for apex lists and for selections.
    // Per-prefix namespace choices are kept only when the input was already an explicit selection.
    auto set = data.Materialize();
    std::shared_ptr<NamespaceSelection> namespaces = data.selection ? data.namespaceNodes : nullptr;
    ForEachInSubtree(signature, [&](const DOMNode* node) {
        set->erase(node);
        if (namespaces)
            namespaces->erase(node);
    });
    const bool comments = data.commentsSelected;
    SharedDocument document = data.document;
    // SetSelection clears, so namespaceNodes and commentsSelected are set again after it.
    data.SetSelection(set, document);
    data.namespaceNodes = std::move(namespaces);
    data.commentsSelected = comments;
}

}  // namespace

bool XmlDSigTransformEnvelopedSignature::Execute(TransformData& data)
{
    LogMessage("- XmlDSigTransformEnvelopedSignature");
    if (!data.ToXml()) {
        LogError("error parsing data to xml doc");
        return false;
    }
    const DOMNode* signature = EnclosingSignature(transformElement);
    // A signature from a document other than the data's cannot be removed from it directly.
    if (signature && signature->getOwnerDocument() == data.document.get()) {
        RemoveSubtree(data, signature);
        return ExecuteNext(data);
    }
    if (!context || context->signatureXPath.empty()) {
        // The signature is not part of this document: nothing to remove.
        return ExecuteNext(data);
    }
    TransformData found;
    const int status = SelectByXPath(found, data.document, context->signatureXPath);
    if (status == kXPathEmpty) {
        LogMessage("xpath to signature node nicht gefunden");
        return ExecuteNext(data);
    }
    if (status != kXPathOk) {
        LogError("error xpath to signature node");
        return false;
    }
    if (found.GetContentType() != ctXml || !found.GetFirstNode()) {
        LogError("error xpath to signature node invalid");
        return false;
    }
    RemoveSubtree(data, found.GetFirstNode());
    return ExecuteNext(data);
}

bool XmlDSigTransformEnvelopedSignature::AppendXml(DOMElement* transform)
{
    transformElement = transform;
    return true;
}

}  // namespace Filigree

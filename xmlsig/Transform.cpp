#include "xmlsig/Transform.h"

#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

bool XmlDSigTransformBase::AppendXml(DOMElement*) { return true; }

bool XmlDSigTransformBase::ExecuteNext(TransformData& data)
{
    if (!next)
        return true;
    // What the transform left, as the work made it: the log never makes a
    // canonical form of its own.
    if (DebugEnabled())
        LogDebug("After Transform:\n " + DescribeData(data));
    next->SetContext(context);
    next->SetResolver(resolver);
    return next->Execute(data);
}

// An empty node-set and an empty octet stream are results like any other:
// their digest is the digest of no bytes.
bool XmlDSigTransformOutput::Execute(TransformData& data)
{
    if (!data.bytes.empty() || !data.document) {
        result = data.bytes;
        return ExecuteNext(data);
    }
    result.clear();
    if (!CanonicalizeData(data, false, false, result)) {
        LogError("error in c14n");
        return false;
    }
    return ExecuteNext(data);
}

bool XmlDSigTransformBase64::Execute(TransformData& data)
{
    LogMessage("- XmlDSigTransformBase64");
    if (!previous) {
        LogError("no parent element");
        return false;
    }
    std::string text;
    if (data.bytes.empty() && data.document) {
        // The string value of the node-set: its text nodes in document order.
        LogMessage("is xml");
        ForEachInSubtree(data.document.get(), [&](const DOMNode* node) {
            const auto type = node->getNodeType();
            if ((type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) && data.Contains(node)) {
                if (text.empty())
                    text = ToUtf8(node->getNodeValue());
                else
                    text += ToUtf8(node->getNodeValue());
            }
        });
    } else {
        text = data.GetBytesAsText();  // an empty octet stream decodes to nothing
    }
    data.SetBytesFromBase64(text);
    if (data.bytes.empty() && text.find_first_not_of(" \t\r\n") != std::string::npos) {
        LogError("error decoding base64 data");  // text that is no Base64 is not an empty result
        return false;
    }
    return ExecuteNext(data);
}

bool RunTransformChain(const std::vector<TransformPtr>& transforms, TransformData& data,
                       std::shared_ptr<FiligreeContext> context, std::shared_ptr<XmlDSigEntityResolver> resolver,
                       std::vector<unsigned char>& result)
{
    XmlDSigTransformInput input;
    XmlDSigTransformOutput output;
    std::vector<XmlDSigTransformBase*> chain{&input};
    for (const TransformPtr& t : transforms)
        if (t)
            chain.push_back(t.get());
    chain.push_back(&output);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        chain[i]->previous = i ? chain[i - 1] : nullptr;
        chain[i]->next = i + 1 < chain.size() ? chain[i + 1] : nullptr;
    }
    input.SetContext(std::move(context));
    input.SetResolver(std::move(resolver));
    const bool ok = input.Execute(data);
    for (XmlDSigTransformBase* t : chain)
        t->previous = t->next = nullptr;
    if (!ok)
        return false;
    result = std::move(output.result);
    return true;
}

}  // namespace Filigree

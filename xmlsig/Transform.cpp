#include "xmlsig/Transform.h"

#include <deque>

#include "libs/base64/Base64.h"
#include "xmlsig/CutText.h"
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
        // The output ends the chain: its octets move into the result.
        result = std::move(data.bytes);
        data.bytes.clear();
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
    // The text is decoded where it lies, in its pieces: the text nodes of a
    // node-set (its string value) or the octets.
    struct Piece {
        const XMLCh* wide;
        const char* narrow;
        std::size_t size;
    };
    std::vector<Piece> pieces;
    std::deque<std::string> values;  // the values of cut texts with references
    if (data.bytes.empty() && data.document) {
        LogMessage("is xml");
        ForEachInSubtree(data.document.get(), [&](const DOMNode* node) {
            const auto type = node->getNodeType();
            if ((type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) && data.Contains(node)) {
                if (const CutText* cut = CutTextOf(node)) {
                    if (cut->escaped) {
                        values.push_back(CutValue(*cut));
                        pieces.push_back({nullptr, values.back().data(), values.back().size()});
                    } else if (cut->size > 0) {
                        pieces.push_back({nullptr, cut->data, cut->size});
                    }
                    return;
                }
                const auto* text = static_cast<const DOMCharacterData*>(node);
                if (text->getLength() > 0)
                    pieces.push_back({text->getData(), nullptr, text->getLength()});
            }
        });
    } else if (!data.bytes.empty()) {  // an empty octet stream decodes to nothing
        pieces.push_back({nullptr, reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size()});
    }
    const Base64 codec;
    Base64Decoder decoder(codec);
    std::size_t total = 0;
    for (const Piece& piece : pieces)
        total += piece.size;
    decoder.Reserve(total);
    bool ok = true;
    for (const Piece& piece : pieces)
        ok = ok && (piece.wide ? decoder.Feed(piece.wide, piece.size) : decoder.Feed(piece.narrow, piece.size));
    std::vector<unsigned char> decoded;
    ok = decoder.Finish(decoded) && ok;
    // Text that is no Base64 is not an empty result; white space alone is.
    auto blank = [&] {
        for (const Piece& piece : pieces)
            for (std::size_t i = 0; i < piece.size; ++i) {
                const char16_t c = piece.wide ? piece.wide[i] : static_cast<unsigned char>(piece.narrow[i]);
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                    return false;
            }
        return true;
    };
    if (!ok || (decoded.empty() && !blank())) {
        LogError("error decoding base64 data");
        return false;
    }
    data.SetBytes(std::move(decoded));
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
    // The transforms outlive the chain in their reference: they keep no
    // document alive through the context or the resolver.
    for (XmlDSigTransformBase* t : chain) {
        t->previous = t->next = nullptr;
        t->context.reset();
        t->resolver.reset();
    }
    if (!ok)
        return false;
    result = std::move(output.result);
    return true;
}

}  // namespace Filigree

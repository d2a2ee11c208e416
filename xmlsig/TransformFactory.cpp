/*
 * Maps a Transform element's Algorithm URI to a new transform object, and maps a transform back to
 * its URI. CreateTransform resets out and sets it before parsing, so a failed Parse still leaves
 * the object in out. An unknown URI logs and returns false with out empty. GetAlgorithmUri
 * reverses the mapping by type and gives an empty string for any type it does not list.
 */
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

bool CreateTransform(const DOMElement* transform, TransformPtr& out, const std::shared_ptr<FiligreeContext>&)
{
    out.reset();
    if (!transform)
        return false;
    const std::string algorithm = Attribute(transform, "Algorithm");
    if (algorithm == Uri::kXPath) {
        auto t = std::make_shared<XmlDSigTransformXPath>();
        out = t;
        return t->Parse(transform);
    }
    if (algorithm == Uri::kXPathFilter2) {
        auto t = std::make_shared<XmlDSigTransformXPath2>();
        out = t;
        return t->Parse(transform);
    }
    if (algorithm == Uri::kBase64) {
        out = std::make_shared<XmlDSigTransformBase64>();
        return true;
    }
    // The four canonicalisation URIs differ only in these two flags, so one table creates all of
    // them.
    struct C14nKind {
        const std::string* uri;
        bool exclusive;
        bool comments;
    };
    for (const C14nKind& kind : {C14nKind{&Uri::kC14n, false, false}, C14nKind{&Uri::kC14nComments, false, true},
                                 C14nKind{&Uri::kExcC14n, true, false}, C14nKind{&Uri::kExcC14nComments, true, true}}) {
        if (algorithm == *kind.uri) {
            auto t = std::make_shared<XmlDSigTransformC14N>(kind.exclusive, kind.comments);
            out = t;
            return t->Parse(transform);
        }
    }
    if (algorithm == Uri::kEnvelopedSignature) {
        auto t = std::make_shared<XmlDSigTransformEnvelopedSignature>();
        // The Parse result is not checked here, so creating this transform returns true.
        t->Parse(transform);
        out = t;
        return true;
    }
    if (algorithm == Uri::kXslt) {
        auto t = std::make_shared<XmlDSigTransformXslt>();
        out = t;
        return t->Parse(transform);
    }
    LogError("unknown transform algorithm " + algorithm);
    return false;
}

std::string GetAlgorithmUri(const XmlDSigTransformBase& transform)
{
    switch (transform.GetType()) {
    case kTransformBase64:
        return Uri::kBase64;
    case kTransformC14N: {
        const auto& c14n = static_cast<const XmlDSigTransformC14N&>(transform);
        // The exclusive flag and the withComments flag together choose one of the four
        // canonicalisation URIs.
        if (c14n.exclusive)
            return c14n.withComments ? Uri::kExcC14nComments : Uri::kExcC14n;
        return c14n.withComments ? Uri::kC14nComments : Uri::kC14n;
    }
    case kTransformEnvelopedSignature:
        return Uri::kEnvelopedSignature;
    case kTransformXPath:
        return Uri::kXPath;
    case kTransformXPath2:
        return Uri::kXPathFilter2;
    case kTransformXslt:
        return Uri::kXslt;
    default:
        return {};
    }
}

}  // namespace Filigree

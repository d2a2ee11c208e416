// The transform chain of a reference: input transform, the reference's
// transforms in order, output transform. Each transform works on the same
// TransformData and then executes its successor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "xmlsig/FiligreeContext.h"
#include "xmlsig/TransformData.h"

namespace Filigree {

class XmlDSigEntityResolver;

enum TransformType : int {
    kTransformBase64 = 0,
    kTransformC14N = 1,
    kTransformEnvelopedSignature = 2,
    kTransformInput = 3,
    kTransformOutput = 4,
    kTransformXPath = 5,
    kTransformXPath2 = 6,
    kTransformXslt = 7,
};

class XmlDSigTransformBase {
public:
    virtual ~XmlDSigTransformBase() = default;
    virtual int GetType() const = 0;
    // Success of this transform and of all after it.
    virtual bool Execute(TransformData& data) = 0;
    // Writes the transform's parameters below transform (an element of the
    // signature document); nothing for transforms without parameters.
    virtual bool AppendXml(xercesc::DOMElement* transform);

    bool ExecuteNext(TransformData& data);
    void SetContext(std::shared_ptr<FiligreeContext> c) { context = std::move(c); }
    void SetResolver(std::shared_ptr<XmlDSigEntityResolver> r) { resolver = std::move(r); }

    XmlDSigTransformBase* previous = nullptr;
    XmlDSigTransformBase* next = nullptr;
    std::shared_ptr<XmlDSigEntityResolver> resolver;
    std::shared_ptr<FiligreeContext> context;
};

using TransformPtr = std::shared_ptr<XmlDSigTransformBase>;

class XmlDSigTransformInput : public XmlDSigTransformBase {
public:
    int GetType() const override { return kTransformInput; }
    bool Execute(TransformData& data) override { return ExecuteNext(data); }
};

// Leaves the final octets in result: bytes as they are, a node-set as its
// Canonical XML 1.0 form without comments.
class XmlDSigTransformOutput : public XmlDSigTransformBase {
public:
    int GetType() const override { return kTransformOutput; }
    bool Execute(TransformData& data) override;
    std::vector<unsigned char> result;
};

// Decodes Base64: of the octets, or of the string value of a node-set (its
// text nodes in document order).
class XmlDSigTransformBase64 : public XmlDSigTransformBase {
public:
    int GetType() const override { return kTransformBase64; }
    bool Execute(TransformData& data) override;
};

// Links input, transforms and output, hands context and resolver to the input
// transform and runs the chain on data. The output's bytes land in result.
bool RunTransformChain(const std::vector<TransformPtr>& transforms, TransformData& data,
                       std::shared_ptr<FiligreeContext> context, std::shared_ptr<XmlDSigEntityResolver> resolver,
                       std::vector<unsigned char>& result);

}  // namespace Filigree

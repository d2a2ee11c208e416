// The transforms chosen by an Algorithm URI, and the factory that makes them
// from a dsig:Transform element.
#pragma once

#include <string>
#include <vector>

#include "xmlsig/Transform.h"
#include "xmlsig/XPathEval.h"

namespace Filigree {

// Canonical XML 1.0 or exclusive canonicalisation, with or without comments.
// Exclusive canonicalisation reads and writes an InclusiveNamespaces PrefixList.
class XmlDSigTransformC14N : public XmlDSigTransformBase {
public:
    XmlDSigTransformC14N(bool exclusiveFlag, bool comments) : exclusive(exclusiveFlag), withComments(comments) {}
    int GetType() const override { return kTransformC14N; }
    bool Parse(const xercesc::DOMElement* transform);
    bool Execute(TransformData& data) override;
    bool AppendXml(xercesc::DOMElement* transform) override;
    bool exclusive;
    bool withComments;
    std::string prefixList;
};

// Removes the dsig:Signature element that holds the transform from the node-set.
class XmlDSigTransformEnvelopedSignature : public XmlDSigTransformBase {
public:
    int GetType() const override { return kTransformEnvelopedSignature; }
    void Parse(const xercesc::DOMElement* transform) { transformElement = transform; }
    bool Execute(TransformData& data) override;
    bool AppendXml(xercesc::DOMElement* transform) override;
    const xercesc::DOMElement* transformElement = nullptr;
};

// The XPath transform: keeps the node-set members for which the expression holds.
class XmlDSigTransformXPath : public XmlDSigTransformBase {
public:
    int GetType() const override { return kTransformXPath; }
    bool Parse(const xercesc::DOMElement* transform);
    bool Execute(TransformData& data) override;
    bool AppendXml(xercesc::DOMElement* transform) override;
    std::string expression;
    NamespacePairs namespaces;
    const xercesc::DOMElement* xpathElement = nullptr;  // what here() returns
};

enum FilterType : int { kFilterUnion = 0, kFilterIntersect = 1, kFilterSubtract = 2 };

struct FilterStep {
    int filter = kFilterIntersect;
    std::string expression;
    NamespacePairs namespaces;
    std::string prefix;
    const xercesc::DOMElement* xpathElement = nullptr;
};

// XPath Filter 2.0: set operations with the subtrees each step selects.
class XmlDSigTransformXPath2 : public XmlDSigTransformBase {
public:
    int GetType() const override { return kTransformXPath2; }
    bool Parse(const xercesc::DOMElement* transform);
    bool Execute(TransformData& data) override;
    bool AppendXml(xercesc::DOMElement* transform) override;
    std::vector<FilterStep> steps;
};
bool XPathFilterTransform(const std::vector<FilterStep>& steps, TransformData& data);

// XSLT 1.0 on the canonical form of the input; the output's octets flow on.
class XmlDSigTransformXslt : public XmlDSigTransformBase {
public:
    int GetType() const override { return kTransformXslt; }
    bool Parse(const xercesc::DOMElement* transform);
    bool Execute(TransformData& data) override;
    bool AppendXml(xercesc::DOMElement* transform) override;
    std::string stylesheetText;
};

// Makes the transform named by the element's Algorithm; out is set for every
// recognised algorithm, also when its parameters do not parse.
bool CreateTransform(const xercesc::DOMElement* transform, TransformPtr& out,
                     const std::shared_ptr<FiligreeContext>& context);
std::string GetAlgorithmUri(const XmlDSigTransformBase& transform);

}  // namespace Filigree

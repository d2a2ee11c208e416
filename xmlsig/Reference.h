// One dsig:Reference: its attributes, transforms, digest method and value.
// The creation side fills it and digests the transformed data (Sign); the
// verification side reads it (Parse) and recomputes the digest (Verify).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOMElement.hpp>

#include "xmlsig/EntityResolver.h"
#include "xmlsig/FiligreeContext.h"
#include "xmlsig/Transform.h"
#include "xmlsig/XmlDSigString.h"

namespace Filigree {

class XmlDSigObject;

// Kinds of a reference by its Type attribute, as verification reports them.
enum ReferenceKind : std::int32_t {
    kKindSignatureManifest = 0,
    kKindSignedImage = 1,
    kKindDsigManifest = 2,
    kKindOther = 3,
    kKindSignedProperties = 4,
};

class XmlDSigReference : public Uncopyable {
public:
    explicit XmlDSigReference(std::shared_ptr<FiligreeContext> context);

    bool Parse(const xercesc::DOMElement* reference);
    // Reads the dsig:Transforms below element and, for a TransformsInfo, its
    // FinalDataMetaInfo.
    bool ParseTransforms(const xercesc::DOMElement* element);

    void SetId(const std::string& id) { id_ = id; }
    void SetUri(const std::string& uri);
    void SetType(const std::string& type) { type_ = type; }
    void SetDigestMethod(const std::string& method);
    void SetDigestValue(const std::string& value);
    void SetAttachedObject(std::shared_ptr<XmlDSigObject> object) { attached_ = std::move(object); }

    // Every added transform goes to the front: the last added runs first.
    void AddTransform(bool onlyIfAbsent, TransformPtr transform);
    void AddBase64Transform();
    void AddIdFilterTransform(const std::string& id);
    void AddSignedPropertiesTransform(const std::string& xadesNamespace, const std::string& signatureId);

    bool CalculateHash(std::vector<unsigned char>& digest, const std::shared_ptr<XmlDSigEntityResolver>& resolver);
    bool Sign(const std::shared_ptr<XmlDSigEntityResolver>& resolver);
    bool Verify(const std::shared_ptr<XmlDSigEntityResolver>& resolver);
    bool AppendXml(xercesc::DOMElement* parent);
    bool ParseForImages();

    bool IsSignatureManifest() const;
    bool IsSignedImage() const;
    // The kind by Type: XAdES SignedProperties (either version), signature
    // manifest, signed image, dsig:Manifest, anything else; in that order.
    std::int32_t Kind() const;
    void SetSignedImageType(const std::vector<int>& references);

    const std::string& GetId() const { return id_; }
    const std::string& GetUri() const { return uri_; }
    const std::string& GetType() const { return type_; }
    const std::string& GetDigestMethod() const { return digestMethod_; }
    const std::string& GetDigestValue() const { return digestValue_; }
    const std::string& GetMimeType() const { return mimeType_; }
    const std::string& GetDescription() const { return description_; }
    const std::vector<unsigned char>& GetTransformedData() const { return transformedData_; }
    // For a caller that can make the data again: the data moves out.
    std::vector<unsigned char> TakeTransformedData() { return std::exchange(transformedData_, {}); }
    void RestoreTransformedData(std::vector<unsigned char> data) { transformedData_ = std::move(data); }
    const std::vector<std::string>& GetImageUrls() const { return imageUrls_; }
    const std::vector<TransformPtr>& GetTransforms() const { return transforms_; }
    xercesc::DOMElement* GetElement() const { return element_; }

private:
    bool LoadInput(TransformData& data, const std::shared_ptr<XmlDSigEntityResolver>& resolver);
    bool ResolveOwnUri(TransformData& data, const std::shared_ptr<XmlDSigEntityResolver>& resolver,
                       const std::string& uri);

    std::string digestMethod_;
    std::string digestValue_;
    std::string type_;
    std::string uri_;
    bool uriSet_ = false;
    std::string id_;
    std::string mimeType_;
    std::string description_;
    std::vector<unsigned char> transformedData_;
    xercesc::DOMElement* element_ = nullptr;
    std::vector<std::string> imageUrls_;
    std::vector<TransformPtr> transforms_;
    std::shared_ptr<FiligreeContext> context_;
    std::shared_ptr<XmlDSigObject> attached_;
};

// The reference of an image that signed HTML shows.
class XmlDSigImageReference : public XmlDSigReference {
public:
    using XmlDSigReference::XmlDSigReference;
    ~XmlDSigImageReference() override = default;
};

}  // namespace Filigree

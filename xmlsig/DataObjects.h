// Data objects of a signature: the data a request gives for a reference, the
// XAdES qualifying properties of a new signature, and signature manifests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMElement.hpp>

#include "libs/slcertificate/slCertificate.h"
#include "xmlsig/FiligreeContext.h"
#include "xmlsig/XmlDSigString.h"

namespace Filigree {

enum StructureType : std::int32_t { kStructureNone = 0, kStructureEnveloping = 1, kStructureDetached = 2 };

class XmlDSigObject : public Uncopyable {
public:
    explicit XmlDSigObject(std::shared_ptr<FiligreeContext> c) : context(std::move(c)) {}
    bool Parse(const xercesc::DOMElement* object);

    std::string content;    // Base64 text, serialised XML or a URI; the whole element when parsed
    // XML content that is still only in the request's tree (sourceElement,
    // which holds elements), or Base64 content that is still the one text
    // node of its element there: written out as text only where it is needed.
    bool contentDeferred = false;
    bool HasContent() const { return contentDeferred || !content.empty(); }
    // Writes deferred content into content from the request's tree.
    void LoadDeferredContent();
    std::string reference;  // the request's Reference attribute
    std::string id;
    std::string mimeType;
    std::string encoding;
    std::int32_t structure = kStructureNone;
    std::int32_t kind = 5;
    std::shared_ptr<FiligreeContext> context;
    // XML or Base64 content: the request's element it was written from, and
    // the parsed request that holds it (the signature may take its nodes over).
    xercesc::DOMElement* sourceElement = nullptr;
    std::shared_ptr<xercesc::DOMDocument> sourceDocument;
};

class XmlDSigXadesObject : public XmlDSigObject {
public:
    using XmlDSigObject::XmlDSigObject;
    // version 1 (XAdES 1.1.1, certificate digest always SHA-1) or 2 (1.3.2).
    bool BuildQualifyingProperties(int version, int hash, const std::string& signedPropertiesId,
                                   const std::shared_ptr<Quillon::slCertificate>& certificate);
    bool AddDataObjectFormat(const std::string& referenceId, const std::string& mimeType);

    xercesc::DOMElement* qualifyingProperties = nullptr;
    xercesc::DOMElement* signedDataObjectProperties = nullptr;
    std::string xadesNamespace;
};

class XmlDSigManifestObject : public XmlDSigObject {
public:
    using XmlDSigObject::XmlDSigObject;
    bool WriteManifest(const std::vector<unsigned char>& bytes, int hash, const std::string& manifestId,
                       const std::string& uri);
    bool ReadManifest(const std::string& bytes);

    xercesc::DOMElement* manifest = nullptr;
    std::string uri;
    int hashAlgorithm = 3;
    std::vector<unsigned char> digest;
};

// Decimal digits of a hexadecimal number of any length ("0x" prefix allowed).
std::string HexToDecimal(const std::string& hex);

}  // namespace Filigree

// The one place where filigree dereferences URIs: references, entities and
// schemas the XML parser asks for, documents an XSLT stylesheet loads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/InputSource.hpp>

#include "xmlsig/FiligreeContext.h"
#include "xmlsig/TransformData.h"
#include "xmlsig/XmlDSigString.h"

namespace Filigree {

// A supplement of the request as the resolver sees it: content by reference.
struct SupplementEntry {
    std::string reference;
    std::string content;
    std::string mimeType;
    int kind = 5;  // SlContentKind
};

// Most bytes filigree's own download accepts.
constexpr std::size_t kMaxDownloadBytes = 20971520;

class XmlDSigEntityResolver : public xercesc::EntityResolver, public Uncopyable {
public:
    explicit XmlDSigEntityResolver(std::shared_ptr<FiligreeContext> documentContext = {});

    void SetDocumentContext(std::shared_ptr<FiligreeContext> documentContext) { context_ = std::move(documentContext); }
    void AddFormData(std::vector<unsigned char> bytes, const std::string& name) { formData_[name] = std::move(bytes); }
    void AddUrlData(std::vector<unsigned char> bytes, const std::string& url) { urlCache_[url] = std::move(bytes); }
    void SetSchemaDirectory(const std::string& directory) { schemaDirectory_ = directory; }
    const std::string& GetSchemaDirectory() const { return schemaDirectory_; }
    void SetSupplements(std::vector<SupplementEntry> supplements) { supplements_ = std::move(supplements); }
    void SetCurrentSupplement(int index) { currentSupplement_ = index; }

    // Resolves uri in the fixed order; the content lands in GetResolvedData().
    bool ResolveUri(const std::string& uri);
    TransformData GetResolvedData() const { return data_; }
    // Lets go of the last resolved content (and the document it may share).
    void ForgetResolved() { data_.Clear(); }
    const std::string& GetContentType() const { return contentType_; }

    void SetXsltMark(bool on) { xsltMark_ = on; }
    const std::map<std::string, std::vector<unsigned char>>& GetXsltDocuments() const { return xsltDocuments_; }

    // Never hands a URI back to the parser: what cannot be resolved yields an
    // empty input, so no parser or XSLT engine fetches anything itself.
    xercesc::InputSource* resolveEntity(const XMLCh* publicId, const XMLCh* systemId) override;

    static bool ExternalDownloadFromUrl(const std::string& url, std::vector<unsigned char>& bytes,
                                        std::string& contentType);
    static bool InternalDownloadFromUrl(const std::string& url, std::vector<unsigned char>& bytes);

private:
    bool ResolveSupplement(const SupplementEntry& entry);
    bool LoadFromSchemaDirectory(const std::string& uri);
    xercesc::InputSource* CreateInputSource(const XMLCh* systemId, const XMLCh* publicId);

    std::shared_ptr<FiligreeContext> context_;
    TransformData data_;
    std::string schemaDirectory_;
    std::string contentType_;
    std::vector<SupplementEntry> supplements_;
    std::map<std::string, std::vector<unsigned char>> xsltDocuments_;
    std::map<std::string, std::vector<unsigned char>> formData_;
    std::map<std::string, std::vector<unsigned char>> urlCache_;
    int currentSupplement_ = -1;
    bool xsltMark_ = false;
};

// A resolver that resolves nothing: every entity is empty input.
class RefusingEntityResolver : public xercesc::EntityResolver {
public:
    xercesc::InputSource* resolveEntity(const XMLCh* publicId, const XMLCh* systemId) override;
};

// filigree's own download (libcurl GET): http and https only, TLS 1.2 and
// newer with the server verified, at most maxBytes received, status 200.
// timeoutSeconds bounds the whole transfer.
bool HttpGet(const std::string& url, std::vector<unsigned char>& body, std::string& contentType,
             std::string& error, std::size_t maxBytes = kMaxDownloadBytes, long timeoutSeconds = 60);

}  // namespace Filigree

/*
 * Resolves every URI that filigree itself dereferences. ResolveUri tries sources in a fixed order
 * and leaves the content in data_ (and sometimes contentType_): request supplements, host form
 * data, XPointer or Id references into the signature document, ignored schema DTDs, the host's URL
 * cache, the schema directory, and finally the network. resolveEntity, which the XML parser calls,
 * runs ResolveUri on the system id and then on its last path segment, and wraps data_ in a memory
 * input source through CreateInputSource; any failure gives empty input instead of null. Each
 * resolution overwrites data_, so a caller must read GetResolvedData before the next call.
 */
#include "xmlsig/EntityResolver.h"

#include <fstream>
#include <iterator>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/NetCallbacks.h"
#include "xmlsig/XPathEval.h"

using namespace xercesc;

namespace Filigree {

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Stands in for any refused or unresolvable entity: a zero-length buffer labelled UTF-8, so the
// parser gets no content to read.
InputSource* EmptyInput(const XMLCh* systemId)
{
    // The buffer is static and not adopted (last argument false), so it outlives every input
    // source that points at it.
    static const XMLByte nothing[1] = {0};
    auto* source = new MemBufInputSource(nothing, 0, systemId ? systemId : u"", false);
    source->setEncoding(u"UTF-8");
    return source;
}

// A document a stylesheet loads, checked by the hardened parser and written
// out again without its document type declaration: the XSLT engine's own
// parser then meets neither a DTD nor an entity. Empty when it is no
// well-formed document within the parser's limits.
std::string CheckedXsltDocument(const std::vector<unsigned char>& bytes)
{
    std::string error;
    SharedDocument document = ParseDocument(std::string(bytes.begin(), bytes.end()), error);
    if (!document) {
        LogError("document loaded by the stylesheet refused: " + error);
        return {};
    }
    std::string text;
    // Every top-level node except the document type is written out, so comments and processing
    // instructions around the root stay, but the DTD and its entity declarations are dropped.
    for (const DOMNode* child = document->getFirstChild(); child; child = child->getNextSibling())
        if (child->getNodeType() != DOMNode::DOCUMENT_TYPE_NODE)
            text += SerializeDomNode(child);
    return text;
}

}  // namespace

XmlDSigEntityResolver::XmlDSigEntityResolver(std::shared_ptr<FiligreeContext> documentContext)
    : context_(std::move(documentContext))
{
}

bool XmlDSigEntityResolver::ResolveSupplement(const SupplementEntry& entry)
{
    // kind selects how content is read: 0 is base64 bytes, 1 and 2 are text that must convert to
    // XML, and 3 is a URI resolved by a fresh resolver. That resolver shares the context and
    // schema directory but has no supplements, form data or URL cache. Any other kind fails.
    switch (entry.kind) {
    case 0:
        data_.SetBytesFromBase64(entry.content);
        break;
    case 1:
    case 2:
        data_.SetBytesFromText(entry.content);
        if (!data_.ToXml())
            return false;
        break;
    case 3: {
        XmlDSigEntityResolver nested(context_);
        nested.SetSchemaDirectory(schemaDirectory_);
        if (!nested.ResolveUri(entry.content))
            return false;
        data_ = nested.GetResolvedData();
        break;
    }
    default:
        return false;
    }
    // The MIME type is recorded only when the supplement resolved.
    contentType_ = entry.mimeType;
    return true;
}

bool XmlDSigEntityResolver::ResolveUri(const std::string& uri)
{
    // Cleared first so that a content type from an earlier resolution is not reported for this
    // one; only a supplement or the host download sets it again.
    contentType_.clear();
    if (uri.empty()) {
        LogError("resolveEntity called with empty uri");
        return false;
    }
    const std::string lower = AsciiLower(uri);

    // 1. Supplements: the current one first, then all in request order.
    auto trySupplement = [&](int index) {
        if (index < 0 || index >= static_cast<int>(supplements_.size()))
            return false;
        const SupplementEntry& entry = supplements_[index];
        return entry.reference == uri && ResolveSupplement(entry);
    };
    if (trySupplement(currentSupplement_))
        return true;
    for (int i = 0; i < static_cast<int>(supplements_.size()); ++i)
        if (trySupplement(i))
            return true;

    // 2. Form data handed in by the host.
    if (StartsWith(lower, "formdata:") && !formData_.empty() && uri.size() > 9) {
        auto it = formData_.find(uri.substr(9));
        if (it != formData_.end()) {
            data_.SetBytes(it->second);
            return true;
        }
    }

    // Without a context or a document, steps 3 and 4 are skipped and resolution falls through to
    // the later sources.
    SharedDocument document = context_ ? context_->document : nullptr;
    // 3. XPointer on the signature's own document.
    if (StartsWith(lower, "#xpointer") || StartsWith(lower, "xpointer") || StartsWith(lower, "#xmlns") ||
        StartsWith(lower, "xmlns")) {
        if (document) {
            TransformData result;
            if (XPointerFunction(document, uri, result, {})) {
                data_ = result;
                return true;
            }
        }
    } else if (StartsWith(lower, "#")) {
        // 4. "#Id": the element with that Id and its content, comments left out.
        const std::string id = uri.substr(1);
        // The Id is spliced into the XPath text by concatenation, so only an Id that IsNcName
        // accepts is used.
        if (!IsNcName(id)) {
            LogError("invalid Id in same-document reference: " + uri);
        } else if (document) {
            TransformData result;
            if (SelectByXPath(result, document, "//*[@Id='" + id + "']") == kXPathOk && result.bytes.empty()) {
                result.commentsSelected = false;
                data_ = result;
                return true;
            }
        }
    }

    // 5. Schema DTDs that are never needed.
    static const std::string kSchemaDtd = "http://www.w3.org/2001/xmlschema.dtd";
    // This is a prefix match on the lowered uri; the DTD yields empty text instead of being
    // fetched.
    if (lower.size() >= kSchemaDtd.size() && StartsWith(lower, kSchemaDtd.c_str())) {
        LogMessage("ignore xmlschema.dtd");
        data_.SetBytesFromText("");
        return true;
    }
    // 13 is the length of both "xmlschema.dtd" and "datatypes.dtd". Because the uri is lowered
    // first, "XMLSchema.dtd" matches too.
    if (lower.size() >= 13 && (StartsWith(lower, "xmlschema.dtd") || StartsWith(lower, "datatypes.dtd"))) {
        LogMessage(StartsWith(lower, "datatypes.dtd") ? "ignore datatypes.dtd" : "ignore xmlschema.dtd");
        data_.SetBytesFromText("");
        return true;
    }

    // 6. Contents the host handed in for URLs.
    const bool web = StartsWith(lower, "http://") || StartsWith(lower, "https://");
    if (StartsWith(lower, "http") && !urlCache_.empty() && uri.size() > 4) {
        LogDebug("Try resolve with url cache");
        auto it = urlCache_.find(uri);
        if (it != urlCache_.end()) {
            data_.SetBytes(it->second);
            return true;
        }
    }

    // 7. The local schema directory, by file name.
    if (LoadFromSchemaDirectory(uri))
        return true;

    // 8. The network: the host's callbacks, else the library's own download.
    if (web) {
        LogMessage("resolve http external uri");
        std::vector<unsigned char> bytes;
        bool ok;
        // The host's callbacks are used when NetCallbacks reports them Complete; only that path
        // yields a content type.
        if (HostNetCallbacks().Complete()) {
            std::string contentType;
            ok = ExternalDownloadFromUrl(uri, bytes, contentType);
            contentType_ = contentType;
        } else {
            ok = InternalDownloadFromUrl(uri, bytes);
        }
        // On failure, bytes is empty: it is never filled by the host path, and HttpGet clears it.
        // So data_ loses the previous content either way.
        data_.SetBytes(std::move(bytes));
        if (ok)
            return true;
    }
    LogError("cannot resolve uri " + uri);
    return false;
}

bool XmlDSigEntityResolver::LoadFromSchemaDirectory(const std::string& uri)
{
    if (schemaDirectory_.empty())
        return false;
    LogDebug("try to load from directory");
    // Falls back to the whole uri when no file name is extracted. Names with a separator, ".", or
    // ".." are rejected, so no path part reaches CombinePath.
    std::string name = FileNameOfPath(uri);
    if (name.empty())
        name = uri;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        LogMessage("not found in local directory");
        return false;
    }
    std::ifstream file(CombinePath(schemaDirectory_, name), std::ios::binary);
    if (!file) {
        LogMessage("not found in local directory");
        return false;
    }
    // Reads the whole file. Only bad() counts as failure, since reaching end of file sets the fail
    // and eof bits normally.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return false;
    data_.SetBytes(std::move(bytes));
    return true;
}

InputSource* XmlDSigEntityResolver::resolveEntity(const XMLCh* publicId, const XMLCh* systemId)
{
    if (publicId)
        LogDebug("publicId = " + ToUtf8(publicId));
    if (systemId)
        LogDebug("systemId = " + ToUtf8(systemId));
    const std::string id = ToUtf8(systemId);
    if (ResolveUri(id))
        if (InputSource* source = CreateInputSource(systemId, publicId))
            return source;
    const std::size_t slash = id.find_last_of("\\/");
    if (slash != std::string::npos && slash + 1 < id.size() && ResolveUri(id.substr(slash + 1)))
        if (InputSource* source = CreateInputSource(systemId, publicId))
            return source;
    LogMessage("refused entity with systemid:  " + id);
    // Never returns null, so the parser never gets a URI back to open itself.
    return EmptyInput(systemId);
}

InputSource* XmlDSigEntityResolver::CreateInputSource(const XMLCh* systemId, const XMLCh* publicId)
{
    // Works on a copy so data_ keeps its form. Content that has neither bytes nor a document
    // passes through as empty input.
    TransformData copy = data_;
    if (!copy.bytes.empty() || copy.document) {
        if (!copy.ToBytes()) {
            LogError("cannot transform data to bytes");
            return nullptr;
        }
    }
    // With the mark set, the original bytes are recorded under the system id, and the parser gets
    // the checked text. A refused document becomes empty input, not null.
    if (xsltMark_) {
        xsltDocuments_[ToUtf8(systemId)] = copy.bytes;
        const std::string checked = CheckedXsltDocument(copy.bytes);
        if (checked.empty())
            return EmptyInput(systemId);
        copy.bytes.assign(checked.begin(), checked.end());
    }
    // The input source adopts the buffer and releases it with delete[].
    auto* buffer = new XMLByte[copy.bytes.size() + 1];
    std::copy(copy.bytes.begin(), copy.bytes.end(), buffer);
    // The trailing zero is not counted in the length handed to the source.
    buffer[copy.bytes.size()] = 0;
    auto* source = new MemBufInputSource(buffer, copy.bytes.size(), u"source", true);
    const std::u16string encoding = DetectBomEncodingWide(copy.bytes.data(), copy.bytes.size());
    // The encoding found from a byte-order mark is used if there is one, otherwise UTF-8.
    source->setEncoding(encoding.empty() ? u"UTF-8" : encoding.c_str());
    if (publicId)
        source->setPublicId(publicId);
    if (systemId)
        source->setSystemId(systemId);
    return source;
}

bool XmlDSigEntityResolver::ExternalDownloadFromUrl(const std::string& url, std::vector<unsigned char>& bytes,
                                                    std::string& contentType)
{
    const NetCallbacks& net = HostNetCallbacks();
    if (!net.Complete())
        return false;
    // Once init succeeds, net.free runs on every path. Success needs the web call plus a non-null
    // buffer and a non-null content type. Both are copied out before the free.
    void* handle = net.init();
    if (!handle)
        return false;
    bool ok = false;
    const unsigned char* data = nullptr;
    uint32_t length = 0;
    const char* type = nullptr;
    uint32_t typeLength = 0;
    if (net.webCall(handle, url.c_str()) && net.getBuffer(handle, &data, &length) && data &&
        net.getContentType(handle, &type, &typeLength) && type) {
        bytes.assign(data, data + length);
        contentType.assign(type, typeLength);
        ok = true;
    }
    net.free(handle);
    return ok;
}

bool XmlDSigEntityResolver::InternalDownloadFromUrl(const std::string& url, std::vector<unsigned char>& bytes)
{
    LogMessage("InternalDownloadFromUrl");
    LogMessage(url);
    std::string contentType, error;
    // Uses HttpGet's defaults: at most kMaxDownloadBytes, and 60 seconds for the whole transfer.
    if (!HttpGet(url, bytes, contentType, error)) {
        LogError(error);
        return false;
    }
    return true;
}

// Ignores the public id and logs only the system id; every entity gets the same empty input.
InputSource* RefusingEntityResolver::resolveEntity(const XMLCh*, const XMLCh* systemId)
{
    LogMessage("refused entity with systemid:  " + ToUtf8(systemId));
    return EmptyInput(systemId);
}

}  // namespace Filigree

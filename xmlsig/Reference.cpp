/*
 * Holds one dsig:Reference: its URI, type, transform chain and digest. Parse reads it from an
 * existing element, and AppendXml writes it under a parent. Sign and Verify both go through
 * CalculateHash, which loads the input, runs the transforms and digests the result. The input is a
 * copy of the context document for an empty URI, attached Security Layer content, or whatever the
 * resolver returns. The transformed bytes are kept for ParseForImages. After AppendXml, element_
 * points at the written element, so SetDigestMethod and SetDigestValue update the DOM too; before
 * that they change only the fields. Errors are recorded on the shared context when one is present.
 */
#include "xmlsig/Reference.h"

#include <algorithm>

#include "libs/base64/Base64.h"
#include "libs/workbudget/WorkBudget.h"
#include "libs/slcertificate/HashData.h"
#include "xmlsig/DataObjects.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/XPathEval.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"
#include "xmlsig/Images.h"
#include "xmlsig/Transforms.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

namespace {

const std::u16string& DsigNs()
{
    // The UTF-16 form of the namespace is built once, on first use.
    static const std::u16string ns = ToUtf16(Uri::kDsigNs);
    return ns;
}

// The search covers all descendants in document order, not only direct children.
DOMElement* FirstDsigDescendant(const DOMElement* element, const char16_t* local)
{
    DOMNodeList* list = element->getElementsByTagNameNS(DsigNs().c_str(), local);
    return list && list->getLength() > 0 ? static_cast<DOMElement*>(list->item(0)) : nullptr;
}

DOMElement* FirstDsigChild(const DOMElement* element, const char* local)
{
    // Unlike FirstDsigDescendant, only direct children are checked, matched by both local name and
    // the dsig namespace.
    for (DOMElement* child = FirstChildElement(element); child; child = NextSiblingElement(child))
        if (LocalName(child) == local && NamespaceUri(child) == Uri::kDsigNs)
            return child;
    return nullptr;
}

}  // namespace

XmlDSigReference::XmlDSigReference(std::shared_ptr<FiligreeContext> context) : context_(std::move(context)) {}

void XmlDSigReference::SetUri(const std::string& uri)
{
    uri_ = uri;
    uriSet_ = true;
}

void XmlDSigReference::SetDigestMethod(const std::string& method)
{
    digestMethod_ = method;
    // element_ is set only by AppendXml. Before that call, only the field changes.
    if (DOMElement* element = element_ ? FirstDsigChild(element_, "DigestMethod") : nullptr)
        element->setAttribute(u"Algorithm", ToUtf16(method).c_str());
}

void XmlDSigReference::SetDigestValue(const std::string& value)
{
    digestValue_ = value;
    DOMElement* element = element_ ? FirstDsigChild(element_, "DigestValue") : nullptr;
    if (!element)
        return;
    // All existing children are removed, so the element ends up holding exactly one text node.
    while (DOMNode* child = element->getFirstChild())
        element->removeChild(child)->release();
    element->appendChild(element->getOwnerDocument()->createTextNode(ToUtf16(value).c_str()));
}

bool XmlDSigReference::Parse(const DOMElement* reference)
{
    if (!reference)
        return false;
    id_ = Attribute(reference, "Id");
    uri_ = Attribute(reference, "URI");
    // uriSet_ tells an absent URI apart from URI="". AppendXml writes the attribute only when it
    // is set, and LoadInput treats both as empty.
    uriSet_ = reference->hasAttribute(u"URI");
    type_ = Attribute(reference, "Type");
    const DOMElement* method = FirstDsigDescendant(reference, u"DigestMethod");
    if (!method) {
        LogError("DigestMethod->Algorithm missing");
        LogError("Reference: ", SerializeDomNode(reference));
        return false;
    }
    digestMethod_ = Attribute(method, "Algorithm");
    const DOMElement* value = FirstDsigDescendant(reference, u"DigestValue");
    if (!value) {
        LogError("missing DigestValue");
        return false;
    }
    // The digest is taken from the first child node only. With no child, it is empty.
    digestValue_ = value->getFirstChild() ? ToUtf8(value->getFirstChild()->getNodeValue()) : std::string();
    // Transforms are parsed last. A bad transform fails Parse even though the fields above are
    // already filled.
    return ParseTransforms(reference);
}

bool XmlDSigReference::ParseTransforms(const DOMElement* element)
{
    if (!element)
        return false;
    if (const DOMElement* transforms = FirstDsigDescendant(element, u"Transforms")) {
        // Transform elements anywhere below Transforms are taken in document order, which becomes
        // the order of the chain.
        DOMNodeList* list = transforms->getElementsByTagNameNS(DsigNs().c_str(), u"Transform");
        if (!list || list->getLength() == 0) {
            LogError("no transform elements in transforms");
            return false;
        }
        for (XMLSize_t i = 0; i < list->getLength(); ++i) {
            TransformPtr transform;
            if (!CreateTransform(static_cast<const DOMElement*>(list->item(i)), transform, context_) || !transform) {
                LogError("error parsing transform");
                return false;
            }
            transforms_.push_back(std::move(transform));
        }
    } else {
        LogDebug("no transfrom found");
    }
    // FinalDataMetaInfo, MimeType and Description are looked up in the Reference element's own
    // namespace. mimeType_ later decides how ParseForImages reads the data.
    const XMLCh* ns = element->getNamespaceURI();
    DOMNodeList* meta = element->getElementsByTagNameNS(ns, u"FinalDataMetaInfo");
    if (meta && meta->getLength() > 0) {
        DOMNodeList* mime = element->getElementsByTagNameNS(ns, u"MimeType");
        if (mime && mime->getLength() > 0)
            mimeType_ = ElementText(mime->item(0));
        DOMNodeList* description = element->getElementsByTagNameNS(ns, u"Description");
        if (description && description->getLength() > 0)
            description_ = ElementText(description->item(0));
    }
    return true;
}

void XmlDSigReference::AddTransform(bool onlyIfAbsent, TransformPtr transform)
{
    if (!transform)
        return;
    // With onlyIfAbsent, nothing is added when a transform of the same type is already in the
    // chain.
    if (onlyIfAbsent)
        for (const TransformPtr& t : transforms_)
            if (t && t->GetType() == transform->GetType())
                return;
    // Added transforms go to the front, so they run before the parsed ones. Of two additions, the
    // later one runs first.
    transforms_.insert(transforms_.begin(), std::move(transform));
}

void XmlDSigReference::AddBase64Transform() { AddTransform(true, std::make_shared<XmlDSigTransformBase64>()); }

void XmlDSigReference::AddIdFilterTransform(const std::string& id)
{
    auto filter = std::make_shared<XmlDSigTransformXPath2>();
    FilterStep step;
    step.filter = kFilterIntersect;
    // Example: id "obj1" gives "id('obj1')/node()", which intersects the input with the children
    // of the element whose ID is obj1. This works only if that attribute is declared an ID.
    step.expression = "id('" + id + "')/node()";
    step.prefix = "xpf";
    step.namespaces.emplace_back("xpf", Uri::kXPathFilter2Ns);
    filter->steps.push_back(std::move(step));
    AddTransform(false, std::move(filter));
}

void XmlDSigReference::AddSignedPropertiesTransform(const std::string& xadesNamespace, const std::string& signatureId)
{
    // The qualifying properties sit in a dsig:Object of the signature, so the
    // path names that step too, with dsig bound on the filter's element.
    auto filter = std::make_shared<XmlDSigTransformXPath2>();
    FilterStep step;
    step.filter = kFilterIntersect;
    step.expression = "//*[@Id='" + signatureId + "']/dsig:Object/etsi:QualifyingProperties/etsi:SignedProperties";
    step.prefix = "xpf";
    step.namespaces.emplace_back("xpf", Uri::kXPathFilter2Ns);
    step.namespaces.emplace_back("etsi", xadesNamespace);
    step.namespaces.emplace_back("dsig", Uri::kDsigNs);
    filter->steps.push_back(std::move(step));
    AddTransform(false, std::move(filter));
}

bool XmlDSigReference::ResolveOwnUri(TransformData& data, const std::shared_ptr<XmlDSigEntityResolver>& resolver,
                                     const std::string& uri)
{
    // An empty uri, a missing resolver or a failed resolution all return false and leave data
    // unchanged.
    if (uri.empty() || !resolver || !resolver->ResolveUri(uri))
        return false;
    data = resolver->GetResolvedData();
    return true;
}

bool XmlDSigReference::LoadInput(TransformData& data, const std::shared_ptr<XmlDSigEntityResolver>& resolver)
{
    if (uri_.empty()) {
        if (!context_ || !context_->document)
            return false;
        // A deep copy is taken so the transforms can change the tree without touching the context
        // document. The copy is linked to the original, and its IDs are declared so id() lookups
        // work on it.
        auto* copy = static_cast<DOMDocument*>(context_->document->cloneNode(true));
        SharedDocument shared = ShareDocument(copy);
        MarkDocumentCopy(copy, context_->document.get());
        DeclareIdAttributes(copy);
        data.SetDocument(shared);
        return true;
    }
    // Attached content is used before uri_. Only a LocRef that fails to resolve falls back to
    // resolving uri_.
    if (attached_) {
        switch (attached_->kind) {
        case kBase64Content:
            data.SetBytesFromBase64(attached_->content);
            return true;
        case kXmlContent:
        case kXmlContentPreserve:
            // The XMLContent text is taken as the bytes to digest.
            data.SetBytesFromText(attached_->content);
            return true;
        case kLocRefContent:
            if (ResolveOwnUri(data, resolver, attached_->content))
                return true;
            break;
        default:
            break;
        }
    }
    return ResolveOwnUri(data, resolver, uri_);
}

bool XmlDSigReference::CalculateHash(std::vector<unsigned char>& digest,
                                     const std::shared_ptr<XmlDSigEntityResolver>& resolver)
{
    LogDebug("XmlDSigReference::CalculateHash");
    // Both outputs are cleared first, so any failure leaves them empty.
    digest.clear();
    transformedData_.clear();
    TransformData data;
    if (!LoadInput(data, resolver)) {
        LogError("no input data for reference");
        // An XPointer the request's spent budget stopped is a transform's failure.
        const WorkBudget::Budget* budget = WorkBudget::Current();
        if (context_)
            context_->SetError(budget && budget->IsExceeded() ? kErrorTransform : kErrorNoInputData);
        return false;
    }
    std::vector<unsigned char> result;
    if (!RunTransformChain(transforms_, data, context_, resolver, result)) {
        LogError("error executing transform list");
        if (context_)
            context_->SetError(kErrorTransform);
        return false;
    }
    // The transformed bytes are kept so ParseForImages can read exactly what was digested.
    transformedData_ = std::move(result);
    // The digest method is checked only after the transforms, so an unknown method still runs the
    // whole chain.
    const int hash = GetHashAlgorithm(digestMethod_);
    if (hash == kHashUnknown) {
        LogError("error unknown hash algorithm " + digestMethod_);
        if (context_)
            context_->SetError(kErrorUnknownDigest);
        return false;
    }
    // No bytes (an empty node-set or octet stream) have a digest like any
    // others; the hash helper refuses a buffer without storage.
    if (transformedData_.capacity() == 0)
        transformedData_.reserve(1);
    if (!Quillon::hashData(transformedData_, digest, hash, false)) {
        LogError("error hashing data");
        if (context_)
            context_->SetError(kErrorTransform);
        return false;
    }
    return true;
}

bool XmlDSigReference::Sign(const std::shared_ptr<XmlDSigEntityResolver>& resolver)
{
    LogDebug("XmlDSigReference::Sign");
    std::vector<unsigned char> digest;
    if (!CalculateHash(digest, resolver))
        return false;
    std::string text;
    // The digest is stored base64-encoded in both the field and the written DigestValue element.
    Base64Encode(digest, text);
    SetDigestValue(text);
    return true;
}

bool XmlDSigReference::Verify(const std::shared_ptr<XmlDSigEntityResolver>& resolver)
{
    LogDebug("XmlDSigReference::Verify");
    std::vector<unsigned char> digest;
    if (!CalculateHash(digest, resolver))
        return false;
    // The stored value may be written across lines.
    std::string compact;
    // Blanks, tabs and line breaks are dropped before decoding.
    for (char c : digestValue_)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            compact += c;
    std::vector<unsigned char> stored;
    Base64Decode(compact, stored);
    LogDebugHashes("Hashcompare DSigReference (transform, doc value)", digest, stored);
    // This is a byte-wise vector comparison, so a length difference also fails.
    if (digest != stored) {
        LogError("hash compare error");
        return false;
    }
    return true;
}

bool XmlDSigReference::AppendXml(DOMElement* parent)
{
    if (!context_ || !context_->document || !parent)
        return false;
    DOMDocument* doc = context_->document.get();
    // Every element written uses the fixed prefix "dsig".
    DOMElement* reference = doc->createElementNS(DsigNs().c_str(), u"dsig:Reference");
    parent->appendChild(reference);
    element_ = reference;
    // On a new element, SetElementIdFromString names the attribute "Id" and declares it an ID.
    if (!id_.empty())
        SetElementIdFromString(id_, reference);
    if (uriSet_)
        reference->setAttribute(u"URI", ToUtf16(uri_).c_str());
    if (!type_.empty())
        reference->setAttribute(u"Type", ToUtf16(type_).c_str());
    if (!transforms_.empty()) {
        DOMElement* transforms = doc->createElementNS(DsigNs().c_str(), u"dsig:Transforms");
        reference->appendChild(transforms);
        for (const TransformPtr& t : transforms_) {
            // Input and output pseudo-transforms exist only inside the chain and have no XML form.
            if (!t || t->GetType() == kTransformInput || t->GetType() == kTransformOutput)
                continue;
            DOMElement* transform = doc->createElementNS(DsigNs().c_str(), u"dsig:Transform");
            transforms->appendChild(transform);
            transform->setAttribute(u"Algorithm", ToUtf16(GetAlgorithmUri(*t)).c_str());
            // On failure, the partly built Reference element stays under parent.
            if (!t->AppendXml(transform))
                return false;
        }
    }
    DOMElement* method = doc->createElementNS(DsigNs().c_str(), u"dsig:DigestMethod");
    reference->appendChild(method);
    // DigestMethod and DigestValue are always written, even when empty, so that Sign can fill them
    // in later through element_.
    if (!digestMethod_.empty())
        method->setAttribute(u"Algorithm", ToUtf16(digestMethod_).c_str());
    DOMElement* value = doc->createElementNS(DsigNs().c_str(), u"dsig:DigestValue");
    reference->appendChild(value);
    if (!digestValue_.empty())
        value->appendChild(doc->createTextNode(ToUtf16(digestValue_).c_str()));
    return true;
}

bool XmlDSigReference::ParseForImages()
{
    // A MIME type other than HTML or XHTML (for example "image/png") returns true without
    // scanning. No MIME type at all is scanned, taking the XML path below.
    if (!mimeType_.empty() && !StrStartsWithNoCase(mimeType_, "text/html") &&
        !StrStartsWithNoCase(mimeType_, "application/xhtml+xml"))
        return true;
    // imageUrls_ grows across calls and skips a URL already listed, ignoring case.
    const std::string text(transformedData_.begin(), transformedData_.end());
    const std::string lower = AsciiLower(text);
    // This cheap lower-case substring test avoids parsing. "list-style-image" also triggers a
    // parse, although only img src values are collected.
    if (lower.find("<img") == std::string::npos && lower.find("list-style-image") == std::string::npos)
        return true;
    // An HTML part is read as HTML, an XHTML one as XML.
    std::vector<std::string> urls;
    if (StrStartsWithNoCase(mimeType_, "text/html"))
        HtmlImageUrls(text, urls);
    else if (!GoWalkDocument(text, urls))
        return false;
    // An image inside the part is signed with the part's own bytes: there
    // is nothing to fetch, and it needs no reference of its own.
    for (const std::string& url : urls)
        if (!IsDataUrl(url) && std::none_of(imageUrls_.begin(), imageUrls_.end(), [&url](const std::string& known) {
                return known.size() == url.size() && CompareIgnoreCase(known, url) == 0;
            }))
            imageUrls_.push_back(url);
    return true;
}

bool XmlDSigReference::IsSignatureManifest() const
{
    // The second form differs only in that one path segment. Both forms are compared ignoring
    // case.
    const std::string other = StrReplaceAll(Uri::kSignatureManifest, "Security-Layer", "securitylayer");
    return CompareIgnoreCase(type_, Uri::kSignatureManifest) == 0 || CompareIgnoreCase(type_, other) == 0;
}

bool XmlDSigReference::IsSignedImage() const { return StrStartsWithNoCase(type_, Uri::kSignedImagePrefix); }

// The checks run in order, so a type matching a signed-properties prefix is never classed as a
// manifest or an image.
std::int32_t XmlDSigReference::Kind() const
{
    if (StrStartsWithNoCase(type_, Uri::kXades111SignedProperties) ||
        StrStartsWithNoCase(type_, Uri::kXades132SignedProperties))
        return kKindSignedProperties;
    if (IsSignatureManifest())
        return kKindSignatureManifest;
    if (IsSignedImage())
        return kKindSignedImage;
    // This needs an exact case-insensitive match with the dsig namespace followed by "Manifest".
    if (CompareIgnoreCase(type_, Uri::kDsigNs + "Manifest") == 0)
        return kKindDsigManifest;
    return kKindOther;
}

void XmlDSigReference::SetSignedImageType(const std::vector<int>& references)
{
    // Example: references {2, 5} give the prefix followed by "2,5". An empty list gives the prefix
    // alone.
    std::string type = Uri::kSignedImagePrefix;
    for (std::size_t i = 0; i < references.size(); ++i) {
        if (i)
            type += ',';
        type += std::to_string(references[i]);
    }
    type_ = type;
}

}  // namespace Filigree

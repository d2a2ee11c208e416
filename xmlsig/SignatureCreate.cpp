/*
 * Builds an XML-DSig signature document for a request. Prepare chooses the document: it takes over
 * the request's tree, parses the first enveloped XML content, places the signature inside a loaded
 * environment, or starts a new document. It then writes SignedInfo, the signature value and key
 * info, objects and references, signs the references, adds XAdES, manifest and image references,
 * and canonicalises SignedInfo into toBeSigned. WrapInResponse and the response methods serialise
 * once and cache the result. WriteResponse records where Base64 texts sit in the response, so
 * GetReferenceData can decode them again instead of keeping a copy.
 */
#include "xmlsig/SignatureCreate.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLException.hpp>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/HashData.h"
#include "xmlsig/Canonicalizer.h"
#include "xmlsig/CutText.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"
#include "xmlsig/XPathEval.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

namespace {

const std::u16string& DsigNs()
{
    // Built on first use and returned by reference, so the c_str() pointers passed to DOM calls
    // stay valid.
    static const std::u16string ns = ToUtf16(Uri::kDsigNs);
    return ns;
}

DOMElement* AppendDsig(DOMElement* parent, const char16_t* qualifiedName)
{
    // The element is created in parent's own document, so parent must already belong to one. The
    // dsig prefix comes from qualifiedName.
    DOMElement* element = parent->getOwnerDocument()->createElementNS(DsigNs().c_str(), qualifiedName);
    parent->appendChild(element);
    return element;
}

std::string FormatId(const char* format, int first, int second)
{
    char buffer[128];
    // snprintf never writes past the buffer. For example, "signature-%d-%d" with 3 and 0 gives
    // "signature-3-0".
    std::snprintf(buffer, sizeof buffer, format, first, second);
    return buffer;
}

// 1 for an RSA key, 0 for an EC key, 3 for anything else or no key.
int KeyTypeOf(const Quillon::slCertificate* certificate)
{
    if (!certificate || certificate->IsEmpty())
        return 3;
    // X509_get0_pubkey returns the certificate's own key, which must not be freed, or null when
    // the key cannot be decoded.
    EVP_PKEY* key = X509_get0_pubkey(certificate->GetX509());
    if (!key)
        return 3;
    switch (EVP_PKEY_base_id(key)) {
    case EVP_PKEY_RSA:
        return kKeyRsa;
    case EVP_PKEY_EC:
        return kKeyEc;
    default:
        return 3;
    }
}

// The root element of a loaded document, parsed as a document (in the
// encoding its bytes declare), imported into target without a parent; null
// when the bytes are no document.
DOMElement* ImportLoadedDocument(DOMDocument* target, const std::vector<unsigned char>& bytes)
{
    const SharedDocument loaded = ImportXmlToActualDocument(std::string(bytes.begin(), bytes.end()));
    if (!loaded)
        return nullptr;
    // loaded keeps the parsed document alive only until return. The deep importNode copies the
    // whole tree into target before it goes.
    return static_cast<DOMElement*>(target->importNode(loaded->getDocumentElement(), true));
}

// The bytes of a Base64 text as the Base64 transform decodes a text node.
bool DecodeText(const char* text, std::size_t size, std::vector<unsigned char>& data)
{
    const Base64 codec;
    Base64Decoder decoder(codec);
    decoder.Reserve(size);
    const bool fed = decoder.Feed(text, size);
    // Finish runs even when Feed failed, so data holds what the decoder produced. The result is
    // true only when both steps succeeded.
    return decoder.Finish(data) && fed;
}

std::vector<unsigned char> BytesOf(TransformData data)
{
    // data is taken by value, so ToBytes converts a copy. A failed conversion and empty data both
    // give an empty vector.
    if (!data.ToBytes())
        return {};
    return data.bytes;
}

}  // namespace

// The context is shared with the resolver, references, XAdES and manifest objects created later,
// which all write into its document.
XmlDSigSignatureCreate::XmlDSigSignatureCreate() : context(std::make_shared<FiligreeContext>()) {}

std::string XmlDSigSignatureCreate::GetSignatureId() const
{
    return FormatId("signature-%d-%d", firstIdNumber, signatureNumber);
}

std::string XmlDSigSignatureCreate::GetSignatureValueId() const
{
    return FormatId("signaturevalue-%d-%d", firstIdNumber, signatureNumber);
}

bool XmlDSigSignatureCreate::Fail(const std::string& text, int code)
{
    // Fail always returns false, so callers can write return Fail(...). It logs the text and
    // records the code in the context.
    LogError(text);
    context->SetError(code);
    return false;
}

DOMElement* XmlDSigSignatureCreate::NewObjectElement(const std::string& id)
{
    // The element is not attached here; callers append it once it is filled. An empty id gives an
    // Object without an Id, as manifests use.
    DOMElement* object = context->document->createElementNS(DsigNs().c_str(), u"dsig:Object");
    if (!id.empty())
        SetElementIdFromString(id, object);
    return object;
}

void AppendKeyInfo(const Quillon::slCertificate& certificate, DOMElement* parent)
{
    // Goes after SignatureValue, so KeyInfo comes before any dsig:Object appended later.
    DOMElement* keyInfo = AppendDsig(parent, u"dsig:KeyInfo");
    DOMElement* data = AppendDsig(keyInfo, u"dsig:X509Data");
    DOMElement* cert = AppendDsig(data, u"dsig:X509Certificate");
    cert->appendChild(parent->getOwnerDocument()->createTextNode(ToUtf16(certificate.ToBase64()).c_str()));
}

// Example: for i = 1 with lists A, B and C, the entries are B, A, B, C. The object's own list
// comes first and then appears again in request order.
void XmlDSigSignatureCreate::UseSupplementsOf(std::size_t i, const std::shared_ptr<XmlDSigEntityResolver>& r) const
{
    // The data object's own supplements are asked first, then all in request order.
    std::vector<SupplementEntry> entries;
    if (i < supplements.size() && supplements[i])
        supplements[i]->AppendEntries(entries);
    for (const auto& list : supplements)
        if (list)
            list->AppendEntries(entries);
    r->SetSupplements(std::move(entries));
    r->SetCurrentSupplement(0);
}

bool XmlDSigSignatureCreate::Prepare(int referenceHashAlgorithm, int signatureHashAlgorithm)
{
    // working holds the request's work budget for the whole call. The SignedInfo canonicalisation
    // at the end reads whether that budget ran out.
    WorkBudget::Request::Enter working(workBudget);
    // Output and any cached response are reset before the checks, so a failed call leaves no stale
    // toBeSigned or response.
    toBeSigned.clear();
    ForgetResponse();
    // prepared is set before the other checks, so a second call fails even when the first one
    // failed.
    if (prepared)
        return Fail("signature already prepared");
    prepared = true;
    if (!signingCertificate || signingCertificate->IsEmpty())
        return Fail("signing certificate not set");
    // references, dataObjects and supplements are parallel arrays indexed by the same i, so they
    // must have the same size.
    if (references.size() != dataObjects.size())
        return Fail("invalid references, object count", kErrorRequestParse);
    if (references.size() != supplements.size())
        return Fail("invalid references, supplement count", kErrorRequestParse);
    referenceHash = referenceHashAlgorithm;
    signatureHash = signatureHashAlgorithm;

    DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(u"Core");
    if (!implementation)
        return Fail("Fehler bei DOMImplementationRegistry::getDOMImplementation()");
    // A resolver given by the caller is reused with this context; otherwise a new one is bound to
    // it.
    std::shared_ptr<XmlDSigEntityResolver> r = resolver;
    if (r)
        r->SetDocumentContext(context);
    else
        r = std::make_shared<XmlDSigEntityResolver>(context);
    // What the resolver found last may share the signature document, which
    // must go with the document once the response is written.
    struct Forget {
        XmlDSigEntityResolver& resolver;
        // The destructor runs on every exit of Prepare: success, Fail, or a caught exception.
        ~Forget() { resolver.ForgetResolved(); }
    } forget{*r};

    try {
        // An environment given by its Reference attribute alone is loaded
        // from there: a signature must never leave the document the request
        // named, so one that cannot be loaded fails the creation.
        const bool inEnvironment = locationIndex >= 0 && !locationXPath.empty() &&
                                   (environmentKind != kNoContent || !environmentReference.empty());
        // With an environment, the request's tree is not taken over (ParseFirstXmlContent is
        // skipped), so all deferred content is loaded now.
        if (inEnvironment)
            for (auto& object : dataObjects)
                object->LoadDeferredContent();
        SharedDocument parsed = inEnvironment ? nullptr : ParseFirstXmlContent();
        // Either the document taken over or parsed from the request, or a new empty document.
        context->document = parsed ? parsed : ShareDocument(implementation->createDocument());
        DOMDocument* doc = context->document.get();
        DOMElement* signature = doc->createElementNS(DsigNs().c_str(), u"dsig:Signature");
        context->signature = signature;
        // The prefix is declared on Signature itself, so it stays declared when the element is
        // inserted into an environment.
        signature->setAttributeNS(ToUtf16(Uri::kXmlnsNs).c_str(), u"xmlns:dsig", DsigNs().c_str());
        SetElementIdFromString(GetSignatureId(), signature);
        if (inEnvironment) {
            std::vector<SupplementEntry> entries;
            if (signatureSupplements)
                signatureSupplements->AppendEntries(entries);
            // Only the signature's own supplements apply while the environment loads. They are
            // cleared afterwards, and UseSupplementsOf sets the per-object lists later.
            r->SetSupplements(std::move(entries));
            r->SetCurrentSupplement(-1);
            const bool placed = PlaceInEnvironment(r);
            r->SetSupplements({});
            if (!placed)
                return false;
        } else {
            doc->appendChild(signature);
        }
        // Built after PlaceInEnvironment, which can raise signatureNumber, so the XPath uses the
        // Signature's final Id.
        context->signatureXPath = "//*[@Id='" + GetSignatureId() + "']";

        signedInfo = AppendDsig(signature, u"dsig:SignedInfo");
        AppendDsig(signedInfo, u"dsig:CanonicalizationMethod")
            ->setAttribute(u"Algorithm", ToUtf16(Uri::kC14n).c_str());
        const int keyType = KeyTypeOf(signingCertificate.get());
        // keyType 3 has no method and gives an empty string, which fails just below.
        const std::string method = keyType == 3 ? std::string() : GetSigAlgorithm(keyType, signatureHash);
        if (method.empty())
            return Fail("no signature method for the signing key and hash");
        AppendDsig(signedInfo, u"dsig:SignatureMethod")->setAttribute(u"Algorithm", ToUtf16(method).c_str());
        signatureValue = AppendDsig(signature, u"dsig:SignatureValue");
        // Uses the same numbers as the Signature's Id, which PlaceInEnvironment may already have
        // moved on.
        SetElementIdFromString(GetSignatureValueId(), signatureValue);
        AppendKeyInfo(*signingCertificate, signature);

        // Enveloping objects become a dsig:Object, embedded from content (case A) or resolved by
        // reference (case B), and get an "#id" URI with an Id filter. Detached objects keep their
        // own URI; with content, the object is attached to the reference.
        for (std::size_t i = 0; i < dataObjects.size(); ++i) {
            UseSupplementsOf(i, r);
            XmlDSigObject& object = *dataObjects[i];
            XmlDSigReference& reference = *references[i];
            const bool hasContent = object.HasContent();
            if (object.structure == kStructureEnveloping) {
                bool ok;
                if (hasContent) {
                    LogMessage("DataObject case A");
                    ok = AppendEnvelopedObject(i, r);
                } else {
                    ok = AppendObjectByReference(i, r);
                }
                if (!ok)
                    return false;
                // This needs object.id, which the Append call above has just set.
                reference.AddIdFilterTransform(object.id);
                reference.SetUri("#" + object.id);
            } else if (object.structure == kStructureDetached) {
                LogMessage(hasContent ? "DataObject case D" : "DataObject case C");
                reference.SetUri(object.reference);
                if (hasContent)
                    reference.SetAttachedObject(dataObjects[i]);
            } else {
                return Fail("unknown StructureType");
            }
            std::string id;
            // referenceCounter is shared with the image references, so reference Ids stay unique
            // across both kinds.
            CreateUniqueId(context->usedIds, signatureNumber, referenceCounter, "reference-%d-%d", id);
            reference.SetId(id);
            reference.SetDigestMethod(GetHashAlgorithmUri(referenceHash));
            if (!reference.AppendXml(signedInfo))
                return Fail("error writing reference");
        }
        // Signing is a second pass that runs after every Reference and dsig:Object of the data
        // objects has been written.
        for (std::size_t i = 0; i < references.size(); ++i) {
            UseSupplementsOf(i, r);
            if (!references[i]->Sign(r))
                return Fail("error in Sign");
            if (!references[i]->ParseForImages())
                return Fail("error in ParseForImages");
        }
        if (!AppendXades(r))
            return Fail("error appending xades objects");
        if (!AppendManifests(r))
            return Fail("error appending manifest objects");
        if (!AppendImages(r))
            return Fail("error appending image urls");
        // Runs last, after the XAdES, manifest and image references have joined SignedInfo.
        // Running out of the work budget is reported as a transform error; any other failure is a
        // signature creation error.
        if (!CanonicalizeNode(signedInfo, false, false, toBeSigned, doc))
            return Fail("error in c14n of signedinfo",
                        working.Get().IsExceeded() ? kErrorTransform : kErrorSignatureCreation);
    } catch (const DOMException& e) {
        return Fail("DOMException while creating the signature " + ToUtf8(e.getMessage()));
    } catch (const XMLException& e) {
        return Fail("XMLException while creating the signature " + ToUtf8(e.getMessage()));
    } catch (...) {
        return Fail("Exception while creating the signature");
    }
    return true;
}

// A parsed request whose tree can become the signature document: one that
// reads as an XML 1.0 document without a document type.
bool XmlDSigSignatureCreate::RequestTreeUsable(const DOMDocument* doc)
{
    // Example: a request with a DOCTYPE, or one declaring version 1.1, is not taken over, and its
    // content is parsed on its own instead.
    return doc && !doc->getDoctype() && XMLString::equals(doc->getXmlVersion(), u"1.0");
}

// The request's tree becomes the signature document: every node of the
// request leaves the tree (the content's nodes wait outside it for their
// dsig:Object) and the rest of the request is dropped.
SharedDocument XmlDSigSignatureCreate::TakeOverRequest(const SharedDocument& doc)
{
    if (!RequestTreeUsable(doc.get()))
        return nullptr;
    // Removed children stay owned by doc; the content holder was already detached by the caller.
    while (DOMNode* child = doc->getFirstChild())
        doc->removeChild(child);
    // Reset so the request's standalone flag and URI do not carry over into the signature
    // document.
    doc->setXmlStandalone(false);
    doc->setDocumentURI(u"");
    return doc;
}

// The request's own tree becomes the signature document when the content's
// nodes there are what parsing its text would give: the content element waits
// (outside the tree) for its children to move into their dsig:Object.
SharedDocument XmlDSigSignatureCreate::TakeOverXmlContent(XmlDSigObject& object)
{
    DOMElement* holder = object.sourceElement;
    // The holder must still be attached, and its namespace declarations must be written onto it,
    // for its children to keep their meaning outside the tree. Null makes the caller parse the
    // text.
    if (!RequestTreeUsable(object.sourceDocument.get()) || !holder || !holder->getParentNode() ||
        !DeclareNamespacesAsWritten(holder))
        return nullptr;
    holder->getParentNode()->removeChild(holder);
    return TakeOverRequest(object.sourceDocument);
}

// The document that becomes the signature document: the first enveloped XML
// content taken over with the request's tree or parsed inside a holder
// element (it may hold several top-level nodes); else the request's tree when
// Base64 content can move out of it. Null for a new document.
SharedDocument XmlDSigSignatureCreate::ParseFirstXmlContent()
{
    parsedContent_ = nullptr;
    // takenText_ gets one slot per data object, null unless that object's Base64 text node is
    // moved later.
    takenText_.assign(dataObjects.size(), nullptr);
    // Content whose text was not written yet is written from the request's
    // tree before that goes, except the content taken over here.
    struct DropSources {
        std::vector<std::shared_ptr<XmlDSigObject>>& objects;
        const std::vector<DOMNode*>& takenText;
        const XmlDSigObject* taken = nullptr;
        // On every return, this writes content that was not written yet, except the taken object's
        // and the moved Base64 texts. It then clears the source pointers, so nothing keeps
        // pointing into the request's tree.
        ~DropSources()
        {
            for (std::size_t i = 0; i < objects.size(); ++i) {
                XmlDSigObject& object = *objects[i];
                if (&object != taken && !takenText[i])
                    object.LoadDeferredContent();
                object.sourceElement = nullptr;
                object.sourceDocument = nullptr;
            }
        }
    } drop{dataObjects, takenText_};
    SharedDocument document;
    for (std::size_t i = 0; i < dataObjects.size(); ++i) {
        XmlDSigObject& object = *dataObjects[i];
        if (object.structure != kStructureEnveloping || !object.HasContent() ||
            (object.kind != kXmlContent && object.kind != kXmlContentPreserve))
            continue;
        // The first eligible XML content wins. Taking over ends the search, and the Base64 loop
        // below may then move texts from the same tree.
        if (SharedDocument taken = TakeOverXmlContent(object)) {
            parsedContent_ = object.sourceElement;
            parsedContentIndex_ = i;
            drop.taken = &object;
            document = taken;
            break;
        }
        // On the parsing path the function returns inside the loop, so no Base64 text is taken
        // over; DropSources loads those contents instead.
        object.LoadDeferredContent();
        std::string error;
        SharedDocument parsed =
            ParseDocument("<filigree-content>" + object.content + "</filigree-content>", error, u"UTF-8");
        if (!parsed || !parsed->getDocumentElement())
            return nullptr;  // the import reports it in its place
        parsedContent_ = parsed->getDocumentElement();
        parsedContentIndex_ = i;
        // The holder stays owned by parsed. AppendEnvelopedObject later moves its children out and
        // releases it.
        parsed->removeChild(parsedContent_);
        return parsed;
    }
    for (std::size_t i = 0; i < dataObjects.size(); ++i) {
        XmlDSigObject& object = *dataObjects[i];
        // Only Base64 contents whose text was not written and that still have a source element
        // qualify.
        if (object.structure != kStructureEnveloping || object.kind != kBase64Content || !object.contentDeferred ||
            !object.sourceElement)
            continue;
        if (!document)
            document = TakeOverRequest(object.sourceDocument);
        // A content from another request document ends the loop, leaving the rest to DropSources.
        if (!document || document != object.sourceDocument)
            break;
        // The node itself is kept, and AppendEnvelopedObject moves it into its dsig:Object.
        takenText_[i] = object.sourceElement->getFirstChild();
    }
    return document;
}

bool XmlDSigSignatureCreate::ImportXmlContent(DOMElement* object, const std::string& text)
{
    // The content may hold several top-level nodes: all of them are enveloped.
    std::string error;
    // Returns false when the text does not parse, and the caller then envelopes it as text. Each
    // top-level node is deep-imported, so nothing refers to parsed once it goes.
    SharedDocument parsed = ParseDocument("<filigree-content>" + text + "</filigree-content>", error, u"UTF-8");
    if (!parsed || !parsed->getDocumentElement())
        return false;
    for (DOMNode* child = parsed->getDocumentElement()->getFirstChild(); child; child = child->getNextSibling())
        object->appendChild(context->document->importNode(child, true));
    return true;
}

// A document loaded by a URI is parsed as a document (its XML declaration,
// DOCTYPE and encoding its own) by the library's parser, and its root element
// is enveloped.
bool XmlDSigSignatureCreate::ImportXmlDocument(DOMElement* object, const std::vector<unsigned char>& bytes)
{
    DOMElement* root = ImportLoadedDocument(context->document.get(), bytes);
    if (!root)
        return false;
    object->appendChild(root);
    return true;
}

bool XmlDSigSignatureCreate::AppendEnvelopedObject(std::size_t i, const std::shared_ptr<XmlDSigEntityResolver>& r)
{
    XmlDSigObject& data = *dataObjects[i];
    std::string id;
    CreateUniqueId(context->usedIds, signatureNumber, dataObjectCounter, "signed-data-%d-%d", id);
    data.id = id;
    DOMElement* object = NewObjectElement(id);
    DOMDocument* doc = context->document.get();
    switch (data.kind) {
    case kBase64Content:
        // A taken-over text node is moved rather than recreated. When CutTextOf reports a cut text
        // that is not escaped, the node is also remembered in decodedText_ for WriteResponse.
        if (i < takenText_.size() && takenText_[i]) {
            object->appendChild(takenText_[i]);
            const CutText* cut = CutTextOf(takenText_[i]);
            if (cut && !cut->escaped) {
                decodedText_.resize(dataObjects.size(), nullptr);
                decodedText_[i] = takenText_[i];
            }
            takenText_[i] = nullptr;
        } else {
            object->appendChild(doc->createTextNode(ToUtf16(data.content).c_str()));
        }
        // The Base64 transform makes the reference digest the decoded bytes rather than the text.
        references[i]->AddBase64Transform();
        break;
    case kXmlContent:
    case kXmlContentPreserve:
        // Children move from the parsed holder, which already lives in this document, before the
        // holder is released. A content that does not parse is still enveloped as text; the error
        // code is set, but creation goes on.
        if (parsedContent_ && parsedContentIndex_ == i) {
            while (DOMNode* child = parsedContent_->getFirstChild())
                object->appendChild(child);
            parsedContent_->release();
            parsedContent_ = nullptr;
        } else if (!ImportXmlContent(object, data.content)) {
            LogError("error importing xml Node");
            context->SetError(kErrorXmlContent);
            object->appendChild(doc->createTextNode(ToUtf16(data.content).c_str()));
        }
        break;
    case kLocRefContent: {
        if (!r->ResolveUri(data.content))
            return Fail("cannot resolve LocRefContent " + data.content);
        TransformData resolved = r->GetResolvedData();
        std::vector<unsigned char> bytes = BytesOf(resolved);
        TransformData asXml;
        asXml.SetBytes(bytes);
        // Resolved bytes that read as XML are enveloped by their root element. Any other bytes are
        // Base64-encoded, with a Base64 transform added.
        if (asXml.ToXml()) {
            if (!ImportXmlDocument(object, bytes))
                return Fail("error importing xml Node");
        } else {
            std::string text;
            Base64Encode(bytes, text);
            object->appendChild(doc->createTextNode(ToUtf16(text).c_str()));
            references[i]->AddBase64Transform();
        }
        break;
    }
    default:
        return Fail("unsupported content type");
    }
    // The object is attached only once its content was written without failure.
    context->signature->appendChild(object);
    return true;
}

bool XmlDSigSignatureCreate::AppendObjectByReference(std::size_t i, const std::shared_ptr<XmlDSigEntityResolver>& r)
{
    LogMessage("DataObject case B");
    XmlDSigObject& data = *dataObjects[i];
    std::string id;
    // The Id is taken before resolving, so a failed resolution still uses up a number.
    CreateUniqueId(context->usedIds, signatureNumber, dataObjectCounter, "signed-data-%d-%d", id);
    data.id = id;
    DOMElement* object = NewObjectElement(id);
    if (data.reference.empty() || !r->ResolveUri(data.reference))
        return Fail("cannot resolve DataObject reference " + data.reference);
    const std::string contentType = r->GetContentType();
    std::vector<unsigned char> bytes = BytesOf(r->GetResolvedData());
    // Only the first 15 characters are compared. For example, "application/xml; charset=UTF-8"
    // counts as XML, while "text/xml" is embedded as Base64.
    if (contentType.compare(0, 15, "application/xml") != 0) {
        std::string text;
        Base64Encode(bytes, text);
        object->appendChild(context->document->createTextNode(ToUtf16(text).c_str()));
        references[i]->AddBase64Transform();
    } else if (!ImportXmlDocument(object, bytes)) {
        return Fail("error importing xml Node");
    }
    context->signature->appendChild(object);
    return true;
}

bool XmlDSigSignatureCreate::PlaceInEnvironment(const std::shared_ptr<XmlDSigEntityResolver>& r)
{
    // XML content of the request is text; an environment loaded from
    // elsewhere is a document in the encoding its own bytes declare.
    std::vector<unsigned char> bytes;
    bool loaded = true;
    auto resolve = [&](const std::string& uri) {
        if (!uri.empty() && r->ResolveUri(uri))
            bytes = BytesOf(r->GetResolvedData());
    };
    // The environment comes from its reference when there is no content, is decoded for Base64
    // content, or is resolved for a location. Any other kind is XML text parsed directly, so
    // loaded is false.
    if (environmentContent.empty() && !environmentReference.empty())
        resolve(environmentReference);
    else if (environmentKind == kBase64Content)
        Base64Decode(environmentContent, bytes);
    else if (environmentKind == kLocRefContent)
        resolve(environmentContent);
    else
        loaded = false;
    // Loaded bytes fail when empty; XML text fails when empty.
    if (loaded ? bytes.empty() : environmentContent.empty())
        return Fail("cannot load SignatureEnvironment", kErrorEnvironmentLoad);
    DOMDocument* doc = context->document.get();
    DOMElement* root =
        loaded ? ImportLoadedDocument(doc, bytes) : ImportXmlToActualDocument(doc, environmentContent);
    if (!root)
        return Fail("cannot parse SignatureEnvironment", kErrorEnvironmentParse);
    doc->appendChild(root);
    // Id attributes are declared before collecting, so the environment's Ids count as used.
    DeclareIdAttributes(doc);
    // Ids of the environment are in use as well. An environment that did not
    // come inside the request (Base64, a location or a reference) can hold
    // the Ids the parser chose, e.g. of an earlier signature of ours: choose
    // the signature's Ids again so that they are unique in the result.
    CollectIds(context->usedIds, doc);
    // Removes only the last occurrence of id, which is this signature's own reservation, while an
    // equal Id collected from the environment stays.
    auto forget = [this](const std::string& id) {
        auto it = std::find(context->usedIds.rbegin(), context->usedIds.rend(), id);
        if (it != context->usedIds.rend())
            context->usedIds.erase(std::next(it).base());
    };
    forget(GetSignatureId());
    forget(GetSignatureValueId());
    // Example: with firstIdNumber 1 and an environment already holding "signature-1-0",
    // signatureNumber rises from 0 to 1, giving "signature-1-1".
    while (IsIdUsed(context->usedIds, GetSignatureId()) || IsIdUsed(context->usedIds, GetSignatureValueId()))
        ++signatureNumber;
    // The new Ids are reserved, and the Signature element gets its new Id; Prepare builds the
    // SignatureValue's Id later from the same number.
    context->usedIds.push_back(GetSignatureId());
    context->usedIds.push_back(GetSignatureValueId());
    SetElementIdFromString(GetSignatureId(), context->signature);

    XPathResult result;
    const int status =
        EvaluateXPathRaw(doc, locationXPath, locationNamespaces, nullptr, result, XPathFrame::kDocument);
    if (status == kXPathError)
        return Fail("Error in XPath SignatureLocation", kErrorSignatureLocation);
    if (status == kXPathEmpty || result.nodes.empty())
        return Fail("Invalid XPath Result for SignatureLocation", kErrorSignatureLocation);
    // Of several nodes the selection keeps one (the later of two siblings);
    // the document node stands for its first child.
    auto* node = const_cast<DOMNode*>(SelectionKeeps(result.nodes));
    if (node == doc)
        node = doc->getFirstChild();
    if (!node)
        return Fail("XPath result, Element is NULL", kErrorSignatureLocation);
    if (node->getNodeType() != DOMNode::ELEMENT_NODE)
        return Fail("XPath result, Element is not an XmlElement", kErrorSignatureLocation);
    DOMNodeList* children = node->getChildNodes();
    const int n = static_cast<int>(children->getLength());
    // A locationIndex beyond the child count appends. With 3 children, index 5 gives k = 3 and
    // appends, while index 1 inserts before the second child. Whitespace text nodes count as
    // children.
    const int k = locationIndex > n ? n : locationIndex;
    try {
        if (k == n) {
            node->appendChild(context->signature);
        } else {
            DOMNode* before = children->item(static_cast<XMLSize_t>(k));
            if (!before)
                return Fail("invalid index for signature location, element is NULL", kErrorSignatureLocation);
            node->insertBefore(context->signature, before);
        }
    } catch (const DOMException& e) {
        return Fail("Fehler bei insertBefore: " + ToUtf8(e.getMessage()), kErrorSignatureLocation);
    } catch (const XMLException& e) {
        return Fail("Fehler bei insertBefore: " + ToUtf8(e.getMessage()), kErrorSignatureLocation);
    } catch (...) {
        return Fail("Fehler bei insertBefore", kErrorSignatureLocation);
    }
    return true;
}

bool XmlDSigSignatureCreate::AppendXades(const std::shared_ptr<XmlDSigEntityResolver>& r)
{
    if (xadesVersion == 0)
        return true;
    XmlDSigXadesObject xades(context);
    std::string propertiesId;
    // Each Id starts from a copy of xadesCounter_, and xadesCounter_ itself is not advanced.
    int counter = xadesCounter_;
    CreateUniqueId(context->usedIds, signatureNumber, counter, "etsi-signedproperties-%d-%d", propertiesId);
    if (!xades.BuildQualifyingProperties(xadesVersion, referenceHash, propertiesId, signingCertificate))
        return Fail("error adding xades");
    // One DataObjectFormat per reference, using the reference Ids Prepare has already set.
    for (const auto& reference : references)
        if (!xades.AddDataObjectFormat(reference->GetId(), reference->GetMimeType()))
            return Fail("error adding DataObject to xades");
    std::string objectId;
    counter = xadesCounter_;
    CreateUniqueId(context->usedIds, signatureNumber, counter, "etsi-signed-%d-%d", objectId);
    DOMElement* object = NewObjectElement(objectId);
    object->appendChild(xades.qualifyingProperties);
    context->signature->appendChild(object);

    auto reference = std::make_shared<XmlDSigReference>(context);
    std::string referenceId;
    counter = xadesCounter_;
    CreateUniqueId(context->usedIds, signatureNumber, counter, "etsi-data-reference-%d-%d", referenceId);
    reference->SetId(referenceId);
    // Version 1 references the whole document (URI "") with a transform that selects this
    // signature's signed properties. Other versions reference the properties element by its Id.
    if (xadesVersion == 1) {
        reference->SetType(Uri::kXades111SignedProperties);
        reference->AddSignedPropertiesTransform(Uri::kXades111Ns, GetSignatureId());
        reference->SetUri("");
    } else {
        reference->SetType(Uri::kXades132SignedProperties);
        reference->SetUri("#" + propertiesId);
    }
    reference->SetDigestMethod(GetHashAlgorithmUri(referenceHash));
    if (!reference->AppendXml(signedInfo))
        return false;
    // This failure returns false without Fail, so no error code is set here.
    return reference->Sign(r);
}

bool XmlDSigSignatureCreate::AppendManifests(const std::shared_ptr<XmlDSigEntityResolver>& r)
{
    // One manifest and one dsig:Object per XSLT document the resolver collected while references
    // were signed.
    const auto documents = r->GetXsltDocuments();
    for (const auto& [url, bytes] : documents) {
        XmlDSigManifestObject manifest(context);
        std::string manifestId;
        CreateUniqueId(context->usedIds, signatureNumber, manifestCounter, "manifest-%d-%d", manifestId);
        if (!manifest.WriteManifest(bytes, referenceHash, manifestId, url))
            return Fail("error adding manifest");
        DOMElement* object = NewObjectElement("");
        object->appendChild(manifest.manifest);
        context->signature->appendChild(object);
        auto reference = std::make_shared<XmlDSigReference>(context);
        std::string referenceId;
        // The reference Id uses a copy of manifestCounter, and manifestCounter is advanced once
        // per manifest at the end of the loop.
        int counter = manifestCounter;
        CreateUniqueId(context->usedIds, signatureNumber, counter, "manifest-reference-%d-%d", referenceId);
        reference->SetId(referenceId);
        reference->SetType(Uri::kSignatureManifest);
        reference->SetUri("#" + manifestId);
        reference->SetDigestMethod(GetHashAlgorithmUri(referenceHash));
        if (!reference->AppendXml(signedInfo) || !reference->Sign(r))
            return false;
        ++manifestCounter;
    }
    return true;
}

bool XmlDSigSignatureCreate::AppendImages(const std::shared_ptr<XmlDSigEntityResolver>& r)
{
    // URLs are merged case-insensitively. Each reference index is listed once per URL, because
    // indices only grow with i, so duplicates are always adjacent. For example, references 0 and 2
    // both naming "a.png" twice give [0, 2].
    std::map<std::string, std::vector<int>, LessNoCase> urls;
    for (std::size_t i = 0; i < references.size(); ++i)
        for (const std::string& url : references[i]->GetImageUrls()) {
            std::vector<int>& indices = urls[url];
            if (indices.empty() || indices.back() != static_cast<int>(i))
                indices.push_back(static_cast<int>(i));
        }
    for (const auto& [url, indices] : urls) {
        if (!AppendImageReference(url, indices, r)) {
            LogError("error add image reference");
            context->SetError(kErrorSignatureCreation);
            return false;
        }
    }
    return true;
}

bool XmlDSigSignatureCreate::AppendImageReference(const std::string& url, const std::vector<int>& indices,
                                                  const std::shared_ptr<XmlDSigEntityResolver>& r)
{
    auto reference = std::make_shared<XmlDSigImageReference>(context);
    std::string id;
    CreateUniqueId(context->usedIds, signatureNumber, referenceCounter, "reference-%d-%d", id);
    reference->SetId(id);
    // The image is loaded before anything is written to SignedInfo, so a failed load leaves
    // SignedInfo unchanged.
    if (!r->ResolveUri(url))
        return Fail("error loading image from url " + url, kErrorNoInputData);
    std::vector<unsigned char> bytes = BytesOf(r->GetResolvedData());
    std::shared_ptr<SLImage> image = LoadImage(bytes, url);
    if (!image)
        return Fail("error parsing image");
    if (!image->IsSlConform())
        return Fail("error image is not sl conform", kErrorImageFormat);
    images.erase(url);
    images[url] = {image, bytes};
    reference->SetSignedImageType(indices);
    reference->SetUri(url);
    reference->SetDigestMethod(GetHashAlgorithmUri(referenceHash));
    if (!reference->AppendXml(signedInfo))
        return false;
    // The digest is taken directly from the raw image bytes here, not through Sign.
    std::vector<unsigned char> digest;
    if (!Quillon::hashData(bytes, digest, referenceHash, false))
        return Fail("error hashing data");
    std::string text;
    Base64Encode(digest, text);
    reference->SetDigestValue(text);
    return true;
}

bool XmlDSigSignatureCreate::WrapInResponse(int responseNamespace)
{
    if (!context->document)
        return false;
    // kSl12Ns is used for any number not listed below, 4 for example.
    const std::string* ns = &Uri::kSl12Ns;
    switch (responseNamespace) {
    case 1:
    case 2:
        ns = &Uri::kSl20020225Ns;
        break;
    case 3:
        ns = &Uri::kSl20020831Ns;
        break;
    case 5:
        ns = &Uri::kExtension10Ns;
        break;
    case 6:
    case 7:
        ns = &Uri::kExtension11Ns;
        break;
    default:
        break;
    }
    // Wrapping changes what serialisation would produce, so any cached response is forgotten
    // first.
    ForgetResponse();
    DOMDocument* doc = context->document.get();
    DOMElement* root = doc->getDocumentElement();
    if (!root)
        return false;
    try {
        const std::u16string wide = ToUtf16(*ns);
        DOMElement* response = doc->createElementNS(wide.c_str(), u"sl:CreateXMLSignatureResponse");
        response->setAttributeNS(ToUtf16(Uri::kXmlnsNs).c_str(), u"xmlns:sl", wide.c_str());
        // The response element takes root's place first, and then root moves inside it.
        doc->replaceChild(response, root);
        response->appendChild(root);
    } catch (...) {
        LogError("error wrapping the signature in the response");
        return false;
    }
    return true;
}

const std::string& XmlDSigSignatureCreate::GetResponse()
{
    if (!responseReady_) {
        // SerializeDomNode also fills cutPlaces_, which WriteResponse reads. Without a document
        // the response is empty.
        response_ = context->document ? SerializeDomNode(context->document.get(), cutPlaces_) : std::string();
        responseReady_ = true;
    }
    return response_;
}

void XmlDSigSignatureCreate::ForgetResponse()
{
    // Data decoded from the response is kept again before the response goes.
    for (std::size_t i = 0; i < dataInResponse_.size() && i < references.size(); ++i) {
        if (!dataInResponse_[i].set || !dataInResponse_[i].given)
            continue;
        std::vector<unsigned char> data;
        DecodeText(response_.data() + dataInResponse_[i].offset, dataInResponse_[i].size, data);
        references[i]->RestoreTransformedData(std::move(data));
    }
    dataInResponse_.clear();
    cutPlaces_.clear();
    responseReady_ = false;
}

const std::string& XmlDSigSignatureCreate::WriteResponse()
{
    // An already serialised response is returned without recording text places again.
    if (responseReady_)
        return response_;
    GetResponse();
    // A reference whose data is the decoding of its object's one text (a
    // Base64 content of the request, kept as it came) can make its data
    // again from the response's copy of that text: the library gives its
    // own copy away when the data is first asked for, and decodes the text
    // again for every later ask. The response and the decoded data are not
    // kept side by side once the host holds the data.
    dataInResponse_.assign(references.size(), TextPlace{});
    for (std::size_t i = 0; i < references.size() && i < decodedText_.size(); ++i) {
        const DOMNode* text = decodedText_[i];
        const DOMNode* object = text ? text->getParentNode() : nullptr;
        const auto& transforms = references[i]->GetTransforms();
        // Only a text node that is the sole child of its object, with a reference that has exactly
        // the two transforms XPath2 then Base64, qualifies.
        if (!object || object->getFirstChild() != text || text->getNextSibling() || transforms.size() != 2 ||
            !transforms[0] || transforms[0]->GetType() != kTransformXPath2 || !transforms[1] ||
            transforms[1]->GetType() != kTransformBase64)
            continue;
        const CutText* cut = CutTextOf(text);
        // The text's place in the response; its bytes are the ones the
        // digest decoded.
        for (const auto& [node, offset] : cutPlaces_) {
            // The recorded offset must lie in the response, and the bytes there must equal the cut
            // text. Only such a match is recorded, as set but not yet given.
            if (node != text || offset > response_.size() || response_.size() - offset < cut->size ||
                response_.compare(offset, cut->size, cut->data, cut->size) != 0)
                continue;
            dataInResponse_[i] = {offset, cut->size, true, false};
            break;
        }
    }
    cutPlaces_.clear();
    return response_;
}

void XmlDSigSignatureCreate::DropDocument()
{
    // Nothing is dropped until the response is serialised. Pointers into the tree are cleared
    // before the document is released.
    if (!responseReady_)
        return;
    signedInfo = nullptr;
    signatureValue = nullptr;
    parsedContent_ = nullptr;
    takenText_.clear();
    decodedText_.clear();
    context->signature = nullptr;
    context->document.reset();
}

bool XmlDSigSignatureCreate::GetReferenceData(int index, std::vector<unsigned char>& data, std::string& mimeType)
{
    if (index < 0 || index >= static_cast<int>(references.size()))
        return false;
    const std::size_t i = static_cast<std::size_t>(index);
    // For a recorded text, the first request moves the reference's data out. Every later request
    // decodes it again from the response.
    if (i < dataInResponse_.size() && dataInResponse_[i].set) {
        TextPlace& place = dataInResponse_[i];
        if (!place.given) {
            data = references[i]->TakeTransformedData();
            place.given = true;
        } else if (!DecodeText(response_.data() + place.offset, place.size, data)) {
            return false;
        }
    } else {
        data = references[i]->GetTransformedData();
    }
    mimeType = references[i]->GetMimeType();
    return true;
}

bool XmlDSigSignatureCreate::GetImageData(int index, std::vector<unsigned char>& data, std::string& url) const
{
    // The index follows the map's order, which is case-insensitive URL order. std::advance walks
    // index steps through the map.
    if (index < 0 || index >= static_cast<int>(images.size()))
        return false;
    auto it = images.begin();
    std::advance(it, index);
    url = it->first;
    data = it->second.second;
    return true;
}

}  // namespace Filigree

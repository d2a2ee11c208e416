#include <algorithm>
#include <cstdlib>
#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/XMLException.hpp>

#include "xmlsig/ContentCut.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"
#include "xmlsig/SignatureCreate.h"
#include "xmlsig/TransformData.h"

using namespace xercesc;

namespace Filigree {

namespace {

bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A decimal integer as C reads it: optional sign, leading digits, 0 without any.
int ReadDecimal(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483647LL)
            value = 2147483647LL;
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

bool XmlDSigRequestParser::Parse(const std::u16string& request)
{
    const std::string utf8 = ToUtf8(request.data(), request.size());
    return Parse(std::string_view(utf8));
}

namespace {

// Parses a request's UTF-8 text, read where it is, through the hardened
// parser set-up; null (logged) on failure.
SharedDocument ParseRequestText(std::string_view utf8Request)
{
    XmlDSigErrorHandler handler;
    SharedDocument copy;
    try {
        auto parser = CreateDomParser(&handler);
        const std::u16string systemId = u"request";
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(utf8Request.data()), utf8Request.size(),
                                 systemId.c_str(), false);
        source.setEncoding(u"UTF-8");
        source.setCopyBufToStream(false);  // the request's text outlives the parse
        parser->parse(source);
        // The parsed tree itself is kept (no copy): the parser gives it up.
        copy = ShareDocument(parser->adoptDocument());
        if (!copy) {
            LogError("no document returned from parser");
            return nullptr;
        }
        if (handler.errorCount > 0 || handler.fatalErrorCount > 0) {
            LogError("Error parsing DOMDocument - see errHandler");
            return nullptr;
        }
    } catch (const WorkBudget::NestingTooDeep&) {
        LogError("Error parsing DOMDocument - nested too deeply");
        return nullptr;
    } catch (const WorkBudget::Exceeded&) {
        const WorkBudget::Budget* budget = WorkBudget::Current();
        LogError(std::string("Error parsing DOMDocument - work budget exceeded (") +
                 (budget && budget->Reason() ? budget->Reason() : "unknown") + ")");
        return nullptr;
    } catch (const XMLException& e) {
        LogError("XMLException parsing DOMDocument " + ToUtf8(e.getMessage()));
        return nullptr;
    } catch (const DOMException& e) {
        LogError("DOMException parsing DOMDocument " + ToUtf8(e.getMessage()));
        return nullptr;
    } catch (...) {
        LogError("Exception parsing DOMDocument");
        return nullptr;
    }
    return copy;
}

bool SameDocumentUri(const std::string& uri) { return uri.empty() || uri[0] == '#'; }

}  // namespace

bool XmlDSigRequestParser::Parse(std::string_view utf8Request)
{
    // Large Base64 content is cut from the text before the parse; whenever
    // the tree does not hold it where the scan left it, the whole text is
    // parsed as it is.
    SharedDocument document;
    std::vector<DOMNode*> cut;
    {
        ContentCuts cuts;
        if (FindLargeContent(utf8Request, cuts)) {
            document = ParseRequestText(cuts.shortened);
            try {
                if (document && !AttachCuts(document.get(), utf8Request, cuts, cut))
                    document = nullptr;
            } catch (...) {
                document = nullptr;
            }
            if (!document)
                cut.clear();
        }
    }
    if (!document)
        document = ParseRequestText(utf8Request);
    if (!document)
        return false;
    try {
        if (!ParseRoot(document))
            return false;
        SettleCuts(cut);
        return true;
    } catch (...) {
        LogError("Exception parsing DOMDocument");
        return false;
    }
}

// A cut text stays out of the tree only where nothing but the Base64
// transform, the canonical form and the serialiser read it, in a request that
// signs nothing else of the signature document: the enveloped Base64 content
// of a data object whose chain decodes it first, and text of the first
// enveloped XML content. Every other cut node gets its text back.
void XmlDSigRequestParser::SettleCuts(const std::vector<DOMNode*>& cut)
{
    if (cut.empty())
        return;
    bool sameDocument = !target->locationXPath.empty() || target->environmentKind != kNoContent ||
                        !target->environmentReference.empty();
    for (const auto& object : target->dataObjects) {
        if (object->kind == kLocRefContent && SameDocumentUri(object->content))
            sameDocument = true;
        if (!(object->structure == kStructureEnveloping && object->HasContent()) && SameDocumentUri(object->reference))
            sameDocument = true;
    }
    // Text of the first enveloped XML content stays out where only the
    // canonical form and the serialiser read it: the content has no
    // transforms of its own, which would read its node-set.
    const DOMElement* xmlHolder = nullptr;
    for (std::size_t i = 0; !sameDocument && !xmlHolder && i < target->dataObjects.size(); ++i) {
        const XmlDSigObject& object = *target->dataObjects[i];
        if ((object.kind == kXmlContent || object.kind == kXmlContentPreserve) && object.contentDeferred &&
            object.structure == kStructureEnveloping && target->references[i]->GetTransforms().empty())
            xmlHolder = object.sourceElement;
    }
    for (DOMNode* node : cut) {
        bool keep = false;
        if (const CutText* text = CutTextOf(node); text && text->escaped) {
            for (const DOMNode* up = node->getParentNode(); xmlHolder && up && !keep; up = up->getParentNode())
                keep = up == xmlHolder;
            if (!keep)
                MaterializeCut(node);
            continue;
        }
        for (std::size_t i = 0; !sameDocument && !keep && i < target->dataObjects.size(); ++i) {
            const XmlDSigObject& object = *target->dataObjects[i];
            if (object.sourceElement != node->getParentNode() || object.kind != kBase64Content ||
                !object.contentDeferred || object.structure != kStructureEnveloping)
                continue;
            // The decoding goes first unless the request's own transforms
            // hold one of their own later.
            const auto& transforms = target->references[i]->GetTransforms();
            bool decodes = true;
            for (std::size_t t = 0; t < transforms.size(); ++t)
                if (transforms[t] && transforms[t]->GetType() == kTransformBase64 && t > 0)
                    decodes = false;
            keep = decodes;
        }
        if (!keep)
            MaterializeCut(node);
    }
}

bool XmlDSigRequestParser::ParseRoot(const SharedDocument& document)
{
    if (!target || !document)
        return false;
    document_ = document;
    std::shared_ptr<FiligreeContext>& context = target->context;
    CollectIds(context->usedIds, document.get());
    while (IsIdUsed(context->usedIds, target->GetSignatureId()) ||
           IsIdUsed(context->usedIds, target->GetSignatureValueId()))
        ++target->signatureNumber;
    context->usedIds.push_back(target->GetSignatureId());
    context->usedIds.push_back(target->GetSignatureValueId());

    DOMNode* root = document->getFirstChild();
    if (!root) {
        LogError("root node is null");
        return false;
    }
    nameSpace = NamespaceUri(root);
    target->requestNamespace = nameSpace;
    if (!root->hasChildNodes()) {
        LogError("root has no child nodes");
        return false;
    }
    DOMElement* signatureInfo = nullptr;
    DOMElement* keybox = nullptr;
    std::vector<DOMElement*> dataObjectInfos;
    for (DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const std::string local = LocalName(child);
        LogDebug(local);
        if (BeginsWith(local, "SignatureInfo"))
            signatureInfo = static_cast<DOMElement*>(child);
        else if (BeginsWith(local, "DataObjectInfo"))
            dataObjectInfos.push_back(static_cast<DOMElement*>(child));
        else if (BeginsWith(local, "KeyboxIdentifier"))
            keybox = static_cast<DOMElement*>(child);
    }
    if (!keybox) {
        LogError("no KeyBoxIdentifier found");
        return false;
    }
    DOMNode* text = keybox->getFirstChild();
    if (!text || text->getNodeType() != DOMNode::TEXT_NODE) {
        LogError("invalid KeyBoxIdentifier");
        return false;
    }
    target->keyboxIdentifier = ToUtf8(text->getNodeValue());

    if (signatureInfo) {
        if (ParseSignatureEnvironment(signatureInfo) && ParseSignatureLocation(signatureInfo)) {
            target->signatureSupplements = std::make_shared<XmlSupplement>();
            target->signatureSupplements->Parse(signatureInfo);
        }
    } else {
        LogMessage("no Signature Info");
    }
    for (DOMElement* info : dataObjectInfos)
        if (!ParseDataObjectInfo(info))
            return false;
    LogDebug("finished parsing");
    return true;
}

bool XmlDSigRequestParser::ParseDataObjectInfo(const DOMElement* info)
{
    auto reference = std::make_shared<XmlDSigReference>(target->context);
    auto object = std::make_shared<XmlDSigObject>(target->context);
    auto supplement = std::make_shared<XmlSupplement>();

    DOMNamedNodeMap* attributes = info->getAttributes();
    for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
        DOMNode* attribute = attributes->item(i);
        if (!BeginsWith(LocalName(attribute), "Structure"))
            continue;
        const std::string structure = ToUtf8(attribute->getNodeValue());
        object->structure = BeginsWith(structure, "enveloping") ? kStructureEnveloping
                            : BeginsWith(structure, "detached") ? kStructureDetached
                                                                : kStructureNone;
    }
    bool transformsRead = false;
    for (DOMElement* child = FirstChildElement(info); child; child = NextSiblingElement(child)) {
        const std::string local = LocalName(child);
        if (BeginsWith(local, "DataObject")) {
            // The content element that decides the kind: the last one.
            DOMElement* source = nullptr;
            for (DOMElement* e = FirstChildElement(child); e; e = NextSiblingElement(e)) {
                const std::string name = LocalName(e);
                if (BeginsWith(name, "XMLContent") || BeginsWith(name, "Base64Content") ||
                    BeginsWith(name, "LocRefContent"))
                    source = e;
            }
            const bool xmlSource = source && BeginsWith(LocalName(source), "XMLContent");
            const bool base64Source = source && BeginsWith(LocalName(source), "Base64Content");
            const bool enveloping = object->structure == kStructureEnveloping;
            // The first enveloped XML content that holds elements is usually
            // taken over as a tree: its text is written only if it is not.
            const bool defer = xmlSource && enveloping && FirstChildElement(source) &&
                               std::none_of(target->dataObjects.begin(), target->dataObjects.end(),
                                            [](const auto& o) { return o->contentDeferred && o->kind != kBase64Content; });
            // Enveloped Base64 content of one text node likewise: the node
            // itself usually moves into the signature, and its text is read
            // only if it does not.
            const DOMNode* text = base64Source ? source->getFirstChild() : nullptr;
            const bool deferText = enveloping && text && text->getNodeType() == DOMNode::TEXT_NODE &&
                                   !text->getNextSibling() && static_cast<const DOMText*>(text)->getLength() > 0;
            std::string content, uri;
            int kind = kNoContent;
            if (!ParseSlContent(false, child, content, uri, kind, !defer, !deferText))
                return false;
            object->content = std::move(content);
            object->contentDeferred = false;
            object->reference = uri;
            object->kind = kind;
            object->sourceElement = nullptr;
            object->sourceDocument = nullptr;
            if ((kind == kXmlContent || kind == kXmlContentPreserve) && xmlSource) {
                object->sourceElement = source;
                object->sourceDocument = document_;
                object->contentDeferred = defer;
            } else if (kind == kBase64Content && deferText) {
                object->content.clear();
                object->sourceElement = source;
                object->sourceDocument = document_;
                object->contentDeferred = true;
            }
        } else if (BeginsWith(local, "TransformsInfo")) {
            if (transformsRead)
                continue;
            transformsRead = true;
            if (!reference->ParseTransforms(child))
                return false;
        } else if (BeginsWith(local, "Supplement")) {
            if (!supplement->Parse(child))
                return false;
        }
    }
    target->references.push_back(reference);
    target->dataObjects.push_back(object);
    target->supplements.push_back(supplement);
    LogDebug("parsing Data Object");
    return true;
}

bool XmlDSigRequestParser::ParseSignatureEnvironment(const DOMElement* signatureInfo)
{
    const std::u16string ns = ToUtf16(nameSpace);
    DOMNodeList* list = signatureInfo->getElementsByTagNameNS(ns.c_str(), u"SignatureEnvironment");
    if (!list || list->getLength() == 0) {
        LogError("no SignatureEnvironment");
        return false;
    }
    auto* environment = static_cast<const DOMElement*>(list->item(0));
    DOMNamedNodeMap* attributes = environment->getAttributes();
    for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i)
        if (BeginsWith(LocalName(attributes->item(i)), "Reference"))
            target->environmentReference = ToUtf8(attributes->item(i)->getNodeValue());
    int kind = kNoContent;
    ParseSlContentChild(environment, target->environmentContent, kind);
    target->environmentKind = kind;
    return true;
}

bool XmlDSigRequestParser::ParseSignatureLocation(const DOMElement* signatureInfo)
{
    const std::u16string ns = ToUtf16(nameSpace);
    DOMNodeList* list = signatureInfo->getElementsByTagNameNS(ns.c_str(), u"SignatureLocation");
    if (!list || list->getLength() == 0) {
        LogError("no SignatureLocation");
        return false;
    }
    auto* location = static_cast<const DOMElement*>(list->item(0));
    if (!location->getFirstChild()) {
        LogError("invalid Signature location");
        return false;
    }
    target->locationXPath = ToUtf8(location->getFirstChild()->getNodeValue());
    DOMNamedNodeMap* attributes = location->getAttributes();
    for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
        DOMNode* attribute = attributes->item(i);
        const std::string name = NodeName(attribute);
        const std::string value = ToUtf8(attribute->getNodeValue());
        if (BeginsWith(name, "xmlns")) {
            // A bare "xmlns" (the default namespace) names no prefix: ignored.
            if (name.size() > 6 && name[5] == ':')
                target->locationNamespaces.emplace_back(name.substr(6), value);
        } else if (BeginsWith(name, "Index")) {
            target->locationIndex = ReadDecimal(value);
        }
    }
    return true;
}

bool XmlDSigSignatureCreate::Initialize(std::string_view request)
{
    WorkBudget::Request::Enter working(workBudget);
    bool parsed = false;
    try {
        // The parse and the reading of its tree are the request's work; the
        // parser reads the caller's text where it is.
        WorkBudget::Scope scope;
        XmlDSigRequestParser parser(this);
        parsed = parser.Parse(request);
    } catch (const WorkBudget::Exceeded&) {
        LogError("the request's parse passed the work budget");
    }
    if (parsed)
        return true;
    // A request too large for its budget is well-formed as far as anyone
    // knows: it cannot be processed, which is no fault of its structure.
    context->SetError(working.Get().IsExceeded() ? kErrorSignatureCreation : kErrorRequestParse);
    return false;
}

}  // namespace Filigree

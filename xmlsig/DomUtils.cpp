#include "xmlsig/DomUtils.h"

#include <vector>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>

#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

namespace {

// One expansion limit shared by all parsers (the object is only read).
SecurityManager& SharedSecurityManager()
{
    static SecurityManager* manager = [] {
        auto* m = new SecurityManager();
        m->setEntityExpansionLimit(kEntityExpansionLimit);
        return m;
    }();
    return *manager;
}

bool NestingWithinLimit(const DOMNode* root)
{
    // Iterative: the depth of the deepest element below root.
    int depth = 0;
    const DOMNode* node = root;
    while (node) {
        if (const DOMNode* child = node->getFirstChild()) {
            node = child;
            if (++depth > kMaxNestingDepth)
                return false;
            continue;
        }
        while (node && node != root && !node->getNextSibling()) {
            node = node->getParentNode();
            --depth;
        }
        if (!node || node == root)
            break;
        node = node->getNextSibling();
    }
    return true;
}

struct NestingTooDeep {};

// Stops the parse as soon as elements nest deeper than the limit, before the
// scanner and the tree grow with the nesting.
class DepthLimitedParser : public XercesDOMParser {
public:
    void startElement(const XMLElementDecl& decl, const unsigned int urlId, const XMLCh* const prefix,
                      const RefVectorOf<XMLAttr>& attributes, const XMLSize_t count, const bool isEmpty,
                      const bool isRoot) override
    {
        if (!isEmpty && ++depth_ > kMaxNestingDepth)
            throw NestingTooDeep();
        XercesDOMParser::startElement(decl, urlId, prefix, attributes, count, isEmpty, isRoot);
    }
    void endElement(const XMLElementDecl& decl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const prefix) override
    {
        --depth_;
        XercesDOMParser::endElement(decl, urlId, isRoot, prefix);
    }

private:
    int depth_ = 0;
};

}  // namespace

std::unique_ptr<XercesDOMParser> CreateDomParser(ErrorHandler* handler)
{
    std::unique_ptr<XercesDOMParser> parser = std::make_unique<DepthLimitedParser>();
    parser->setValidationScheme(XercesDOMParser::Val_Never);
    parser->setDoNamespaces(true);
    parser->setDoSchema(false);
    parser->setLoadExternalDTD(false);
    parser->setLoadSchema(false);
    parser->setDisableDefaultEntityResolution(true);
    parser->setCreateEntityReferenceNodes(false);
    parser->setSecurityManager(&SharedSecurityManager());
    if (handler)
        parser->setErrorHandler(handler);
    return parser;
}

SharedDocument ShareDocument(DOMDocument* document)
{
    if (!document)
        return {};
    return SharedDocument(document, [](DOMDocument* d) { d->release(); });
}

SharedDocument ParseDocument(const std::string& bytes, std::string& error, const char16_t* encoding)
{
    XmlDSigErrorHandler handler;
    try {
        auto parser = CreateDomParser(&handler);
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), u"");
        if (encoding)
            source.setEncoding(encoding);
        parser->parse(source);
        SharedDocument document = ShareDocument(parser->adoptDocument());
        if (!document) {
            error = "parsed xml document contains no data";
            return {};
        }
        if (!document->getDocumentElement()) {
            error = "parsed document has no root node";
            return {};
        }
        if (handler.errorCount) {
            error = "parsed document has errors";
            return {};
        }
        if (handler.fatalErrorCount) {
            error = "parsed document has Fatalas";
            return {};
        }
        if (!NestingWithinLimit(document.get())) {
            error = "document nesting too deep";
            return {};
        }
        return document;
    } catch (const NestingTooDeep&) {
        error = "document nesting too deep";
    } catch (const XMLException& e) {
        error = "xml error parsing xml document " + ToUtf8(e.getMessage());
    } catch (const DOMException& e) {
        error = "dom error parsing xml document " + ToUtf8(e.getMessage());
    } catch (...) {
        error = "unknown exception parsing xml document.";
    }
    return {};
}

std::string SerializeDomNode(const DOMNode* node)
{
    if (!node)
        return {};
    const auto type = node->getNodeType();
    if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE)
        return ToUtf8(node->getNodeValue());
    try {
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"LS");
        if (!impl)
            return {};
        MemBufFormatTarget target(1023);
        DOMLSSerializer* serializer = impl->createLSSerializer();
        DOMLSOutput* output = impl->createLSOutput();
        output->setEncoding(u"UTF-8");
        output->setByteStream(&target);
        bool ok = false;
        try {
            ok = serializer->write(node, output);
        } catch (...) {
            output->release();
            serializer->release();
            throw;
        }
        output->release();
        serializer->release();
        if (!ok)
            return {};
        return std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
    } catch (const XMLException& e) {
        LogError("XML-Error while serializing DOM Document: " + ToUtf8(e.getMessage()));
    } catch (const DOMException& e) {
        LogError("DOM-Error while serializing DOM Document: " + ToUtf8(e.getMessage()));
    } catch (...) {
        LogError("Error while serializing DOM Document");
    }
    return {};
}

std::string SerializeChildNodes(const DOMNode* node)
{
    std::string out;
    if (!node)
        return out;
    for (const DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling())
        out += SerializeDomNode(child);
    return out;
}

SharedDocument ImportXmlToActualDocument(const std::string& text)
{
    std::string error;
    SharedDocument document = ParseDocument(text, error);
    if (!document)
        LogMessage("Fehler in ImportXmlToActualDocument, document is NULL " + error);
    return document;
}

DOMElement* ImportXmlToActualDocument(DOMDocument* target, const std::string& text)
{
    if (!target)
        return nullptr;
    std::string error;
    SharedDocument document = ParseDocument(text, error, u"UTF-8");
    if (!document) {
        LogError("Fehler in ImportXmlToActualDocument, root element is NULL " + error);
        return nullptr;
    }
    try {
        return static_cast<DOMElement*>(target->importNode(document->getDocumentElement(), true));
    } catch (const DOMException& e) {
        LogError("DOMException beim Parsen des XML Dokuments (ImportXmlToActualDocument)" + ToUtf8(e.getMessage()));
    } catch (...) {
        LogError("Fehler in ImportXmlToActualDocument()");
    }
    return nullptr;
}

void VisitAttributes(DOMNode* node, void* user, bool after, AttributeCallback attributeCallback)
{
    if (!attributeCallback || !node || node->getNodeType() != DOMNode::ELEMENT_NODE)
        return;
    DOMNamedNodeMap* attributes = node->getAttributes();
    if (!attributes)
        return;
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
        attributeCallback(attributes->item(i), user, after);
}

bool WalkDom(DOMNode* node, void* user, bool before, bool after, NodeCallback nodeCallback,
             AttributeCallback attributeCallback)
{
    if (!before && !after) {
        LogError("callback function will never be called");
        return false;
    }
    if (!nodeCallback) {
        LogError("sorry no callback function");
        return false;
    }
    if (!node) {
        LogError("parent node is NULL");
        return false;
    }
    bool goOn = true;
    if (before) {
        VisitAttributes(node, user, false, attributeCallback);
        nodeCallback(node, &goOn, user, false);
    }
    if (goOn) {
        for (DOMNode* child = node->getLastChild(); child;) {
            DOMNode* previous = child->getPreviousSibling();
            if (!WalkDom(child, user, before, after, nodeCallback, attributeCallback))
                return false;
            child = previous;
        }
    }
    if (after) {
        VisitAttributes(node, user, true, attributeCallback);
        nodeCallback(node, &goOn, user, true);
    }
    return true;
}

std::string NodeName(const DOMNode* node) { return node ? ToUtf8(node->getNodeName()) : std::string(); }

std::string LocalName(const DOMNode* node)
{
    if (!node)
        return {};
    const XMLCh* local = node->getLocalName();
    return ToUtf8(local ? local : node->getNodeName());
}

std::string NamespaceUri(const DOMNode* node) { return node ? ToUtf8(node->getNamespaceURI()) : std::string(); }

std::string Attribute(const DOMElement* element, const char* name)
{
    if (!element)
        return {};
    const std::u16string wide = ToUtf16(name);
    return ToUtf8(element->getAttribute(wide.c_str()));
}

DOMElement* FirstChildElement(const DOMNode* node)
{
    for (DOMNode* child = node ? node->getFirstChild() : nullptr; child; child = child->getNextSibling())
        if (child->getNodeType() == DOMNode::ELEMENT_NODE)
            return static_cast<DOMElement*>(child);
    return nullptr;
}

DOMElement* NextSiblingElement(const DOMNode* node)
{
    for (DOMNode* sibling = node ? node->getNextSibling() : nullptr; sibling; sibling = sibling->getNextSibling())
        if (sibling->getNodeType() == DOMNode::ELEMENT_NODE)
            return static_cast<DOMElement*>(sibling);
    return nullptr;
}

std::string ElementText(const DOMNode* element)
{
    std::string out;
    for (DOMNode* child = element ? element->getFirstChild() : nullptr; child; child = child->getNextSibling())
        if (child->getNodeType() == DOMNode::TEXT_NODE || child->getNodeType() == DOMNode::CDATA_SECTION_NODE)
            out += ToUtf8(child->getNodeValue());
    return out;
}

}  // namespace Filigree

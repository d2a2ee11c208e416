/*
 * Parses card extension request texts into Xerces DOM documents and converts Xerces strings back
 * to UTF-8. Each CardRequestDocument owns one parser set up to load no external DTD or schema,
 * resolve no default entities and cap entity expansion. Its Impl keeps the security manager and
 * error handler alive for as long as the parser points at them. The document returned by Parse
 * belongs to the parser.
 */
#include "securityLayer/token/CardRequestXml.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>

#include "securityLayer/slcore/SecurityLayerVocabulary.h"

XERCES_CPP_NAMESPACE_USE

namespace Quillon {

namespace {

// Xerces keeps a reference count of its initialisations; this one is never
// given back, so the library stays ready for the process's lifetime.
void EnsureXercesInitialised()
{
    // A function-local static runs Initialize once, even when many documents are created, and the
    // lambda keeps the call in its initialiser.
    static const bool initialised = [] {
        XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
}

}  // namespace

struct CardRequestDocument::Impl {
    SecurityManager security;
    // Because HandlerBase throws on fatal errors, a malformed text makes Parse throw rather than
    // return null.
    HandlerBase errors;  // fatal errors throw SAXParseException
    std::unique_ptr<XercesDOMParser> parser;
};

CardRequestDocument::CardRequestDocument() : impl(std::make_unique<Impl>())
{
    EnsureXercesInitialised();
    // Caps entity expansions at 100 per parse, so a document that nests many entity references
    // fails instead of growing without bound.
    impl->security.setEntityExpansionLimit(100);
    impl->parser = std::make_unique<XercesDOMParser>();
    XercesDOMParser& p = *impl->parser;
    p.setValidationScheme(XercesDOMParser::Val_Never);
    p.setDoNamespaces(true);
    p.setDoSchema(false);
    p.setLoadSchema(false);
    p.setLoadExternalDTD(false);
    p.setSkipDTDValidation(true);
    p.setDisableDefaultEntityResolution(true);
    p.setCreateEntityReferenceNodes(false);
    p.setSecurityManager(&impl->security);
    p.setErrorHandler(&impl->errors);
}

CardRequestDocument::~CardRequestDocument()
{
    // The parser holds pointers to security and errors, so it is released first.
    impl->parser.reset();
}

const DOMDocument* CardRequestDocument::Parse(const std::string& input)
{
    // The buffer is not adopted (last argument false), so the source only borrows input's bytes
    // for this synchronous parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(input.data()), input.size(), "request", false);
    impl->parser->parse(source);
    if (impl->parser->getErrorCount() > 0)
        return nullptr;
    // The document stays owned by the parser and is replaced by the next Parse call.
    return impl->parser->getDocument();
}

std::string XmlToUtf8(const XMLCh* text)
{
    // A null pointer and an empty string both give an empty result without invoking the
    // transcoder.
    if (text == nullptr || *text == 0)
        return std::string();
    TranscodeToStr utf8(text, "UTF-8");
    return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

std::string LocalNameOf(const DOMNode* node)
{
    if (node == nullptr)
        return std::string();
    // getNodeName gives the qualified name, and its prefix part is removed by
    // StripNamespacePrefix.
    return StripNamespacePrefix(XmlToUtf8(node->getNodeName()));
}

}  // namespace Quillon

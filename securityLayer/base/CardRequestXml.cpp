/*
 * Parses card request text into a Xerces DOM and passes its document element to the request's own
 * reader. CardRequestDocument sets Xerces up once per process, then configures a budgeted DOM
 * parser: namespaces on; validation, schema, DTD loading and default entity resolution off; entity
 * expansion capped. Parse feeds it the text from memory and turns nesting or budget overruns into
 * a null document. CardRequestParser::parse builds one such document per call, so the DOM lives
 * only while _parseRoot runs, and maps every failure to its error flag.
 */
#include "securityLayer/base/CardRequestXml.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>

#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "libs/common/StringHelpers.h"
#include "libs/workbudget/BudgetedParsing.h"

XERCES_CPP_NAMESPACE_USE

namespace Quillon {

namespace {

// Xerces keeps a reference count of its initialisations; this one is never
// given back, so the library stays ready for the process's lifetime.
void EnsureXercesInitialised()
{
    // A function-local static is initialised once even when several threads build documents at the
    // same moment, so Initialize runs exactly once.
    static const bool initialised = [] {
        XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
}

}  // namespace

struct CardRequestDocument::Impl {
    // The parser keeps pointers to the security manager and the error handler, so both sit in Impl
    // beside it and live as long as it does.
    SecurityManager security;
    HandlerBase errors;  // fatal errors throw SAXParseException
    std::unique_ptr<WorkBudget::DomParser> parser;
};

CardRequestDocument::CardRequestDocument() : impl(std::make_unique<Impl>())
{
    EnsureXercesInitialised();
    // Caps entity expansions at 100 per document, through the security manager handed to the
    // parser below.
    impl->security.setEntityExpansionLimit(100);
    // Under the work budget and the request's nesting cap as it reads.
    impl->parser = std::make_unique<WorkBudget::DomParser>(MAX_REQUEST_NESTING_DEPTH);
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
    // Frees the parser, and with it its document, while the security manager and error handler it
    // points to still exist.
    impl->parser.reset();
}

const DOMDocument* CardRequestDocument::Parse(const std::string& input, const std::string& encoding)
{
    // The last argument false means the source does not adopt the buffer: it reads input in place,
    // so input must outlive the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(input.data()), input.size(), "request", false);
    // Declared outside the if so that the transcoded name stays alive for the parse that reads it.
    XMLChHolder encodingName;
    if (!encoding.empty())
        source.setEncoding(encodingName.Transcode(encoding));
    try {
        impl->parser->parse(source);
    } catch (const WorkBudget::NestingTooDeep&) {
        // Entities can hide nesting from the check of the raw request text:
        // the parse stops as it reaches the cap.
        Logger::getHandle()->Error("request document nested too deeply");
        return nullptr;
    } catch (const WorkBudget::Exceeded&) {
        Logger::getHandle()->Error("request document parsed past the work budget");
        return nullptr;
    }
    // Errors reported without an exception still count: any counted error gives null rather than a
    // partial document.
    if (impl->parser->getErrorCount() > 0)
        return nullptr;
    // The parser owns the document, which stays valid until this object is destroyed or parses
    // again.
    return impl->parser->getDocument();
}

void CardRequestParser::parse(const std::string& input)
{
    const std::string where = " (" + requestName + "::parse(std::string input))";
    try {
        // The parser is local, so the DOM is freed when parse returns; _parseRoot must not keep
        // pointers into it.
        CardRequestDocument parser;
        const DOMDocument* document = parser.Parse(input);
        Logger::getHandle()->Message(requestName + "::_parseDoc");
        if (document == nullptr || document->getDocumentElement() == nullptr) {
            Logger::getHandle()->Error("XML Dokument == NULL (" + requestName + "::_parseDoc())");
            error = true;
            return;
        }
        _parseRoot(document->getDocumentElement());
    } catch (const XMLException& e) {
        Logger::getHandle()->Error("XMLException beim Parsen des XML Dokuments" + where + " " +
                                   XMLChToString(e.getMessage()));
        error = true;
    } catch (const DOMException& e) {
        Logger::getHandle()->Error("DOMException beim Parsen des XML Dokuments" + where + " " +
                                   XMLChToString(e.getMessage()));
        error = true;
    } catch (...) {
        // Malformed text arrives here as the parser's SAXParseException.
        Logger::getHandle()->Error("Fehler beim Parsen des XML Dokuments" + where);
        error = true;
    }
}

std::string LocalNameOf(const DOMNode* node)
{
    if (node == nullptr)
        return std::string();
    // The node name carries the prefix as written; only the part after it is returned, so two
    // prefixes bound to one namespace give the same name.
    return StripNamespacePrefix(XMLChToString(node->getNodeName()));
}

}  // namespace Quillon

#include "securityLayer/slcore/XsltTransform.h"

#include <cctype>
#include <sstream>

#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xalanc/XalanTransformer/XercesDOMWrapperParsedSource.hpp>
#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xalanc/XSLT/XSLTResultTarget.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "libs/common/Charset.h"
#include "libs/common/WorkBudget.h"
#include "libs/common/XsltFunctions.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/slcore/SchemaCache.h"

namespace xa = xalanc;

namespace {

void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }
void LogError(const std::string& text) { Logger::getHandle()->Error(text); }

std::string& XsltFolder()
{
    static std::string folder;
    return folder;
}

bool& EngineReady()
{
    static bool ready = false;
    return ready;
}

// Xalan's process-wide tables, made once and kept for the process's lifetime
// (unless the signature library made them already).
void EnsureXalanInitialised()
{
    if (EngineReady())
        return;
    xercesc::XMLPlatformUtils::Initialize();
    xa::XalanTransformer::initialize();
    XsltFunctions::Withdraw();
    EngineReady() = true;
}

bool StartsAt(const std::string& text, size_t pos, const char* word)
{
    return text.compare(pos, std::char_traits<char>::length(word), word) == 0;
}

// "bar" in the stylesheet folder, as a file URL.
std::string StylesheetSystemId()
{
    const std::string& folder = XsltFolder();
    if (folder.empty())
        return "bar";
    static const char* const kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : folder) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    if (url.back() != '/')
        url += '/';
    return url + "bar";
}

}  // namespace

void UseInitialisedXsltEngine() { EngineReady() = true; }

void SetXsltDirectory(const std::string& directory) { XsltFolder() = directory; }

const std::string& XsltDirectory() { return XsltFolder(); }

bool XmlTextHasDoctype(const std::string& text)
{
    size_t pos = StartsAt(text, 0, "\xEF\xBB\xBF") ? 3 : 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++pos;
        } else if (StartsAt(text, pos, "<?")) {
            const size_t end = text.find("?>", pos + 2);
            if (end == std::string::npos)
                return false;
            pos = end + 2;
        } else if (StartsAt(text, pos, "<!--")) {
            const size_t end = text.find("-->", pos + 4);
            if (end == std::string::npos)
                return false;
            pos = end + 3;
        } else {
            return StartsAt(text, pos, "<!DOCTYPE");
        }
    }
    return false;
}

namespace {

// The engine objects of one transform, made with its budget.
struct XsltEngine {
    XsltEngine(WorkBudget::Budget& budget, const xercesc::DOMDocument* input, std::istream& stylesheet)
        : liaison(budget),
          domSupport(liaison),
          parsedInput(input, liaison, domSupport, xa::XalanDOMString(budget), budget),
          transformer(budget),
          xslSource(stylesheet, budget)
    {
    }
    xa::XercesParserLiaison liaison;
    xa::XercesDOMSupport domSupport;
    xa::XercesDOMWrapperParsedSource parsedInput;
    xa::XalanTransformer transformer;
    xa::XSLTInputSource xslSource;
};

}  // namespace

bool XsltTransform(std::string& result, const std::string& xml, const std::string& xsl)
{
    if (xml.empty() || xsl.empty())
        return false;
    LogDebugXml("Stylesheet", xsl);
    EnsureXalanInitialised();

    const std::string xmlText = ToUtf8(xml);
    const std::string xslText = ToUtf8(xsl);
    if (XmlTextHasDoctype(xmlText) || XmlTextHasDoctype(xslText)) {
        LogError("XSLT Transform Error: a DOCTYPE is not allowed");
        return false;
    }

    auto* errorHandler = new MyErrorHandler();
    auto* resolver = new MyEntityResolver(XsltDirectory());
    resolver->throwOnRefusal = true;
    int code = -1;
    std::string lastError;
    std::ostringstream output;
    // The engine gets the input as a document the hardened parser made;
    // every engine object takes the budget as its memory manager and is
    // destroyed before the scope ends. The stylesheet is the program's work
    // on the request's answer or identity link, not the request's own: it
    // runs under a budget of its own, whatever the request's has left.
    Quillon::CardRequestDocument parsed;
    const WorkBudget::OutsideRequest apart;
    WorkBudget::Scope scope;
    WorkBudget::Budget& budget = scope.Get();
    // The input's tree counts on the budget while it lives, below the cap of
    // the engine, which is made after the parse.
    const xercesc::DOMDocument* input = nullptr;
    std::string parseError;
    try {
        input = parsed.Parse(xmlText);
        // The engine reads the stylesheet with a parser of its own, which
        // has no nesting cap: the stylesheet (a server's answer) passes the
        // hardened parser first, which stops at the cap as it reads.
        Quillon::CardRequestDocument stylesheet;
        if (stylesheet.Parse(xslText) == nullptr)
            parseError = "the stylesheet cannot be parsed";
    } catch (const std::exception& e) {
        parseError = e.what();
    } catch (...) {
        parseError = "the document to transform or the stylesheet cannot be parsed";
    }
    WorkBudget::XsltCap xsltCap(budget);
    try {
        if (!parseError.empty())
            throw std::runtime_error(parseError);
        if (input == nullptr || input->getDocumentElement() == nullptr)
            throw std::runtime_error("the document to transform cannot be parsed");
        XsltFunctions::WhileRunning functions;
        std::ostringstream diagnostics;
        std::istringstream xslStream(xslText);
        WorkBudget::EngineObjects<XsltEngine> engine(budget, input, xslStream);
        xa::XalanTransformer& transformer = engine->transformer;
        transformer.setErrorStream(&diagnostics);
        transformer.setWarningStream(&diagnostics);
        transformer.setEntityResolver(resolver);
        transformer.setErrorHandler(errorHandler);
        // Relative includes resolve against the stylesheet folder (the
        // resolver maps them there by name in any case).
        XMLChHolder systemId;
        engine->xslSource.setSystemId(systemId.Transcode(StylesheetSystemId()));
        xa::XSLTResultTarget target(output);
        code = transformer.transform(engine->parsedInput, engine->xslSource, target);
        if (code != 0)
            lastError = transformer.getLastError();
        if (!diagnostics.str().empty())
            Logger::getHandle()->Debug(diagnostics.str());
    } catch (const std::exception& e) {
        code = -1;
        lastError = e.what();
    } catch (...) {
        code = -1;
        lastError = "exception during the transform";
    }
    if (budget.IsExceeded()) {
        code = -1;
        lastError = std::string("work budget exceeded (") + budget.Reason() + ")";
    }
    result = output.str();
    const bool parseErrors = errorHandler->errorCount > 0 || errorHandler->fatalErrorCount > 0;
    const int refused = resolver->refusedCount;
    delete errorHandler;
    delete resolver;

    if (parseErrors)
        return false;
    if (refused > 0) {
        LogError("XSLT Transform Error: the stylesheet named a document outside the stylesheet folder");
        return false;
    }
    if (code != 0) {
        LogError("XSLT Transform Error: " + lastError);
        return false;
    }
    LogMessage("XSLT Transform SUCCESS!");
    return true;
}

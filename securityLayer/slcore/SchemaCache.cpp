/*
 * Validates requests and display documents against schemas cached in validating SAX2 readers, and
 * fetches documents through an installable download function. Initialize builds one error handler
 * and one entity resolver, then one reader per schema file. Each reader loads and caches its
 * grammar through the resolver, which maps ids to files of the schema folder and refuses every
 * other id. A check picks a reader and hooks the error handler in for one parse. It then judges
 * the document by the error counts collected. A DOCTYPE, too deep nesting or an exhausted work
 * budget ends the parse with an exception, which the check turns into false. All checks share the
 * one handler, so its counts describe only the latest parse.
 */
#include "securityLayer/slcore/SchemaCache.h"

#include <cstdio>
#include <memory>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "libs/common/KnownDoctypes.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "libs/workbudget/BudgetedParsing.h"
#include "securityLayer/base/FileHelpers.h"

using namespace xercesc;

namespace {

void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }
void LogError(const std::string& text) { Logger::getHandle()->Error(text); }

// The installed function lives in a function-local static, so it exists on first use whatever the
// order of static initialisation; an empty std::function means no network is installed.
DownloadFunction& DownloadSlot()
{
    static DownloadFunction get;
    return get;
}

void EnsureXercesInitialised()
{
    // The lambda runs only on the first call, because a function-local static is initialised once
    // even with concurrent callers.
    static const bool initialised = [] {
        XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
}

// Entity expansion of a validated document is bounded (a DOCTYPE is refused
// anyway; the bound is a second wall).
SecurityManager& ValidationSecurity()
{
    static SecurityManager manager;
    // The limit is set once, by the first caller; every reader is given this same manager, so a
    // change to it affects all validations.
    static const bool limited = [] {
        manager.setEntityExpansionLimit(100);
        return true;
    }();
    (void)limited;
    return manager;
}

std::string ParseErrorLine(const char* prefix, const SAXParseException& e)
{
    return std::string(prefix) + XMLChToString(e.getMessage()) + "; Line: " + std::to_string(e.getLineNumber()) +
           "; Column Number: " + std::to_string(e.getColumnNumber());
}

// Thrown by startDTD to end the parse of a document that declares a DOCTYPE.
struct DoctypeRefused {};

}  // namespace

// ---------------------------------------------------------------------------
// Downloads

void SetDownloadFunction(DownloadFunction get) { DownloadSlot() = std::move(get); }

const DownloadFunction& CurrentDownloadFunction() { return DownloadSlot(); }

bool IsFetchableUrl(const std::string& url)
{
    std::string rest;
    if (StrStartsWithNoCase(url, "http://"))
        rest = url.substr(7);
    else if (StrStartsWithNoCase(url, "https://"))
        rest = url.substr(8);
    else
        return false;
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    // The whole URL is scanned, not only the authority: a control byte, space, DEL or backslash
    // anywhere in it refuses it.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\')
            return false;
    return true;
}

bool DownloadAsUtf8(const std::string& url, std::string& text)
{
    // The URL is checked before the download function is looked up, so a refused URL is logged as
    // refused even when no network is installed.
    if (!IsFetchableUrl(url)) {
        LogError("DownloadAsUtf8: refused URL " + url);
        return false;
    }
    const DownloadFunction& get = DownloadSlot();
    if (!get) {
        LogError("DownloadAsUtf8: no network");
        return false;
    }
    std::string body;
    // A failed download logs nothing here and leaves text untouched; the caller sees only false.
    if (!get(url, body))
        return false;
    // A body that is already valid UTF-8 is moved in; any other body goes through ToUtf8.
    text = IsUtf8(body) ? std::move(body) : ToUtf8(body);
    return true;
}

// ---------------------------------------------------------------------------
// MyErrorHandler

void MyErrorHandler::warning(const SAXParseException& e)
{
    // Warnings are counted, but checkWithParser ignores warningCount when it decides validity.
    ++warningCount;
    if (logging)
        LogError(ParseErrorLine("SAX-Warning: ", e));
}

void MyErrorHandler::error(const SAXParseException& e)
{
    ++errorCount;
    if (logging)
        LogError(ParseErrorLine("SAX-Error: ", e));
}

void MyErrorHandler::fatalError(const SAXParseException& e)
{
    ++fatalErrorCount;
    if (logging)
        LogError(ParseErrorLine("SAX-FATAL-Error: ", e));
}

void MyErrorHandler::resetErrors()
{
    // Called before every grammar load and every check, so the counts describe only the latest
    // parse.
    errorCount = 0;
    fatalErrorCount = 0;
    warningCount = 0;
}

void MyErrorHandler::RefuseDoctype()
{
    // inDoctype is cleared before the throw, so the next parse with this shared handler does not
    // start inside a doctype. DoctypeRefused leaves the parser through this callback and is caught
    // by checkWithParser as a plain false.
    inDoctype = false;
    ++fatalErrorCount;
    if (logging)
        LogError("SAX-FATAL-Error: a DOCTYPE is not allowed in a validated document");
    throw DoctypeRefused();
}

void MyErrorHandler::startDTD(const XMLCh* name, const XMLCh* publicId, const XMLCh* systemId)
{
    // Without knownDoctypes, as in every Security Layer version check, any DOCTYPE is refused.
    // With it (CheckXHtml), only the name and ids that IsKnownDoctype accepts pass.
    if (!knownDoctypes ||
        !IsKnownDoctype(XMLChToString(name), XMLChToString(publicId), XMLChToString(systemId)))
        RefuseDoctype();
    // From here to endDTD, every comment, parameter entity or declaration counts as part of the
    // doctype's subset and ends the parse.
    inDoctype = true;
}

void MyErrorHandler::endDTD() { inDoctype = false; }

// What an internal subset holds, reported between startDTD and endDTD: a
// known doctype with any of it is refused.
void MyErrorHandler::comment(const XMLCh* /*chars*/, XMLSize_t /*length*/)
{
    // A comment outside the doctype is allowed; only one between startDTD and endDTD is refused.
    if (inDoctype)
        RefuseDoctype();
}

void MyErrorHandler::startEntity(const XMLCh* name)
{
    // The external subset of a known doctype is entered, and is empty (see
    // MyEntityResolver); a parameter entity is refused.
    if (inDoctype && XMLChToString(name) != "[dtd]")
        RefuseDoctype();
}

// A declaration can only arrive after startDTD let a doctype pass, so it belongs to that doctype's
// subset and ends the parse. The same holds for the declaration callbacks below.
void MyErrorHandler::elementDecl(const XMLCh* /*name*/, const XMLCh* /*model*/) { RefuseDoctype(); }

void MyErrorHandler::attributeDecl(const XMLCh* /*elementName*/, const XMLCh* /*attributeName*/,
                                   const XMLCh* /*type*/, const XMLCh* /*mode*/, const XMLCh* /*value*/)
{
    RefuseDoctype();
}

void MyErrorHandler::internalEntityDecl(const XMLCh* /*name*/, const XMLCh* /*value*/) { RefuseDoctype(); }

void MyErrorHandler::externalEntityDecl(const XMLCh* /*name*/, const XMLCh* /*publicId*/,
                                        const XMLCh* /*systemId*/)
{
    RefuseDoctype();
}

void MyErrorHandler::notationDecl(const XMLCh* /*name*/, const XMLCh* /*publicId*/, const XMLCh* /*systemId*/)
{
    RefuseDoctype();
}

void MyErrorHandler::unparsedEntityDecl(const XMLCh* /*name*/, const XMLCh* /*publicId*/,
                                        const XMLCh* /*systemId*/, const XMLCh* /*notationName*/)
{
    RefuseDoctype();
}

// ---------------------------------------------------------------------------
// MyEntityResolver

MyEntityResolver::MyEntityResolver(const std::string& dir) : directory(dir)
{
    // Example: "schema" becomes "schema/", while "C:\schema\" and "" stay as they are. With an
    // empty directory, LocalPathFor resolves nothing.
    if (!directory.empty() && directory.back() != '/' && directory.back() != '\\')
        directory += '/';
}

std::string MyEntityResolver::LocalPathFor(const std::string& id) const
{
    if (directory.empty())
        return {};
    const size_t slash = id.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? id : id.substr(slash + 1);
    // An id ending in a separator, or whose last segment is "." or "..", names no file and is
    // refused.
    if (name.empty() || name == "." || name == "..")
        return {};
    return directory + name;
}

InputSource* MyEntityResolver::resolveEntity(const XMLCh* publicId, const XMLCh* systemId)
{
    const std::string pub = XMLChToString(publicId);
    const std::string sys = XMLChToString(systemId);
    // A validating parser reads the external subset of a doctype; that of a
    // known HTML or XHTML doctype (the only one a validation lets pass) is
    // read as empty, nothing loaded.
    if (knownDoctypesEmpty && !sys.empty() && IsKnownDoctypeId(sys)) {
        // The buffer is static and not adopted (last argument false), so it outlives the input
        // source; its length 0 makes the subset read as empty.
        static const XMLByte none[1] = {0};
        XMLChHolder holder;
        auto* source = new MemBufInputSource(none, 0, holder.Transcode(sys), false);
        source->setEncoding(u"UTF-8");
        return source;
    }
    const std::string path = LocalPathFor(sys);
    if (logging) {
        LogMessage("publicId: " + pub);
        LogMessage("systemId: " + sys);
        LogMessage("path: " + path);
    }
    if (!path.empty()) {
        // The file is opened only to see that it exists and can be read. A missing file falls
        // through to the refusal below instead of being handed to the parser.
        if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
            std::fclose(file);
            XMLChHolder holder;
            return new LocalFileInputSource(holder.Transcode(path));
        }
        LogError("not in schema cache -> using standard handler: " + path);
    }
    // Refused: the parser fetches nothing by itself. A stylesheet's load
    // ends with an exception (the XSLT engine does not survive an empty
    // included stylesheet); a parser gets an empty input.
    ++refusedCount;
    LogError("refused to resolve: " + sys);
    if (throwOnRefusal) {
        XMLChHolder message;
        throw SAXException(message.Transcode("refused to resolve: " + sys));
    }
    // The same empty, non-adopted static buffer as for a known doctype, under the refused system
    // id.
    static const XMLByte nothing[1] = {0};
    XMLChHolder holder;
    auto* source = new MemBufInputSource(nothing, 0, holder.Transcode(sys), false);
    source->setEncoding(u"UTF-8");
    return source;
}

// ---------------------------------------------------------------------------
// SchemaCache

const char* const SchemaCache::kSchemaFiles[SchemaCache::kReaderCount] = {
    "slxhtml.xsd",       "Core-1.2.xsd",    "Core-1.0.3.xsd",      "Core.20020831.xsd",
    "Core.20020225.xsd", "quillon-extension-1.0.xsd", "quillon-extension-1.1.xsd", "quillon-extension-1.2.xsd"};

namespace {
// getHandle creates the instance on first use, and Destroy sets it back to null, so a later
// getHandle builds a fresh, uninitialised cache.
SchemaCache*& Instance()
{
    static SchemaCache* instance = nullptr;
    return instance;
}
}  // namespace

SchemaCache* SchemaCache::getHandle()
{
    if (!Instance())
        Instance() = new SchemaCache();
    return Instance();
}

bool SchemaCache::Exists() { return Instance() != nullptr; }

void SchemaCache::Destroy()
{
    LogMessage("SchemaCache::Destroy");
    delete Instance();
    Instance() = nullptr;
}

SchemaCache::~SchemaCache()
{
    // The readers go first: each holds pointers to the shared error handler and entity resolver,
    // which are deleted only afterwards.
    for (SAX2XMLReader*& reader : readers) {
        delete reader;
        reader = nullptr;
    }
    delete errorHandler;
    delete entityResolver;
}

bool SchemaCache::Initialize(const std::string& dir)
{
    LogMessage("SchemaCache::Initialize");
    EnsureXercesInitialised();
    std::string folder = dir;
    // Here a trailing '\' also gets '/' appended, before the folder reaches the resolver.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    // The handler and resolver are made once and kept; a later Initialize with another dir keeps
    // the first resolver and its folder.
    if (!errorHandler)
        errorHandler = new MyErrorHandler();
    if (!entityResolver) {
        entityResolver = new MyEntityResolver(folder);
        // Every reader shares this resolver, so the external subset that a validating parse of a
        // known doctype asks for resolves to empty input instead of counting as refused.
        entityResolver->knownDoctypesEmpty = true;
    }
    errorHandler->logging = true;
    entityResolver->logging = true;
    // Only empty slots are filled: a reader that failed (null) is retried by the next Initialize,
    // and one already built keeps its cached grammar. Slot i uses kSchemaFiles[i], and the check
    // methods pick readers by that index.
    for (int i = 0; i < kReaderCount; ++i)
        if (!readers[i])
            readers[i] = createNewXMLReader(kSchemaFiles[i]);
    return true;
}

SAX2XMLReader* SchemaCache::createNewXMLReader(const std::string& fileName)
{
    if (!errorHandler || !entityResolver)
        return nullptr;
    errorHandler->logging = true;
    // Reset so that the test after loadGrammar sees only the errors of this schema.
    errorHandler->resetErrors();
    SAX2XMLReader* reader = nullptr;
    try {
        // Its parses allocate on the work budget in force (start-up's
        // grammars on none).
        reader = XMLReaderFactory::createXMLReader(&WorkBudget::ParserMemory());
        reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
        reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
        reader->setFeature(XMLUni::fgXercesDynamic, false);
        reader->setFeature(XMLUni::fgXercesSchema, true);
        reader->setFeature(XMLUni::fgXercesSchemaFullChecking, true);
        reader->setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
        reader->setFeature(XMLUni::fgXercesHandleMultipleImports, true);
        // Hardening: no schema named by a document, no grammar added by a
        // parse, no external DTD, no entity resolved by the parser itself.
        reader->setFeature(XMLUni::fgXercesLoadSchema, false);
        reader->setFeature(XMLUni::fgXercesCacheGrammarFromParse, false);
        reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
        reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
        reader->setFeature(XMLUni::fgXercesIdentityConstraintChecking, true);
        // All readers share the one manager with its entity expansion limit of 100.
        reader->setProperty(XMLUni::fgXercesSecurityManager, &ValidationSecurity());
        reader->setErrorHandler(errorHandler);
        reader->setEntityResolver(entityResolver);
        XMLChHolder name;
        // The file name goes through the resolver, which maps it into the schema folder; toCache
        // true keeps the grammar for later parses. A grammar that fails or has errors is only
        // logged, and the reader is still returned.
        if (!reader->loadGrammar(name.Transcode(fileName), Grammar::SchemaGrammarType, true))
            LogError("SchemaCache::createNewXMLReader parser->loadGrammar NULL for file: " + fileName);
        else if (errorHandler->errorCount + errorHandler->fatalErrorCount > 0)
            LogError("SchemaCache::createNewXMLReader schema with errors: " + fileName);
    } catch (const XMLException& e) {
        LogError("XML-Error while creating SAX Parser: " + XMLChToString(e.getMessage()));
        // The half-built reader is deleted and null is returned; that slot stays null, and
        // checkWithParser answers false for it.
        delete reader;
        return nullptr;
    } catch (...) {
        LogError("unknown exception caught while creating SAX Parser ");
        delete reader;
        return nullptr;
    }
    return reader;
}

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

struct Base64Bytes {
    // One flag per byte value, true only for the 64 Base64 characters; '=' and white space are
    // false.
    bool data[256] = {};
    Base64Bytes()
    {
        for (const unsigned char c :
             std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
            data[c] = true;
    }
};

// The count of Base64 characters (no padding, no white space) at the start
// of text.
std::size_t Base64Prefix(std::string_view text)
{
    static const Base64Bytes bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Eight bytes are tested per step by and-ing their flags, then the loop below finds the exact
    // end byte by byte. Example: "abcdefghij==" passes the first eight, stops at '=' and returns
    // 10.
    for (; i + 8 <= n; i += 8) {
        const bool all = bytes.data[p[i]] & bytes.data[p[i + 1]] & bytes.data[p[i + 2]] & bytes.data[p[i + 3]] &
                         bytes.data[p[i + 4]] & bytes.data[p[i + 5]] & bytes.data[p[i + 6]] & bytes.data[p[i + 7]];
        if (!all)
            break;
    }
    while (i < n && bytes.data[p[i]])
        ++i;
    return i;
}

}  // namespace

bool ShortenBase64Content(std::string_view doc, std::string& shortened)
{
    static constexpr std::string_view kName = "Base64Content";
    // Cleared first, so on a false return shortened is empty and the caller goes on with doc.
    shortened.clear();
    std::size_t copied = 0;
    // Every occurrence of the name is tried, and one that is no start tag is skipped. copied marks
    // how much of doc is already in shortened.
    for (std::size_t at = doc.find(kName); at != std::string_view::npos; at = doc.find(kName, at + 1)) {
        // The start tag: '<', an optional prefix, the name, then white
        // space or '>' (a '>' inside an attribute value leaves a run that is
        // not Base64 and is not shortened).
        std::size_t open = at;
        // Example: for "<ds:Base64Content>", the ':' before the name makes open walk back over
        // "ds", and '<' must then stand just before it.
        if (open > 0 && doc[open - 1] == ':') {
            --open;
            while (open > 0 && IsNameByte(doc[open - 1]))
                --open;
            if (open + 1 == at)  // an empty prefix
                continue;
        }
        if (open == 0 || doc[open - 1] != '<')
            continue;
        const std::size_t nameEnd = at + kName.size();
        // The name must end the tag name, so "<Base64ContentX>" is skipped.
        if (nameEnd >= doc.size() || (doc[nameEnd] != '>' && !IsXmlSpace(doc[nameEnd])))
            continue;
        const std::size_t close = doc.find('>', nameEnd);
        // A self-closing "<Base64Content/>" has no content to shorten.
        if (close == std::string_view::npos || doc[close - 1] == '/')
            continue;
        const std::size_t from = close + 1;
        const std::size_t to = doc.find('<', from);
        // The content runs to the next '<', and only runs of at least kShortenedBase64From (65536)
        // bytes are considered. A run cut short by other markup fails the end-tag test below.
        if (to == std::string_view::npos || to - from < kShortenedBase64From)
            continue;
        // The end tag of the same name.
        const std::string_view qname = doc.substr(open, nameEnd - open);
        const std::string_view rest = doc.substr(to);
        // The end tag must be "</", the same qualified name with its prefix, then '>' or white
        // space. A different prefix or a longer name is skipped.
        if (rest.size() < qname.size() + 3 || rest.substr(0, 2) != "</" || rest.substr(2, qname.size()) != qname ||
            (rest[2 + qname.size()] != '>' && !IsXmlSpace(rest[2 + qname.size()])))
            continue;
        const std::string_view run = doc.substr(from, to - from);
        const std::size_t characters = Base64Prefix(run);
        const std::size_t padding = run.size() - characters;
        // After the Base64 characters, only '=' may follow, at most two. White space, a line break
        // or a third '=' leaves the run whole.
        if (padding > 2 || run.find_first_not_of('=', characters) != std::string_view::npos)
            continue;
        // keep is 8 to 11 and has the run's remainder modulo four. Example: 70001 characters
        // (remainder 1) keep 9, which is the last two full groups and the lone last character,
        // plus any '=' after them.
        const std::size_t keep = 8 + characters % 4;
        // Reserved once, at the first shortening: half the document, at most 1 MiB.
        if (shortened.empty())
            shortened.reserve(doc.size() / 2 < (1u << 20) ? doc.size() / 2 : (1u << 20));
        // Text from the last copy point to the start of the content goes in unchanged, then the
        // shortened run. The end tag is copied with the next chunk.
        shortened.append(doc.substr(copied, from - copied));
        shortened.append(run.substr(characters - keep));
        copied = to;
        // The search resumes after the content, so its bytes are not searched again.
        at = to;
    }
    // copied stays 0 when nothing was shortened, since a run always follows a start tag; false
    // tells the caller to use doc.
    if (copied == 0)
        return false;
    shortened.append(doc.substr(copied));
    return true;
}

bool SchemaCache::CheckSecurityLayerVersion(int version, const std::string& doc)
{
    LogMessage("SchemaCache::CheckSecurityLayerVersion");
    // Reader index of each version 1..7.
    static const int kReaderOfVersion[8] = {-1, 2, 4, 3, 1, 5, 6, 7};
    if (version < 1 || version > 7) {
        LogError("Unknown SecurityLayerVersion return false");
        return false;
    }
    std::string shortened;
    if (ShortenBase64Content(doc, shortened))
        return checkWithParser(readers[kReaderOfVersion[version]], shortened);
    return checkWithParser(readers[kReaderOfVersion[version]], doc);
}

bool SchemaCache::CheckXHtml(const std::string& doc)
{
    LogMessage("SchemaCache::CheckXHtml");
    // Without a handler, checkWithParser logs "Parser not loaded" and returns false.
    if (!errorHandler)
        return checkWithParser(readers[0], doc);
    // The viewer shows a page that names a known doctype; the check lets it
    // pass as well, loading nothing (no external DTD is ever read).
    // The entities such a doctype defines are read from the program's own
    // table, as the viewer reads them; any other stays refused.
    errorHandler->knownDoctypes = true;
    const bool valid = checkWithParser(readers[0], WithXhtmlEntitiesNumbered(doc));
    // Switched off again right away, because the handler is shared with the Security Layer version
    // checks, where any DOCTYPE stays refused.
    errorHandler->knownDoctypes = false;
    return valid;
}

bool SchemaCache::checkWithParser(SAX2XMLReader* reader, const std::string& doc)
{
    if (!reader || !errorHandler) {
        LogError("Parser not loaded");
        return false;
    }
    errorHandler->logging = true;
    errorHandler->resetErrors();
    // Declared outside the try, so it outlives the guard below that unhooks it from the reader.
    WorkBudget::NestingHandler nesting(MAX_REQUEST_NESTING_DEPTH);
    try {
        // The document is read in place, not adopted, with an empty system id; doc outlives the
        // parse.
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(), u"", false);
        reader->setLexicalHandler(errorHandler);
        reader->setDeclarationHandler(errorHandler);
        reader->setDTDHandler(errorHandler);
        reader->setContentHandler(&nesting);
        // The handlers are set only for this parse. This guard's destructor unhooks them even when
        // the parse throws, so the reader keeps no pointer to the local nesting handler.
        struct LexicalReset {
            SAX2XMLReader* r;
            ~LexicalReset()
            {
                r->setLexicalHandler(nullptr);
                r->setDeclarationHandler(nullptr);
                r->setDTDHandler(nullptr);
                r->setContentHandler(nullptr);
            }
        } reset{reader};
        // The validation is the request's work: under its budget, stopping
        // at the request nesting cap as it reads.
        WorkBudget::Scope scope;
        // Declared after the guard, so the budget scope and parsing mark end before the handlers
        // are unhooked.
        WorkBudget::Parsing parsing;
        reader->parse(source);
    } catch (const DoctypeRefused&) {
        LogMessage("SchemaCache::checkWithParser returns false");
        return false;
    } catch (const WorkBudget::NestingTooDeep&) {
        LogError("Error parsing xml: document nested too deeply");
        LogMessage("SchemaCache::checkWithParser returns false");
        return false;
    } catch (const WorkBudget::Exceeded&) {
        LogError("Error parsing xml: work budget exceeded");
        LogMessage("SchemaCache::checkWithParser returns false");
        return false;
    } catch (const XMLException& e) {
        LogError("Error parsing xml: " + XMLChToString(e.getMessage()));
        LogMessage("SchemaCache::checkWithParser returns false");
        return false;
    } catch (const SAXException& e) {
        LogError("SAX Error parsing xml: " + XMLChToString(e.getMessage()));
        LogMessage("SchemaCache::checkWithParser returns false");
        return false;
    } catch (...) {
        LogMessage("SchemaCache::checkWithParser exception occured, returns false");
        return false;
    }
    // Only errors and fatal errors decide the result. The counts stay in the handler, readable
    // through ErrorHandler(), until the next parse.
    if (errorHandler->errorCount == 0 && errorHandler->fatalErrorCount == 0) {
        LogMessage("SchemaCache::checkWithParser returns true");
        return true;
    }
    LogMessage("SchemaCache::checkWithParser error occured, returns false");
    return false;
}

// Schema validation of Security Layer requests and display documents: one
// validating SAX2 reader per shipped schema, each with its grammar loaded once
// from the installation's "schema" folder and cached.
//
// Hardening: schemas come only from that folder. The entity resolver maps an
// id to a file there by its last path segment and refuses everything else (no
// download, no hand-back to the parser); a validated document can name no
// schema of its own (xsi:schemaLocation is ignored), loads no external DTD
// and is invalid when it holds a DOCTYPE (a display document: other than a
// known HTML or XHTML one without an internal subset).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>

// HTTP GET of url; true with the body when the server answered. The network
// subsystem installs it at start-up (until then every download fails).
using DownloadFunction = std::function<bool(const std::string& url, std::string& body)>;
void SetDownloadFunction(DownloadFunction get);
// The installed function, or null when none is installed.
const DownloadFunction& CurrentDownloadFunction();

// True for the URLs tessera fetches on a requester's word: http or https,
// with a host and without user information.
bool IsFetchableUrl(const std::string& url);

// HTTP GET of url through the installed download function; on success text is
// the body in UTF-8 (converted unless it already is UTF-8). On failure, and
// for a URL that IsFetchableUrl refuses, false and text unchanged.
bool DownloadAsUtf8(const std::string& url, std::string& text);

// Counts (and logs) the parser's warnings, errors and fatal errors. As the
// lexical handler of a validation it also refuses a DOCTYPE: startDTD counts
// a fatal error and stops the parse. With knownDoctypes it lets a doctype of
// the known HTML and XHTML document types (libs/common/KnownDoctypes.h)
// pass, and refuses one that declares anything of its own the same way: any
// declaration, comment or parameter entity of its internal subset.
class MyErrorHandler : public xercesc::DefaultHandler {
public:
    MyErrorHandler() = default;
    ~MyErrorHandler() override = default;

    void warning(const xercesc::SAXParseException& e) override;
    void error(const xercesc::SAXParseException& e) override;
    void fatalError(const xercesc::SAXParseException& e) override;
    void resetErrors() override;

    void startDTD(const XMLCh* name, const XMLCh* publicId, const XMLCh* systemId) override;
    void endDTD() override;
    void comment(const XMLCh* chars, XMLSize_t length) override;
    void startEntity(const XMLCh* name) override;
    void elementDecl(const XMLCh* name, const XMLCh* model) override;
    void attributeDecl(const XMLCh* elementName, const XMLCh* attributeName, const XMLCh* type,
                       const XMLCh* mode, const XMLCh* value) override;
    void internalEntityDecl(const XMLCh* name, const XMLCh* value) override;
    void externalEntityDecl(const XMLCh* name, const XMLCh* publicId, const XMLCh* systemId) override;
    void notationDecl(const XMLCh* name, const XMLCh* publicId, const XMLCh* systemId) override;
    void unparsedEntityDecl(const XMLCh* name, const XMLCh* publicId, const XMLCh* systemId,
                            const XMLCh* notationName) override;

    int errorCount = 0;
    int fatalErrorCount = 0;
    int warningCount = 0;
    bool logging = true;
    bool knownDoctypes = false;

private:
    // Counts a fatal error and ends the parse.
    [[noreturn]] void RefuseDoctype();

    bool inDoctype = false;
};

// Resolves schema and stylesheet references to files of one folder by their
// last path segment. Every other id is refused: the parser receives an empty
// input, or an exception (throwOnRefusal), so it fetches nothing itself, and
// refusedCount grows.
class MyEntityResolver : public xercesc::EntityResolver {
public:
    // directory gets "/" appended unless it is empty or ends with "/" or "\".
    explicit MyEntityResolver(const std::string& directory);
    ~MyEntityResolver() override = default;

    xercesc::InputSource* resolveEntity(const XMLCh* publicId, const XMLCh* systemId) override;

    // The file of the folder that id names, or empty when it names none.
    std::string LocalPathFor(const std::string& id) const;

    std::string directory;
    bool logging = true;
    int refusedCount = 0;
    // Refusals throw a SAXException instead of giving an empty input.
    bool throwOnRefusal = false;
    // The external subset of a known HTML or XHTML doctype (KnownDoctypes.h)
    // is an empty input, neither loaded nor counted as refused.
    bool knownDoctypesEmpty = false;
};

// Base64 content from this many bytes on is validated by what decides its
// validity (ShortenBase64Content).
inline constexpr std::size_t kShortenedBase64From = 64 * 1024;

// The validator decodes the whole text of a Base64Content element only to
// learn whether it decodes. Where that text is long and nothing but Base64
// characters (no white space) with at most two '=' at its end, its verdict
// depends only on its length modulo four and its last group of four: such a
// run is replaced by its last eight to eleven characters (the same length
// modulo four, the same last group), and the request validates as the whole
// would. Every other text is left as it is. True with the shortened request
// in shortened when some run was shortened.
bool ShortenBase64Content(std::string_view doc, std::string& shortened);

class SchemaCache {
public:
    static constexpr int kReaderCount = 8;
    // The schema files of the readers, in reader order.
    static const char* const kSchemaFiles[kReaderCount];

    static SchemaCache* getHandle();
    static bool Exists();
    // Logs "SchemaCache::Destroy" and deletes the instance.
    static void Destroy();

    SchemaCache() = default;
    ~SchemaCache();
    SchemaCache(const SchemaCache&) = delete;
    SchemaCache& operator=(const SchemaCache&) = delete;

    // Creates the readers still missing with the schemas of dir. Always true.
    bool Initialize(const std::string& dir);
    xercesc::SAX2XMLReader* createNewXMLReader(const std::string& fileName);
    // Validates doc with the reader of the version (1-7); other versions: false.
    bool CheckSecurityLayerVersion(int version, const std::string& doc);
    // Validates a display document against the static XHTML subset. A
    // doctype of the known HTML and XHTML document types without an
    // internal subset is allowed (and loads nothing), every other refused.
    bool CheckXHtml(const std::string& doc);
    bool checkWithParser(xercesc::SAX2XMLReader* reader, const std::string& doc);

    // The last validation's counts (they hold until the next one).
    const MyErrorHandler* ErrorHandler() const { return errorHandler; }

private:
    MyErrorHandler* errorHandler = nullptr;
    MyEntityResolver* entityResolver = nullptr;
    xercesc::SAX2XMLReader* readers[kReaderCount] = {};
};

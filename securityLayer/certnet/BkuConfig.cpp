/*
 * Reads and stores the server rules XML through Xerces. The Parser helper turns a file or a memory
 * buffer into a DOM document with validation and entity handling turned off or limited.
 * BkuConfig::Parse walks the element children of the ServerRules root, filling the three string
 * lists and Version. Load clears the object's rules before reading a file. Save parses a download
 * into a separate object, strips the cerstore elements from the DOM, writes the re-rendered
 * document and only then moves the lists over. EnsureXerces must run before any Parser is built,
 * and g_config is the object getHandle creates on first use.
 */
#include "securityLayer/certnet/BkuConfig.h"

#include <cstdio>
#include <cstdlib>
#include <memory>


#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "libs/common/Constants.h"
#include "libs/logging/LibLogging.h"
#include "libs/workbudget/BudgetedParsing.h"
#include "platform/FileIo.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

XERCES_CPP_NAMESPACE_USE

namespace {

// Owned here: getHandle creates it on first use and Destroy deletes it and resets it to null.
BkuConfig* g_config = nullptr;

void EnsureXerces()
{
    // A function-local static initialiser runs once, and thread-safely under C++11, so
    // XMLPlatformUtils::Initialize is called a single time however often Load and Save run.
    static const bool initialised = [] {
        XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
}

bool NameIs(const DOMNode* node, const char* name)
{
    // The comparison ignores case, so "serverrules" or "SHA1BLACKLIST" match as well. With
    // namespaces on, getNodeName returns the qualified name, so a prefixed "x:url" does not match
    // "url".
    return StrCompareNoCase(XMLChToString(node->getNodeName()), name) == 0;
}

// The value of a url or cert element: its first child node as rendered.
std::string ValueOf(const DOMNode* element)
{
    std::string out;
    // An element with no children gives "". Only the first child is rendered, so text placed after
    // a comment or a nested element inside the same element is not taken.
    if (const DOMNode* first = element->getFirstChild())
        WriteDOMNodeToString(first, out);
    return out;
}

void ReadList(const DOMNode* list, const char* itemName, std::vector<std::string>& out)
{
    // Only direct children are examined and entries are appended. Callers empty the list first:
    // Load through Clear, Save through a fresh object.
    for (const DOMNode* n = list->getFirstChild(); n != nullptr; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && NameIs(n, itemName))
            out.push_back(ValueOf(n));
}

// A parser with validation, schemas, external DTDs and entity expansion off
// or bounded, under the work budget and the request nesting cap as it reads;
// fatal errors throw.
struct Parser {
    // The parser keeps a pointer to this object. Declared before parser, it is constructed first
    // and destroyed last, so it outlives every parse.
    SecurityManager security;
    HandlerBase errors;
    // Load and Save use the document that Parse returns only while their Parser object is still in
    // scope.
    WorkBudget::DomParser parser{MAX_REQUEST_NESTING_DEPTH};
    Parser()
    {
        // At most 100 entity expansions are allowed per document; going past that is reported as a
        // parse error, so Parse returns null.
        security.setEntityExpansionLimit(100);
        parser.setValidationScheme(XercesDOMParser::Val_Never);
        parser.setDoNamespaces(true);
        parser.setDoSchema(false);
        parser.setLoadSchema(false);
        parser.setLoadExternalDTD(false);
        parser.setSkipDTDValidation(true);
        parser.setDisableDefaultEntityResolution(true);
        parser.setCreateEntityReferenceNodes(false);
        parser.setSecurityManager(&security);
        parser.setErrorHandler(&errors);
    }
    // The document, or null (the reason logged once) when it is not
    // well-formed.
    DOMDocument* Parse(const InputSource& source)
    {
        bool read = true;
        try {
            parser.parse(source);
        } catch (...) {
            read = false;
        }
        // Both an exception and errors merely counted by the handler give null, so a document with
        // any recoverable error is refused too.
        if (!read || parser.getErrorCount() > 0) {
            Logger::getHandle()->Message("Konnte BkuConfig File nicht lesen --> keine Einstellungen");
            return nullptr;
        }
        return parser.getDocument();
    }
};

}  // namespace

BkuConfig* BkuConfig::getHandle()
{
    if (g_config == nullptr)
        g_config = new BkuConfig();
    return g_config;
}

void BkuConfig::Destroy()
{
    delete g_config;
    g_config = nullptr;
}

void BkuConfig::Clear()
{
    Sha1Blacklist.clear();
    Etsi132Blacklist.clear();
    certificates.clear();
    Version = 0;
}

bool BkuConfig::Parse(DOMDocument* document, bool removeCerstore)
{
    // A null document, or one with no root element, returns false before any field is touched.
    DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
    if (root == nullptr || !NameIs(root, "ServerRules"))
        return false;
    converter.Transcode("Version");
    // atoi gives 0 for a missing attribute (getAttribute returns an empty string) or for text with
    // no leading digits, and it stops at the first non-digit: "3a" becomes 3.
    Version = std::atoi(XMLChToString(root->getAttribute(converter.Transcode())).c_str());
    for (DOMNode* n = root->getFirstChild(); n != nullptr;) {
        // The next sibling is taken before the body runs, because removing a cerstore element
        // detaches n, and n's own sibling link would then be lost.
        DOMNode* next = n->getNextSibling();
        if (n->getNodeType() == DOMNode::ELEMENT_NODE) {
            if (NameIs(n, "Sha1Blacklist")) {
                ReadList(n, "url", Sha1Blacklist);
            } else if (NameIs(n, "Etsi132Blacklist")) {
                ReadList(n, "url", Etsi132Blacklist);
            } else if (NameIs(n, "cerstore")) {
                ReadList(n, "cert", certificates);
                // The certificates are read before the element is removed. release frees the
                // detached node at once; only Save passes true.
                if (removeCerstore)
                    root->removeChild(n)->release();
            }
        }
        n = next;
    }
    // A ServerRules root with no known children also returns true, leaving the lists empty.
    return true;
}

bool BkuConfig::Load(const std::string& path)
{
    // The rules are emptied first, so every failure below leaves an empty configuration rather
    // than the previous one.
    Clear();
    EnsureXerces();
    // A missing or unreadable file returns false without the log message.
    if (access(path.c_str(), R_OK) != 0)
        return false;
    Parser parser;
    DOMDocument* document = nullptr;
    try {
        // Transcoding the path and constructing the input source can throw, so both sit inside the
        // try.
        const LocalFileInputSource source(converter.Transcode(path));
        document = parser.Parse(source);
    } catch (...) {
        Logger::getHandle()->Message("Konnte BkuConfig File nicht lesen --> keine Einstellungen");
        return false;
    }
    if (document == nullptr)
        return false;
    const bool ok = Parse(document, false);
    // Parse returns false only for a wrong root, before anything was read; Clear keeps the state
    // empty.
    if (!ok)
        Clear();
    return ok;
}

bool BkuConfig::Save(const std::string& text, const std::string& path)
{
    EnsureXerces();
    // A fresh object first: a broken or foreign download changes nothing.
    BkuConfig fresh;
    Parser parser;
    // The final false means the buffer is not adopted: Xerces reads text in place, and text stays
    // alive as the caller's reference.
    const MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "BkuConfig", false);
    DOMDocument* document = parser.Parse(source);
    if (document == nullptr)
        return false;
    // Passing true removes the cerstore elements from the DOM, so they are not in the rendering
    // below. The certificates are still collected into fresh.
    if (!fresh.Parse(document, true)) {
        Logger::getHandle()->Message("Konnte BkuConfig File nicht lesen --> keine Einstellungen");
        return false;
    }
    std::string rendered;
    // The stored file is the re-rendered DOM, not the downloaded text. An empty rendering counts
    // as a failure.
    if (!WriteDOMNodeToString(document, rendered) || rendered.empty()) {
        Logger::getHandle()->Error("Fehler beim Speichern der BKuConfig (XmlDoc to String)");
        return false;
    }
    // Written beside the file and renamed over it: never half a file.
    if (!platform::ReplaceFileAtomically(path, rendered)) {
        Logger::getHandle()->Error("Fehler beim Speichern der BKuConfig (Öffnen der Datei)");
        return false;
    }
    // Rules are taken only after the file has been replaced, so every earlier return leaves both
    // the file and the rules unchanged. converter is not taken over.
    Sha1Blacklist = std::move(fresh.Sha1Blacklist);
    Etsi132Blacklist = std::move(fresh.Etsi132Blacklist);
    certificates = std::move(fresh.certificates);
    Version = fresh.Version;
    return true;
}

bool BkuConfig::IsEtsi132Blacklisted(const std::string& url) const
{
    for (const std::string& entry : Etsi132Blacklist) {
        // An empty entry matches only an empty url; taken as a prefix it would match every URL.
        if (entry.empty()) {
            if (url.empty())
                return true;
            continue;
        }
        if (url.size() >= entry.size() && StrCompareNoCase(url, entry, static_cast<int>(entry.size())) == 0)
            return true;
    }
    return false;
}

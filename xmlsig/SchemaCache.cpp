/*
 * Keeps one process-wide map from schema names to validating SAX2 readers, and validates in-memory
 * documents against them. Load builds an entry under the map lock through CreateSchemaReader. That
 * call loads the named schema and xmldsig-more.xsd into the reader's grammar cache, then stops
 * documents from loading schemas of their own. Each entry also holds its entity resolver and a
 * timed mutex. Validate copies an entry out under the map lock, then uses that entry's mutex so
 * only one parse runs on a reader at a time. SetSchemaPath changes the directory for later loads
 * and for every existing resolver.
 */
#include "xmlsig/SchemaCache.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "libs/workbudget/BudgetedParsing.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"

using namespace xercesc;

namespace Filigree {

namespace {
// One security manager serves all schema readers. It is created on first use, which C++11 static
// initialisation makes happen once, and it is never deleted, so the pointer each reader holds
// stays valid.
SecurityManager& ValidationSecurityManager()
{
    static SecurityManager* manager = [] {
        auto* m = new SecurityManager();
        m->setEntityExpansionLimit(kEntityExpansionLimit);
        return m;
    }();
    return *manager;
}
}  // namespace

// The instance is never deleted, so references obtained from it stay valid until the process ends,
// static destruction included.
SchemaCacheImpl& SchemaCacheImpl::getHandle()
{
    static SchemaCacheImpl* instance = new SchemaCacheImpl();  // kept until the process ends
    return *instance;
}

SchemaCacheImpl::SchemaCacheImpl() = default;
SchemaCacheImpl::~SchemaCacheImpl() = default;

// Holding mapLock_ orders this change against Load, so a reader built afterwards gets the new
// directory. It always returns true.
bool SchemaCacheImpl::SetSchemaPath(const std::string& directory)
{
    std::lock_guard<std::mutex> guard(mapLock_);
    directory_ = directory;
    for (auto& [name, entry] : map_)
        if (entry.resolver)
            entry.resolver->SetSchemaDirectory(directory);
    return true;
}

// Returns null when creating the reader throws, when the main schema fails to load, or when the
// handler counted any error or fatal error while loading. The reader keeps a pointer to resolver,
// so the caller must keep the resolver alive as long as the reader.
std::shared_ptr<SAX2XMLReader> SchemaCacheImpl::CreateSchemaReader(const std::string& path,
                                                                   XmlDSigEntityResolver& resolver)
{
    XmlDSigErrorHandler handler;
    std::shared_ptr<SAX2XMLReader> reader;
    bool failed = false;
    try {
        // Its parses allocate on the budget of the work in force.
        reader.reset(XMLReaderFactory::createXMLReader(&WorkBudget::ParserMemory()));
        reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
        reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
        reader->setFeature(XMLUni::fgXercesDynamic, false);
        reader->setFeature(XMLUni::fgXercesSchema, true);
        reader->setFeature(XMLUni::fgXercesSchemaFullChecking, true);
        // Together with the next feature, the grammars loaded below stay in the reader and are
        // reused by every parse in Validate.
        reader->setFeature(XMLUni::fgXercesCacheGrammarFromParse, true);
        reader->setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
        // With no external DTD and no default entity resolution, every external entity has to come
        // through the resolver set below.
        reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
        reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
        reader->setProperty(XMLUni::fgXercesSecurityManager, &ValidationSecurityManager());
        reader->setErrorHandler(&handler);
        reader->setEntityResolver(&resolver);
        const std::u16string schema = ToUtf16(path);
        // loadGrammar returns null on failure. The final true caches the grammar in the reader.
        if (!reader->loadGrammar(schema.c_str(), Grammar::SchemaGrammarType, true))
            failed = true;
        // The returned grammar is not checked here. Problems loading this schema fail the reader
        // only through the handler's counts checked at the end.
        reader->loadGrammar(u"xmldsig-more.xsd", Grammar::SchemaGrammarType, true);
        // Documents never bring schemas of their own.
        reader->setFeature(XMLUni::fgXercesLoadSchema, false);
        // handler is local to this call, so the reader must not keep pointing to it. On the
        // exception path the reader is discarded anyway because failed is set.
        reader->setErrorHandler(nullptr);
    } catch (const XMLException& e) {
        LogError("XML-Error while creating SAX Parser: " + ToUtf8(e.getMessage()));
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (failed || handler.errorCount || handler.fatalErrorCount)
        return {};
    return reader;
}

// An existing name is kept as it is, even when path differs. The whole build runs under mapLock_,
// so other Loads and Validate's lookups wait while a schema loads. A failed build stores nothing,
// which makes the result false.
bool SchemaCacheImpl::Load(const std::string& name, const std::string& path)
{
    std::lock_guard<std::mutex> guard(mapLock_);
    if (map_.count(name))
        return true;
    // The resolver goes into the same entry as the reader, so it lives as long as the reader that
    // points to it.
    auto resolver = std::make_shared<XmlDSigEntityResolver>();
    resolver->SetSchemaDirectory(directory_);
    auto reader = CreateSchemaReader(path, *resolver);
    if (reader)
        map_[name] = CacheMapContent{reader, resolver, std::make_shared<std::timed_mutex>()};
    return map_.count(name) != 0;
}

// Returns the same mutex Validate takes for name, or null when no entry exists. The shared pointer
// keeps the mutex alive apart from the map.
std::shared_ptr<std::timed_mutex> SchemaCacheImpl::LockOf(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mapLock_);
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second.lock;
}

bool SchemaCacheImpl::Validate(const std::string& name, const std::string& document)
{
    // Copying the entry's three shared pointers and then releasing mapLock_ lets other schemas
    // load or validate while this parse runs.
    CacheMapContent entry;
    {
        std::lock_guard<std::mutex> guard(mapLock_);
        auto it = map_.find(name);
        if (it == map_.end() || !it->second.reader)
            return false;
        entry = it->second;
    }
    XmlDSigErrorHandler handler;
    WorkBudget::NestingHandler nesting(kMaxNestingDepth);
    bool failed = false;
    // A reader serves one parse at a time. Another caller waits at most lockWait_ (30000 ms unless
    // SetLockWait changed it) and then fails.
    if (!entry.lock->try_lock_for(lockWait_)) {
        LogError("Schema Validate mutex error");
        failed = true;
    } else {
        // adopt_lock takes over the lock already held, so it is released on every exit from this
        // branch, exceptions included.
        std::lock_guard<std::timed_mutex> held(*entry.lock, std::adopt_lock);
        try {
            MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()), document.size(), u"");
            // A non-empty result overrides the parser's own encoding detection. An empty one
            // leaves the choice to the parser.
            const std::u16string encoding =
                DetectBomEncodingWide(reinterpret_cast<const unsigned char*>(document.data()), document.size());
            if (!encoding.empty())
                source.setEncoding(encoding.c_str());
            handler.resetErrors();
            entry.reader->setErrorHandler(&handler);
            // Both handlers are local, so they are detached from the shared reader on the normal
            // path and on the exception path below. Otherwise the next Validate would find
            // dangling pointers.
            entry.reader->setContentHandler(&nesting);
            try {
                // Under the work budget in force, stopping at the nesting cap.
                WorkBudget::Scope scope;
                WorkBudget::Parsing parsing;
                entry.reader->parse(source);
            } catch (...) {
                entry.reader->setErrorHandler(nullptr);
                entry.reader->setContentHandler(nullptr);
                // The exception is rethrown after detaching, so the outer catches can log it by
                // type.
                throw;
            }
            entry.reader->setErrorHandler(nullptr);
            entry.reader->setContentHandler(nullptr);
        } catch (const WorkBudget::NestingTooDeep&) {
            LogError("Error parsing xml: document nesting too deep");
            failed = true;
        } catch (const WorkBudget::Exceeded&) {
            LogError("Error parsing xml: work budget exceeded");
            failed = true;
        } catch (const XMLException& e) {
            LogError("Error parsing xml: " + ToUtf8(e.getMessage()));
            failed = true;
        } catch (const SAXException& e) {
            LogError("SAX Error parsing xml: " + ToUtf8(e.getMessage()));
            failed = true;
        } catch (...) {
            LogError("SchemaCacheImpl::Validate exception occured");
            failed = true;
        }
    }
    // Validation errors reach the handler rather than being thrown, so a parse that returned
    // normally can still fail here.
    if (failed || handler.errorCount || handler.fatalErrorCount) {
        LogError("Schema Validate returns false");
        return false;
    }
    return true;
}

}  // namespace Filigree

// Schemas loaded once by name, and documents validated against them. Each
// schema has its own validating reader, resolver and lock; schema files and
// their imports come only from the schema directory.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <xercesc/sax2/SAX2XMLReader.hpp>

#include "xmlsig/EntityResolver.h"

namespace Filigree {

struct CacheMapContent {
    std::shared_ptr<xercesc::SAX2XMLReader> reader;
    std::shared_ptr<XmlDSigEntityResolver> resolver;
    std::shared_ptr<std::timed_mutex> lock;
};

class SchemaCacheImpl {
public:
    static SchemaCacheImpl& getHandle();
    SchemaCacheImpl();
    ~SchemaCacheImpl();

    bool SetSchemaPath(const std::string& directory);
    // True when an entry for name exists afterwards (an existing one is kept).
    bool Load(const std::string& name, const std::string& path);
    // True when the document parsed under the schema without error.
    bool Validate(const std::string& name, const std::string& document);

    // How long Validate waits for a schema that another validation uses.
    void SetLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }
    std::shared_ptr<std::timed_mutex> LockOf(const std::string& name);

private:
    std::shared_ptr<xercesc::SAX2XMLReader> CreateSchemaReader(const std::string& path,
                                                               XmlDSigEntityResolver& resolver);

    std::mutex mapLock_;
    std::map<std::string, CacheMapContent> map_;
    std::string directory_;
    std::chrono::milliseconds lockWait_{30000};
};

}  // namespace Filigree

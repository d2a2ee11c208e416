// The server rules file "BkuConfig.xml": URL lists and CA certificates that
// the update server distributes. One process-wide object; GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "libs/common/Charset.h"

namespace XERCES_CPP_NAMESPACE {
class DOMDocument;
}

class BkuConfig {
public:
    static BkuConfig* getHandle();
    // Deletes the object (the exit handler); a later getHandle makes an empty one.
    static void Destroy();

    BkuConfig() = default;
    BkuConfig(const BkuConfig&) = delete;
    BkuConfig& operator=(const BkuConfig&) = delete;

    // Empties the rules, then reads the file. False when it is missing, not
    // well-formed or has another root than ServerRules.
    bool Load(const std::string& path);
    // Stores a downloaded file without its cerstore elements and takes its
    // rules. Only a well-formed ServerRules document is taken: otherwise the
    // file and the rules stay as they were. The file is replaced whole.
    bool Save(const std::string& text, const std::string& path);
    // Reads a parsed document; removeCerstore takes the cerstore elements out.
    bool Parse(XERCES_CPP_NAMESPACE::DOMDocument* document, bool removeCerstore);
    // Some Etsi132Blacklist entry is a prefix of url, ignoring case.
    bool IsEtsi132Blacklisted(const std::string& url) const;

    std::vector<std::string> Sha1Blacklist;
    std::vector<std::string> Etsi132Blacklist;
    std::vector<std::string> certificates;
    XMLChHolder converter;
    int Version = 0;

private:
    void Clear();
};

// The request parsers of the four Infobox requests (InfoboxRead,
// InfoboxUpdate, InfoboxCreate, InfoboxDelete). They parse with the hardened
// CardRequestDocument (no DTD, no entities), read names without their prefix
// and ignoring case, take an element's text from its first child, ignore what
// they do not know and never fail on content: only a text that cannot be
// parsed sets parseError.
#pragma once

#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "securityLayer/token/commands/CardChannel.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
class DOMNode;
XERCES_CPP_NAMESPACE_END

namespace Quillon {

// The text of an element: the value of its first child (empty without one,
// or when that child is an element).
std::string InfoboxElementText(const XERCES_CPP_NAMESPACE::DOMElement* element);

class InfoboxRequestParser {
public:
    virtual ~InfoboxRequestParser() = default;
    // Fills the record from the request text; failure is parseError.
    void parse(const std::string& input);

    bool parseError = false;

protected:
    explicit InfoboxRequestParser(const char* requestName) : requestName(requestName) {}
    // Reads the children of the document element.
    virtual void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) = 0;
    const char* requestName;
};

class InfoboxReadRequest : public InfoboxRequestParser {
public:
    InfoboxReadRequest() : InfoboxRequestParser("InfoboxReadRequest") {}

    int infoboxKind = 0;
    std::string identifier;
    bool contentIsXMLEntity = false;
    bool hasDomainIdentifier = false;
    std::string domainIdentifier;
    int parameterKind = 0;  // 0 none, 1 AssocArrayParameters, 2 BinaryFileParameters
    int assocSelector = 0;  // 0 none, 1 ReadPairs, 2 ReadKeys, 3 ReadValue
    std::string pairsSearchString;
    std::string valueKey;
    std::string keysSearchString;
    bool userMakesUnique = false;
    bool valuesAreXMLEntities = false;

private:
    void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) override;
    void _DoAssocArrayParameters(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoReadKeys(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoReadValue(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoReadPairs(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoBinaryFileParameters(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoBoxSpecificParameters(const XERCES_CPP_NAMESPACE::DOMElement* element);
};

struct AssocArrayUpdate {
    std::string key;
    std::string value;
    int operation = 0;  // 0 UpdateValue, 1 UpdateKey, 2 DeletePair
    bool valueIsBase64 = false;
};

class InfoboxUpdateRequest : public InfoboxRequestParser {
public:
    InfoboxUpdateRequest() : InfoboxRequestParser("InfoboxUpdateRequest") {}

    int parameterKind = 0;
    int infoboxKind = 0;  // 5 CardChannel, 4 Mandates, else 0
    std::string identifier;
    bool contentIsXMLEntity = false;
    bool resetCard = false;
    bool coldReset = false;
    std::vector<ScriptCommandAPDU> scriptSteps;
    std::vector<AssocArrayUpdate> assocUpdates;
    std::string binaryContent;
    bool contentIsXML = false;

private:
    void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) override;
    void _DoBinaryFileParameters(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoAssocArrayParameters(const XERCES_CPP_NAMESPACE::DOMElement* element);
    void _DoScript(const XERCES_CPP_NAMESPACE::DOMElement* xmlContent);
};

struct RequesterEntry {
    std::string requesterId;
    std::string authenticationClass;
    int ordinal = 0;
};

class InfoboxCreateRequest : public InfoboxRequestParser {
public:
    InfoboxCreateRequest() : InfoboxRequestParser("InfoboxCreateRequest") {}

    std::string identifier;
    int infoboxType = 0;  // 1 AssocArray, 2 BinaryFile
    std::string purpose;
    std::string creator;
    bool readUserMayChange = true;
    std::vector<RequesterEntry> readRequesters;
    bool updateUserMayChange = true;
    std::vector<RequesterEntry> updateRequesters;
    std::string readConfirmation;
    std::string updateConfirmation;
    bool readConfirmationUserMayChange = true;
    bool updateConfirmationUserMayChange = true;

private:
    void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) override;
    void _DoAccessAuthorization(const XERCES_CPP_NAMESPACE::DOMElement* element, bool& userMayChange,
                                std::vector<RequesterEntry>& requesters);
};

class InfoboxDeleteRequest : public InfoboxRequestParser {
public:
    InfoboxDeleteRequest() : InfoboxRequestParser("InfoboxDeleteRequest") {}

    std::string identifier;

private:
    void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) override;
};

}  // namespace Quillon

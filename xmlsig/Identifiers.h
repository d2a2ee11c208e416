// Ids of written elements, Security Layer content elements, and the mapping
// between algorithm URIs and the library's hash-algorithm numbers.
#pragma once

#include <string>
#include <vector>

#include <xercesc/dom/DOMElement.hpp>

namespace Filigree {

enum SlContentKind : int {
    kBase64Content = 0,
    kXmlContent = 1,
    kXmlContentPreserve = 2,
    kLocRefContent = 3,
    kNoContent = 5,
    kManifestObject = 6,
    kXadesProperties = 7,
};

enum HashAlgorithmNumber : int {
    kHashSha1 = 0,
    kHashRipemd160 = 1,
    kHashSha224 = 2,
    kHashSha256 = 3,
    kHashSha512 = 4,
    kHashSha384 = 8,
    kHashUnknown = 9,
};

enum KeyType : int { kKeyEc = 0, kKeyRsa = 1 };

// Sets the element's attribute named "id" in any case (else "Id") and declares it its ID.
void SetElementId(xercesc::DOMElement* element, const XMLCh* value);
void SetElementIdFromString(std::string value, xercesc::DOMElement* element);
bool IsIdUsed(const std::vector<std::string>& usedIds, const std::string& id);
// Formats format (two %d) with number and counter, raising counter while the
// Id is used; appends the Id to usedIds.
bool CreateUniqueId(std::vector<std::string>& usedIds, int number, int& counter, const char* format,
                    std::string& id);

// serializeXml false leaves the content of an XMLContent element unwritten
// (empty); SerializeXmlContent writes it when it is needed. readBase64 false
// leaves the text of a Base64Content element unread (empty) in the same way.
bool ParseSlContent(bool referenceRequired, const xercesc::DOMElement* parent, std::string& content,
                    std::string& reference, int& kind, bool serializeXml = true, bool readBase64 = true);
bool ParseSlContentChild(const xercesc::DOMElement* parent, std::string& content, int& kind,
                         bool serializeXml = true, bool readBase64 = true);
// The content of an XMLContent element as text: its child nodes as markup.
std::string SerializeXmlContent(const xercesc::DOMElement* xmlContent);

int GetHashAlgorithm(const std::string& uri);
std::string GetHashAlgorithmUri(int hash);
int GetHashFromSigAlgorithm(const std::string& uri);
std::string GetSigAlgorithm(int keyType, int hash);

}  // namespace Filigree

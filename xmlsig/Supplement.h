// The Supplement elements of a CreateXMLSignatureRequest: data that the
// references or transforms of the signature ask for by URI.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMElement.hpp>

#include "xmlsig/EntityResolver.h"
#include "xmlsig/XmlDSigString.h"

namespace Filigree {

class XmlSupplementData : public Uncopyable {
public:
    std::string content;      // Base64 text, serialised XML or a URI
    std::string reference;    // the URI under which the data is asked for
    std::string description;  // MetaInfo/Description
    std::string mimeType;     // MetaInfo/MimeType
    int kind = 5;             // SlContentKind of the content
};

class XmlSupplement : public Uncopyable {
public:
    // A Supplement element, or an element whose descendants are Supplement elements.
    bool Parse(const xercesc::DOMElement* element);
    bool ParseSupplement(const xercesc::DOMElement* supplement);
    // The first supplement whose reference equals uri exactly; outputs untouched otherwise.
    bool FindSupplement(const std::string& uri, std::string& content, int& kind, std::string& mimeType) const;
    // The supplements as the entity resolver serves them, in order.
    void AppendEntries(std::vector<SupplementEntry>& entries) const;

    std::vector<std::shared_ptr<XmlSupplementData>> list;
};

bool ReadSupplementMetaInfo(const xercesc::DOMElement* metaInfo, std::string& mimeType, std::string& description);

}  // namespace Filigree

/*
 * Reads a request's Supplement elements into a list, one XmlSupplementData per Supplement, and
 * answers lookups on that list. Parse hands each Supplement to ParseSupplement, which takes the
 * optional MetaInfo and the required Content. FindSupplement and AppendEntries only read what
 * parsing filled.
 */
#include "xmlsig/Supplement.h"

#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/Identifiers.h"

using namespace xercesc;

namespace Filigree {

namespace {

// A prefix test: rfind from position 0 can only match at the start, so a name such as "MimeTypeX"
// also counts as "MimeType".
bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The first descendant of element named local in element's own namespace.
DOMElement* FirstDescendant(const DOMElement* element, const char16_t* local)
{
    // Searches descendants at any depth in document order, not just direct children.
    DOMNodeList* list = element->getElementsByTagNameNS(element->getNamespaceURI(), local);
    return list && list->getLength() > 0 ? static_cast<DOMElement*>(list->item(0)) : nullptr;
}

}  // namespace

bool ReadSupplementMetaInfo(const DOMElement* metaInfo, std::string& mimeType, std::string& description)
{
    // A later matching child overwrites the value an earlier one set, so the last one wins; only
    // its first child node is serialised.
    for (DOMElement* child = FirstChildElement(metaInfo); child; child = NextSiblingElement(child)) {
        const std::string local = LocalName(child);
        if (BeginsWith(local, "MimeType"))
            mimeType = SerializeDomNode(child->getFirstChild());
        else if (BeginsWith(local, "Description"))
            description = SerializeDomNode(child->getFirstChild());
    }
    return true;
}

bool XmlSupplement::Parse(const DOMElement* element)
{
    LogDebug("XmlSupplement::Parse");
    if (!element)
        return false;
    if (BeginsWith(LocalName(element), "Supplement"))
        return ParseSupplement(element);
    // Nested Supplement elements are found as well, and each is parsed separately.
    DOMNodeList* found = element->getElementsByTagNameNS(element->getNamespaceURI(), u"Supplement");
    if (!found || found->getLength() == 0) {
        LogMessage("no Supplement");
        return true;
    }
    // Stops at the first failure; supplements parsed before it stay in list.
    for (XMLSize_t i = 0; i < found->getLength(); ++i)
        if (!ParseSupplement(static_cast<const DOMElement*>(found->item(i))))
            return false;
    return true;
}

bool XmlSupplement::ParseSupplement(const DOMElement* supplement)
{
    auto data = std::make_shared<XmlSupplementData>();
    if (const DOMElement* metaInfo = FirstDescendant(supplement, u"MetaInfo"))
        ReadSupplementMetaInfo(metaInfo, data->mimeType, data->description);
    const DOMElement* content = FirstDescendant(supplement, u"Content");
    if (!content) {
        LogError("no element Content - parent Supplement");
        return false;
    }
    // The data joins list only after its content parsed, so a failing Supplement adds nothing.
    if (!ParseSlContent(true, content, data->content, data->reference, data->kind))
        return false;
    list.push_back(std::move(data));
    return true;
}

bool XmlSupplement::FindSupplement(const std::string& uri, std::string& content, int& kind,
                                   std::string& mimeType) const
{
    for (const auto& data : list) {
        // Exact, case-sensitive comparison; among duplicates, the one parsed first wins.
        if (data->reference == uri) {
            content = data->content;
            kind = data->kind;
            mimeType = data->mimeType;
            return true;
        }
    }
    return false;
}

void XmlSupplement::AppendEntries(std::vector<SupplementEntry>& entries) const
{
    // Appends after whatever entries already holds, in parse order.
    for (const auto& data : list)
        entries.push_back(SupplementEntry{data->reference, data->content, data->mimeType, data->kind});
}

}  // namespace Filigree

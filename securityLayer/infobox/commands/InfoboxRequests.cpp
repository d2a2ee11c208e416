/*
 * Turns the XML text of the four Infobox requests into plain records. parse() clears parseError
 * and has CardRequestDocument build a DOM. It then hands the document element to the subclass's
 * _parseRoot; an exception or a missing root sets parseError instead of escaping. Each _parseRoot
 * walks the root's child elements in document order and dispatches on their names to _Do helpers,
 * which read attributes through ForEachAttribute or AttributeValue and text through
 * InfoboxElementText. Unknown elements are skipped, and repeated elements mostly overwrite earlier
 * values while lists are appended to.
 */
#include "securityLayer/infobox/commands/InfoboxRequests.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "libs/common/Charset.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/infobox/InfoboxKind.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

XERCES_CPP_NAMESPACE_USE

namespace Quillon {

namespace {

bool Is(const DOMNode* node, const char* word)
{
    return StrCompareNoCase(LocalNameOf(node), word) == 0;
}

// Only the word true, in any case, counts; "1", "yes" or " true" with a space all give false.
bool IsTrue(const std::string& value)
{
    return StrCompareNoCase(value, "true") == 0;
}

// Calls visit for every element child of parent, in document order.
template <typename Visit>
void ForEachElement(const DOMElement* parent, Visit visit)
{
    // Text, comment and other non-element children are skipped, so whitespace between elements has
    // no effect on the walk.
    for (const DOMNode* n = parent->getFirstChild(); n != nullptr; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE)
            visit(static_cast<const DOMElement*>(n));
}

// Calls visit(name node, value) for every attribute of element.
template <typename Visit>
void ForEachAttribute(const DOMElement* element, Visit visit)
{
    const DOMNamedNodeMap* attributes = element->getAttributes();
    if (attributes == nullptr)
        return;
    // Attributes are visited in the order of the DOM named node map, which the DOM does not tie to
    // their order in the source text.
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        const DOMNode* a = attributes->item(i);
        visit(a, XMLChToString(a->getNodeValue()));
    }
}

// Returns the value of the last matching attribute, or an empty string when none matches; an
// absent attribute and an empty one therefore look the same to callers.
std::string AttributeValue(const DOMElement* element, const char* word)
{
    std::string value;
    ForEachAttribute(element, [&](const DOMNode* a, const std::string& v) {
        if (Is(a, word))
            value = v;
    });
    return value;
}

void LogStep(const std::string& text)
{
    Logger::getHandle()->Message(text);
}

// The four parsers name the same request in their exception lines.
const char* const kWhere = " (CreateXMLSignatureRequest::parse(std::string input))";

}  // namespace

// For <InfoboxIdentifier>Mandates</InfoboxIdentifier> this gives "Mandates"; surrounding
// whitespace is kept, and for text split by a comment, as in a<!--x-->b, only "a" is returned. A
// null element also gives an empty string.
std::string InfoboxElementText(const DOMElement* element)
{
    const DOMNode* first = element != nullptr ? element->getFirstChild() : nullptr;
    if (first == nullptr)
        return std::string();
    return XMLChToString(first->getNodeValue());
}

void InfoboxRequestParser::parse(const std::string& input)
{
    // Only parseError is reset: every other field keeps what an earlier parse() stored and lists
    // keep growing, so each request text needs a fresh object.
    parseError = false;
    const std::string name = requestName;
    LogStep(name + "::parse(std::string input)");
    try {
        CardRequestDocument parser;
        const DOMDocument* document = parser.Parse(input);
        LogStep(name + "::_parseDoc");
        // A null document or one without a root element counts as a parse error, logged with this
        // request's name.
        if (document == nullptr || document->getDocumentElement() == nullptr) {
            Logger::getHandle()->Error("XML Dokument == NULL (" + name + "::_parseDoc())");
            parseError = true;
            return;
        }
        // Runs inside the try, so exceptions thrown while walking the tree also end in parseError;
        // _parseRoot may set parseError itself, and nothing here clears it afterwards.
        _parseRoot(document->getDocumentElement());
    } catch (const XMLException& e) {
        Logger::getHandle()->Error(std::string("XMLException beim Parsen des XML Dokuments") + kWhere + " " +
                                   XMLChToString(e.getMessage()));
        parseError = true;
    } catch (const DOMException& e) {
        Logger::getHandle()->Error(std::string("DOMException beim Parsen des XML Dokuments") + kWhere + " " +
                                   XMLChToString(e.getMessage()));
        parseError = true;
    } catch (...) {
        // Any other exception type lands here and is logged without a message text.
        Logger::getHandle()->Error(std::string("Fehler beim Parsen des XML Dokuments") + kWhere);
        parseError = true;
    }
}

// ---------------------------------------------------------------------------
// InfoboxReadRequest

void InfoboxReadRequest::_parseRoot(const DOMElement* root)
{
    // Repeated InfoboxIdentifier elements overwrite; infoboxKind is derived from the last
    // identifier seen through InfoboxKindOf.
    ForEachElement(root, [this](const DOMElement* e) {
        if (Is(e, "InfoboxIdentifier")) {
            identifier = InfoboxElementText(e);
            infoboxKind = InfoboxKindOf(identifier);
        } else if (Is(e, "BinaryFileParameters")) {
            // parameterKind records the last parameter block seen: with AssocArrayParameters
            // followed by BinaryFileParameters it ends as 2, while the fields the assoc block
            // filled stay set.
            parameterKind = 2;
            _DoBinaryFileParameters(e);
        } else if (Is(e, "AssocArrayParameters")) {
            parameterKind = 1;
            _DoAssocArrayParameters(e);
        } else if (Is(e, "BoxSpecificParameters")) {
            _DoBoxSpecificParameters(e);
        }
    });
}

void InfoboxReadRequest::_DoAssocArrayParameters(const DOMElement* element)
{
    LogStep("InfoboxReadRequest::_DoAssocArrayParameters");
    // The last of ReadKeys, ReadPairs or ReadValue decides assocSelector, but the attributes of
    // every one seen are still stored.
    ForEachElement(element, [this](const DOMElement* e) {
        if (Is(e, "ReadKeys")) {
            assocSelector = 2;
            _DoReadKeys(e);
        } else if (Is(e, "ReadPairs")) {
            assocSelector = 1;
            _DoReadPairs(e);
        } else if (Is(e, "ReadValue")) {
            assocSelector = 3;
            _DoReadValue(e);
        }
    });
}

void InfoboxReadRequest::_DoReadKeys(const DOMElement* element)
{
    LogStep("InfoboxReadRequest::_DoReadKeys");
    // The flag is only ever switched on: a value other than true leaves an earlier true from
    // ReadPairs in place.
    ForEachAttribute(element, [this](const DOMNode* a, const std::string& v) {
        if (Is(a, "SearchString"))
            keysSearchString = v;
        else if (Is(a, "UserMakesUnique") && IsTrue(v))
            userMakesUnique = true;
    });
}

void InfoboxReadRequest::_DoReadPairs(const DOMElement* element)
{
    LogStep("InfoboxReadRequest::_DoReadPairs");
    // The search strings of ReadPairs and ReadKeys are separate fields, while userMakesUnique and
    // valuesAreXMLEntities are shared with the other two helpers.
    ForEachAttribute(element, [this](const DOMNode* a, const std::string& v) {
        if (Is(a, "SearchString"))
            pairsSearchString = v;
        else if (Is(a, "ValuesAreXMLEntities") && IsTrue(v))
            valuesAreXMLEntities = true;
        else if (Is(a, "UserMakesUnique") && IsTrue(v))
            userMakesUnique = true;
    });
}

void InfoboxReadRequest::_DoReadValue(const DOMElement* element)
{
    LogStep("InfoboxReadRequest::_DoReadValue");
    ForEachAttribute(element, [this](const DOMNode* a, const std::string& v) {
        // The key is stored as written, without trimming.
        if (Is(a, "Key"))
            valueKey = v;
        else if (Is(a, "ValuesAreXMLEntities") && IsTrue(v))
            valuesAreXMLEntities = true;
    });
}

void InfoboxReadRequest::_DoBinaryFileParameters(const DOMElement* element)
{
    LogStep("InfoboxReadRequest::_DoBinaryFileParameters");
    // Only the ContentIsXMLEntity attribute is read; child elements of BinaryFileParameters play
    // no part in a read request.
    if (IsTrue(AttributeValue(element, "ContentIsXMLEntity")))
        contentIsXMLEntity = true;
}

void InfoboxReadRequest::_DoBoxSpecificParameters(const DOMElement* element)
{
    LogStep("InfoboxReadRequest::_DoBoxSpecificParameters");
    // Each IdentityLinkDomainIdentifier overwrites the one before, and hasDomainIdentifier turns
    // true even when the element holds no text.
    ForEachElement(element, [this](const DOMElement* e) {
        if (!Is(e, "IdentityLinkDomainIdentifier"))
            return;
        hasDomainIdentifier = true;
        domainIdentifier = InfoboxElementText(e);
        // Trimmed here, unlike the identifier and the other texts this file reads.
        StrTrim(domainIdentifier);
    });
}

// ---------------------------------------------------------------------------
// InfoboxUpdateRequest

void InfoboxUpdateRequest::_parseRoot(const DOMElement* root)
{
    ForEachElement(root, [this](const DOMElement* e) {
        if (Is(e, "InfoboxIdentifier")) {
            identifier = InfoboxElementText(e);
            // Unlike the read request, the kind is decided here from just two names compared
            // ignoring case; any other identifier, including an empty one, gives INFOBOX_OTHER.
            if (StrCompareNoCase(identifier, "CardChannel") == 0)
                infoboxKind = INFOBOX_CARD_CHANNEL;
            else if (StrCompareNoCase(identifier, "Mandates") == 0)
                infoboxKind = INFOBOX_MANDATES;
            else
                infoboxKind = INFOBOX_OTHER;
        } else if (Is(e, "BinaryFileParameters")) {
            parameterKind = 2;
            _DoBinaryFileParameters(e);
        } else if (Is(e, "AssocArrayParameters")) {
            parameterKind = 1;
            _DoAssocArrayParameters(e);
        }
    });
}

void InfoboxUpdateRequest::_DoBinaryFileParameters(const DOMElement* element)
{
    LogStep("InfoboxUpdateRequest::_DoBinaryFileParameters");
    if (IsTrue(AttributeValue(element, "ContentIsXMLEntity")))
        contentIsXMLEntity = true;
    ForEachElement(element, [this](const DOMElement* e) {
        if (Is(e, "XMLContent")) {
            contentIsXML = true;
            // infoboxKind is read at this point of the walk, so the script branch is taken only
            // when InfoboxIdentifier came earlier among the root's children; otherwise the XML
            // content is kept as text.
            if (infoboxKind == INFOBOX_CARD_CHANNEL) {
                LogStep("Parse CardChannel Script");
                _DoScript(e);
            } else {
                binaryContent.clear();
                WriteDOMNodeToString(e->getFirstChild(), binaryContent);
            }
        } else if (Is(e, "Base64Content")) {
            // Base64Content and non-script XMLContent both replace binaryContent, so the last such
            // element wins, and contentIsXML follows the last content element of either kind.
            contentIsXML = false;
            binaryContent = InfoboxElementText(e);
        }
    });
}

void InfoboxUpdateRequest::_DoScript(const DOMElement* xmlContent)
{
    ForEachElement(xmlContent, [this](const DOMElement* e) {
        if (!Is(e, "Script"))
            return;
        // Each Script element clears scriptSteps first, so only the last Script's steps remain; a
        // false result sets parseError, which parse() does not clear again.
        scriptSteps.clear();
        if (!ParseCardChannelScript(scriptSteps, e, resetCard, coldReset))
            parseError = true;
    });
}

void InfoboxUpdateRequest::_DoAssocArrayParameters(const DOMElement* element)
{
    LogStep("InfoboxUpdateRequest::_DoAssocArrayParameters");
    ForEachElement(element, [this](const DOMElement* e) {
        // Each child gets a fresh update; an unknown child returns before push_back and adds
        // nothing.
        AssocArrayUpdate update;
        if (Is(e, "UpdateValue")) {
            update.key = AttributeValue(e, "Key");
            update.operation = 0;
            // An UpdateValue with neither content child is still appended with an empty value and
            // valueIsBase64 false; with several, the last one wins.
            ForEachElement(e, [&update](const DOMElement* c) {
                if (Is(c, "XMLContent")) {
                    update.value.clear();
                    WriteDOMNodeToString(c->getFirstChild(), update.value);
                    update.valueIsBase64 = false;
                } else if (Is(c, "Base64Content")) {
                    update.value = InfoboxElementText(c);
                    update.valueIsBase64 = true;
                }
            });
        } else if (Is(e, "UpdateKey")) {
            // The new key travels in the value field: <UpdateKey Key="a" NewKey="b"/> yields key
            // "a", value "b", operation 1.
            update.key = AttributeValue(e, "Key");
            update.value = AttributeValue(e, "NewKey");
            update.operation = 1;
        } else if (Is(e, "DeletePair")) {
            // DeletePair carries only the key; value stays empty.
            update.key = AttributeValue(e, "Key");
            update.operation = 2;
        } else {
            return;
        }
        assocUpdates.push_back(update);
    });
}

// ---------------------------------------------------------------------------
// InfoboxCreateRequest, InfoboxDeleteRequest

void InfoboxCreateRequest::_parseRoot(const DOMElement* root)
{
    ForEachElement(root, [this](const DOMElement* e) {
        if (Is(e, "InfoboxIdentifier")) {
            identifier = InfoboxElementText(e);
        } else if (Is(e, "InfoboxType")) {
            const std::string type = InfoboxElementText(e);
            // A type other than these two names leaves infoboxType as it was, 0 by default.
            if (StrCompareNoCase(type, "BinaryFile") == 0)
                infoboxType = 2;
            else if (StrCompareNoCase(type, "AssocArray") == 0)
                infoboxType = 1;
        } else if (Is(e, "Creator")) {
            creator = InfoboxElementText(e);
        } else if (Is(e, "Purpose")) {
            purpose = InfoboxElementText(e);
        } else if (Is(e, "ReadAccessAuthorization")) {
            // Read and update authorizations share one helper, each passing its own flag and
            // requester list.
            _DoAccessAuthorization(e, readUserMayChange, readRequesters);
        } else if (Is(e, "UpdateAccessAuthorization")) {
            _DoAccessAuthorization(e, updateUserMayChange, updateRequesters);
        } else if (Is(e, "ReadUserConfirmation")) {
            readConfirmation = InfoboxElementText(e);
            // Unlike the read request, UserMayChange is assigned outright: UserMayChange="yes"
            // sets false, while an absent attribute keeps the default true.
            ForEachAttribute(e, [this](const DOMNode* a, const std::string& v) {
                if (Is(a, "UserMayChange"))
                    readConfirmationUserMayChange = IsTrue(v);
            });
        } else if (Is(e, "UpdateUserConfirmation")) {
            updateConfirmation = InfoboxElementText(e);
            ForEachAttribute(e, [this](const DOMNode* a, const std::string& v) {
                if (Is(a, "UserMayChange"))
                    updateConfirmationUserMayChange = IsTrue(v);
            });
        }
    });
}

void InfoboxCreateRequest::_DoAccessAuthorization(const DOMElement* element, bool& userMayChange,
                                                  std::vector<RequesterEntry>& requesters)
{
    ForEachAttribute(element, [&userMayChange](const DOMNode* a, const std::string& v) {
        if (Is(a, "UserMayChange"))
            userMayChange = IsTrue(v);
    });
    // ordinal counts only RequesterID children and restarts at 0 on every call; three requesters
    // get 0, 1 and 2, and a second authorization element of the same kind appends entries that
    // begin at 0 again.
    int ordinal = 0;
    ForEachElement(element, [&](const DOMElement* e) {
        if (!Is(e, "RequesterID"))
            return;
        RequesterEntry entry;
        entry.requesterId = InfoboxElementText(e);
        // A missing AuthenticationClass gives an empty string.
        entry.authenticationClass = AttributeValue(e, "AuthenticationClass");
        entry.ordinal = ordinal++;
        requesters.push_back(entry);
    });
}

void InfoboxDeleteRequest::_parseRoot(const DOMElement* root)
{
    // Only InfoboxIdentifier is read, and the last one wins.
    ForEachElement(root, [this](const DOMElement* e) {
        if (Is(e, "InfoboxIdentifier"))
            identifier = InfoboxElementText(e);
    });
}

}  // namespace Quillon

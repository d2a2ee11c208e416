/*
 * Gives written elements an Id, makes Ids unique against a list the caller keeps, reads Security
 * Layer content elements into text and a kind, and maps digest and signature algorithm URIs to
 * hash numbers and back. Id names are compared ignoring case, both when finding an existing id
 * attribute and when checking whether an Id is taken. Two static tables pair hash numbers with
 * digest URIs and with RSA or ECDSA signature URIs. Every lookup scans its table in order, so the
 * first matching row wins.
 */
#include "xmlsig/Identifiers.h"

#include <cstdio>

#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"
#include "xmlsig/XmlDSigUris.h"

using namespace xercesc;

namespace Filigree {

void SetElementId(DOMElement* element, const XMLCh* value)
{
    if (!element || !value)
        return;
    // If no attribute's name equals "id" ignoring case, the name "Id" is used. Otherwise the
    // existing spelling (for example "ID") is kept, so no second id attribute is added.
    std::u16string name = u"Id";
    DOMNamedNodeMap* attributes = element->getAttributes();
    for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
        if (CompareIgnoreCase(ToUtf8(attributes->item(i)->getNodeName()), "id") == 0) {
            name = attributes->item(i)->getNodeName();
            break;
        }
    }
    element->setAttribute(name.c_str(), value);
    // Declaring the attribute an ID lets getElementById and XPath id() find the element.
    element->setIdAttribute(name.c_str(), true);
}

void SetElementIdFromString(std::string value, DOMElement* element)
{
    XmlDSigString text(std::move(value));
    SetElementId(element, text.ToXMLCh());
}

bool IsIdUsed(const std::vector<std::string>& usedIds, const std::string& id)
{
    // The check ignores case, so "Ref-1" counts as used when "ref-1" is in the list.
    for (const std::string& used : usedIds)
        if (CompareIgnoreCase(used, id) == 0)
            return true;
    return false;
}

bool CreateUniqueId(std::vector<std::string>& usedIds, int number, int& counter, const char* format, std::string& id)
{
    char buffer[256];
    for (;;) {
        // Example: format "Ref-%d-%d" with number 3 and counter 0 gives "Ref-3-0". If that is
        // taken, counter rises to 1 and gives "Ref-3-1". Counter keeps the value it ended on, so
        // the caller's next call starts from there.
        std::snprintf(buffer, sizeof buffer, format, number, counter);
        if (!IsIdUsed(usedIds, buffer))
            break;
        ++counter;
    }
    id = buffer;
    usedIds.push_back(id);
    // The result is true on every path that reaches this line.
    return true;
}

bool ParseSlContent(bool referenceRequired, const DOMElement* parent, std::string& content, std::string& reference,
                    int& kind, bool serializeXml, bool readBase64)
{
    // reference is cleared first, so an early failure leaves it empty while content and kind keep
    // whatever they held before.
    reference.clear();
    if (!parent)
        return false;
    if (parent->hasAttribute(u"Reference")) {
        reference = ToUtf8(parent->getAttribute(u"Reference"));
    } else if (referenceRequired) {
        LogError("Reference is required");
        return false;
    }
    // When the Reference attribute is absent and not required, reference stays empty and parsing
    // goes on.
    return ParseSlContentChild(parent, content, kind, serializeXml, readBase64);
}

std::string SerializeXmlContent(const DOMElement* xmlContent)
{
    std::string content = SerializeChildNodesAsMarkup(xmlContent);
    // When the child nodes give no markup, the first child node is serialized on its own instead.
    if (content.empty())
        content = SerializeDomNode(xmlContent->getFirstChild());
    return content;
}

bool ParseSlContentChild(const DOMElement* parent, std::string& content, int& kind, bool serializeXml,
                         bool readBase64)
{
    // Each recognized child overwrites content and kind, so the last one wins. Unknown children
    // are logged but do not fail the parse. With no recognized child, kind is left unchanged and
    // the result is still true.
    for (DOMElement* child = FirstChildElement(parent); child; child = NextSiblingElement(child)) {
        const std::string local = LocalName(child);
        // rfind with position 0 tests for a prefix, so any local name that begins with
        // "XMLContent" matches.
        if (local.rfind("XMLContent", 0) == 0) {
            kind = kXmlContent;
            content = serializeXml ? SerializeXmlContent(child) : std::string();
            DOMNamedNodeMap* attributes = child->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                DOMNode* attribute = attributes->item(i);
                // An attribute whose local name starts with "space" and whose value starts with
                // "preserve" (as in xml:space="preserve") changes the kind to kXmlContentPreserve.
                if (LocalName(attribute).rfind("space", 0) == 0 &&
                    ToUtf8(attribute->getNodeValue()).rfind("preserve", 0) == 0)
                    kind = kXmlContentPreserve;
            }
        } else if (local.rfind("Base64Content", 0) == 0) {
            kind = kBase64Content;
            content = readBase64 ? ElementText(child) : std::string();
        } else if (local.rfind("LocRefContent", 0) == 0) {
            kind = kLocRefContent;
            content = ElementText(child);
        } else {
            LogError("Unknown Content Type");
            LogError(local);
        }
    }
    return true;
}

namespace {
// One table row: a hash number and a pointer to its URI string.
struct HashUri {
    int number;
    const std::string* uri;
};
// SHA-224 has two rows so that both of its URIs are recognized when read. The earlier row is the
// one written.
const HashUri kDigests[] = {
    {kHashSha1, &Uri::kSha1},     {kHashRipemd160, &Uri::kRipemd160}, {kHashSha224, &Uri::kSha224},
    {kHashSha224, &Uri::kSha224More}, {kHashSha256, &Uri::kSha256}, {kHashSha512, &Uri::kSha512},
    {kHashSha384, &Uri::kSha384},
};
struct SigUri {
    int number;
    const std::string* rsa;
    const std::string* ecdsa;
};
// There is no SHA-224 row here, so GetSigAlgorithm for SHA-224 logs an error and returns empty
// text.
const SigUri kSignatures[] = {
    {kHashSha1, &Uri::kRsaSha1, &Uri::kEcdsaSha1},
    {kHashRipemd160, &Uri::kRsaRipemd160, &Uri::kEcdsaRipemd160},
    {kHashSha256, &Uri::kRsaSha256, &Uri::kEcdsaSha256},
    {kHashSha512, &Uri::kRsaSha512, &Uri::kEcdsaSha512},
    {kHashSha384, &Uri::kRsaSha384, &Uri::kEcdsaSha384},
};
}  // namespace

int GetHashAlgorithm(const std::string& uri)
{
    for (const HashUri& entry : kDigests)
        if (*entry.uri == uri)
            return entry.number;
    LogError("GetHashAlgorithm: unknown hashing algorithm: " + uri);
    return kHashUnknown;
}

std::string GetHashAlgorithmUri(int hash)
{
    // The first entry of a number is the form written (SHA-224: the XML
    // Encryption namespace's; the xmldsig-more form is only read).
    for (const HashUri& entry : kDigests)
        if (entry.number == hash)
            return *entry.uri;
    LogError("GetHashAlgorithmUri: unknown hashing algorithm");
    return {};
}

int GetHashFromSigAlgorithm(const std::string& uri)
{
    for (const SigUri& entry : kSignatures)
        if (*entry.rsa == uri || *entry.ecdsa == uri)
            return entry.number;
    // This Security Layer ECDSA URI names no hash, so SHA-1 is returned for it.
    if (uri == Uri::kSlEcdsa)
        return kHashSha1;
    LogError("GetHashFromSigAlgorithm: unknown signing algorithm: " + uri);
    return kHashUnknown;
}

std::string GetSigAlgorithm(int keyType, int hash)
{
    // Key types other than EC and RSA return empty text without any log line.
    if (keyType != kKeyEc && keyType != kKeyRsa)
        return {};
    for (const SigUri& entry : kSignatures)
        if (entry.number == hash)
            return keyType == kKeyRsa ? *entry.rsa : *entry.ecdsa;
    LogError(keyType == kKeyRsa ? "GetSigAlgortithmForRsa: unknown hashing algorithm"
                                : "GetSigAlgortithmForEcdsa: unknown hashing algorithm");
    return {};
}

}  // namespace Filigree

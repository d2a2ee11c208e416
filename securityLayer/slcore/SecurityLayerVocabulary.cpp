/*
 * Translates between the Security Layer vocabulary and the engine's constants: root element names
 * to request kinds and back, namespace URIs to versions, versions to answer namespaces and
 * prefixes, and MIME types to content kinds. It also serialises a Xerces DOM node to a string.
 * ReadSecurityLayerXml reads only a request's root. SniffRoot converts the text to UTF-8 and
 * refuses it when a tag scan (NestingDepth) finds it nested past MAX_REQUEST_NESTING_DEPTH.
 * Otherwise it parses the text with rapidxml under the request's work budget and takes the root's
 * local name and the namespace declared for its prefix.
 */
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

#include <exception>
#include <vector>

#include <rapidxml.hpp>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "libs/logging/LibLogging.h"
#include "libs/common/Charset.h"
#include "libs/common/StringHelpers.h"
#include "libs/workbudget/WorkBudget.h"

XERCES_CPP_NAMESPACE_USE

namespace {

// One row per request kind: the kind, the root element name matched ignoring ASCII case, and the
// text logged when it matches.
struct KindEntry {
    int kind;
    const char* element;
    const char* logName;
};

// Root names missing here give TypeUnknown, and kinds missing here give "Unknown" in
// GetSecurityLayerRequestName, apart from ErrorResponseType.
const KindEntry kKinds[] = {
    {CreateXMLSignatureRequest, "CreateXMLSignatureRequest", "Create_Signature_XMLDSIG"},
    {CreateCMSSignatureRequest, "CreateCMSSignatureRequest", "Create_Signature_CMS"},
    {VerifyXMLSignatureRequest, "VerifyXMLSignatureRequest", "VerifyXMLSignatureRequest"},
    {VerifyCMSSignatureRequest, "VerifyCMSSignatureRequest", "VerifyCMSSignatureRequest"},
    {EncryptXMLRequest, "EncryptXMLRequest", "EncryptXMLRequest"},
    {EncryptCMSRequest, "EncryptCMSRequest", "EncryptCMSRequest"},
    {DecryptXMLRequest, "DecryptXMLRequest", "DecryptXMLRequest"},
    {DecryptCMSRequest, "DecryptCMSRequest", "DecryptCMSRequest"},
    {CreateHashRequest, "CreateHashRequest", "CreateHashRequest"},
    {VerifyHashRequest, "VerifyHashRequest", "VerifyHashRequest"},
    {InfoboxAvailableRequest, "InfoboxAvailableRequest", "InfoboxAvailableRequest"},
    {InfoboxCreateRequest, "InfoboxCreateRequest", "InfoboxCreateRequest"},
    {InfoboxDeleteRequest, "InfoboxDeleteRequest", "InfoboxDeleteRequest"},
    {InfoboxReadRequest, "InfoboxReadRequest", "InfoboxReadRequest"},
    {InfoboxUpdateRequest, "InfoboxUpdateRequest", "InfoboxUpdateRequest"},
    {NullOperationRequest, "NullOperationRequest", "NullOperationRequest"},
    {GetPropertiesRequest, "GetPropertiesRequest", "GetPropertiesRequest"},
    {GetStatusRequest, "GetStatusRequest", "GetStatusRequest"},
    {CardManagementRequest, "CardManagementRequest", "CardManagementRequest"},
    {CardChannelRequest, "CardChannelRequest", "CardChannelRequest"},
};

void LogMessage(const std::string& text) { Logger::getHandle()->Message(text); }
void LogError(const std::string& text) { Logger::getHandle()->Error(text); }

// Skips from pos (just behind an opening sequence) to just behind the
// closing text; npos when it never comes.
size_t SkipPast(const std::string& text, size_t pos, const char* closing)
{
    // For "<!-- a -->b" with pos 4, the closing "-->" is found at 7 and 10 is returned, the index
    // of 'b'. The npos result makes the caller's scan loop stop.
    const size_t end = text.find(closing, pos);
    return end == std::string::npos ? std::string::npos : end + std::char_traits<char>::length(closing);
}

bool IsXmlBlank(char c)
{
    // Only these four count as blanks, so any other control character is read as part of a name.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A character the parser takes into an attribute name.
bool IsAttributeNameChar(char c)
{
    // Quotes are not excluded, so a quote met before an '=' counts as a name character.
    return !IsXmlBlank(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!' && c != '\0';
}

// The deepest element nesting of a document, counted over its tags without
// parsing it; stops counting once limit is passed. Comments, CDATA sections,
// processing instructions and the document type declaration are skipped.
int NestingDepth(const std::string& text, int limit)
{
    // depth is the number of elements open at the current tag. deepest is the largest depth seen
    // so far and never falls.
    int depth = 0;
    int deepest = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        pos = text.find('<', pos);
        if (pos == std::string::npos)
            break;
        // An unterminated comment, CDATA section or processing instruction yields npos, which ends
        // the scan with the depth counted so far.
        if (text.compare(pos, 4, "<!--") == 0) {
            pos = SkipPast(text, pos + 4, "-->");
        } else if (text.compare(pos, 9, "<![CDATA[") == 0) {
            pos = SkipPast(text, pos + 9, "]]>");
        } else if (text.compare(pos, 2, "<?") == 0) {
            pos = SkipPast(text, pos + 2, "?>");
        } else if (text.compare(pos, 2, "<!") == 0) {
            // Declaration. Only "<!DOCTYPE" and a blank (spelled so, as the
            // parser requires) may hold an internal subset in brackets; any
            // other declaration ends at its first '>', as the parser reads it.
            const bool doctype = text.compare(pos, 9, "<!DOCTYPE") == 0 && pos + 9 < text.size() &&
                                 IsXmlBlank(text[pos + 9]);
            int brackets = 0;
            size_t i = pos + 2;
            for (; i < text.size(); ++i) {
                // Brackets only count in a document type declaration. For "<!DOCTYPE r [<!ELEMENT
                // r ANY>]>", the inner '>' is passed over at one open bracket, and the final '>'
                // ends it.
                if (doctype && text[i] == '[')
                    ++brackets;
                else if (doctype && text[i] == ']')
                    --brackets;
                else if (text[i] == '>' && brackets <= 0)
                    break;
            }
            // A declaration with no closing '>' ends the scan.
            pos = i < text.size() ? i + 1 : std::string::npos;
        } else if (text.compare(pos, 2, "</") == 0) {
            // End tags are not matched to their start tags. Each one lowers depth by one.
            --depth;
            pos = SkipPast(text, pos + 2, ">");
        } else {
            // A start tag, read as the parser reads it: the element name, then
            // attributes (name, '=', quoted value). A quote is a value's quote
            // only after an attribute's '='; elsewhere it is a name character.
            const size_t size = text.size();
            // Traced on "<a b='>'>": the name ends at the blank (index 2), and attribute b's
            // quoted value runs from 5 to the quote at 7, so i is 8. That '>' ends the tag and
            // depth becomes 1, although a '>' sits inside the value.
            size_t i = pos + 1;
            while (i < size && !IsXmlBlank(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '?' &&
                   text[i] != '\0')
                ++i;
            for (;;) {
                while (i < size && IsXmlBlank(text[i]))
                    ++i;
                // At "/>" this breaks on '/', which is not '>', so an empty element adds no depth.
                // pos then moves past the '/'.
                if (i >= size || !IsAttributeNameChar(text[i]))
                    break;
                while (i < size && IsAttributeNameChar(text[i]))
                    ++i;
                while (i < size && IsXmlBlank(text[i]))
                    ++i;
                if (i >= size || text[i] != '=')
                    break;
                ++i;
                while (i < size && IsXmlBlank(text[i]))
                    ++i;
                if (i >= size || (text[i] != '"' && text[i] != '\''))
                    break;
                // An unclosed quote sets i to the text's size, and the check below ends the scan
                // without counting the tag.
                const size_t close = text.find(text[i], i + 1);
                i = close == std::string::npos ? size : close + 1;
            }
            if (i >= size)
                break;
            if (text[i] == '>') {
                ++depth;
                if (depth > deepest)
                    deepest = depth;
                // The scan stops once limit is passed, so the value returned then is always limit
                // + 1, not the document's full depth.
                if (deepest > limit)
                    return deepest;
            }
            // "/>" closes an empty element; anything else is malformed and the
            // parser stops there, so counting on past it is harmless.
            pos = i + 1;
        }
    }
    return deepest;
}

bool SniffRoot(const std::string& requestText, std::string& name, std::string& namespaceUri)
{
    // The copy and the parser's nodes are the request's work: they count on
    // its budget's memory and clocks, and a request larger than that allows
    // stops here (the caller tells that apart by the spent budget).
    WorkBudget::Scope scope;
    rapidxml::xml_document<char> doc;
    doc.set_allocator(&WorkBudget::ParserAllocate, &WorkBudget::ParserFree);
    std::string text;
    try {
        // Charged before the UTF-8 copy is made, counting its terminating byte too.
        scope.Get().Charge(requestText.size() + 1);
        text = ToUtf8(requestText);
        // The depth is measured on the same UTF-8 text the parser gets, so a document nested past
        // the limit never reaches rapidxml.
        if (NestingDepth(text, MAX_REQUEST_NESTING_DEPTH) > MAX_REQUEST_NESTING_DEPTH) {
            LogError("error parsing xml (ReadSecurityLayerXml)");
            return false;
        }
        // The parser works in the text's own (terminated) buffer: a request
        // may be tens of megabytes, and the copy is no longer needed after
        // sniffing.
        WorkBudget::Parsing parsing;
        // rapidxml parses in place and its node names and values point into text. Text must
        // therefore stay alive and unchanged until the reads below are done, which holds because
        // it is a local of this function.
        doc.parse<rapidxml::parse_default>(text.data());
    } catch (const WorkBudget::Exceeded&) {
        LogError(std::string("error parsing xml (ReadSecurityLayerXml): work budget exceeded (") +
                 scope.Get().Reason() + ")");
        return false;
    } catch (const rapidxml::parse_error&) {
        LogError("error parsing xml (ReadSecurityLayerXml)");
        return false;
    } catch (const std::exception&) {
        LogError("error parsing xml (ReadSecurityLayerXml)");
        return false;
    }

    rapidxml::xml_node<char>* node = doc.first_node();
    if (!node) {
        LogError("xmlDoc first child is NULL (ReadSecurityLayerXml)");
        return false;
    }
    // Any leading node that is not an element is stepped over to reach the root element.
    while (node && node->type() != rapidxml::node_element)
        node = node->next_sibling();
    if (!node) {
        LogError("first child not found (ReadSecurityLayerXml)");
        return false;
    }

    // Split at the first colon only. "sl:CreateHashRequest" looks up "xmlns:sl" with the local
    // name "CreateHashRequest", while an unprefixed root looks up plain "xmlns".
    const std::string qualified(node->name(), node->name_size());
    std::string attributeName = "xmlns";
    std::string localName = qualified;
    const size_t colon = qualified.find(':');
    if (colon != std::string::npos) {
        attributeName = "xmlns:" + qualified.substr(0, colon);
        localName = qualified.substr(colon + 1);
    }
    // The name is set before the namespace is looked for, so a false result can still leave name
    // filled.
    name = localName;

    for (rapidxml::xml_attribute<char>* attribute = node->first_attribute(); attribute;
         attribute = attribute->next_attribute()) {
        // Attribute names are compared exactly, unlike the kind lookup, and the first match wins.
        if (std::string(attribute->name(), attribute->name_size()) == attributeName) {
            namespaceUri.assign(attribute->value(), attribute->value_size());
            LogMessage("ReadSecurityLayerXml returns true");
            return true;
        }
    }
    // A root with no declaration for its own prefix fails, even when its name is a known kind.
    LogMessage("namespace not found (ReadSecurityLayerXml)");
    return false;
}

// Equal ignoring ASCII case, over the whole length of both.
bool SameNameNoCase(const std::string& name, const char* element)
{
    // Only A to Z are folded. Every other byte, including each byte of a UTF-8 sequence, must
    // match exactly.
    const size_t length = std::char_traits<char>::length(element);
    if (name.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char a = name[i];
        char b = element[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

// A front-to-back scan where the first case-insensitive match wins. For example,
// "createxmlsignaturerequest" logs "Create_Signature_XMLDSIG" and returns
// CreateXMLSignatureRequest.
int GetSecurityLayerRequestType(const std::string& elementName)
{
    for (const KindEntry& entry : kKinds) {
        if (SameNameNoCase(elementName, entry.element)) {
            LogMessage(entry.logName);
            return entry.kind;
        }
    }
    LogMessage("TypeUnknown");
    return TypeUnknown;
}

std::string GetSecurityLayerRequestName(int kind)
{
    // ErrorResponseType has no row in kKinds, so it is answered here first.
    if (kind == ErrorResponseType)
        return "ErrorResponse";
    for (const KindEntry& entry : kKinds) {
        if (entry.kind == kind)
            return entry.element;
    }
    return "Unknown";
}

int GetSecurityLayerVersion(const std::string& namespaceUri)
{
    struct Entry {
        const char* uri;
        int version;
    };
    static const Entry entries[] = {
        {ns::SL12, SL_VERSION_12},
        {ns::SL11, SL_VERSION_11},
        {ns::EXT10, SL_VERSION_EXT_10},
        {ns::EXT11, SL_VERSION_EXT_11},
    };
    // The length test makes this a whole-string match ignoring case. A URI with anything appended
    // matches no version and gives SL_VERSION_NONE.
    for (const Entry& entry : entries) {
        if (namespaceUri.size() == std::char_traits<char>::length(entry.uri) &&
            StrCompareNoCase(namespaceUri, entry.uri) == 0)
            return entry.version;
    }
    return SL_VERSION_NONE;
}

std::string GetSecurityLayerNamespace(int version, int kind)
{
    switch (version) {
    case SL_VERSION_11:
        // Version 1.1 answers for these four kinds carry ns::SL10, not ns::SL11.
        if (kind == InfoboxAvailableRequest || kind == InfoboxReadRequest || kind == GetStatusRequest ||
            kind == ErrorResponseType)
            return ns::SL10;
        return ns::SL11;
    case SL_VERSION_EXT_10:
        return ns::EXT10;
    case SL_VERSION_EXT_11:
        return ns::EXT11;
    // Any other version, including SL_VERSION_NONE, gets ns::SL12.
    default:
        return ns::SL12;
    }
}

std::string GetSecurityLayerPrefix(int version)
{
    switch (version) {
    case SL_VERSION_11: return "sl11";
    case SL_VERSION_EXT_10:
    case SL_VERSION_EXT_11: return "slext";
    default: return "sl";
    }
}

int MimeToContentType(const std::string& mime)
{
    struct Entry {
        const char* prefix;
        int type;
    };
    static const Entry entries[] = {
        {"text/plain", CONTENT_TEXT_PLAIN},
        {"text/xml", CONTENT_TEXT_XML},
        {"text/html", CONTENT_TEXT_HTML},
        {"application/xhtml+xml", CONTENT_XHTML},
        {"application/xml", CONTENT_APPLICATION_XML},
        {"application/pdf", CONTENT_PDF},
        {"application/octet-stream", CONTENT_OCTET_STREAM},
    };
    // This is a case-insensitive prefix match, so "Text/XML; charset=UTF-8" gives
    // CONTENT_TEXT_XML. An empty or unlisted type is logged and gives CONTENT_NONE.
    for (const Entry& entry : entries) {
        if (StrStartsWithNoCase(mime, entry.prefix))
            return entry.type;
    }
    LogError("Unbekannter ContentType: " + mime);
    return CONTENT_NONE;
}

bool WriteDOMNodeToString(const DOMNode* node, std::string& out)
{
    // Cleared first, so every false result leaves out empty.
    out.clear();
    if (!node)
        return false;
    try {
        const DOMNode::NodeType type = node->getNodeType();
        // Text and CDATA nodes give their raw value without markup. Every other node type goes
        // through the LS serializer.
        if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
            out = XMLChToString(node->getNodeValue());
            return true;
        }
        MemBufFormatTarget target(1023);
        static const XMLCh kLs[] = {chLatin_L, chLatin_S, chNull};
        DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(kLs);
        if (!implementation)
            return false;
        DOMLSSerializer* serializer = implementation->createLSSerializer();
        DOMLSOutput* output = implementation->createLSOutput();
        output->setByteStream(&target);
        // Both objects are released before rethrowing, so the outer handlers log the error with
        // nothing left allocated.
        try {
            serializer->write(node, output);
        } catch (...) {
            output->release();
            serializer->release();
            throw;
        }
        const char* bytes = reinterpret_cast<const char*>(target.getRawBuffer());
        const size_t length = target.getLen();
        // Copies up to the first NUL byte or the buffer's length, whichever comes first.
        size_t end = 0;
        while (end < length && bytes[end] != '\0')
            ++end;
        out.assign(bytes, end);
        output->release();
        serializer->release();
        return true;
    } catch (const XMLException& e) {
        Logger::getHandle()->Write("XML-Error while serializing DOM Document: ", XMLChToString(e.getMessage()),
                                   Logger::TypeError);
    } catch (const DOMException& e) {
        Logger::getHandle()->Write("DOM-Error while serializing DOM Document: ", XMLChToString(e.getMessage()),
                                   Logger::TypeError);
    } catch (...) {
        LogError("Error while serializing DOM Document");
    }
    // Each catch above falls through to here, so any exception ends with an empty string and
    // false.
    out.clear();
    return false;
}

bool ReadSecurityLayerXml(const std::string& requestText, std::string& name, std::string& namespaceUri)
{
    LogMessage("ReadSecurityLayerXml rapidxml");
    // On failure, name and namespaceUri are left as SniffRoot set them, possibly partly filled.
    const bool found = SniffRoot(requestText, name, namespaceUri);
    if (!found)
        LogMessage("ReadSecurityLayerXml returns false");
    return found;
}

// The same scan as the one guarding ReadSecurityLayerXml. Past the limit it returns limit + 1.
int XmlNestingDepth(const std::string& text, int limit) { return NestingDepth(text, limit); }

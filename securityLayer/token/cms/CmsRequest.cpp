/*
 * Reads a CreateCMSSignatureRequest document into the request's fields and builds the response
 * text. parse walks the DOM from the root's attributes through DataObject to metainfo, content and
 * excludedbyterange, setting errorFlag on failure and stopping the walk once it is set. Content is
 * Base64 text taken inline, from form parameters, or from a URL that LoadReference fetches later
 * with the function given to SetCmsReferenceGetFunction; an excluded byte range applies to the
 * decoded bytes in rawContent. The response holds either Base64 text, written by Base64Response
 * without a DOM, or a DOM document, and getResponse serialises whichever SetCmsSignature stored
 * last.
 */
#include "securityLayer/token/cms/CmsRequest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "libs/base64/Base64.h"
#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

XERCES_CPP_NAMESPACE_USE

namespace Quillon {

namespace {

// A function-local static, so the fetch function exists before first use; it stays empty until
// SetCmsReferenceGetFunction is called.
CmsReferenceGetFunction& ReferenceGet()
{
    static CmsReferenceGetFunction get;
    return get;
}

Logger* Log()
{
    return Logger::getHandle();
}

// The text of an element: its text and CDATA children joined, so comments
// and processing instructions between them are no part of it.
std::string ElementText(const DOMElement* element)
{
    std::string text;
    for (const DOMNode* n = element->getFirstChild(); n != nullptr; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::TEXT_NODE || n->getNodeType() == DOMNode::CDATA_SECTION_NODE)
            text += XMLChToString(n->getNodeValue());
    return text;
}

// True for any text or CDATA child, even whitespace only; KeyboxIdentifier uses it to reject an
// element with no text at all.
bool HasText(const DOMElement* element)
{
    for (const DOMNode* n = element->getFirstChild(); n != nullptr; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::TEXT_NODE || n->getNodeType() == DOMNode::CDATA_SECTION_NODE)
            return true;
    return false;
}

// The text of an element's first child; "" without one.
std::string FirstChildText(const DOMElement* element)
{
    // Unlike ElementText, only the first child node is read, whatever its type.
    const DOMNode* child = element->getFirstChild();
    return child != nullptr ? XMLChToString(child->getNodeValue()) : std::string();
}

bool NameIs(const DOMNode* node, const char* name)
{
    // Compares the local name without case, so a prefix is ignored and MetaInfo matches metainfo.
    return StrCompareNoCase(LocalNameOf(node), name) == 0;
}

std::string EncodeBase64(const std::vector<unsigned char>& bytes)
{
    std::string out;
    Base64Encode(bytes, out);
    return out;
}

// Only Base64 digits, padding and line breaks: text that needs no escaping
// in XML apart from the carriage return.
bool IsBase64Text(const std::string& text)
{
    // The table is built once, on the first call.
    static const auto table = [] {
        std::array<bool, 256> allowed{};
        for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n"))
            allowed[static_cast<unsigned char>(c)] = true;
        return allowed;
    }();
    // Empty text does not count as Base64, so an empty signature takes the DOM path.
    if (text.empty())
        return false;
    for (const char c : text)
        if (!table[static_cast<unsigned char>(c)])
            return false;
    return true;
}

// The complete response around Base64 text, written as the DOM serialiser
// writes it: the declaration, the root with its namespace declarations (the
// "sl" one first), and every carriage return as a character reference.
std::string Base64Response(const std::string& prefix, const std::string& ns, const std::string& text)
{
    const std::string root = prefix + ":CreateCMSSignatureResponse";
    // The sl binding is always written because the child is named sl:CMSSignature; another prefix
    // is bound to the same namespace as well.
    std::string open = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><" + root + " xmlns:sl=\"" + ns + "\"";
    if (prefix != "sl")
        open += " xmlns:" + prefix + "=\"" + ns + "\"";
    open += "><sl:CMSSignature>";
    const std::string close = "</sl:CMSSignature></" + root + ">";
    // Each carriage return grows from one byte to the five of &#xD;, hence four extra bytes each:
    // AB\r\nCD becomes AB&#xD;\nCD.
    const size_t returns = static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
    std::string out;
    out.reserve(open.size() + text.size() + returns * 4 + close.size());
    out += open;
    size_t start = 0;
    for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', start)) {
        out.append(text, start, at - start);
        out += "&#xD;";
        start = at + 1;
    }
    out.append(text, start, std::string::npos);
    out += close;
    return out;
}

// The whole response goes to the log only when debug lines are written.
void LogResponse(const std::string& xml)
{
    Logger* log = Log();
    if (log->enabled && log->level >= 4 && log->IsOpen())
        LogDebugXml("getResponse returns:", xml);
}

// An XMLCh string owned for one call.
struct X {
    // Transcodes on construction and releases in the destructor, so the buffer is freed on every
    // exit, exceptions included; copying is deleted to keep one owner.
    explicit X(const std::string& text) : s(XMLString::transcode(text.c_str())) {}
    ~X() { XMLString::release(&s); }
    X(const X&) = delete;
    X& operator=(const X&) = delete;
    XMLCh* s;
};

}  // namespace

void SetCmsReferenceGetFunction(CmsReferenceGetFunction get)
{
    // Replaces any earlier function; an empty one makes every fetch in LoadReference fail.
    ReferenceGet() = std::move(get);
}

int ParseRangeNumber(const std::string& text)
{
    // Literal 0 is the only text that yields 0; other text parsing to zero, such as 00 or -0,
    // yields -1, which RangeRefused treats as an end not given.
    if (text == "0")
        return 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoll skips leading whitespace and stops at the first non-digit, so 12abc gives 12; text
    // with no number at all throws.
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin)
        throw RangeNumberError{"invalid stol argument"};
    // Values outside int32 throw too; parse's catch-all turns either exception into errorFlag.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        throw RangeNumberError{"stol argument out of range"};
    return value == 0 ? -1 : static_cast<int>(value);
}

void CreateCmsSignatureRequest::parse(const std::string& input)
{
    const std::string where = " (CreateCmsSignatureRequest::parse(std::string input))";
    try {
        CardRequestDocument parser;
        _parseDoc(parser.Parse(input));
        // With a URL pending the content is not known yet, so this check waits for LoadReference.
        if (!errorFlag && referenceUrl.empty() && RangeRefused()) {
            Log()->Error("ExcludedByteRange liegt nicht im Content" + where);
            errorFlag = true;
        }
    } catch (const XMLException& e) {
        Log()->Error("XMLException beim Parsen des XML Dokuments" + where + " " + XMLChToString(e.getMessage()));
        errorFlag = true;
    } catch (const DOMException& e) {
        Log()->Error("DOMException beim Parsen des XML Dokuments" + where + " " + XMLChToString(e.getMessage()));
        errorFlag = true;
    } catch (...) {
        // Malformed text (the parser's SAXParseException) and a range number
        // that is none end up here.
        Log()->Error("Fehler beim Parsen des XML Dokuments" + where);
        errorFlag = true;
    }
}

void CreateCmsSignatureRequest::_parseDoc(const DOMDocument* document)
{
    Log()->Message("CreateCmsSignatureRequest::_parseDoc");
    if (document == nullptr) {
        Log()->Error("XML Document == NULL (CreateCmsSignatureRequest::_parseDoc())");
        errorFlag = true;
        return;
    }
    const DOMElement* root = document->getDocumentElement();
    if (root == nullptr) {
        Log()->Error("FirstChild == NULL (CreateCmsSignatureRequest::_parseDoc())");
        errorFlag = true;
        return;
    }
    const DOMNamedNodeMap* attributes = root->getAttributes();
    // structure becomes 2 for enveloping and 1 for detached, without case; any other value leaves
    // it unchanged. PAdESCompatibility is true only for 1 or true.
    for (XMLSize_t i = 0; attributes != nullptr && i < attributes->getLength(); ++i) {
        const DOMNode* a = attributes->item(i);
        const std::string value = XMLChToString(a->getNodeValue());
        if (NameIs(a, "structure")) {
            if (StrCompareNoCase(value, "enveloping") == 0)
                structure = 2;
            else if (StrCompareNoCase(value, "detached") == 0)
                structure = 1;
        } else if (NameIs(a, "PAdESCompatibility")) {
            padesCompatibility = value == "1" || StrCompareNoCase(value, "true") == 0;
        }
    }
    // The loop ends as soon as a child sets errorFlag, so later elements are not read; a later
    // KeyboxIdentifier overwrites an earlier one.
    for (const DOMNode* n = root->getFirstChild(); n != nullptr && !errorFlag; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const auto* element = static_cast<const DOMElement*>(n);
        if (NameIs(n, "KeyboxIdentifier")) {
            if (!HasText(element)) {
                Log()->Error("KeyboxIdentifier == NULL (CreateCmsSignatureRequest::_parseDoc())");
                errorFlag = true;
                return;
            }
            keyboxIdentifier = ElementText(element);
        } else if (NameIs(n, "DataObject")) {
            _DoDataObject(element);
        }
    }
}

void CreateCmsSignatureRequest::_DoDataObject(const DOMElement* element)
{
    Log()->Message("CreateCmsSignatureRequest::_DoDataObject");
    // Children are handled in document order; extractRawContent decodes whatever content holds
    // when excludedbyterange is reached.
    for (const DOMNode* n = element->getFirstChild(); n != nullptr && !errorFlag; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const auto* child = static_cast<const DOMElement*>(n);
        if (NameIs(n, "metainfo"))
            _DoMetaData(child);
        else if (NameIs(n, "content"))
            _DoContent(child);
        else if (NameIs(n, "excludedbyterange"))
            _DoExcludedByteRange(child);
    }
}

void CreateCmsSignatureRequest::_DoMetaData(const DOMElement* element)
{
    Log()->Message("CreateCmsSignatureRequest::_DoMetaData");
    // The last MimeType wins; its first child's text is mapped to a content type constant.
    for (const DOMNode* n = element->getFirstChild(); n != nullptr && !errorFlag; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && NameIs(n, "MimeType"))
            contentType = MimeToContentType(FirstChildText(static_cast<const DOMElement*>(n)));
}

void CreateCmsSignatureRequest::_DoContent(const DOMElement* element)
{
    Log()->Message("CreateCmsSignatureRequest::_DoContent");
    X referenceName("Reference");
    const DOMAttr* reference = element->getAttributeNode(referenceName.s);
    // An empty Reference is no reference: the inline content is taken.
    if (reference != nullptr && XMLString::stringLen(reference->getValue()) > 0) {
        _DoContentReference(XMLChToString(reference->getValue()));
        return;
    }
    // Each Base64Content replaces the previous one and drops any pending URL and decoded bytes.
    for (const DOMNode* n = element->getFirstChild(); n != nullptr && !errorFlag; n = n->getNextSibling()) {
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && NameIs(n, "Base64Content")) {
            content = FirstChildText(static_cast<const DOMElement*>(n));
            contentKind = 1;
            referenceUrl.clear();
            rawContent.clear();
            // Content that is not Base64 would otherwise be signed as nothing.
            std::vector<unsigned char> probe;
            // Text of only whitespace and padding may decode to nothing and is accepted; anything
            // else the decoder returns 0 for is an error.
            if (Base64Decode(content, probe) == 0 && content.find_first_not_of(" \t\r\n=") != std::string::npos) {
                Log()->Error("Base64Content ist nicht Base64 (CreateCmsSignatureRequest::_DoContent())");
                errorFlag = true;
            }
        }
    }
}

void CreateCmsSignatureRequest::_DoContentReference(const std::string& reference)
{
    Log()->Message("CreateCmsSignatureRequest::_DoContentReference");
    // Every content field is reset first, so each branch below starts from no content and
    // contentKind 0.
    contentKind = 0;
    content.clear();
    rawContent.clear();
    referenceUrl.clear();
    rangeAfterReference = false;
    // Matches http and https alike, without case.
    if (StrStartsWithNoCase(reference, "http")) {
        // Fetched by LoadReference, after the access decision allowed the request.
        referenceUrl = reference;
        contentKind = 1;
    } else if (reference.size() >= 10 && StrStartsWithNoCase(reference, "formdata:")) {
        const std::string name = reference.substr(9);
        Log()->Message("CreateCmsSignatureRequest::_DoContentReference Found formdata: " + name + "\n");
        // The first parameter whose key matches without case is taken; without a match only an
        // error line is logged, and the content stays empty with contentKind 0.
        for (const auto& [key, parameter] : formParameters) {
            if (StrCompareNoCase(key, name) == 0) {
                content = EncodeBase64(std::vector<unsigned char>(parameter.data.begin(), parameter.data.end()));
                contentKind = 1;
                return;
            }
        }
        Log()->Error("CreateCmsSignatureRequest::_DoContentReference Referenced form data is not in form parameters");
    } else if (reference.size() >= 3 && reference[0] == '#') {
        Log()->Debug("same-document reference not-yet-implemented");
        Log()->Error("Sorry Load Local Reference Failed: same-document reference #xxx not yet implemented");
    } else {
        Log()->Error("Sorry Load Local Reference Failed");
    }
}

bool CreateCmsSignatureRequest::LoadReference()
{
    if (referenceUrl.empty())
        return true;
    // The URL is cleared before the fetch, so a second call returns true without fetching again.
    const std::string url = referenceUrl;
    referenceUrl.clear();
    std::vector<unsigned char> body;
    const CmsReferenceGetFunction& get = ReferenceGet();
    const bool loaded = get && get(url, body);
    // A failed fetch, or no registered function, still sets content: the Base64 of an empty body.
    if (!loaded) {
        Log()->Error("Unable to load Reference from URI (CreateCmsSignatureRequest::_DoContentReference())");
        errorFlag = true;
        body.clear();
    }
    content = EncodeBase64(body);
    contentKind = 1;
    // The downloaded bytes become rawContent only when an excluded range came after the reference.
    if (rangeAfterReference)
        rawContent = std::move(body);
    // Checked only after a successful fetch; a refused range returns false even though the bytes
    // loaded.
    if (loaded && RangeRefused()) {
        Log()->Error("ExcludedByteRange liegt nicht im Content (CreateCmsSignatureRequest::LoadReference())");
        errorFlag = true;
        return false;
    }
    return loaded;
}

void CreateCmsSignatureRequest::_DoExcludedByteRange(const DOMElement* element)
{
    Log()->Message("CreateCmsSignatureRequest::_DoExcludedByteRange");
    // Set even when neither From nor To is present.
    rangeGiven = true;
    for (const DOMNode* n = element->getFirstChild(); n != nullptr && !errorFlag; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        if (NameIs(n, "From"))
            excludedFrom = ParseRangeNumber(FirstChildText(static_cast<const DOMElement*>(n)));
        else if (NameIs(n, "To"))
            excludedTo = ParseRangeNumber(FirstChildText(static_cast<const DOMElement*>(n)));
    }
    // With a URL pending there is nothing to decode yet; LoadReference fills rawContent later.
    if (!referenceUrl.empty())
        rangeAfterReference = true;  // applies to the downloaded bytes
    else
        extractRawContent();
}

void CreateCmsSignatureRequest::extractRawContent()
{
    // Decodes at most once: bytes already in rawContent, from LoadReference or an earlier range,
    // are kept.
    if (!rawContent.empty())
        return;
    try {
        Log()->Debug("CreateCmsSignatureRequest::extractRawContent() - start b64Decode");
        Base64Decode(content, rawContent);
        Log()->Debug("CreateCmsSignatureRequest::extractRawContent() - end b64Decode");
    } catch (...) {
        // The decoder throws only when memory runs out.
        Log()->Error("Fehler beim Parsen des XML Dokuments (CreateCmsSignatureRequest::GetRawContent()");
        errorFlag = true;
    }
}

bool CreateCmsSignatureRequest::RangeInForce() const
{
    // Both ends non-negative, ordered, and To inside the bytes: with 10 bytes, 2..4 is in force
    // and 2..10 is not.
    return excludedFrom >= 0 && excludedTo >= 0 && excludedTo >= excludedFrom &&
           static_cast<size_t>(excludedTo) < rawContent.size();
}

bool CreateCmsSignatureRequest::RangeRefused() const
{
    // -1 stands for an end that was not given: no range, as before.
    if (!rangeGiven || excludedFrom == -1 || excludedTo == -1)
        return false;
    return !RangeInForce();
}

std::string CreateCmsSignatureRequest::GetToShowContent()
{
    if (!RangeInForce())
        return content;
    // Only the three text types show excluded bytes as two characters; the others show a zero byte
    // each.
    const bool text = contentType == CONTENT_TEXT_PLAIN || contentType == CONTENT_TEXT_XML ||
                      contentType == CONTENT_TEXT_HTML;
    std::vector<unsigned char> shown;
    shown.reserve(rawContent.size() + (text ? static_cast<size_t>(excludedTo - excludedFrom + 1) : 0));
    // For text each excluded byte becomes a backslash and 0, so abcdef with range 1..2 shows as
    // a\0\0def; the reserve adds one byte per excluded byte for that form.
    for (size_t i = 0; i < rawContent.size(); ++i) {
        if (i >= static_cast<size_t>(excludedFrom) && i <= static_cast<size_t>(excludedTo)) {
            if (text) {
                shown.push_back('\\');
                shown.push_back('0');
            } else {
                shown.push_back(0);
            }
        } else {
            shown.push_back(rawContent[i]);
        }
    }
    Log()->Debug("CreateCmsSignatureRequest::GetToShowContent() - start b64Encode");
    std::string out = EncodeBase64(shown);
    Log()->Debug("CreateCmsSignatureRequest::GetToShowContent() - end b64Encode");
    return out;
}

std::string CreateCmsSignatureRequest::GetToSignContent()
{
    // Without a range in force the Base64 content is returned unchanged.
    if (!RangeInForce())
        return content;
    // The excluded bytes are cut out, both ends included: abcdef with range 1..2 gives adef.
    std::vector<unsigned char> cut(rawContent.begin(), rawContent.begin() + excludedFrom);
    cut.insert(cut.end(), rawContent.begin() + excludedTo + 1, rawContent.end());
    Log()->Debug("CreateCmsSignatureRequest::GetToSignContent() - start b64Encode");
    std::string out = EncodeBase64(cut);
    Log()->Debug("CreateCmsSignatureRequest::GetToSignContent() - end b64Encode");
    return out;
}

std::vector<unsigned char> CreateCmsSignatureRequest::GetToSignBytes() const
{
    std::vector<unsigned char> out;
    if (!RangeInForce()) {
        // Without a range the content is decoded on each call; with one, rawContent already holds
        // the decoded bytes.
        Base64Decode(content, out);
        return out;
    }
    const auto from = static_cast<std::ptrdiff_t>(excludedFrom);
    const auto after = static_cast<std::ptrdiff_t>(excludedTo) + 1;
    out.reserve(rawContent.size() - static_cast<size_t>(after - from));
    out.insert(out.end(), rawContent.begin(), rawContent.begin() + from);
    out.insert(out.end(), rawContent.begin() + after, rawContent.end());
    return out;
}

// ---------------------------------------------------------------------------
// Response

CreateCmsSignatureResponse::CreateCmsSignatureResponse(int version_) : version(version_)
{
    // The DOM needs the parser library ready, also when no request was parsed
    // in this process; the initialisation is kept for the process's lifetime.
    static const bool initialised = [] {
        XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
}

CreateCmsSignatureResponse::~CreateCmsSignatureResponse()
{
    // The response owns the document and frees it with the DOM's release.
    if (document != nullptr)
        document->release();
}

bool CreateCmsSignatureResponse::SetCmsSignature(const std::string& cms)
{
    // Base64 text goes to the rvalue overload on a copy; each overload passes the other only the
    // case that one handles, so they never call each other in a loop.
    if (IsBase64Text(cms))
        return SetCmsSignature(std::string(cms));
    try {
        // The feature name Core, spelled as XMLCh characters.
        static const XMLCh core[] = {chLatin_C, chLatin_o, chLatin_r, chLatin_e, chNull};
        DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(core);
        if (implementation == nullptr) {
            Log()->Error("Fehler bei DOMImplementationRegistry::getDOMImplementation()");
            return false;
        }
        DOMDocument* fresh = implementation->createDocument();
        X name("sl:CMSSignature");
        // Base64 text is ASCII: widened directly, without the transcoder.
        std::u16string wide;
        wide.reserve(cms.size());
        bool ascii = true;
        // Stops at the first byte at or above 0x80; the transcoder then handles the whole text
        // instead.
        for (char c : cms) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
            wide.push_back(static_cast<char16_t>(c));
        }
        DOMElement* element = fresh->createElement(name.s);
        if (ascii) {
            element->appendChild(fresh->createTextNode(wide.c_str()));
        } else {
            X text(cms);
            element->appendChild(fresh->createTextNode(text.s));
        }
        // The old document is released only once the new one is complete, so an exception above
        // keeps the previous signature.
        fresh->appendChild(element);
        if (document != nullptr)
            document->release();
        document = fresh;
        // Storing a DOM discards any Base64 text; the two forms are exclusive.
        base64Text.clear();
        haveBase64Text = false;
        return true;
    } catch (const DOMException& e) {
        Log()->Error("Fehler beim Erstellen des Skeleton: " + XMLChToString(e.getMessage()));
    } catch (...) {
        Log()->Error("Fehler beim Erstellen des Skeleton");
    }
    return false;
}

bool CreateCmsSignatureResponse::SetCmsSignature(std::string&& cms)
{
    if (!IsBase64Text(cms))
        return SetCmsSignature(static_cast<const std::string&>(cms));
    if (document != nullptr)
        document->release();
    document = nullptr;
    // The text is moved in and the DOM dropped, so getResponse takes the string path.
    base64Text = std::move(cms);
    haveBase64Text = true;
    return true;
}

std::string CreateCmsSignatureResponse::getResponse()
{
    Log()->Message("CreateCmsSignatureResponse::getResponse()");
    // The stored text is handed out once: the flag is reset and the text moved away, so a second
    // call reaches the DOM path, finds no document and returns an empty string.
    if (haveBase64Text) {
        haveBase64Text = false;
        const std::string text = std::move(base64Text);
        base64Text.clear();
        std::string out = Base64Response(GetSecurityLayerPrefix(version), GetSecurityLayerNamespace(version, 0), text);
        LogResponse(out);
        return out;
    }
    if (document == nullptr)
        return std::string();
    std::string out;
    try {
        const std::string prefix = GetSecurityLayerPrefix(version);
        const std::string ns = GetSecurityLayerNamespace(version, 0);
        DOMElement* signature = document->getDocumentElement();
        // Only a document whose root is the CMSSignature element is wrapped.
        if (signature == nullptr || !NameIs(signature, "CMSSignature"))
            return std::string();
        X rootName(prefix + ":CreateCMSSignatureResponse");
        DOMElement* root = document->createElement(rootName.s);
        X xmlns("xmlns:" + prefix);
        X nsValue(ns);
        root->setAttribute(xmlns.s, nsValue.s);
        if (prefix != "sl") {
            // The child keeps its "sl:" name; bind that prefix as well.
            X xmlnsSl("xmlns:sl");
            root->setAttribute(xmlnsSl.s, nsValue.s);
        }
        // The signature element is moved under the new root, so this call changes the stored
        // document.
        document->removeChild(signature);
        root->appendChild(signature);
        document->appendChild(root);
        if (!WriteDOMNodeToString(document, out)) {
            Log()->Error("CreateCmsSignatureResponse::getResponse() - no data (error in WriteDOMNodeToString)");
            return std::string();
        }
    } catch (...) {
        Log()->Error("CreateCmsSignatureResponse::getResponse() - no data (error in WriteDOMNodeToString)");
        return std::string();
    }
    LogResponse(out);
    return out;
}

}  // namespace Quillon

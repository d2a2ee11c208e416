#include "securityLayer/token/viewer/SignedImages.h"

#include <algorithm>

#include <xercesc/dom/DOM.hpp>

#include "libs/common/Constants.h"
#include "libs/common/Charset.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/MarkupReading.h"

XERCES_CPP_NAMESPACE_USE

namespace secureviewer {

namespace {

// A change of the page's bytes: [from, to) becomes text.
struct Edit {
    size_t from;
    size_t to;
    std::string text;
};

// Whether an element of the name shows a picture from its "src" attributes.
bool IsImageElement(const std::string& name, bool xml)
{
    if (!xml)
        return name == "img" || name == "image";  // the HTML parser makes an img of image
    const size_t colon = name.find(':');
    return (colon == std::string::npos ? name : name.substr(colon + 1)) == "img";
}

// The number of img elements of a parsed XHTML page, as the view finds them.
size_t ImageElementsInDom(const std::vector<unsigned char>& bytes)
{
    Quillon::CardRequestDocument parser;
    const DOMDocument* document = parser.Parse(std::string(bytes.begin(), bytes.end()));
    if (document == nullptr || document->getDocumentElement() == nullptr)
        return static_cast<size_t>(-1);
    size_t count = 0;
    DOMNodeIterator* walk = const_cast<DOMDocument*>(document)->createNodeIterator(
        const_cast<DOMElement*>(document->getDocumentElement()), DOMNodeFilter::SHOW_ELEMENT, nullptr, false);
    for (DOMNode* node = walk->nextNode(); node != nullptr; node = walk->nextNode()) {
        const XMLCh* local = node->getLocalName();
        if (XMLChToString(local ? local : node->getNodeName()) == "img")
            ++count;
    }
    walk->release();
    return count;
}

}  // namespace

// An HTML or XHTML page with the addresses of its images replaced by data:
// addresses of their signed bytes, in the page's own bytes. An image that
// is not signed loses its address and says so in its alternative text.
// Nothing when the page references no image, or (XHTML) does not parse as
// XML, or (HTML) is UTF-16 text, whose bytes are not read here.
std::optional<ShownPage> PageWithSignedImages(int contentType, const std::vector<unsigned char>& signedBytes,
                                              const std::vector<SignedImage>& images)
{
    const bool xml = contentType == CONTENT_XHTML;
    if (signedBytes.size() >= 2 && ((signedBytes[0] == 0xFE && signedBytes[1] == 0xFF) ||
                                    (signedBytes[0] == 0xFF && signedBytes[1] == 0xFE)))
        return std::nullopt;
    const std::string page(signedBytes.begin(), signedBytes.end());
    std::vector<MarkupTag> tags;
    if (xml) {
        std::optional<std::vector<MarkupTag>> read;
        try {
            read = XmlStartTags(page);
            if (!read)
                return std::nullopt;
            const size_t found = static_cast<size_t>(std::count_if(
                read->begin(), read->end(), [](const MarkupTag& tag) { return IsImageElement(tag.name, true); }));
            // The tags read here must be the elements the parser finds.
            if (ImageElementsInDom(signedBytes) != found)
                return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
        tags = std::move(*read);
    } else {
        tags = HtmlStartTags(page);
    }

    const std::string notSigned = XmlEscape(TranslateText("[Bild nicht signiert, wird nicht angezeigt]"));
    std::vector<Edit> edits;
    bool changed = false;
    for (const MarkupTag& tag : tags) {
        if (!IsImageElement(tag.name, xml))
            continue;
        bool anyNotSigned = false;
        const MarkupAttribute* alt = nullptr;
        std::vector<std::string> seen;  // HTML keeps the first of equal names
        for (const MarkupAttribute& attribute : tag.attributes) {
            if (std::find(seen.begin(), seen.end(), attribute.name) != seen.end())
                continue;
            seen.push_back(attribute.name);
            if (attribute.name == "alt")
                alt = &attribute;
            if (!StartsWith(attribute.name, "src") || !attribute.hasValue)
                continue;
            changed = true;
            const std::string url =
                DecodeAttribute(page.substr(attribute.valueFrom, attribute.valueTo - attribute.valueFrom), xml);
            const SignedImage* match = nullptr;
            for (const SignedImage& image : images)
                if (StrToLowerAscii(image.url) == StrToLowerAscii(url)) {
                    match = &image;
                    break;
                }
            const std::string mime = match ? ImageMimeType(match->data) : std::string();
            std::string value;
            if (!mime.empty()) {
                value = DataUrl(mime, match->data);
            } else {
                LogMessageText("SecureViewer: image not signed, not shown", url);
                anyNotSigned = true;
            }
            edits.push_back({attribute.valueFrom, attribute.valueTo, attribute.quoted ? value : '"' + value + '"'});
        }
        if (!anyNotSigned)
            continue;
        if (alt == nullptr)
            edits.push_back({tag.nameEnd, tag.nameEnd, " alt=\"" + notSigned + "\""});
        else if (!alt->hasValue)
            edits.push_back({alt->nameEnd, alt->nameEnd, "=\"" + notSigned + "\""});
        else
            edits.push_back({alt->valueFrom, alt->valueTo, alt->quoted ? notSigned : '"' + notSigned + '"'});
    }
    if (!changed)
        return std::nullopt;
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
    ShownPage shown;
    shown.mimeType = ContentTypeToMime(contentType);
    shown.body.reserve(signedBytes.size());
    size_t copied = 0;
    for (const Edit& edit : edits) {
        shown.body.insert(shown.body.end(), signedBytes.begin() + static_cast<std::ptrdiff_t>(copied),
                          signedBytes.begin() + static_cast<std::ptrdiff_t>(edit.from));
        shown.body.insert(shown.body.end(), edit.text.begin(), edit.text.end());
        copied = edit.to;
    }
    shown.body.insert(shown.body.end(), signedBytes.begin() + static_cast<std::ptrdiff_t>(copied),
                      signedBytes.end());
    return shown;
}

std::string ImageMimeType(const std::vector<unsigned char>& data)
{
    auto starts = [&data](std::initializer_list<unsigned char> prefix) {
        return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
    };
    if (starts({0x89, 'P', 'N', 'G'}))
        return "image/png";
    if (starts({'G', 'I', 'F'}))
        return "image/gif";
    if (starts({0xFF, 0xD8}))
        return "image/jpeg";
    if (starts({'B', 'M'}))
        return "image/bmp";
    return std::string();
}

}  // namespace secureviewer

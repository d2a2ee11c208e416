#include "securityLayer/token/viewer/SignedImages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <xercesc/dom/DOM.hpp>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "libs/common/Charset.h"
#include "libs/common/KnownDoctypes.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/MarkupReading.h"
#include "securityLayer/token/viewer/PdfPages.h"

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
    return StripNamespacePrefix(name) == "img";
}

// The number of img elements of a parsed XHTML page, as the view finds them
// (its bytes decoded as the view decodes them).
size_t ImageElementsInDom(const std::vector<unsigned char>& bytes)
{
    Quillon::CardRequestDocument parser;
    const DOMDocument* document =
        parser.Parse(WithXhtmlEntitiesNumbered(std::string(bytes.begin(), bytes.end())), PAGE_ENCODING);
    if (document == nullptr || document->getDocumentElement() == nullptr)
        return static_cast<size_t>(-1);
    size_t count = 0;
    DOMNodeIterator* walk = const_cast<DOMDocument*>(document)->createNodeIterator(
        const_cast<DOMElement*>(document->getDocumentElement()), DOMNodeFilter::SHOW_ELEMENT, nullptr, false);
    for (DOMNode* node = walk->nextNode(); node != nullptr; node = walk->nextNode()) {
        if (Quillon::LocalNameOf(node) == "img")
            ++count;
    }
    walk->release();
    return count;
}

// The most that the signed images of one page may take, all the places
// that show them together. The web process decodes an image to 4 bytes a
// pixel whatever its file size, so a small, well compressed file can take
// gigabytes (20,000 x 20,000 pixels: 1.6 GB) and the page does not load; and
// the page holds an image's bytes again for each place that shows it. 64 MiB
// (4096 x 4096 decoded) is more than the logos, scanned signatures or page
// pictures a signed part holds.
constexpr uint64_t kMaxImageDecodedBytes = 64ull * 1024 * 1024;
constexpr uint64_t kMaxImagePixels = kMaxImageDecodedBytes / 4;

uint32_t BigEndian16(const std::vector<unsigned char>& d, size_t at)
{
    return static_cast<uint32_t>(d[at]) << 8 | d[at + 1];
}

uint32_t BigEndian32(const std::vector<unsigned char>& d, size_t at)
{
    return BigEndian16(d, at) << 16 | BigEndian16(d, at + 2);
}

uint32_t LittleEndian16(const std::vector<unsigned char>& d, size_t at)
{
    return static_cast<uint32_t>(d[at + 1]) << 8 | d[at];
}

uint32_t LittleEndian32(const std::vector<unsigned char>& d, size_t at)
{
    return LittleEndian16(d, at + 2) << 16 | LittleEndian16(d, at);
}

struct PixelSize {
    uint64_t width;
    uint64_t height;
};

// PNG: the IHDR chunk comes first, right after the signature.
std::optional<PixelSize> PngSize(const std::vector<unsigned char>& d)
{
    if (d.size() < 24 || std::string(d.begin() + 12, d.begin() + 16) != "IHDR")
        return std::nullopt;
    return PixelSize{BigEndian32(d, 16), BigEndian32(d, 20)};
}

// GIF: the logical screen, grown by every frame that reaches past it (the
// decoder's canvas covers the frames). Frames after a cut or malformed
// block are not decoded and not counted.
std::optional<PixelSize> GifSize(const std::vector<unsigned char>& d)
{
    if (d.size() < 13)
        return std::nullopt;
    PixelSize size{LittleEndian16(d, 6), LittleEndian16(d, 8)};
    // Skips the data sub-blocks from at; false when they run past the end.
    auto skipSubBlocks = [&d](size_t& at) {
        while (at < d.size()) {
            const size_t length = d[at];
            ++at;
            if (length == 0)
                return true;
            at += length;
        }
        return false;
    };
    size_t at = 13;
    if (d[10] & 0x80)
        at += 3u * (2u << (d[10] & 0x07));
    while (at < d.size()) {
        const unsigned char block = d[at];
        if (block == 0x21) {  // extension: its label, then sub-blocks
            at += 2;
            if (!skipSubBlocks(at))
                break;
        } else if (block == 0x2C) {  // image descriptor
            if (at + 10 > d.size())
                break;
            size.width = std::max<uint64_t>(size.width, LittleEndian16(d, at + 1) + LittleEndian16(d, at + 5));
            size.height = std::max<uint64_t>(size.height, LittleEndian16(d, at + 3) + LittleEndian16(d, at + 7));
            const unsigned char flags = d[at + 9];
            at += 10;
            if (flags & 0x80)
                at += 3u * (2u << (flags & 0x07));
            ++at;  // the LZW code size
            if (!skipSubBlocks(at))
                break;
        } else {
            break;  // the trailer, or anything the decoder stops at
        }
    }
    return size;
}

// JPEG: the first start-of-frame segment, reached marker by marker.
std::optional<PixelSize> JpegSize(const std::vector<unsigned char>& d)
{
    size_t at = 2;
    while (at < d.size()) {
        if (d[at] != 0xFF)
            return std::nullopt;
        while (at < d.size() && d[at] == 0xFF)  // fill bytes
            ++at;
        if (at >= d.size())
            return std::nullopt;
        const unsigned char marker = d[at++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue;  // markers without a segment
        if (marker == 0xD9 || marker == 0xDA || at + 2 > d.size())
            return std::nullopt;  // the end or the scan before any frame
        const size_t length = BigEndian16(d, at);
        if (length < 2)
            return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || at + 7 > d.size())
                return std::nullopt;
            return PixelSize{BigEndian16(d, at + 5), BigEndian16(d, at + 3)};
        }
        at += length;
    }
    return std::nullopt;
}

// BMP: the info header after the 14-byte file header; a core header (12
// bytes) has 16-bit sizes, the others 32-bit ones. A negative height only
// says the rows run top down.
std::optional<PixelSize> BmpSize(const std::vector<unsigned char>& d)
{
    if (d.size() < 18)
        return std::nullopt;
    const uint32_t header = LittleEndian32(d, 14);
    if (header == 12) {
        if (d.size() < 22)
            return std::nullopt;
        return PixelSize{LittleEndian16(d, 18), LittleEndian16(d, 20)};
    }
    if (header < 16 || d.size() < 26)
        return std::nullopt;
    const int64_t width = static_cast<int32_t>(LittleEndian32(d, 18));
    const int64_t height = static_cast<int32_t>(LittleEndian32(d, 22));
    if (width < 0)
        return std::nullopt;
    return PixelSize{static_cast<uint64_t>(width), static_cast<uint64_t>(height < 0 ? -height : height)};
}

// The longest side the view's decoder of each type draws; past it the
// decoder fails and the image shows as nothing, however few its pixels:
// PNG 1,000,000 (the PNG library's limit), JPEG 65,500 (the JPEG library's),
// BMP 65,535. A GIF's sides have 16 bits.
constexpr uint64_t kMaxPngSide = 1000000;
constexpr uint64_t kMaxJpegSide = 65500;
constexpr uint64_t kMaxBmpSide = 65535;

std::optional<PixelSize> SvgSize(const std::vector<unsigned char>& data);

// What drawing the image of the type costs: the larger of its pixels
// decoded at 4 bytes each and its own bytes, which the page holds once for
// every place that shows it. Nothing when its pixel size cannot be read, a
// side is 0 or longer than the view's decoder draws: such an image is not
// drawn.
std::optional<uint64_t> ImageCost(const std::string& mime, const std::vector<unsigned char>& data)
{
    std::optional<PixelSize> size;
    uint64_t longestSide = UINT64_MAX;
    if (mime == "image/png") {
        size = PngSize(data);
        longestSide = kMaxPngSide;
    } else if (mime == "image/gif") {
        size = GifSize(data);
    } else if (mime == "image/jpeg") {
        size = JpegSize(data);
        longestSide = kMaxJpegSide;
    } else if (mime == "image/bmp") {
        size = BmpSize(data);
        longestSide = kMaxBmpSide;
    } else if (mime == "image/svg+xml") {
        size = SvgSize(data);
    }
    if (!size || size->width == 0 || size->height == 0 || size->width > longestSide || size->height > longestSide)
        return std::nullopt;
    // Each side is below 2^32, so their product does not overflow.
    const uint64_t pixels = size->width * size->height;
    if (pixels > kMaxImagePixels)
        return kMaxImageDecodedBytes + 1;
    return std::max<uint64_t>(pixels * 4, data.size());
}

// Whether a picture stays as it is drawn: no GIF of more than one frame or
// with an application extension (a loop), no PNG with an animation chunk.
bool IsStill(const std::string& mime, const std::vector<unsigned char>& d)
{
    if (mime == "image/png") {
        for (size_t at = 8; at + 8 <= d.size();) {
            const std::string type(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                   d.begin() + static_cast<std::ptrdiff_t>(at + 8));
            if (type == "acTL")
                return false;
            if (type == "IDAT" || type == "IEND")
                return true;
            at += 12 + static_cast<size_t>(BigEndian32(d, at));
        }
        return true;
    }
    if (mime != "image/gif" || d.size() < 13)
        return true;
    size_t frames = 0;
    size_t at = 13;
    if (d[10] & 0x80)
        at += 3u * (2u << (d[10] & 0x07));
    const auto skipSubBlocks = [&d](size_t& from) {
        while (from < d.size()) {
            const size_t length = d[from++];
            if (length == 0)
                return true;
            from += length;
        }
        return false;
    };
    while (at < d.size()) {
        if (d[at] == 0x21) {
            if (at + 1 < d.size() && d[at + 1] == 0xFF)
                return false;
            at += 2;
            if (!skipSubBlocks(at))
                break;
        } else if (d[at] == 0x2C) {
            if (++frames > 1 || at + 10 > d.size())
                return frames <= 1;
            const unsigned char flags = d[at + 9];
            at += 10;
            if (flags & 0x80)
                at += 3u * (2u << (flags & 0x07));
            ++at;
            if (!skipSubBlocks(at))
                break;
        } else {
            break;
        }
    }
    return frames <= 1;
}

// An image the part carries itself, as a data: address: its bytes and the
// media type it names (lower case, without parameters). Nothing when the
// address is no data: address or its bytes cannot be read.
struct CarriedImage {
    std::string mediaType;
    std::vector<unsigned char> data;
};

int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A data: address read as the view's URL and data: address readers read
// it: spaces and controls around it dropped, its body percent-decoded and,
// when its type says base64, decoded from Base64 with white space ignored.
std::optional<CarriedImage> ReadDataUrl(const std::string& url)
{
    size_t from = 0;
    size_t to = url.size();
    while (from < to && static_cast<unsigned char>(url[from]) <= 0x20)
        ++from;
    while (to > from && static_cast<unsigned char>(url[to - 1]) <= 0x20)
        --to;
    if (to - from < 5 || StrToLowerAscii(url.substr(from, 5)) != "data:")
        return std::nullopt;
    const size_t comma = url.find(',', from + 5);
    if (comma == std::string::npos || comma >= to)
        return std::nullopt;
    std::string type = StrToLowerAscii(url.substr(from + 5, comma - from - 5));
    type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }), type.end());
    bool base64 = false;
    if (type.size() >= 7 && type.compare(type.size() - 7, 7, ";base64") == 0) {
        base64 = true;
        type.resize(type.size() - 7);
    }
    CarriedImage image;
    image.mediaType = type.substr(0, type.find(';'));
    std::string body;
    for (size_t i = comma + 1; i < to; ++i) {
        const int high = url[i] == '%' && i + 2 < to ? HexDigit(url[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(url[i + 2]) : -1;
        if (low >= 0) {
            body.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            body.push_back(url[i]);
        }
    }
    if (!base64) {
        image.data.assign(body.begin(), body.end());
        return image;
    }
    body.erase(std::remove_if(body.begin(), body.end(),
                              [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }),
               body.end());
    if (body.empty() || Base64Decode(body, image.data) <= 0)
        return std::nullopt;
    return image;
}

// A length of an SVG picture's root (a number, in px or without a unit);
// nothing for any other.
std::optional<double> SvgLength(const std::string& value)
{
    std::string text = value;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "px") == 0)
        text.resize(text.size() - 2);
    if (text.empty() || text.size() > 16 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return std::nullopt;
    try {
        return std::stod(text);
    } catch (...) {
        return std::nullopt;
    }
}

// The pixel size of an SVG picture the view may draw as an image: a
// well-formed document (read by the hardened parser) whose root is an svg
// element of the SVG namespace with a width and height of its own (or a
// viewBox), made of shapes, paths, gradients and text alone. Nothing for
// any other: links (href), embedded or outside pictures, scripts, styles,
// animation (which would change the picture after it was checked), and
// references that repeat a part of the picture are not drawn.
std::optional<PixelSize> SvgSize(const std::vector<unsigned char>& data)
{
    static const char* const drawn = " svg g defs title desc path rect circle ellipse line polyline polygon "
                                     "linearGradient radialGradient stop text tspan clipPath ";
    static const std::string svgNamespace = "http://www.w3.org/2000/svg";
    try {
        Quillon::CardRequestDocument parser;
        const DOMDocument* document = parser.Parse(std::string(data.begin(), data.end()));
        if (document == nullptr || document->getDocumentElement() == nullptr || document->getDoctype() != nullptr)
            return std::nullopt;
        const DOMElement* root = document->getDocumentElement();
        if (Quillon::LocalNameOf(root) != "svg" || XMLChToString(root->getNamespaceURI()) != svgNamespace)
            return std::nullopt;
        DOMNodeIterator* walk = const_cast<DOMDocument*>(document)->createNodeIterator(
            const_cast<DOMDocument*>(document), DOMNodeFilter::SHOW_ALL, nullptr, false);
        bool allowed = true;
        for (DOMNode* node = walk->nextNode(); node != nullptr && allowed; node = walk->nextNode()) {
            const auto type = node->getNodeType();
            if (type == DOMNode::DOCUMENT_NODE || type == DOMNode::TEXT_NODE || type == DOMNode::COMMENT_NODE)
                continue;
            if (type != DOMNode::ELEMENT_NODE) {
                allowed = false;
                break;
            }
            const std::string name = Quillon::LocalNameOf(node);
            allowed = XMLChToString(node->getNamespaceURI()) == svgNamespace &&
                      std::string(drawn).find(" " + name + " ") != std::string::npos;
            const DOMNamedNodeMap* attributes = node->getAttributes();
            for (XMLSize_t k = 0; allowed && attributes != nullptr && k < attributes->getLength(); ++k) {
                const DOMNode* attribute = attributes->item(k);
                const std::string local = StrToLowerAscii(Quillon::LocalNameOf(attribute));
                const std::string value = StrToLowerAscii(XMLChToString(attribute->getNodeValue()));
                // A paint may name a gradient of the picture, nothing else.
                const size_t url = value.find("url(");
                const bool ownPaint = url != std::string::npos && value.compare(url, 5, "url(#") == 0 &&
                                      value.find("url(", url + 1) == std::string::npos;
                allowed = local != "href" && local != "style" && local.compare(0, 2, "on") != 0 &&
                          (url == std::string::npos || ownPaint);
            }
        }
        walk->release();
        if (!allowed)
            return std::nullopt;
        std::optional<double> width = SvgLength(XMLChToString(root->getAttribute(u"width")));
        std::optional<double> height = SvgLength(XMLChToString(root->getAttribute(u"height")));
        if (!width || !height) {
            // The viewBox: x y width height.
            std::string box = XMLChToString(root->getAttribute(u"viewBox"));
            std::replace(box.begin(), box.end(), ',', ' ');
            double x = 0, y = 0, w = 0, h = 0;
            if (std::sscanf(box.c_str(), "%lf %lf %lf %lf", &x, &y, &w, &h) != 4)
                return std::nullopt;
            width = w;
            height = h;
        }
        if (!(*width >= 1 && *height >= 1 && *width <= 65535 && *height <= 65535))
            return std::nullopt;
        return PixelSize{static_cast<uint64_t>(*width + 0.5), static_cast<uint64_t>(*height + 0.5)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// An HTML or XHTML page with the addresses of its images replaced by data:
// addresses of their signed bytes, in the page's own bytes. An image that
// is not signed, or whose pixels would take too much memory to draw (or
// whose pixel size cannot be read, or that the view's decoder does not
// draw), loses its address and says so in its alternative text. Nothing
// when the page references no image, or (XHTML) does not parse as XML, or
// (HTML) is UTF-16 text, whose bytes are not read here.
std::optional<ShownPage> PageWithSignedImages(int contentType, const std::vector<unsigned char>& signedBytes,
                                              const std::vector<SignedImage>& images, PdfRequestBudget* request)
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
    const std::string tooLarge = XmlEscape(TranslateText("[Bild zu groß, wird nicht angezeigt]"));
    const std::string unreadable =
        XmlEscape(TranslateText("[Bild im Dokument kann nicht gezeigt werden, wird nicht angezeigt]"));
    std::vector<Edit> edits;
    bool changed = false;
    uint64_t costLeft = kMaxImageDecodedBytes;  // of all the images drawn
    for (const MarkupTag& tag : tags) {
        if (!IsImageElement(tag.name, xml))
            continue;
        const std::string* notShown = nullptr;  // why the first image left out is not shown
        const MarkupAttribute* alt = nullptr;
        std::vector<std::string> seen;  // HTML keeps the first of equal names
        for (const MarkupAttribute& attribute : tag.attributes) {
            if (std::find(seen.begin(), seen.end(), attribute.name) != seen.end())
                continue;
            seen.push_back(attribute.name);
            if (attribute.name == "alt")
                alt = &attribute;
            if (attribute.name.compare(0, 3, "src") != 0 || !attribute.hasValue)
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
            // An image the part carries is signed with the part's bytes and
            // drawn from its own, by the same rules; an SVG picture only
            // when it is one the view draws as it was checked.
            const std::optional<CarriedImage> carried = match ? std::nullopt : ReadDataUrl(url);
            SignedImage own;
            if (carried) {
                own.url = url;
                own.data = carried->data;
                match = &own;
            }
            std::string mime = match ? ImageMimeType(match->data) : std::string();
            if (carried && mime.empty() && carried->mediaType == "image/svg+xml")
                mime = carried->mediaType;
            std::string value;
            if (carried && (mime.empty() || !IsStill(mime, match->data) ||
                            (mime == "image/svg+xml" && !SvgSize(match->data)))) {
                LogMessageText("SecureViewer: image inside the part not drawn", url.substr(0, 64));
                if (notShown == nullptr)
                    notShown = &unreadable;
            } else if (mime.empty()) {
                LogMessageText("SecureViewer: image not signed, not shown", url.substr(0, 64));
                if (notShown == nullptr)
                    notShown = &notSigned;
            } else if (const std::optional<uint64_t> cost = ImageCost(mime, match->data);
                       !cost || *cost > costLeft) {
                LogMessageText("SecureViewer: image too large, past what the page's images may take, or its size "
                               "unreadable, not shown",
                               url.substr(0, 64));
                if (notShown == nullptr)
                    notShown = &tooLarge;
            } else if (std::string address = DataUrl(mime, match->data);
                       request != nullptr && !request->TakePictureBytes(address.size())) {
                // Every page of the request is made when it is stored: the
                // copies of all its pages together are bounded.
                LogMessageText("SecureViewer: image past the picture bytes of the request's pages, not shown",
                               url.substr(0, 64));
                if (notShown == nullptr)
                    notShown = &tooLarge;
            } else {
                costLeft -= *cost;
                value = std::move(address);
            }
            edits.push_back({attribute.valueFrom, attribute.valueTo, attribute.quoted ? value : '"' + value + '"'});
        }
        if (notShown == nullptr)
            continue;
        const std::string& why = *notShown;
        if (alt == nullptr)
            edits.push_back({tag.nameEnd, tag.nameEnd, " alt=\"" + why + "\""});
        else if (!alt->hasValue)
            edits.push_back({alt->nameEnd, alt->nameEnd, "=\"" + why + "\""});
        else
            edits.push_back({alt->valueFrom, alt->valueTo, alt->quoted ? why : '"' + why + '"'});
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

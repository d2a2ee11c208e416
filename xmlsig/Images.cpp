/*
 * Checks image bytes against their format and collects the image URLs that signed HTML or XHTML
 * shows. Each image class copies the bytes into bytes_, and its Load says whether they are of its
 * format. The GIF and JPEG classes walk their block structure with a position cursor and set flags
 * that IsSlConform reads afterwards, so IsSlConform is meaningful only after Load. LoadImage picks
 * the class from the URL's extension. GoWalkDocument parses XHTML as XML and walks the DOM, while
 * HtmlImageUrls tokenizes HTML. Both add only src URLs not yet listed (ignoring case), and
 * IsDataUrl picks out images carried inside the document.
 */
#include "xmlsig/Images.h"

#include <algorithm>

#include "libs/common/HtmlTags.h"
#include "libs/common/KnownDoctypes.h"
#include "xmlsig/DomUtils.h"
#include "xmlsig/FiligreeLog.h"
#include "xmlsig/XmlDSigString.h"

using namespace xercesc;

namespace Filigree {

bool GifImage::Byte(unsigned char& b)
{
    // Reads past the end fail instead of advancing, and the caller logs the error.
    if (position_ >= bytes_.size())
        return false;
    b = bytes_[position_++];
    return true;
}

bool GifImage::Word(unsigned& w)
{
    if (position_ + 2 > bytes_.size())
        return false;
    // Words are little-endian as in GIF: bytes 0x40 0x01 give 320.
    w = bytes_[position_] | (bytes_[position_ + 1] << 8);
    position_ += 2;
    return true;
}

bool GifImage::SkipColorTable(unsigned char packed)
{
    if (packed & 0x80) {
        // Bit 7 of packed says a color table follows. The low three bits n give 2^(n+1) entries of
        // three bytes each; for example, packed 0x87 means 256 entries, which is 768 bytes.
        const std::size_t size = 3u * (1u << ((packed & 7) + 1));
        if (position_ + size >= bytes_.size()) {
            LogError("GIF: error parse color map");
            return false;
        }
        position_ += size;
    }
    return true;
}

bool GifImage::ReadHeader()
{
    // Only the letters "GIF" are checked. The three version bytes are skipped by starting the
    // cursor at 6.
    if (bytes_.size() < 6 || bytes_[0] != 'G' || bytes_[1] != 'I' || bytes_[2] != 'F') {
        LogError("GIF: invalid gif header");
        return false;
    }
    position_ = 6;
    unsigned width, height;
    unsigned char packed, skip;
    if (!Word(width)) return LogError("GIF: error read width"), false;
    if (!Word(height)) return LogError("GIF: error read height"), false;
    if (!Byte(packed)) return LogError("GIF: error read color map"), false;
    // These two bytes are the background color index and the aspect ratio. Neither is used, so
    // both are read into skip.
    if (!Byte(skip) || !Byte(skip)) return LogError("GIF: error read color map"), false;
    return SkipColorTable(packed);
}

bool GifImage::SkipSubBlocks()
{
    for (;;) {
        unsigned char length;
        // A sub-block is a length byte followed by that many bytes, and a zero length ends the
        // chain. The bounds check happens before the cursor is moved.
        if (!Byte(length) || position_ + length > bytes_.size()) {
            LogError("GIF: read size");
            return false;
        }
        if (length == 0)
            return true;
        position_ += length;
    }
}

bool GifImage::ReadImage()
{
    unsigned x, y, w, h;
    unsigned char packed, codeSize;
    if (!Word(x)) return LogError("GIF: error read image x"), false;
    if (!Word(y)) return LogError("GIF: error read image y"), false;
    if (!Word(w)) return LogError("GIF: error read image width"), false;
    if (!Word(h)) return LogError("GIF: error read image height"), false;
    if (!Byte(packed)) return LogError("GIF: error read color map"), false;
    if (!SkipColorTable(packed)) return false;
    if (!Byte(codeSize)) return LogError("GIF: read decode size"), false;
    // An LZW minimum code size outside 2 to 9 is rejected.
    if (codeSize < 2 || codeSize > 9) return LogError("GIF: invalid decode size"), false;
    return SkipSubBlocks();
}

bool GifImage::Load(const std::vector<unsigned char>& bytes)
{
    bytes_ = bytes;
    position_ = 0;
    applicationExtension_ = false;
    int images = 0;
    bool ok = ReadHeader();
    // Each pass handles one block by its introducer byte until the trailer 0x3B. Running out of
    // bytes before the trailer fails the load.
    while (ok) {
        unsigned char id;
        if (!Byte(id)) {
            ok = false;
            break;
        }
        if (id == 0x3B)
            break;
        if (id == 0x21) {
            unsigned char label, size;
            if (!Byte(label)) {
                LogError("GIF: read read extension idf");
                ok = false;
                break;
            }
            // Plain text (0x01), graphic control (0xF9) and application (0xFF) extensions have a
            // fixed header. Its size byte is read but not used, and the fixed count 12, 4 or 11 is
            // skipped instead. A comment extension (0xFE) has only sub-blocks, and any other label
            // fails.
            if (label == 0x01 || label == 0xF9 || label == 0xFF) {
                if (!Byte(size)) {
                    LogError("GIF: read read extension size");
                    ok = false;
                    break;
                }
                const std::size_t fixed = label == 0x01 ? 12 : label == 0xF9 ? 4 : 11;
                if (position_ + fixed > bytes_.size()) {
                    LogError("GIF: read size");
                    ok = false;
                    break;
                }
                position_ += fixed;
                if (label == 0xFF)
                    applicationExtension_ = true;
            } else if (label != 0xFE) {
                LogError("GIF: unknown extension");
                ok = false;
                break;
            }
            ok = SkipSubBlocks();
        } else if (id == 0x2C) {
            ok = ReadImage();
            // The image is counted even when ReadImage fails.
            ++images;
        } else {
            LogError("GIF: unknown identifier");
            ok = false;
        }
    }
    // This is set on every path that leaves the loop, so it holds after a failed load too. Zero
    // frames or two frames both make the GIF non-conforming.
    imageCountNotOne_ = images != 1;
    return ok;
}

bool JpegImage::Load(const std::vector<unsigned char>& bytes)
{
    bytes_ = bytes;
    forbiddenMarker_ = false;
    position_ = 0;
    // The file must start with the SOI marker FF D8.
    if (bytes_.empty()) return LogError("JPEG: error parsing image (1)"), false;
    if (bytes_[0] != 0xFF) return LogError("JPEG: error start byte"), false;
    if (bytes_.size() < 2) return LogError("JPEG: error parsing image (2)"), false;
    if (bytes_[1] != 0xD8) return LogError("JPEG: error second byte"), false;
    position_ = 2;
    for (;;) {
        // Up to the first byte that follows a 0xFF and is not 0xFF itself.
        while (position_ < bytes_.size() && bytes_[position_] != 0xFF)
            ++position_;
        while (position_ < bytes_.size() && bytes_[position_] == 0xFF)
            ++position_;
        if (position_ >= bytes_.size()) {
            LogError("JPEG: error read until marker");
            return false;
        }
        // The two bytes after the marker are a big-endian segment length that includes themselves,
        // so a value below 2 is invalid.
        const unsigned char marker = bytes_[position_++];
        if (position_ + 2 > bytes_.size()) {
            LogError("JPEG: error read size");
            return false;
        }
        const unsigned length = (bytes_[position_] << 8) | bytes_[position_ + 1];
        if (length < 2) {
            LogError("JPEG: invalid size");
            LogError("JPEG: error read size");
            return false;
        }
        // Reaching start of scan (0xDA) ends the walk with success, and the data after it is not
        // examined. Forbidden markers only set the flag: Load still returns true, and IsSlConform
        // then returns false.
        if (marker == 0xDA)
            return true;
        if (marker == 0x01) {
            LogError("JPEG: TMP Marker found");
            forbiddenMarker_ = true;
        } else if (marker == 0xC8) {
            LogError("JPEG: JPG Marker found");
            forbiddenMarker_ = true;
        } else if (marker >= 0xF0 && marker <= 0xFD) {
            LogError("JPEG: JPGn Marker found");
            forbiddenMarker_ = true;
        } else if (marker >= 0xD0 && marker <= 0xD7) {
            LogError("JPEG: RSTn Marker found");
            forbiddenMarker_ = true;
        } else if (marker >= 0xE1 && marker <= 0xEF) {
            LogError("JPEG: APPn Marker (>0) found");
            forbiddenMarker_ = true;
        }
        if (position_ + length > bytes_.size()) {
            LogError("JPEG: error read size");
            return false;
        }
        // position_ still points at the length bytes, and the length counts those two bytes.
        // Adding it therefore lands just past the segment; for example, length 16 at offset 100
        // moves the cursor to 116.
        position_ += length;
    }
}

bool PngImage::Load(const std::vector<unsigned char>& bytes)
{
    bytes_ = bytes;
    // Besides a minimum of 8 bytes, only the first four bytes of the PNG signature are compared.
    return bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
}

bool BmpImage::Load(const std::vector<unsigned char>& bytes)
{
    bytes_ = bytes;
    // Fourteen bytes is the BMP file header size. Only the two-character magic at its start is
    // compared.
    if (bytes.size() < 14)
        return false;
    const std::string magic(bytes.begin(), bytes.begin() + 2);
    return magic == "BM" || magic == "BA" || magic == "CI" || magic == "CP" || magic == "IC" || magic == "PT";
}

std::shared_ptr<SLImage> LoadImage(const std::vector<unsigned char>& bytes, const std::string& url)
{
    const std::string lower = AsciiLower(url);
    const std::size_t dot = lower.rfind('.');
    if (dot == std::string::npos)
        return nullptr;
    // The extension runs from the last dot of the lower-cased URL, so "a.b.JPEG" gives ".jpeg".
    // Anything after the extension, such as a query, makes the match fail and the result null.
    const std::string extension = lower.substr(dot);
    std::shared_ptr<SLImage> image;
    if (extension == ".gif")
        image = std::make_shared<GifImage>();
    else if (extension == ".jpg" || extension == ".jpe" || extension == ".jpeg")
        image = std::make_shared<JpegImage>();
    else if (extension == ".png")
        image = std::make_shared<PngImage>();
    else if (extension == ".bmp")
        image = std::make_shared<BmpImage>();
    if (!image || !image->Load(bytes))
        return nullptr;
    return image;
}

namespace {

// This is the WalkDom callback; the stop flag and the last parameter are ignored. On elements
// whose lower-cased local name starts with "img", it adds the value of every attribute whose local
// name starts with "src".
void HtmlImageCallback(DOMNode* node, bool*, void* user, bool)
{
    if (node->getNodeType() != DOMNode::ELEMENT_NODE)
        return;
    if (AsciiLower(LocalName(node)).rfind("img", 0) != 0)
        return;
    auto* urls = static_cast<std::vector<std::string>*>(user);
    DOMNamedNodeMap* attributes = node->getAttributes();
    for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i)
        if (LocalName(attributes->item(i)).rfind("src", 0) == 0)
            urls->push_back(ToUtf8(attributes->item(i)->getNodeValue()));
}

}  // namespace

bool GoWalkDocument(const std::string& document, std::vector<std::string>& urls)
{
    // The entities of a known XHTML doctype from the program's own table.
    SharedDocument doc = ImportXmlToActualDocument(WithXhtmlEntitiesNumbered(document));
    DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
    if (!root) {
        LogError("parent node is NULL");
        LogError("error GoWalkDocument");
        return false;
    }
    std::vector<std::string> found;
    bool goOn = true;
    // The walk below visits only the root's children, so the root itself is checked here first.
    HtmlImageCallback(root, &goOn, &found, false);
    for (DOMNode* child = root->getLastChild(); child; child = child->getPreviousSibling()) {
        if (!WalkDom(child, &found, true, false, HtmlImageCallback, nullptr)) {
            LogError("error GoWalkDocument");
            return false;
        }
    }
    // URLs are gathered in found first, so a failed walk returns without touching urls.
    for (const std::string& url : found) {
        bool known = false;
        for (const std::string& u : urls)
            known = known || (u.size() == url.size() && CompareIgnoreCase(u, url) == 0);
        if (!known)
            urls.push_back(url);
    }
    return true;
}

void HtmlImageUrls(const std::string& document, std::vector<std::string>& urls)
{
    // HtmlStartTags gives only start tags, with attribute value offsets into document.
    for (const htmltags::MarkupTag& tag : htmltags::HtmlStartTags(document)) {
        // The HTML parser makes an img of an image element.
        if (tag.name.rfind("img", 0) != 0 && tag.name != "image")
            continue;
        std::vector<std::string> seen;  // the parser keeps the first of equal names
        for (const htmltags::MarkupAttribute& attribute : tag.attributes) {
            if (std::find(seen.begin(), seen.end(), attribute.name) != seen.end())
                continue;
            seen.push_back(attribute.name);
            // Attributes without a value are skipped. The prefix test also accepts names such as
            // "srcset".
            if (attribute.name.rfind("src", 0) != 0 || !attribute.hasValue)
                continue;
            // The raw value is cut out of document by its offsets and then decoded.
            const std::string url = htmltags::DecodeAttribute(
                document.substr(attribute.valueFrom, attribute.valueTo - attribute.valueFrom), false);
            bool known = false;
            for (const std::string& u : urls)
                known = known || (u.size() == url.size() && CompareIgnoreCase(u, url) == 0);
            if (!known)
                urls.push_back(url);
        }
    }
}

bool IsDataUrl(const std::string& url)
{
    size_t at = 0;
    // Leading control characters and blanks (code 0x20 or below) are skipped, so "
    // DATA:image/png,..." still counts as a data URL.
    while (at < url.size() && static_cast<unsigned char>(url[at]) <= 0x20)
        ++at;
    // The length guard keeps substr inside the string before the five-character comparison.
    return url.size() - at >= 5 && CompareIgnoreCase(url.substr(at, 5), "data:") == 0;
}

}  // namespace Filigree

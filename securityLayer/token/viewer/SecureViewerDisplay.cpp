#include "securityLayer/token/viewer/SecureViewerDisplay.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/XMLString.hpp>

#include "libs/base64/Base64.h"
#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/ViewerPdfModule.h"

XERCES_CPP_NAMESPACE_USE

namespace secureviewer {

namespace {

std::string Format(const std::string& format, const std::string& value)
{
    const size_t at = format.find("%s");
    if (at == std::string::npos)
        return format;
    return format.substr(0, at) + value + format.substr(at + 2);
}

std::string DataUrl(const std::string& mimeType, const std::vector<unsigned char>& bytes)
{
    std::string base64;
    Base64Encode(bytes, base64);
    return "data:" + mimeType + ";base64," + base64;
}

// An HTML page of the viewer's own: a title, a heading and the body given.
ShownPage HtmlPage(const std::string& title, const std::string& body)
{
    const std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + XmlEscape(title) +
        "</title><style>"
        "body{font-family:sans-serif;margin:12px;background:#e8e8e8;color:#000}"
        "h1{font-size:1.2em}"
        ".page{margin:0 0 12px 0}"
        ".page img{display:block;max-width:100%;height:auto;background:#fff;border:1px solid #888}"
        ".facts{background:#fff;border:1px solid #888;padding:8px 12px}"
        ".facts td{padding:2px 12px 2px 0;vertical-align:top}"
        ".hash{font-family:monospace;word-break:break-all}"
        "</style></head><body><h1>" +
        XmlEscape(title) + "</h1>\n" + body + "</body></html>\n";
    return ShownPage{"text/html", std::vector<unsigned char>(page.begin(), page.end())};
}

// The facts that identify the signed bytes: MIME type, size and SHA-256.
std::string FactsTable(const std::string& mimeType, const std::vector<unsigned char>& signedBytes)
{
    const std::string type = mimeType.empty() ? TranslateText("unbekannt") : mimeType;
    return "<table class=\"facts\">"
           "<tr><td>" + XmlEscape(TranslateText("MIME-Typ:")) + "</td><td>" + XmlEscape(type) + "</td></tr>"
           "<tr><td>" + XmlEscape(TranslateText("Größe:")) + "</td><td>" +
           XmlEscape(Format(TranslateText("%s Bytes"), std::to_string(signedBytes.size()))) + "</td></tr>"
           "<tr><td>SHA-256:</td><td class=\"hash\">" + Sha256Hex(signedBytes) + "</td></tr></table>\n";
}

ShownPage PdfPage(const RenderedPdf& pdf, const std::vector<unsigned char>& signedBytes)
{
    const std::string title = pdf.pageCount == 1
                                  ? TranslateText("PDF-Dokument, 1 Seite")
                                  : Format(TranslateText("PDF-Dokument, %s Seiten"), std::to_string(pdf.pageCount));
    std::string body;
    if (static_cast<int>(pdf.pages.size()) < pdf.pageCount) {
        std::string shown = Format(TranslateText("Angezeigt werden nur die ersten %s Seiten."),
                                   std::to_string(pdf.pages.size()));
        body += "<p>" + XmlEscape(shown) + "</p>\n" + FactsTable("application/pdf", signedBytes);
    }
    for (size_t i = 0; i < pdf.pages.size(); ++i) {
        const RenderedPage& page = pdf.pages[i];
        const std::string alt = Format(TranslateText("Seite %s"), std::to_string(i + 1));
        // Decoded when painted, so that no page shows blank for a while.
        body += "<div class=\"page\"><img decoding=\"sync\" src=\"" + DataUrl("image/png", page.png) + "\" width=\"" +
                std::to_string(page.width) + "\" height=\"" + std::to_string(page.height) + "\" alt=\"" +
                XmlEscape(alt) + "\"></div>\n";
    }
    return HtmlPage(title, body);
}

// Local name of a node, or its name when the parser gave it none.
std::string LocalName(const DOMNode* node)
{
    const XMLCh* name = node->getLocalName();
    return XMLChToString(name ? name : node->getNodeName());
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

class XStr {
public:
    explicit XStr(const char* text) : text(XMLString::transcode(text)) {}
    ~XStr() { XMLString::release(&text); }
    XStr(const XStr&) = delete;
    XStr& operator=(const XStr&) = delete;
    operator const XMLCh*() const { return text; }

private:
    XMLCh* text;
};

std::u16string Utf16(const std::string& utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra)
            cp = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// An HTML or XHTML page with the addresses of its images replaced by data:
// addresses of their signed bytes. An image that is not signed loses its
// address and says so in its place. Nothing when the page does not parse as
// XML or references no image.
std::optional<ShownPage> PageWithSignedImages(int contentType, const std::vector<unsigned char>& signedBytes,
                                              const std::vector<SignedImage>& images)
{
    try {
        Quillon::CardRequestDocument parser;
        auto* document =
            const_cast<DOMDocument*>(parser.Parse(std::string(signedBytes.begin(), signedBytes.end())));
        if (document == nullptr || document->getDocumentElement() == nullptr)
            return std::nullopt;
        bool changed = false;
        DOMNodeIterator* walk =
            document->createNodeIterator(document->getDocumentElement(), DOMNodeFilter::SHOW_ELEMENT, nullptr, false);
        const std::u16string notSigned = Utf16(TranslateText("[Bild nicht signiert, wird nicht angezeigt]"));
        for (DOMNode* node = walk->nextNode(); node != nullptr; node = walk->nextNode()) {
            if (!StrStartsWithNoCase(LocalName(node), "img"))
                continue;
            auto* element = static_cast<DOMElement*>(node);
            DOMNamedNodeMap* attributes = element->getAttributes();
            std::vector<DOMAttr*> sources;
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                DOMNode* attribute = attributes->item(i);
                if (StartsWith(LocalName(attribute), "src"))
                    sources.push_back(static_cast<DOMAttr*>(attribute));
            }
            for (DOMAttr* source : sources) {
                const std::string url = XMLChToString(source->getValue());
                const SignedImage* match = nullptr;
                for (const SignedImage& image : images)
                    if (StrToLowerAscii(image.url) == StrToLowerAscii(url)) {
                        match = &image;
                        break;
                    }
                const std::string mime = match ? ImageMimeType(match->data) : std::string();
                if (!mime.empty()) {
                    source->setValue(Utf16(DataUrl(mime, match->data)).c_str());
                } else {
                    LogMessageText("SecureViewer: image not signed, not shown", url);
                    element->removeAttributeNode(source);
                    source->release();
                    element->setAttribute(XStr("alt"), notSigned.c_str());
                }
                changed = true;
            }
        }
        walk->release();
        if (!changed)
            return std::nullopt;

        DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(XStr("LS"));
        DOMLSSerializer* writer = static_cast<DOMImplementationLS*>(implementation)->createLSSerializer();
        // Text/html is read by the HTML parser, to which a declaration is noise.
        if (contentType != CONTENT_XHTML &&
            writer->getDomConfig()->canSetParameter(XMLUni::fgDOMXMLDeclaration, false))
            writer->getDomConfig()->setParameter(XMLUni::fgDOMXMLDeclaration, false);
        DOMLSOutput* output = static_cast<DOMImplementationLS*>(implementation)->createLSOutput();
        MemBufFormatTarget target;
        output->setByteStream(&target);
        output->setEncoding(XStr("UTF-8"));
        const bool written = writer->write(document, output);
        output->release();
        writer->release();
        if (!written)
            return std::nullopt;
        ShownPage page;
        page.mimeType = ContentTypeToMime(contentType);
        page.body.assign(target.getRawBuffer(), target.getRawBuffer() + target.getLen());
        return page;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::string Sha256Hex(const std::vector<unsigned char>& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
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

std::optional<RenderedPdf> RenderPdf(const std::vector<unsigned char>& pdf, const PdfLimits& limits)
{
    PdfRenderOutcome outcome = RenderPdfInProgram(pdf, limits);
    if (!outcome.logName.empty())
        LogMessageText(outcome.logName, outcome.logText);
    return std::move(outcome.pdf);
}

ShownPage LargeTextPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                        const std::vector<unsigned char>& signedBytes)
{
    const std::string type = mimeType.empty() ? TranslateText("unbekannt") : mimeType;
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + XmlEscape(type) +
        "</title><style>"
        "body{margin:8px;background:#fff;color:#000}"
        ".note{font-family:sans-serif;margin:0 0 8px 0}"
        ".facts{font-family:sans-serif;background:#e8e8e8;border:1px solid #888;padding:8px 12px;margin:0 0 8px 0}"
        ".facts td{padding:2px 12px 2px 0;vertical-align:top}"
        ".hash{font-family:monospace;word-break:break-all}"
        // A block out of sight is laid out only when it comes near the
        // screen; until then it holds the place of about its own height.
        "pre{margin:0;font-family:monospace;white-space:pre-wrap;word-wrap:break-word;"
        "content-visibility:auto;contain-intrinsic-size:auto 100em}"
        "</style></head><body><p class=\"note\">" +
        XmlEscape(TranslateText("Dieser große Teil wird als reiner Text angezeigt. Signiert werden genau die Daten "
                                "mit diesen Merkmalen.")) +
        "</p>\n" + FactsTable(type, signedBytes);
    page.reserve(page.size() + shownBytes.size() + shownBytes.size() / 8 + 32);
    const unsigned char* data = shownBytes.data();
    const size_t size = shownBytes.size();
    for (size_t start = 0; start < size;) {
        size_t end = std::min(size, start + TEXT_BLOCK_SIZE);
        if (end < size) {
            size_t lineEnd = end;
            while (lineEnd > start && data[lineEnd - 1] != '\n')
                --lineEnd;
            if (lineEnd > start) {
                end = lineEnd;
            } else {
                // No line break in the block: cut before a UTF-8 character's
                // continuation bytes and never between CR and LF.
                while (end > start + 1 && (data[end] & 0xC0) == 0x80)
                    --end;
                if (end > start + 1 && data[end - 1] == '\r')
                    --end;
            }
        }
        page += "<pre>\n";
        for (size_t i = start; i < end; ++i) {
            const char c = static_cast<char>(data[i]);
            switch (c) {
            case '&': page += "&amp;"; break;
            case '<': page += "&lt;"; break;
            case '>': page += "&gt;"; break;
            default: page.push_back(c);
            }
        }
        page += "</pre>\n";
        start = end;
    }
    page += "</body></html>\n";
    return ShownPage{"text/html", std::vector<unsigned char>(page.begin(), page.end())};
}

ShownPage NoticePage(const std::string& mimeType, const std::vector<unsigned char>& signedBytes)
{
    const std::string title = TranslateText("Dieser Inhalt kann nicht angezeigt werden");
    const std::string body =
        "<p>" +
        XmlEscape(TranslateText("Die Anzeige kann diesen Teil nicht darstellen. Signiert werden genau die Daten mit "
                             "diesen Merkmalen; vergleichen Sie sie mit der Datei, die Sie signieren wollen.")) +
        "</p>\n" + FactsTable(mimeType, signedBytes);
    return HtmlPage(title, body);
}

std::optional<ShownPage> MakeShownPage(int contentType, const std::vector<unsigned char>& shownBytes,
                                       const std::vector<SignedImage>& images,
                                       const std::vector<unsigned char>* signedBytes, const PdfLimits& limits)
{
    const std::vector<unsigned char>& facts = signedBytes ? *signedBytes : shownBytes;
    switch (contentType) {
    case CONTENT_TEXT_PLAIN:
    case CONTENT_TEXT_XML:
    case CONTENT_APPLICATION_XML:
        if (shownBytes.size() >= LARGE_TEXT_SIZE)
            return LargeTextPage(ContentTypeToMime(contentType), shownBytes, facts);
        return std::nullopt;
    case CONTENT_XHTML:
    case CONTENT_TEXT_HTML:
        return PageWithSignedImages(contentType, shownBytes, images);
    case CONTENT_PDF:
        if (std::optional<RenderedPdf> pdf = RenderPdf(shownBytes, limits))
            return PdfPage(*pdf, facts);
        return NoticePage(ContentTypeToMime(contentType), facts);
    default:
        return NoticePage(ContentTypeToMime(contentType), facts);
    }
}

}  // namespace secureviewer

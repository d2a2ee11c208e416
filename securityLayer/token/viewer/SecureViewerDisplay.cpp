#include "securityLayer/token/viewer/SecureViewerDisplay.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

#include <xercesc/dom/DOM.hpp>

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

// Each picture is given up once it is in the page: no picture is held
// twice for longer than that.
ShownPage PdfPage(RenderedPdf&& pdf, const std::vector<unsigned char>& signedBytes)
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
        RenderedPage& page = pdf.pages[i];
        const std::string alt = Format(TranslateText("Seite %s"), std::to_string(i + 1));
        // Decoded when painted, so that no page shows blank for a while.
        body += "<div class=\"page\"><img decoding=\"sync\" src=\"" + DataUrl("image/png", page.png) + "\" width=\"" +
                std::to_string(page.width) + "\" height=\"" + std::to_string(page.height) + "\" alt=\"" +
                XmlEscape(alt) + "\"></div>\n";
        std::vector<unsigned char>().swap(page.png);
    }
    return HtmlPage(title, body);
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Multi-value form of Format: each "%s" in turn takes the next value.
std::string FormatEach(const std::string& format, const std::vector<std::string>& values)
{
    std::string out;
    size_t from = 0;
    for (const std::string& value : values) {
        const size_t at = format.find("%s", from);
        if (at == std::string::npos)
            break;
        out += format.substr(from, at - from) + value;
        from = at + 2;
    }
    return out + format.substr(from);
}

bool IsAsciiAlpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool EqualsNoCase(const std::string& text, size_t at, const std::string& word)
{
    if (at > text.size() || text.size() - at < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (LowerAscii(text[at + i]) != word[i])
            return false;
    return true;
}

// Whether word (lower case, its first letter not found again in it) occurs
// in data, ignoring ASCII case and every zero byte: the ASCII letters of a
// UTF-16 or UTF-32 text are found as well.
bool ContainsIgnoringZeros(const std::vector<unsigned char>& data, const std::string& word)
{
    size_t matched = 0;
    for (unsigned char c : data) {
        if (c == 0)
            continue;
        c = static_cast<unsigned char>(LowerAscii(static_cast<char>(c)));
        if (c == static_cast<unsigned char>(word[matched])) {
            if (++matched == word.size())
                return true;
        } else {
            matched = c == static_cast<unsigned char>(word[0]) ? 1 : 0;
        }
    }
    return false;
}

// The UTF-8 of a code point below U+10000.
std::string Utf8Of(unsigned codePoint)
{
    std::string out;
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Signed images put into their page.
//
// The page's own bytes are kept; only the values of the image addresses
// change. Where the page's markup is read here, it is read as the view's
// parser reads it; where the two could differ, an address is rather left
// as it is (the view's content policy then shows no image) than text of
// the page changed.

// A change of the page's bytes: [from, to) becomes text.
struct Edit {
    size_t from;
    size_t to;
    std::string text;
};

struct MarkupAttribute {
    std::string name;      // lower case for HTML
    size_t nameEnd = 0;    // just after the name
    bool hasValue = false;
    bool quoted = false;
    size_t valueFrom = 0;  // the value's bytes, without quotes
    size_t valueTo = 0;
};

struct MarkupTag {
    std::string name;  // lower case for HTML
    size_t nameEnd = 0;
    std::vector<MarkupAttribute> attributes;
    size_t close = 0;  // just after its '>'
};

bool IsHtmlSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Reads an HTML tag whose name starts at `at`, as the HTML tokenizer does.
// False when the text ends inside the tag, which the parser then drops.
bool ReadHtmlTag(const std::string& page, size_t at, MarkupTag& tag)
{
    const size_t n = page.size();
    size_t i = at;
    while (i < n && !IsHtmlSpace(static_cast<unsigned char>(page[i])) && page[i] != '/' && page[i] != '>')
        ++i;
    tag.name = StrToLowerAscii(page.substr(at, i - at));
    tag.nameEnd = i;
    for (;;) {
        while (i < n && (IsHtmlSpace(static_cast<unsigned char>(page[i])) || page[i] == '/'))
            ++i;
        if (i >= n)
            return false;
        if (page[i] == '>') {
            tag.close = i + 1;
            return true;
        }
        MarkupAttribute attribute;
        const size_t nameFrom = i++;  // a first '=' belongs to the name
        while (i < n && !IsHtmlSpace(static_cast<unsigned char>(page[i])) && page[i] != '/' && page[i] != '>' &&
               page[i] != '=')
            ++i;
        attribute.name = StrToLowerAscii(page.substr(nameFrom, i - nameFrom));
        attribute.nameEnd = i;
        while (i < n && IsHtmlSpace(static_cast<unsigned char>(page[i])))
            ++i;
        if (i < n && page[i] == '=') {
            ++i;
            while (i < n && IsHtmlSpace(static_cast<unsigned char>(page[i])))
                ++i;
            if (i >= n)
                return false;
            if (page[i] == '"' || page[i] == '\'') {
                const size_t end = page.find(page[i], i + 1);
                if (end == std::string::npos)
                    return false;
                attribute.hasValue = attribute.quoted = true;
                attribute.valueFrom = i + 1;
                attribute.valueTo = end;
                i = end + 1;
            } else if (page[i] != '>') {
                attribute.hasValue = true;
                attribute.valueFrom = i;
                while (i < n && !IsHtmlSpace(static_cast<unsigned char>(page[i])) && page[i] != '>')
                    ++i;
                attribute.valueTo = i;
            }
        }
        tag.attributes.push_back(std::move(attribute));
    }
}

// Just after the comment whose "<!--" ends before at (the text's end when
// it is not closed), by the HTML tokenizer's comment states.
size_t SkipHtmlComment(const std::string& page, size_t at)
{
    enum { START, START_DASH, TEXT, END_DASH, END, END_BANG } state = START;
    for (size_t i = at; i < page.size(); ++i) {
        const char c = page[i];
        switch (state) {
        case START:
        case START_DASH:
            if (c == '>')
                return i + 1;
            if (c == '-') {
                state = state == START ? START_DASH : END;
                break;
            }
            state = TEXT;
            --i;
            break;
        case TEXT:
            if (c == '-')
                state = END_DASH;
            break;
        case END_DASH:
            if (c == '-') {
                state = END;
                break;
            }
            state = TEXT;
            --i;
            break;
        case END:
            if (c == '>')
                return i + 1;
            if (c == '!')
                state = END_BANG;
            else if (c != '-') {
                state = TEXT;
                --i;
            }
            break;
        case END_BANG:
            if (c == '>')
                return i + 1;
            state = c == '-' ? END_DASH : TEXT;
            if (c != '-')
                --i;
            break;
        }
    }
    return page.size();
}

// Where the end tag of a raw-text or RCDATA element named name begins, from
// at on: "</" and the name in any case, then a space, '/' or '>'; the
// text's end when there is none.
size_t FindHtmlEndTag(const std::string& page, size_t at, const std::string& name)
{
    for (size_t i = page.find("</", at); i != std::string::npos; i = page.find("</", i + 2)) {
        const size_t after = i + 2 + name.size();
        if (EqualsNoCase(page, i + 2, name) && after < page.size() &&
            (IsHtmlSpace(static_cast<unsigned char>(page[after])) || page[after] == '/' || page[after] == '>'))
            return i;
    }
    return page.size();
}

// Every start tag of an HTML page, in order, read as the HTML tokenizer
// reads them: no tag inside comments, doctypes, processing instructions,
// the text of script, style, xmp, iframe, noembed, noframes, title and
// textarea, nor after plaintext. A CDATA section counts to its "]]>" (as
// inside SVG or MathML; elsewhere it ends sooner).
std::vector<MarkupTag> HtmlStartTags(const std::string& page)
{
    static const char* const textElements[] = {"script", "style", "xmp", "iframe", "noembed",
                                               "noframes", "title", "textarea"};
    std::vector<MarkupTag> tags;
    const size_t n = page.size();
    size_t i = 0;
    while (i < n) {
        const size_t open = page.find('<', i);
        if (open == std::string::npos || open + 1 >= n)
            break;
        i = open + 1;
        const unsigned char c = static_cast<unsigned char>(page[i]);
        if (c == '!') {
            if (page.compare(i + 1, 2, "--") == 0) {
                i = SkipHtmlComment(page, i + 3);
            } else if (page.compare(i + 1, 7, "[CDATA[") == 0) {
                const size_t end = page.find("]]>", i + 8);
                i = end == std::string::npos ? n : end + 3;
            } else {
                const size_t end = page.find('>', i);
                i = end == std::string::npos ? n : end + 1;
            }
        } else if (c == '?') {
            const size_t end = page.find('>', i);
            i = end == std::string::npos ? n : end + 1;
        } else if (c == '/') {
            if (i + 1 < n && IsAsciiAlpha(static_cast<unsigned char>(page[i + 1]))) {
                MarkupTag endTag;
                if (!ReadHtmlTag(page, i + 1, endTag))
                    break;
                i = endTag.close;
            } else if (i + 1 < n && page[i + 1] == '>') {
                i += 2;
            } else {
                const size_t end = page.find('>', i);
                i = end == std::string::npos ? n : end + 1;
            }
        } else if (IsAsciiAlpha(c)) {
            MarkupTag tag;
            if (!ReadHtmlTag(page, i, tag))
                break;
            i = tag.close;
            const std::string name = tag.name;
            tags.push_back(std::move(tag));
            if (name == "plaintext")
                break;
            for (const char* element : textElements)
                if (name == element) {
                    i = FindHtmlEndTag(page, i, name);
                    break;
                }
        }
    }
    return tags;
}

// Every start tag of a well-formed XML page, in order; nothing when the
// page holds markup read here otherwise than an XML parser reads it.
std::optional<std::vector<MarkupTag>> XmlStartTags(const std::string& page)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<MarkupTag> tags;
    const size_t n = page.size();
    size_t i = 0;
    // Just after the first `end` from `from` on; npos when there is none.
    const auto after = [&page](size_t from, const char* end) {
        const size_t at = page.find(end, from);
        return at == std::string::npos ? at : at + std::char_traits<char>::length(end);
    };
    while (i < n) {
        const size_t open = page.find('<', i);
        if (open == std::string::npos)
            break;
        i = open + 1;
        if (page.compare(i, 3, "!--") == 0) {
            i = after(i + 3, "-->");
        } else if (page.compare(i, 8, "![CDATA[") == 0) {
            i = after(i + 8, "]]>");
        } else if (page.compare(i, 1, "?") == 0) {
            i = after(i + 1, "?>");
        } else if (page.compare(i, 1, "!") == 0) {
            // The document type declaration, with its internal subset.
            bool subset = false;
            for (++i; i < n && i != std::string::npos;) {
                const char c = page[i];
                if (c == '"' || c == '\'') {
                    i = after(i + 1, c == '"' ? "\"" : "'");
                } else if (subset && page.compare(i, 4, "<!--") == 0) {
                    i = after(i + 4, "-->");
                } else if (subset && page.compare(i, 2, "<?") == 0) {
                    i = after(i + 2, "?>");
                } else if (c == '[') {
                    subset = true;
                    ++i;
                } else if (c == ']') {
                    subset = false;
                    ++i;
                } else if (c == '>' && !subset) {
                    ++i;
                    break;
                } else {
                    ++i;
                }
            }
        } else if (page.compare(i, 1, "/") == 0) {
            i = after(i, ">");
        } else {
            MarkupTag tag;
            size_t k = i;
            while (k < n && !isSpace(page[k]) && page[k] != '/' && page[k] != '>')
                ++k;
            tag.name = page.substr(i, k - i);
            tag.nameEnd = k;
            for (;;) {
                while (k < n && isSpace(page[k]))
                    ++k;
                if (k >= n)
                    return std::nullopt;
                if (page[k] == '>' || page.compare(k, 2, "/>") == 0) {
                    tag.close = page[k] == '>' ? k + 1 : k + 2;
                    break;
                }
                MarkupAttribute attribute;
                const size_t nameFrom = k;
                while (k < n && !isSpace(page[k]) && page[k] != '=' && page[k] != '>' && page[k] != '/')
                    ++k;
                attribute.name = page.substr(nameFrom, k - nameFrom);
                attribute.nameEnd = k;
                while (k < n && isSpace(page[k]))
                    ++k;
                if (attribute.name.empty() || k >= n || page[k] != '=')
                    return std::nullopt;
                ++k;
                while (k < n && isSpace(page[k]))
                    ++k;
                if (k >= n || (page[k] != '"' && page[k] != '\''))
                    return std::nullopt;
                const size_t end = page.find(page[k], k + 1);
                if (end == std::string::npos)
                    return std::nullopt;
                attribute.hasValue = attribute.quoted = true;
                attribute.valueFrom = k + 1;
                attribute.valueTo = end;
                k = end + 1;
                tag.attributes.push_back(std::move(attribute));
            }
            if (tag.name.empty())
                return std::nullopt;
            i = tag.close;
            tags.push_back(std::move(tag));
        }
        if (i == std::string::npos)
            return std::nullopt;
    }
    return tags;
}

// An attribute value as the parser hands it on: numeric character
// references and those of &amp; &lt; &gt; &quot; &apos; decoded; in XML,
// tab, line feed and carriage return read as spaces. Any other reference
// stays as it is, so the address matches no signed image.
std::string DecodeAttribute(const std::string& value, bool xml)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (xml && (c == '\t' || c == '\n' || c == '\r')) {
            out.push_back(' ');
            continue;
        }
        if (c != '&') {
            out.push_back(c);
            continue;
        }
        const size_t semi = value.find(';', i);
        if (semi == std::string::npos) {
            out.push_back(c);
            continue;
        }
        const std::string name = value.substr(i + 1, semi - i - 1);
        static const std::pair<const char*, char> named[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool done = false;
        for (const auto& [entity, character] : named)
            if (name == entity) {
                out.push_back(character);
                done = true;
            }
        if (!done && name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string digits = name.substr(hex ? 2 : 1);
            unsigned long codePoint = 0;
            bool valid = !digits.empty() && digits.size() <= 6;
            for (char d : digits) {
                if (!valid)
                    break;
                const int v = std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                              : hex && std::isxdigit(static_cast<unsigned char>(d))
                                  ? std::tolower(static_cast<unsigned char>(d)) - 'a' + 10
                                  : -1;
                valid = v >= 0;
                codePoint = codePoint * (hex ? 16 : 10) + static_cast<unsigned long>(v < 0 ? 0 : v);
            }
            // Only ASCII references are read: an address of a signed image
            // is ASCII text.
            if (valid && codePoint > 0 && codePoint < 0x80) {
                out.push_back(static_cast<char>(codePoint));
                done = true;
            }
        }
        if (!done) {
            out.push_back(c);
            continue;
        }
        i = semi;
    }
    return out;
}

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

// How many bytes the valid UTF-8 character at data[at] has (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when no valid
// character starts there.
size_t Utf8Length(const unsigned char* data, size_t size, size_t at)
{
    const unsigned char c = data[at];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (size - at < length || data[at + 1] < low || data[at + 1] > high)
        return 0;
    for (size_t k = 2; k < length; ++k)
        if ((data[at + k] & 0xC0) != 0x80)
            return 0;
    return length;
}

const char* const REPLACEMENT_CHARACTER = "\xef\xbf\xbd";

// The symbol shown for what starts at data[at] when no character of it
// would be visible, and in length how many bytes it stands for; null when
// the length bytes show as they are.
const char* InvisibleSymbol(const unsigned char* data, size_t size, size_t at, size_t& length)
{
    // U+2400 to U+241F: E2 90 80 to E2 90 9F; U+2421: E2 90 A1.
    static const std::string controlPictures = [] {
        std::string pictures;
        for (unsigned c = 0; c < 0x20; ++c)
            pictures += Utf8Of(0x2400 + c) + '\0';
        return pictures + Utf8Of(0x2421) + '\0';
    }();
    const unsigned char c = data[at];
    length = 1;
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r' ? nullptr : controlPictures.c_str() + 4 * c;
    if (c == 0x7F)
        return controlPictures.c_str() + 4 * 0x20;
    if (c < 0x80)
        return nullptr;
    length = Utf8Length(data, size, at);
    if (length == 0) {
        length = 1;
        return REPLACEMENT_CHARACTER;
    }
    // U+0080 to U+009F, the C1 controls.
    if (length == 2 && c == 0xC2 && data[at + 1] < 0xA0)
        return REPLACEMENT_CHARACTER;
    return nullptr;
}

// Whether every byte of data shows as itself in text.
bool AllVisible(const std::vector<unsigned char>& data)
{
    for (size_t at = 0, length = 0; at < data.size(); at += length)
        if (InvisibleSymbol(data.data(), data.size(), at, length) != nullptr)
            return false;
    return true;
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

PdfRequestBudget::PdfRequestBudget(std::chrono::milliseconds deadline, size_t maxPictureBytes)
    : deadline(deadline), maxPictureBytes(maxPictureBytes), bytesLeft(maxPictureBytes)
{
}

std::chrono::milliseconds PdfRequestBudget::TimeLeft()
{
    std::lock_guard<std::mutex> guard(lock);
    const auto now = std::chrono::steady_clock::now();
    if (!end)
        end = now + deadline;
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(*end - now));
}

size_t PdfRequestBudget::PictureBytesLeft()
{
    std::lock_guard<std::mutex> guard(lock);
    return bytesLeft;
}

bool PdfRequestBudget::TakePictureBytes(size_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    if (bytes > bytesLeft)
        return false;
    bytesLeft -= bytes;
    return true;
}

void PdfRequestBudget::Reset()
{
    std::lock_guard<std::mutex> guard(lock);
    end.reset();
    bytesLeft = maxPictureBytes;
}

std::optional<RenderedPdf> RenderPdf(const std::vector<unsigned char>& pdf, const PdfLimits& given)
{
    const std::string logName = "SecureViewer: the PDF is shown as its notice";
    PdfLimits limits = given;
    PdfRequestBudget* budget = given.request;
    if (budget) {
        const std::chrono::milliseconds time = budget->TimeLeft();
        const size_t bytes = budget->PictureBytesLeft();
        if (time.count() == 0 || bytes == 0) {
            LogMessageText(logName, time.count() == 0 ? "the request's time for rendering PDFs has passed"
                                                      : "the request's pictures of PDF pages are used up");
            return std::nullopt;
        }
        limits.deadline = std::min(limits.deadline, time);
        // Room for the records around the pictures.
        limits.maxReplyBytes = std::min(limits.maxReplyBytes, bytes + 64 * 1024);
    }
    PdfRenderOutcome outcome = RenderPdfInProgram(pdf, limits);
    for (const std::string& note : outcome.confinementNotes)
        LogMessageText("SecureViewer: the PDF render program runs less confined", note);
    if (!outcome.logName.empty())
        LogMessageText(outcome.logName, outcome.logText);
    if (outcome.pdf && budget) {
        size_t pictureBytes = 0;
        for (const RenderedPage& page : outcome.pdf->pages)
            pictureBytes += page.png.size();
        if (!budget->TakePictureBytes(pictureBytes)) {
            LogMessageText(logName, "its pictures of " + std::to_string(pictureBytes) +
                                        " bytes would pass those left to the request");
            return std::nullopt;
        }
    }
    return std::move(outcome.pdf);
}

ShownPage SourceTextPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                         const std::vector<unsigned char>& signedBytes, const std::string& note)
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
        XmlEscape(note) + "</p>\n";
    if (!AllVisible(shownBytes))
        page += "<p class=\"note\">" +
                XmlEscape(TranslateText("Zeichen, die nicht sichtbar wären, stehen hier als Symbol: ein "
                                        "Steuerzeichen als sein Bildzeichen (\xe2\x90\x80 für ein Null-Byte), ein "
                                        "Byte, das kein gültiges UTF-8 ist, als \xef\xbf\xbd.")) +
                "</p>\n";
    page += FactsTable(type, signedBytes);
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
        for (size_t i = start, length = 0; i < end; i += length) {
            if (const char* symbol = InvisibleSymbol(data, end, i, length)) {
                page += symbol;
                continue;
            }
            for (size_t k = i; k < i + length; ++k) {
                const char c = static_cast<char>(data[k]);
                switch (c) {
                case '&': page += "&amp;"; break;
                case '<': page += "&lt;"; break;
                case '>': page += "&gt;"; break;
                default: page.push_back(c);
                }
            }
        }
        page += "</pre>\n";
        start = end;
    }
    page += "</body></html>\n";
    return ShownPage{"text/html", std::vector<unsigned char>(page.begin(), page.end())};
}

ShownPage LargeTextPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                        const std::vector<unsigned char>& signedBytes)
{
    return SourceTextPage(mimeType, shownBytes, signedBytes,
                          TranslateText("Dieser große Teil wird als reiner Text angezeigt. Signiert werden genau "
                                        "die Daten mit diesen Merkmalen."));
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
                                       const std::vector<unsigned char>* signedBytes, const PdfLimits& limits,
                                       const ExcludedRange* excluded)
{
    const std::vector<unsigned char>& facts = signedBytes ? *signedBytes : shownBytes;
    const std::string mimeType = ContentTypeToMime(contentType);
    const bool html = contentType == CONTENT_TEXT_HTML || contentType == CONTENT_XHTML;
    const bool xml = contentType == CONTENT_TEXT_XML || contentType == CONTENT_APPLICATION_XML ||
                     contentType == CONTENT_XHTML;
    if (excluded && (html || xml)) {
        // Laid out as markup, a marker inside an attribute or a comment
        // would not be seen. The request marks the bytes of text types with
        // the two characters \0 and those of other types with a zero byte.
        const bool textMarker = contentType == CONTENT_TEXT_HTML || contentType == CONTENT_TEXT_XML;
        return SourceTextPage(
            mimeType, shownBytes, facts,
            FormatEach(TranslateText("Die Bytes %s bis %s dieses Teils (ab 0 gezählt) werden nicht signiert. "
                                     "Er wird deshalb als Quelltext angezeigt, jedes nicht signierte Byte als %s. "
                                     "Signiert werden genau die Daten mit diesen Merkmalen."),
                       {std::to_string(excluded->from), std::to_string(excluded->to),
                        textMarker ? std::string("\\0") : std::string("\xe2\x90\x80")}));
    }
    if (xml) {
        // A stylesheet named by the part would show whatever it makes of
        // the part; an entity declaration can spell such a name with
        // character references.
        if (ContainsIgnoringZeros(shownBytes, "xml-stylesheet"))
            return SourceTextPage(mimeType, shownBytes, facts,
                                  TranslateText("Dieser Teil nennt ein eigenes Stylesheet. Die Anzeige wendet es "
                                                "nicht an und zeigt den Teil als Quelltext. Signiert werden genau "
                                                "die Daten mit diesen Merkmalen."));
        if (ContainsIgnoringZeros(shownBytes, "<!entity"))
            return SourceTextPage(mimeType, shownBytes, facts,
                                  TranslateText("Dieser Teil erklärt eigene Entitäten. Die Anzeige zeigt ihn "
                                                "deshalb als Quelltext. Signiert werden genau die Daten mit diesen "
                                                "Merkmalen."));
    }
    switch (contentType) {
    case CONTENT_TEXT_PLAIN:
    case CONTENT_TEXT_XML:
    case CONTENT_APPLICATION_XML:
        if (shownBytes.size() >= LARGE_TEXT_SIZE)
            return LargeTextPage(mimeType, shownBytes, facts);
        // The view would show some of these bytes as nothing at all.
        if (!AllVisible(shownBytes))
            return SourceTextPage(mimeType, shownBytes, facts,
                                  TranslateText("Dieser Teil enthält Zeichen, die nicht sichtbar wären, und wird "
                                                "deshalb als reiner Text angezeigt. Signiert werden genau die Daten "
                                                "mit diesen Merkmalen."));
        return std::nullopt;
    case CONTENT_XHTML:
    case CONTENT_TEXT_HTML:
        return PageWithSignedImages(contentType, shownBytes, images);
    case CONTENT_PDF:
        if (std::optional<RenderedPdf> pdf = RenderPdf(shownBytes, limits))
            return PdfPage(std::move(*pdf), facts);
        return NoticePage(mimeType, facts);
    default:
        return NoticePage(mimeType, facts);
    }
}

}  // namespace secureviewer

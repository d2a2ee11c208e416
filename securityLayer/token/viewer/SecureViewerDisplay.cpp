#include "securityLayer/token/viewer/SecureViewerDisplay.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// The code point of the valid UTF-8 character of length bytes at data.
unsigned CodePointOf(const unsigned char* data, size_t length)
{
    switch (length) {
    case 1: return data[0];
    case 2: return (data[0] & 0x1Fu) << 6 | (data[1] & 0x3Fu);
    case 3: return (data[0] & 0x0Fu) << 12 | (data[1] & 0x3Fu) << 6 | (data[2] & 0x3Fu);
    default: return (data[0] & 0x07u) << 18 | (data[1] & 0x3Fu) << 12 | (data[2] & 0x3Fu) << 6 | (data[3] & 0x3Fu);
    }
}

// Whether a code point shows as nothing or changes the order in which the
// text around it shows: the default-ignorable code points (zero-width
// characters, joiners, the soft hyphen, fillers, variation selectors, tag
// characters, invisible operators) and the controls of the writing
// direction.
bool IsFormatCharacter(unsigned c)
{
    static const std::pair<unsigned, unsigned> ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& [from, to] : ranges)
        if (c >= from && c <= to)
            return true;
    return false;
}

// The symbol of a format character: its number between white square
// brackets, such as "\xe2\x9f\xa6U+202E\xe2\x9f\xa7".
std::string FormatCharacterSymbol(unsigned c)
{
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", c);
    return "\xe2\x9f\xa6" + std::string(number) + "\xe2\x9f\xa7";
}

// The symbol shown for what starts at data[at] when no character of it
// would be visible or it would reorder the text around it, and in length
// how many bytes it stands for; empty when the length bytes show as they
// are.
std::string InvisibleSymbol(const unsigned char* data, size_t size, size_t at, size_t& length)
{
    const unsigned char c = data[at];
    length = 1;
    // The Control Pictures: U+2400 to U+241F, U+2421 for DEL.
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r' ? std::string() : Utf8Of(0x2400 + c);
    if (c == 0x7F)
        return Utf8Of(0x2421);
    if (c < 0x80)
        return std::string();
    length = Utf8Length(data, size, at);
    if (length == 0) {
        length = 1;
        return REPLACEMENT_CHARACTER;
    }
    const unsigned codePoint = CodePointOf(data + at, length);
    if (codePoint < 0xA0)  // the C1 controls
        return REPLACEMENT_CHARACTER;
    if (IsFormatCharacter(codePoint))
        return FormatCharacterSymbol(codePoint);
    return std::string();
}

// Whether every byte of data shows as itself in text.
bool AllVisible(const unsigned char* data, size_t size)
{
    for (size_t at = 0, length = 0; at < size; at += length)
        if (!InvisibleSymbol(data, size, at, length).empty())
            return false;
    return true;
}

bool AllVisible(const std::vector<unsigned char>& data)
{
    return AllVisible(data.data(), data.size());
}

// ---------------------------------------------------------------------------
// The markup the view lays out itself.
//
// An HTML or XHTML part is laid out only when all its markup is of a kind
// that can neither hide, clip, reorder nor add text: the elements and
// attributes of the list below, text and character references that show,
// and nothing else (no comment, no processing instruction, no declaration
// beyond a doctype). Its own styles never apply: it is laid out with the
// fixed stylesheet PART_STYLE. Every other part is shown as its source text
// with a line naming the first thing found.

// The stylesheet of a laid-out part: a plain, readable page on which the
// title shows as well.
const char* const PART_STYLE =
    "html{background:#fff;color:#000}"
    "body{margin:8px;font-family:sans-serif}"
    "head,title{display:block}"
    "head{margin:8px 8px 0 8px}"
    "title{font-weight:bold}"
    "style{display:none}"
    "img{width:auto;height:auto;max-width:100%}"
    "pre{white-space:pre-wrap;word-wrap:break-word}"
    "table{border-collapse:collapse}"
    "td,th{vertical-align:top;padding:2px 6px}";

// The elements a part may have, each with the attributes it may carry
// beyond ALLOWED_ON_ALL (names separated by spaces).
struct AllowedElement {
    const char* name;
    const char* attributes;
};
const AllowedElement ALLOWED_ELEMENTS[] = {
    {"html", "xmlns xml:lang"},            {"head", ""},    {"title", ""},   {"meta", "charset content http-equiv"},
    {"body", ""},      {"h1", "align"},    {"h2", "align"}, {"h3", "align"},
    {"h4", "align"},   {"h5", "align"},    {"h6", "align"}, {"p", "align"},
    {"div", "align"},  {"span", ""},       {"br", ""},      {"hr", ""},
    {"pre", ""},       {"blockquote", ""}, {"address", ""}, {"center", ""},
    {"ul", ""},        {"ol", ""},         {"li", ""},      {"dl", ""},
    {"dt", ""},        {"dd", ""},         {"table", "border cellpadding cellspacing width align"},
    {"caption", ""},   {"thead", ""},      {"tbody", ""},   {"tfoot", ""},
    {"tr", "align valign"},                {"th", "colspan rowspan align valign width"},
    {"td", "colspan rowspan align valign width"},           {"colgroup", "span width"},
    {"col", "span width"},                 {"b", ""},       {"strong", ""},
    {"i", ""},         {"em", ""},         {"u", ""},       {"s", ""},
    {"strike", ""},    {"del", ""},        {"ins", ""},     {"mark", ""},
    {"code", ""},      {"kbd", ""},        {"samp", ""},    {"var", ""},
    {"cite", ""},      {"dfn", ""},        {"abbr", ""},    {"img", "src width height alt"},
    {"a", "href"},
};
const char* const ALLOWED_ON_ALL = "class id lang";

// The named character references a part may use.
const char* const ALLOWED_REFERENCES[] = {
    "amp",   "lt",     "gt",     "quot",   "apos",   "nbsp",   "auml",   "ouml",   "uuml",   "Auml",
    "Ouml",  "Uuml",   "szlig",  "euro",   "copy",   "reg",    "trade",  "sect",   "deg",    "para",
    "middot", "ndash", "mdash",  "bull",   "hellip", "laquo",  "raquo",  "lsquo",  "rsquo",  "sbquo",
    "ldquo", "rdquo",  "bdquo",  "times",  "divide", "plusmn", "frac12", "frac14", "frac34", "sup2",
    "sup3",  "micro",  "eacute", "egrave", "aacute", "agrave", "ecirc",  "ccedil",
};

// The names the tokenizer reads without their ';' as well.
const std::string LEGACY_REFERENCES =
    "AElig AMP Aacute Acirc Agrave Aring Atilde Auml COPY Ccedil ETH Eacute Ecirc Egrave Euml GT Iacute Icirc "
    "Igrave Iuml LT Ntilde Oacute Ocirc Ograve Oslash Otilde Ouml QUOT REG THORN Uacute Ucirc Ugrave Uuml Yacute "
    "aacute acirc acute aelig agrave amp aring atilde auml brvbar ccedil cedil cent copy curren deg divide eacute "
    "ecirc egrave eth euml frac12 frac14 frac34 gt iacute icirc iexcl igrave iquest iuml laquo lt macr micro "
    "middot nbsp not ntilde oacute ocirc ograve ordf ordm oslash otilde ouml para plusmn pound quot raquo reg sect "
    "shy sup1 sup2 sup3 szlig thorn times uacute ucirc ugrave uml uuml yacute yen yuml";

bool InWordList(const char* list, const std::string& word)
{
    const std::string words = std::string(" ") + list + " ";
    return !word.empty() && words.find(" " + word + " ") != std::string::npos;
}

const AllowedElement* FindAllowedElement(const std::string& name)
{
    for (const AllowedElement& element : ALLOWED_ELEMENTS)
        if (name == element.name)
            return &element;
    return nullptr;
}

// A name read from a part, fit for the line that names it: printable ASCII,
// anything else as '?', at most 32 characters.
std::string ShownName(const std::string& name)
{
    std::string out;
    for (char c : name.substr(0, 32))
        out.push_back(c > 0x20 && c < 0x7F ? c : '?');
    return name.size() > 32 ? out + "..." : out;
}

std::string ElementFound(const std::string& name)
{
    return Format(TranslateText("das Element <%s>"), ShownName(name));
}

// What is refused of the attribute name="value" on element (which is on
// the list); empty when it may stay.
std::string AttributeRefused(const AllowedElement& element, const std::string& name, const std::string& value)
{
    bool allowed = InWordList(ALLOWED_ON_ALL, name) || InWordList(element.attributes, name);
    // Only the charset may be given this way; the alternative text of an
    // image that is shown would not be seen.
    if (name == "http-equiv") {
        allowed = StrToLowerAscii(value) == "content-type";
    } else if (name == "content") {
        // Only a content type, such as "text/html; charset=utf-8".
        allowed = StrToLowerAscii(value).rfind("text/html", 0) == 0 && value.size() <= 64 &&
                  std::all_of(value.begin(), value.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/+;=-_. ", c) != nullptr;
                  });
    } else if (name == "alt") {
        allowed = value.empty();
    }
    if (allowed)
        return std::string();
    return FormatEach(TranslateText("das Attribut %s am Element <%s>"), {ShownName(name), element.name});
}

// Whether a code point shows as a character in text: no control character
// other than tab, line feed and carriage return, no format character.
bool IsVisibleCodePoint(unsigned long c)
{
    if (c == '\t' || c == '\n' || c == '\r')
        return true;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
        return false;
    return !IsFormatCharacter(static_cast<unsigned>(c));
}

// The first character reference of an HTML page that is not one of
// ALLOWED_REFERENCES ended by ';', nor a numeric one of a visible
// character; empty when there is none. An '&' the tokenizer reads as text
// (followed by neither a letter, a digit nor '#') is text.
std::string ReferenceRefused(const std::string& page)
{
    for (size_t at = page.find('&'); at != std::string::npos; at = page.find('&', at + 1)) {
        size_t k = at + 1;
        if (k >= page.size() || !(std::isalnum(static_cast<unsigned char>(page[k])) || page[k] == '#'))
            continue;
        bool allowed = false;
        if (page[k] == '#') {
            const bool hex = k + 1 < page.size() && (page[k + 1] == 'x' || page[k + 1] == 'X');
            k += hex ? 2 : 1;
            unsigned long codePoint = 0;
            const size_t digits = k;
            while (k < page.size() && k - digits < 8 &&
                   (hex ? std::isxdigit(static_cast<unsigned char>(page[k]))
                        : std::isdigit(static_cast<unsigned char>(page[k])))) {
                const char d = LowerAscii(page[k++]);
                codePoint = codePoint * (hex ? 16 : 10) + static_cast<unsigned long>(d <= '9' ? d - '0' : d - 'a' + 10);
            }
            allowed = k > digits && k < page.size() && page[k] == ';' && IsVisibleCodePoint(codePoint);
        } else {
            while (k < page.size() && k - at < 12 && std::isalnum(static_cast<unsigned char>(page[k])))
                ++k;
            const std::string name = page.substr(at + 1, k - at - 1);
            if (k < page.size() && page[k] == ';') {
                for (const char* known : ALLOWED_REFERENCES)
                    allowed = allowed || name == known;
            } else {
                // Without its ';' only a name of the older set is read, as
                // the start of the letters.
                allowed = true;
                for (size_t from = 0, to = 0; to != std::string::npos; from = to + 1) {
                    to = LEGACY_REFERENCES.find(' ', from);
                    const std::string legacy =
                        LEGACY_REFERENCES.substr(from, to == std::string::npos ? std::string::npos : to - from);
                    if (name.compare(0, legacy.size(), legacy) == 0 &&
                        std::find(std::begin(ALLOWED_REFERENCES), std::end(ALLOWED_REFERENCES), legacy) ==
                            std::end(ALLOWED_REFERENCES))
                        allowed = false;
                }
            }
        }
        const bool ended = k < page.size() && page[k] == ';';
        if (!allowed)
            return Format(TranslateText("die Zeichenreferenz %s"), ShownName(page.substr(at, k - at + (ended ? 1 : 0))));
    }
    return std::string();
}

// The public and system identifiers of the document types a part may
// name: the text of a doctype is not shown.
const char* const KNOWN_DOCTYPE_IDS[] = {
    "-//W3C//DTD HTML 4.01//EN",
    "-//W3C//DTD HTML 4.01 Transitional//EN",
    "-//W3C//DTD HTML 4.0 Transitional//EN",
    "-//W3C//DTD XHTML 1.0 Strict//EN",
    "-//W3C//DTD XHTML 1.0 Transitional//EN",
    "-//W3C//DTD XHTML 1.1//EN",
    "http://www.w3.org/TR/html4/strict.dtd",
    "http://www.w3.org/TR/html4/loose.dtd",
    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd",
    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd",
    "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd",
};

bool IsKnownDoctypeId(const std::string& id)
{
    return id.empty() || std::find(std::begin(KNOWN_DOCTYPE_IDS), std::end(KNOWN_DOCTYPE_IDS), id) !=
                             std::end(KNOWN_DOCTYPE_IDS);
}

// Whether the text of an HTML doctype after "<!DOCTYPE" names html and
// known identifiers only: "html", optionally PUBLIC or SYSTEM and quoted
// identifiers of KNOWN_DOCTYPE_IDS.
bool IsKnownHtmlDoctype(const std::string& text)
{
    std::vector<std::string> words;
    for (size_t i = 0; i < text.size();) {
        if (IsHtmlSpace(static_cast<unsigned char>(text[i]))) {
            ++i;
        } else if (text[i] == '"' || text[i] == '\'') {
            const size_t end = text.find(text[i], i + 1);
            if (end == std::string::npos)
                return false;
            words.push_back(text.substr(i, end + 1 - i));
            i = end + 1;
        } else {
            size_t end = i;
            while (end < text.size() && !IsHtmlSpace(static_cast<unsigned char>(text[end])))
                ++end;
            words.push_back(StrToLowerAscii(text.substr(i, end - i)));
            i = end;
        }
    }
    if (words.empty() || words[0] != "html")
        return false;
    if (words.size() == 1)
        return true;
    if (words.size() > 4 || (words[1] != "public" && words[1] != "system"))
        return false;
    for (size_t k = 2; k < words.size(); ++k)
        if (words[k].size() < 2 || (words[k][0] != '"' && words[k][0] != '\'') ||
            !IsKnownDoctypeId(words[k].substr(1, words[k].size() - 2)))
            return false;
    return true;
}

// What an HTML page holds beyond the allowed markup, read as the HTML
// tokenizer reads it; empty when there is nothing. Text and markup inside
// a table but outside its cells count as well: the tree builder moves
// them before the table.
std::string HtmlMarkupRefused(const std::string& page)
{
    const std::string outsideCells = TranslateText("Text oder Markup in einer Tabelle außerhalb ihrer Zellen");
    const std::string incomplete = TranslateText("ein unvollständiges Tag");
    std::vector<char> tables;  // 'T' an open table, 'C' an open cell or caption
    const auto inTableBody = [&tables] { return !tables.empty() && tables.back() == 'T'; };
    const auto closeTo = [&tables](char kind) {
        const auto last = std::find(tables.rbegin(), tables.rend(), kind);
        if (last != tables.rend())
            tables.erase(std::prev(last.base()), tables.end());
    };
    const size_t n = page.size();
    size_t i = 0;
    while (i < n) {
        const size_t open = page.find('<', i);
        const size_t textEnd = open == std::string::npos ? n : open;
        if (inTableBody())
            for (size_t k = i; k < textEnd; ++k)
                if (!IsHtmlSpace(static_cast<unsigned char>(page[k])))
                    return outsideCells;
        if (open == std::string::npos)
            break;
        i = open + 1;
        const unsigned char c = i < n ? static_cast<unsigned char>(page[i]) : 0;
        if (c == '!') {
            if (page.compare(i + 1, 2, "--") == 0)
                return TranslateText("einen Kommentar");
            if (!EqualsNoCase(page, i + 1, "doctype"))
                return TranslateText("einen CDATA-Abschnitt oder eine Deklaration");
            const size_t end = page.find('>', i);
            if (end == std::string::npos)
                return incomplete;
            if (!IsKnownHtmlDoctype(page.substr(i + 8, end - i - 8)))
                return TranslateText("eine Dokumenttyp-Deklaration, die die Anzeige nicht kennt");
            i = end + 1;
        } else if (c == '?') {
            return TranslateText("eine Verarbeitungsanweisung");
        } else if (c == '/') {
            if (i + 1 < n && IsAsciiAlpha(static_cast<unsigned char>(page[i + 1]))) {
                MarkupTag tag;
                if (!ReadHtmlTag(page, i + 1, tag))
                    return incomplete;
                if (tag.name == "td" || tag.name == "th" || tag.name == "caption")
                    closeTo('C');
                else if (tag.name == "table")
                    closeTo('T');
                i = tag.close;
            } else if (i + 1 < n && page[i + 1] == '>') {
                i += 2;  // dropped
            } else {
                return TranslateText("einen Kommentar");  // what the tokenizer makes of it
            }
        } else if (IsAsciiAlpha(c)) {
            MarkupTag tag;
            if (!ReadHtmlTag(page, i, tag))
                return incomplete;
            const AllowedElement* element = FindAllowedElement(tag.name);
            if (element == nullptr)
                return ElementFound(tag.name);
            for (const MarkupAttribute& attribute : tag.attributes) {
                const std::string value =
                    attribute.hasValue
                        ? DecodeAttribute(page.substr(attribute.valueFrom, attribute.valueTo - attribute.valueFrom), false)
                        : std::string();
                const std::string refused = AttributeRefused(*element, attribute.name, value);
                if (!refused.empty())
                    return refused;
            }
            static const char* const tableParts = "caption colgroup col thead tbody tfoot tr td th table";
            if (inTableBody() && !InWordList(tableParts, tag.name))
                return outsideCells;
            if (tag.name == "table") {
                if (inTableBody())
                    tables.pop_back();  // a table in a table's body ends the first
                tables.push_back('T');
            } else if (tag.name == "td" || tag.name == "th" || tag.name == "caption") {
                if (!tables.empty() && tables.back() == 'C')
                    tables.pop_back();
                if (!tables.empty())
                    tables.push_back('C');
            } else if (InWordList("tr thead tbody tfoot colgroup", tag.name)) {
                if (!tables.empty() && tables.back() == 'C')
                    tables.pop_back();
            }
            i = tag.close;
            if (tag.name == "title")
                i = FindHtmlEndTag(page, i, "title");
        }
        // Any other '<' is text.
    }
    return ReferenceRefused(page);
}

const char* const XHTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

// What a parsed XHTML page holds beyond the allowed markup; empty when
// there is nothing. Character references are read already: the text is
// checked character by character.
std::string XhtmlMarkupRefused(const DOMDocument* document)
{
    DOMNodeIterator* walk = const_cast<DOMDocument*>(document)->createNodeIterator(
        const_cast<DOMDocument*>(document), DOMNodeFilter::SHOW_ALL, nullptr, false);
    std::string refused;
    for (DOMNode* node = walk->nextNode(); node != nullptr && refused.empty(); node = walk->nextNode()) {
        switch (node->getNodeType()) {
        case DOMNode::ELEMENT_NODE: {
            const std::string name = XMLChToString(node->getLocalName() ? node->getLocalName() : node->getNodeName());
            const AllowedElement* element = FindAllowedElement(name);
            if (element == nullptr || XMLChToString(node->getNamespaceURI()) != XHTML_NAMESPACE) {
                refused = ElementFound(XMLChToString(node->getNodeName()));
                break;
            }
            const DOMNamedNodeMap* attributes = node->getAttributes();
            for (XMLSize_t k = 0; attributes != nullptr && k < attributes->getLength() && refused.empty(); ++k) {
                const DOMNode* attribute = attributes->item(k);
                const std::string space = XMLChToString(attribute->getNamespaceURI());
                std::string local = XMLChToString(attribute->getLocalName() ? attribute->getLocalName()
                                                                             : attribute->getNodeName());
                if (space == "http://www.w3.org/2000/xmlns/")
                    continue;  // a namespace declaration
                if (space == "http://www.w3.org/XML/1998/namespace" && local == "lang")
                    local = "lang";
                else if (!space.empty())
                    local = XMLChToString(attribute->getNodeName());
                refused = AttributeRefused(*element, local, XMLChToString(attribute->getNodeValue()));
            }
            break;
        }
        case DOMNode::TEXT_NODE:
        case DOMNode::CDATA_SECTION_NODE: {
            const std::string text = XMLChToString(node->getNodeValue());
            if (!AllVisible(reinterpret_cast<const unsigned char*>(text.data()), text.size()))
                refused = TranslateText("ein Zeichen, das nicht sichtbar wäre oder die Schreibrichtung ändert");
            break;
        }
        case DOMNode::COMMENT_NODE:
            refused = TranslateText("einen Kommentar");
            break;
        case DOMNode::PROCESSING_INSTRUCTION_NODE:
            refused = TranslateText("eine Verarbeitungsanweisung");
            break;
        case DOMNode::DOCUMENT_TYPE_NODE: {
            const auto* type = static_cast<const DOMDocumentType*>(node);
            if (XMLChToString(type->getName()) != "html" || !IsKnownDoctypeId(XMLChToString(type->getPublicId())) ||
                !IsKnownDoctypeId(XMLChToString(type->getSystemId())))
                refused = TranslateText("eine Dokumenttyp-Deklaration, die die Anzeige nicht kennt");
            break;
        }
        case DOMNode::DOCUMENT_NODE:
            break;
        default:
            refused = TranslateText("eine Entitätsreferenz");
            break;
        }
    }
    walk->release();
    return refused;
}

// How an XML text reads: as a document, or why not.
enum class XmlReading { DOCUMENT, NOT_WELL_FORMED, OWN_DOCUMENT_TYPE };

// Parses bytes with the hardened parser; on a document, refused (when
// given) is set to what of its markup XhtmlMarkupRefused refuses.
XmlReading ReadXml(const std::vector<unsigned char>& bytes, std::string* refused = nullptr)
{
    try {
        Quillon::CardRequestDocument parser;
        const DOMDocument* document = parser.Parse(std::string(bytes.begin(), bytes.end()));
        if (document == nullptr || document->getDocumentElement() == nullptr)
            return XmlReading::NOT_WELL_FORMED;
        const DOMDocumentType* type = document->getDoctype();
        if (type != nullptr && type->getInternalSubset() != nullptr && *type->getInternalSubset() != 0)
            return XmlReading::OWN_DOCUMENT_TYPE;
        if (refused)
            *refused = XhtmlMarkupRefused(document);
        return XmlReading::DOCUMENT;
    } catch (...) {
        return XmlReading::NOT_WELL_FORMED;
    }
}

const char* const NOT_WELL_FORMED_NOTE =
    "Dieser Teil lässt sich nicht als wohlgeformtes XML lesen und wird deshalb als Quelltext angezeigt. Signiert "
    "werden genau die Daten mit diesen Merkmalen.";
const char* const OWN_DOCUMENT_TYPE_NOTE =
    "Dieser Teil enthält eine eigene Dokumenttyp-Definition, die ändern kann, wie er dargestellt wird. Er "
    "wird deshalb als Quelltext angezeigt. Signiert werden genau die Daten mit diesen Merkmalen.";
const char* const INVISIBLE_NOTE =
    "Dieser Teil enthält Zeichen, die nicht sichtbar wären, und wird deshalb als reiner Text angezeigt. Signiert "
    "werden genau die Daten mit diesen Merkmalen.";

// An XML part as its markup, every byte as it is, or as its source text
// with the line why.
ShownPage XmlPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                  const std::vector<unsigned char>& signedBytes)
{
    const char* note = nullptr;
    switch (ReadXml(shownBytes)) {
    case XmlReading::DOCUMENT:
        note = "Dieser Teil ist ein XML-Dokument und wird mit seinem ganzen Markup angezeigt: Elemente, "
               "Attribute, Kommentare und Verarbeitungsanweisungen. Signiert werden genau die Daten mit diesen "
               "Merkmalen.";
        break;
    case XmlReading::NOT_WELL_FORMED: note = NOT_WELL_FORMED_NOTE; break;
    case XmlReading::OWN_DOCUMENT_TYPE: note = OWN_DOCUMENT_TYPE_NOTE; break;
    }
    return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(note));
}

// An HTML or XHTML part laid out with PART_STYLE, its signed images put in,
// or as its source text with the line naming what it holds beyond the
// allowed markup.
ShownPage MarkupPage(int contentType, const std::vector<unsigned char>& shownBytes,
                     const std::vector<SignedImage>& images, const std::vector<unsigned char>& signedBytes)
{
    const std::string mimeType = ContentTypeToMime(contentType);
    const bool xhtml = contentType == CONTENT_XHTML;
    // A byte order mark is no text.
    const bool bom = shownBytes.size() >= 3 && shownBytes[0] == 0xEF && shownBytes[1] == 0xBB && shownBytes[2] == 0xBF;
    const std::vector<unsigned char> bytes(shownBytes.begin() + (bom ? 3 : 0), shownBytes.end());
    if (!AllVisible(bytes))
        return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(INVISIBLE_NOTE));
    std::string refused;
    if (xhtml) {
        switch (ReadXml(bytes, &refused)) {
        case XmlReading::DOCUMENT: break;
        case XmlReading::NOT_WELL_FORMED:
            return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(NOT_WELL_FORMED_NOTE));
        case XmlReading::OWN_DOCUMENT_TYPE:
            return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(OWN_DOCUMENT_TYPE_NOTE));
        }
    } else {
        refused = HtmlMarkupRefused(std::string(bytes.begin(), bytes.end()));
    }
    if (!refused.empty())
        return SourceTextPage(
            mimeType, shownBytes, signedBytes,
            Format(TranslateText("Dieser Teil enthält %s. Die Anzeige stellt nur Markup dar, das keinen "
                                            "Text verbergen, verschieben oder hinzufügen kann, und zeigt ihn "
                                            "deshalb als Quelltext. Signiert werden genau die Daten mit diesen "
                                            "Merkmalen."),
                   refused));
    const std::optional<ShownPage> withImages = PageWithSignedImages(contentType, bytes, images);
    std::string page = withImages ? std::string(withImages->body.begin(), withImages->body.end())
                                  : std::string(bytes.begin(), bytes.end());
    if (!xhtml) {
        page = "<!DOCTYPE html>\n<meta charset=\"utf-8\"><style>" + std::string(PART_STYLE) + "</style>\n" + page;
    } else {
        // The stylesheet as the first child of the document element.
        std::optional<std::vector<MarkupTag>> tags = XmlStartTags(page);
        if (tags && !tags->empty() && page[tags->front().close - 2] != '/')
            page.insert(tags->front().close, "<style xmlns=\"" + std::string(XHTML_NAMESPACE) + "\">" +
                                                 PART_STYLE + "</style>");
    }
    return ShownPage{mimeType, std::vector<unsigned char>(page.begin(), page.end())};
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
                " " +
                XmlEscape(TranslateText("Ein unsichtbares Zeichen oder eine Steuerung der Schreibrichtung steht "
                                        "als seine Nummer in \xe2\x9f\xa6 \xe2\x9f\xa7, etwa "
                                        "\xe2\x9f\xa6U+202E\xe2\x9f\xa7.")) +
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
            const std::string symbol = InvisibleSymbol(data, end, i, length);
            if (!symbol.empty()) {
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

std::string ContentSecurityPolicy()
{
    // The stylesheets are taken from the pages themselves, so the policy
    // always names the ones they carry.
    static const std::string policy = [] {
        const auto hashOfStyle = [](const ShownPage& page) {
            const std::string text(page.body.begin(), page.body.end());
            const size_t from = text.find("<style>") + 7;
            const std::string style = text.substr(from, text.find("</style>", from) - from);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_Digest(style.data(), style.size(), digest, &length, EVP_sha256(), nullptr);
            std::string base64;
            Base64Encode(std::vector<unsigned char>(digest, digest + length), base64);
            return " 'sha256-" + base64 + "'";
        };
        const std::vector<unsigned char> none;
        const std::vector<unsigned char> paragraph = {'<', 'p', '>'};
        return "sandbox; default-src 'none'; img-src data:; style-src" + hashOfStyle(HtmlPage("", "")) +
               hashOfStyle(SourceTextPage("", none, none, "")) +
               hashOfStyle(MarkupPage(CONTENT_TEXT_HTML, paragraph, {}, paragraph));
    }();
    return policy;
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
        if (shownBytes.size() >= LARGE_TEXT_SIZE)
            return LargeTextPage(mimeType, shownBytes, facts);
        // The view would show some of these bytes as nothing at all, or
        // in another order.
        if (!AllVisible(shownBytes))
            return SourceTextPage(mimeType, shownBytes, facts, TranslateText(INVISIBLE_NOTE));
        return std::nullopt;
    case CONTENT_TEXT_XML:
    case CONTENT_APPLICATION_XML:
        if (shownBytes.size() >= LARGE_TEXT_SIZE)
            return LargeTextPage(mimeType, shownBytes, facts);
        return XmlPage(mimeType, shownBytes, facts);
    case CONTENT_XHTML:
    case CONTENT_TEXT_HTML:
        return MarkupPage(contentType, shownBytes, images, facts);
    case CONTENT_PDF:
        if (std::optional<RenderedPdf> pdf = RenderPdf(shownBytes, limits))
            return PdfPage(std::move(*pdf), facts);
        return NoticePage(mimeType, facts);
    default:
        return NoticePage(mimeType, facts);
    }
}

}  // namespace secureviewer

#include "securityLayer/token/viewer/SecureViewerDisplay.h"

#include <openssl/evp.h>

#include <algorithm>

#include "libs/base64/Base64.h"
#include "libs/common/Charset.h"
#include "libs/common/Constants.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "securityLayer/token/viewer/MarkupReading.h"
#include "securityLayer/token/viewer/ShownCharacters.h"

namespace secureviewer {

namespace {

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

const char* const NOT_WELL_FORMED_NOTE =
    "Dieser Teil lässt sich nicht als wohlgeformtes XML lesen und wird deshalb als Quelltext angezeigt. Signiert "
    "werden genau die Daten mit diesen Merkmalen.";
const char* const OWN_DOCUMENT_TYPE_NOTE =
    "Dieser Teil enthält eine eigene Dokumenttyp-Definition, die ändern kann, wie er dargestellt wird. Er "
    "wird deshalb als Quelltext angezeigt. Signiert werden genau die Daten mit diesen Merkmalen.";
const char* const INVISIBLE_NOTE =
    "Dieser Teil enthält Zeichen, die nicht sichtbar wären, und wird deshalb als reiner Text angezeigt. Signiert "
    "werden genau die Daten mit diesen Merkmalen.";
// The view would show the numbers around a right-to-left letter in another
// order than they stand in the part; the page says in which order it shows
// them.
const char* const RIGHT_TO_LEFT_NOTE =
    "Dieser Teil enthält Schrift, die von rechts nach links läuft, und wird deshalb als reiner Text angezeigt. "
    "Signiert werden genau die Daten mit diesen Merkmalen.";

// The stylesheet of the text pages.
const char* const TEXT_STYLE =
    "body{margin:8px;background:#fff;color:#000}"
    ".note{font-family:sans-serif;margin:0 0 8px 0}"
    ".facts{font-family:sans-serif;background:#e8e8e8;border:1px solid #888;padding:8px 12px;margin:0 0 8px 0}"
    ".facts td{padding:2px 12px 2px 0;vertical-align:top}"
    ".hash{font-family:monospace;word-break:break-all}"
    "pre{margin:0;font-family:monospace;"
    // Lines wrap at the view's width, every character kept: a run of
    // spaces or tabs breaks between any two of them, a word or a run of
    // no-break spaces longer than a line wherever it must.
    "white-space:break-spaces;overflow-wrap:anywhere;"
    // Every character in the order it stands in the part, whatever its
    // writing direction, but for the runs of right-to-left letters that
    // are drawn in their own direction, isolated from all around them.
    "unicode-bidi:bidi-override;direction:ltr}"
    // A block after the first is laid out only when it comes near the
    // screen; until then it holds the place of about its own height. The
    // first is drawn with the page's first picture.
    "pre+pre{content-visibility:auto;contain-intrinsic-size:auto 100em}"
    ".rtl{unicode-bidi:isolate;direction:rtl}";

// The head of a text page up to its body.
std::string TextPageHead(const std::string& title)
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + XmlEscape(title) + "</title><style>" +
           TEXT_STYLE + "</style></head><body>";
}

// Every byte of a text, escaped, in <pre> blocks of at most TEXT_BLOCK_SIZE
// bytes (see SourceTextPage), each character that would not show as itself
// as its symbol, each of runs (RightToLeftRuns) in an isolated span.
void AppendTextBlocks(std::string& page, const std::vector<unsigned char>& shownBytes,
                      const std::vector<ByteRun>& runs)
{
    page.reserve(page.size() + shownBytes.size() + shownBytes.size() / 8 + 32);
    const unsigned char* data = shownBytes.data();
    const size_t size = shownBytes.size();
    CharacterReader reader;
    auto run = runs.begin();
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
                // continuation bytes and never between CR and LF, nor inside
                // a run that starts in the block.
                while (end > start + 1 && (data[end] & 0xC0) == 0x80)
                    --end;
                if (end > start + 1 && data[end - 1] == '\r')
                    --end;
                for (auto r = run; r != runs.end() && r->from < end; ++r)
                    if (r->to > end && r->from > start)
                        end = r->from;
            }
        }
        page += "<pre>\n";
        bool inRun = false;
        for (size_t i = start, length = 0; i < end; i += length) {
            while (run != runs.end() && run->to <= i)
                ++run;
            if (!inRun && run != runs.end() && run->from <= i) {
                page += "<span class=\"rtl\">";
                inRun = true;
            }
            // Outside a run, plain ASCII goes to the page as one piece.
            if (!inRun) {
                size_t plain = reader.PlainAsciiRun(data, end, i);
                if (run != runs.end() && run->from > i)
                    plain = std::min(plain, run->from - i);
                if (plain > 0) {
                    page.append(reinterpret_cast<const char*>(data + i), plain);
                    length = plain;
                    continue;
                }
            }
            const std::string symbol = reader.Symbol(data, end, i, length);
            if (!symbol.empty()) {
                page += symbol;
            } else {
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
            if (inRun && (run->to <= i + length || i + length >= end)) {
                page += "</span>";
                inRun = false;
            }
        }
        page += "</pre>\n";
        start = end;
    }
}

// An XML part as its markup, every byte as it is, or as its source text
// with the line why.
// The encoding a markup or XML part declares: the encoding of its XML
// declaration (XML and XHTML), or that of its first meta element that
// names one (HTML: its charset, or the charset of a Content-Type given by
// http-equiv), lower case; empty when it declares none or starts with a
// byte order mark.
std::string DeclaredEncoding(const std::vector<unsigned char>& bytes, bool html)
{
    if (bytes.size() >= 2 && (bytes[0] == 0xEF || bytes[0] == 0xFE || bytes[0] == 0xFF))
        return std::string();
    const std::string text(bytes.begin(), bytes.end());
    if (!html) {
        if (text.compare(0, 5, "<?xml") != 0)
            return std::string();
        const std::string declaration = text.substr(0, text.find("?>"));
        const size_t name = declaration.find("encoding");
        if (name == std::string::npos)
            return std::string();
        const size_t quote = declaration.find_first_of("\"'", name);
        if (quote == std::string::npos)
            return std::string();
        const size_t end = declaration.find(declaration[quote], quote + 1);
        return end == std::string::npos ? std::string()
                                         : StrToLowerAscii(declaration.substr(quote + 1, end - quote - 1));
    }
    for (const MarkupTag& tag : HtmlStartTags(text)) {
        if (tag.name == "body")
            break;
        if (tag.name != "meta")
            continue;
        std::string charset;
        std::string equiv;
        std::string content;
        for (const MarkupAttribute& attribute : tag.attributes) {
            const std::string value = StrToLowerAscii(
                DecodeAttribute(text.substr(attribute.valueFrom, attribute.valueTo - attribute.valueFrom), false));
            if (attribute.name == "charset")
                charset = value;
            else if (attribute.name == "http-equiv")
                equiv = value;
            else if (attribute.name == "content")
                content = value;
        }
        if (charset.empty() && equiv == "content-type") {
            const size_t at = content.find("charset=");
            if (at != std::string::npos) {
                charset = content.substr(at + 8);
                charset = charset.substr(0, charset.find_first_of("; "));
                if (!charset.empty() && (charset[0] == '"' || charset[0] == '\''))
                    charset = charset.substr(1, charset.find(charset[0], 1) - 1);
            }
        }
        const auto isSpace = [](char c) { return IsHtmlSpace(static_cast<unsigned char>(c)); };
        while (!charset.empty() && isSpace(charset.back()))
            charset.pop_back();
        charset.erase(charset.begin(), std::find_if_not(charset.begin(), charset.end(), isSpace));
        if (!charset.empty())
            return charset;
    }
    return std::string();
}

// The single-byte encodings a part may declare that the viewer reads
// itself, by the name ICU knows them; empty for any other. An HTML page's
// names are read as the HTML parser reads them: Latin-1 and ASCII as
// windows-1252.
std::string ReadableEncoding(const std::string& declared, bool html)
{
    static const char* const latin1 = " iso-8859-1 iso8859-1 iso_8859-1 latin1 l1 us-ascii ascii ";
    if (html && std::string(latin1).find(" " + declared + " ") != std::string::npos)
        return "windows-1252";
    if (declared == "latin9" || declared == "l9" || declared == "iso8859-15" || declared == "iso_8859-15")
        return "iso-8859-15";
    if (declared == "iso8859-1" || declared == "iso_8859-1" || declared == "latin1")
        return "iso-8859-1";
    if (declared == "us-ascii")
        return declared;
    if (declared.size() == 12 && declared.compare(0, 11, "windows-125") == 0 && declared[11] >= '0' &&
        declared[11] <= '8')
        return declared;
    const std::string iso = "iso-8859-";
    if (declared.compare(0, iso.size(), iso) == 0 && declared.size() > iso.size() && declared.size() <= iso.size() + 2 &&
        std::all_of(declared.begin() + static_cast<std::ptrdiff_t>(iso.size()), declared.end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        declared[iso.size()] != '0') {
        const int number = std::stoi(declared.substr(iso.size()));
        if (number >= 1 && number <= 16 && number != 12)
            return declared;
    }
    return std::string();
}

// A markup or XML part's characters as UTF-8: a part in a single-byte
// encoding it declares is read in that encoding (for the page served,
// relabelled, its XML declaration then names UTF-8, the encoding the page
// is served in); any other part, and one with a byte its encoding does not
// define, as it is.
std::vector<unsigned char> AsDeclared(int contentType, const std::vector<unsigned char>& bytes, bool relabelled)
{
    const bool html = contentType == CONTENT_TEXT_HTML;
    const std::string encoding = ReadableEncoding(DeclaredEncoding(bytes, html), html);
    if (encoding.empty())
        return bytes;
    std::optional<std::string> text = DecodeExactlyToUtf8(std::string(bytes.begin(), bytes.end()), encoding);
    if (!text)
        return bytes;
    if (!html && relabelled) {
        // The label of the declaration: its characters are ASCII, where
        // they were.
        const size_t name = text->find("encoding");
        const size_t quote = text->find_first_of("\"'", name);
        const size_t end = text->find((*text)[quote], quote + 1);
        text->replace(quote + 1, end - quote - 1, PAGE_ENCODING);
    }
    return std::vector<unsigned char>(text->begin(), text->end());
}

// The most bytes of a large part read in the encoding it declares: the
// reading holds the part four times over for a while. A larger part is
// shown as it is.
constexpr size_t MOST_BYTES_READ_AS_DECLARED = 4 * 1024 * 1024;

// A large part's source text, read in the encoding it declares up to that
// size.
std::vector<unsigned char> LargeAsDeclared(int contentType, const std::vector<unsigned char>& bytes)
{
    return bytes.size() <= MOST_BYTES_READ_AS_DECLARED ? AsDeclared(contentType, bytes, false) : bytes;
}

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
    return SourceTextPage(mimeType, AsDeclared(CONTENT_TEXT_XML, shownBytes, false), signedBytes, TranslateText(note));
}

const char* const REFUSED_NOTE =
    "Dieser Teil enthält %s. Die Anzeige stellt nur Markup dar, das keinen Text verbergen, verschieben oder "
    "hinzufügen kann, und zeigt ihn deshalb als Quelltext. Signiert werden genau die Daten mit diesen Merkmalen.";

// The content policy's source of a style text: its SHA-256.
std::string StyleHash(const std::string& style)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(style.data(), style.size(), digest, &length, EVP_sha256(), nullptr);
    std::string base64;
    Base64Encode(std::vector<unsigned char>(digest, digest + length), base64);
    return " 'sha256-" + base64 + "'";
}

// Puts the canonical text of each style element and style attribute of a
// checked page (read) in place of its own, and names their hashes in
// sources, as the content policy's style sources beyond the viewer's own.
// False when the page's styles are not the ones the check read.
bool WithCanonicalStyles(std::string& page, bool xhtml, const MarkupRead& read, std::string& sources)
{
    if (read.styleSheets.empty() && read.styleAttributes.empty())
        return true;
    struct Replacement {
        size_t from, to;
        std::string text;
    };
    std::vector<Replacement> replacements;
    std::vector<std::string> named;  // the policy's sources
    size_t sheets = 0, attributes = 0;
    std::vector<MarkupTag> tags;
    if (xhtml) {
        std::optional<std::vector<MarkupTag>> xmlTags = XmlStartTags(page);
        if (!xmlTags)
            return false;
        tags = std::move(*xmlTags);
    } else {
        tags = HtmlStartTags(page);
    }
    for (const MarkupTag& tag : tags) {
        const size_t colon = xhtml ? tag.name.find(':') : std::string::npos;
        const std::string local = colon == std::string::npos ? tag.name : tag.name.substr(colon + 1);
        if (local == "style" && page[tag.close - 2] != '/') {
            if (sheets >= read.styleSheets.size())
                return false;
            const size_t end = xhtml ? FindXmlEndTag(page, tag.close, tag.name) : FindHtmlEndTag(page, tag.close, "style");
            if (end == std::string::npos)
                return false;
            replacements.push_back({tag.close, end, read.styleSheets[sheets++]});
            // Media features were decided when the sheet was read: the
            // view would decide them anew whenever its size changes.
            for (const MarkupAttribute& attribute : tag.attributes)
                if (attribute.name == "media" && attribute.hasValue &&
                    page.find('(', attribute.valueFrom) < attribute.valueTo) {
                    replacements.push_back({attribute.quoted ? attribute.valueFrom - 1 : attribute.valueFrom,
                                            attribute.quoted ? attribute.valueTo + 1 : attribute.valueTo,
                                            "\"all\""});
                    break;
                }
        } else if (local == "style" && xhtml) {
            ++sheets;  // empty
        }
        for (const MarkupAttribute& attribute : tag.attributes) {
            if (attribute.name != "style")
                continue;
            if (attributes >= read.styleAttributes.size())
                return false;
            const std::string& canonical = read.styleAttributes[attributes++];
            std::string value;
            for (char c : canonical)
                value += c == '"' ? std::string("&quot;") : std::string(1, c);
            if (attribute.hasValue)
                replacements.push_back({attribute.quoted ? attribute.valueFrom - 1 : attribute.valueFrom,
                                        attribute.quoted ? attribute.valueTo + 1 : attribute.valueTo,
                                        "\"" + value + "\""});
            else if (!canonical.empty())
                return false;
            break;  // the tokenizer drops another of the name
        }
    }
    if (sheets != read.styleSheets.size() || attributes != read.styleAttributes.size())
        return false;
    // From the last on, each in its place (a style element's attributes
    // stand before its sheet).
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) { return a.from < b.from; });
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
        page.replace(it->from, it->to - it->from, it->text);
    // The bounds after the part's styles: at the end of an HTML page (the
    // tree builder puts it into the body), before the end tag of an XHTML
    // page's document element. They and the fixed stylesheet's own bounds
    // are held in a cascade layer of the viewer's: its !important
    // declarations win over every !important one of the part's sheets,
    // whatever their selectors (the part's style attributes have none).
    // Its other declarations give way to the same ones of the fixed
    // stylesheet before the part's styles, as they did.
    const std::string bounds = std::string("@layer{") + PART_STYLE + PartStyleBounds() + "}";
    if (!xhtml) {
        page += "<style>" + bounds + "</style>";
    } else {
        const size_t end = page.rfind("</");
        if (end == std::string::npos)
            return false;
        page.insert(end, "<style xmlns=\"" + std::string(XHTML_NAMESPACE) + "\">" + bounds + "</style>");
    }
    named.push_back(StyleHash(bounds));
    for (const std::string& sheet : read.styleSheets)
        named.push_back(StyleHash(sheet));
    if (!read.styleAttributes.empty())
        named.push_back(" 'unsafe-hashes'");
    for (const std::string& attribute : read.styleAttributes)
        named.push_back(StyleHash(attribute));
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    for (const std::string& source : named)
        sources += source;
    return true;
}

// Puts a caption of the viewer's own (ALT_CAPTION) after each image of a
// checked page (read) that has an alternative text, holding that text.
// False when the page's images are not the ones the check read.
bool WithAltCaptions(std::string& page, bool xhtml, const MarkupRead& read)
{
    if (read.altCaptions.empty())
        return true;
    std::vector<MarkupTag> tags;
    if (xhtml) {
        std::optional<std::vector<MarkupTag>> xmlTags = XmlStartTags(page);
        if (!xmlTags)
            return false;
        tags = std::move(*xmlTags);
    } else {
        tags = HtmlStartTags(page);
    }
    const std::string open = "<" + std::string(ALT_CAPTION) +
                             (xhtml ? " xmlns=\"" + std::string(XHTML_NAMESPACE) + "\">" : std::string(">"));
    const std::string close = "</" + std::string(ALT_CAPTION) + ">";
    std::vector<std::pair<size_t, std::string>> inserts;
    size_t images = 0;
    auto caption = read.altCaptions.begin();
    for (const MarkupTag& tag : tags) {
        const size_t colon = xhtml ? tag.name.find(':') : std::string::npos;
        const std::string local = colon == std::string::npos ? tag.name : tag.name.substr(colon + 1);
        if (local != "img")
            continue;
        const size_t index = images++;
        if (caption == read.altCaptions.end() || caption->image != index)
            continue;
        // After the element: an XHTML img may be written with an end tag.
        size_t after = tag.close;
        if (xhtml && page[tag.close - 2] != '/') {
            const size_t end = FindXmlEndTag(page, tag.close, tag.name);
            after = end == std::string::npos ? std::string::npos : page.find('>', end);
            if (after == std::string::npos)
                return false;
            ++after;
        }
        inserts.emplace_back(after, open + XmlEscape(caption->text) + close);
        ++caption;
    }
    if (images != read.images || caption != read.altCaptions.end())
        return false;
    for (auto it = inserts.rbegin(); it != inserts.rend(); ++it)
        page.insert(it->first, it->second);
    return true;
}

// An HTML or XHTML part laid out with PART_STYLE, its signed images put in,
// or as its source text with the line naming what it holds beyond the
// allowed markup.
ShownPage MarkupPage(int contentType, const std::vector<unsigned char>& partBytes,
                     const std::vector<SignedImage>& images, const std::vector<unsigned char>& signedBytes,
                     PdfRequestBudget* request = nullptr, const MediaView& view = MediaView())
{
    // The part's characters, read in the encoding it declares: for its
    // source text, and (relabelled) for the page and the text it is checked
    // by.
    const std::vector<unsigned char> shownBytes = AsDeclared(contentType, partBytes, false);
    const std::vector<unsigned char> readBytes = AsDeclared(contentType, partBytes, true);
    const std::string mimeType = ContentTypeToMime(contentType);
    const bool xhtml = contentType == CONTENT_XHTML;
    // A byte order mark is no text.
    const bool bom = readBytes.size() >= 3 && readBytes[0] == 0xEF && readBytes[1] == 0xBB && readBytes[2] == 0xBF;
    std::vector<unsigned char> bytes(readBytes.begin() + (bom ? 3 : 0), readBytes.end());
    // Bytes the parser drops or replaces are no text it could be checked by.
    if (HasControlsOrInvalidBytes(bytes))
        return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(INVISIBLE_NOTE));
    // A table's footer is read and drawn after its rows, where HTML draws
    // it; the source text keeps the order written.
    {
        const std::string moved = WithFootersLast(std::string(bytes.begin(), bytes.end()), xhtml);
        bytes.assign(moved.begin(), moved.end());
    }
    MarkupRead read;
    if (xhtml) {
        switch (ReadXml(bytes, &read, view)) {
        case XmlReading::DOCUMENT: break;
        case XmlReading::NOT_WELL_FORMED:
            return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(NOT_WELL_FORMED_NOTE));
        case XmlReading::OWN_DOCUMENT_TYPE:
            return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(OWN_DOCUMENT_TYPE_NOTE));
        }
    } else {
        read = ReadHtmlMarkup(std::string(bytes.begin(), bytes.end()), view);
    }
    if (!read.refused.empty() && MarkupAllowlistOn())
        return SourceTextPage(mimeType, shownBytes, signedBytes, Format(TranslateText(REFUSED_NOTE), read.refused));
    // The characters as the view decodes them.
    const TextShowing showing = HowMarkupShows(read);
    if (!showing.asItself)
        return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(INVISIBLE_NOTE));
    if (showing.rightToLeft)
        return SourceTextPage(mimeType, shownBytes, signedBytes, TranslateText(RIGHT_TO_LEFT_NOTE));
    const std::optional<ShownPage> withImages = PageWithSignedImages(contentType, bytes, images, request);
    std::string page = withImages ? std::string(withImages->body.begin(), withImages->body.end())
                                  : std::string(bytes.begin(), bytes.end());
    std::string styleSources;
    if (!WithAltCaptions(page, xhtml, read))
        return SourceTextPage(mimeType, shownBytes, signedBytes,
                              Format(TranslateText(REFUSED_NOTE), TranslateText("ein Bild, das die Anzeige nicht "
                                                                                "zuordnen kann")));
    if (!WithCanonicalStyles(page, xhtml, read, styleSources))
        return SourceTextPage(mimeType, shownBytes, signedBytes,
                              Format(TranslateText(REFUSED_NOTE),
                                     TranslateText("eine Stilangabe, die die Anzeige nicht lesen kann")));
    if (!xhtml) {
        page = "<!DOCTYPE html>\n<meta charset=\"utf-8\"><style>" + std::string(PART_STYLE) + "</style>\n" + page;
    } else {
        // The stylesheet as the first child of the document element.
        std::optional<std::vector<MarkupTag>> tags = XmlStartTags(page);
        if (tags && !tags->empty() && page[tags->front().close - 2] != '/')
            page.insert(tags->front().close, "<style xmlns=\"" + std::string(XHTML_NAMESPACE) + "\">" +
                                                 PART_STYLE + "</style>");
    }
    ShownPage shown{mimeType, std::vector<unsigned char>(page.begin(), page.end()), styleSources};
    // What the page the view draws must show (a read cut short by the
    // allowlist, switched off in a test, is no such text).
    if (read.refused.empty())
        shown.text = TextWithAltCaptions(read);
    return shown;
}

}  // namespace

ShownPage SourceTextPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                         const std::vector<unsigned char>& signedBytes, const std::string& note)
{
    const std::string type = mimeType.empty() ? TranslateText("unbekannt") : mimeType;
    std::string page = TextPageHead(type) + "<p class=\"note\">" + XmlEscape(note) + "</p>\n";
    const TextShowing showing = HowTextShows(shownBytes);
    if (!showing.asItself)
        page += "<p class=\"note\">" +
                XmlEscape(TranslateText("Zeichen, die nicht sichtbar wären, stehen hier als Symbol: ein "
                                        "Steuerzeichen als sein Bildzeichen (\xe2\x90\x80 für ein Null-Byte), ein "
                                        "Byte, das kein gültiges UTF-8 ist, als \xef\xbf\xbd.")) +
                " " +
                XmlEscape(TranslateText("Als seine Nummer in \xe2\x9f\xa6 \xe2\x9f\xa7, etwa "
                                        "\xe2\x9f\xa6U+202E\xe2\x9f\xa7, steht ein Zeichen, das unsichtbar wäre "
                                        "oder die Schreibrichtung steuert, ein nicht vergebenes oder privates "
                                        "Zeichen, eines, das andere durchstreichen oder überdecken würde, jedes "
                                        "Zeichen über drei hinaus, die auf demselben Buchstaben stünden, und eines, "
                                        "das keine Schrift der Anzeige zeichnet.")) +
                "</p>\n";
    std::optional<std::vector<ByteRun>> runs;
    if (showing.rightToLeft)
        runs = RightToLeftRuns(shownBytes.data(), shownBytes.size());
    if (showing.rightToLeft && !runs)
        page += "<p class=\"note\">" +
                XmlEscape(TranslateText("Schrift, die von rechts nach links läuft, steht hier Zeichen für Zeichen "
                                        "in der Reihenfolge, in der sie im Teil steht, von links nach rechts.")) +
                "</p>\n";
    else if (showing.rightToLeft)
        page += "<p class=\"note\">" +
                XmlEscape(TranslateText("Wörter in Schrift, die von rechts nach links läuft, stehen hier in ihrer "
                                        "eigenen Richtung, von rechts nach links; alles andere steht in der "
                                        "Reihenfolge, in der es im Teil steht.")) +
                "</p>\n";
    page += FactsTable(type, signedBytes);
    AppendTextBlocks(page, shownBytes, runs ? *runs : std::vector<ByteRun>());
    page += "</body></html>\n";
    return ShownPage{"text/html", std::vector<unsigned char>(page.begin(), page.end())};
}

namespace {

std::function<std::string(const std::string&)>& PlainTextChange()
{
    static std::function<std::string(const std::string&)> change;
    return change;
}

}  // namespace

void SetPlainTextChangeForTesting(std::function<std::string(const std::string&)> change)
{
    PlainTextChange() = std::move(change);
}

ShownPage PlainTextPage(const std::vector<unsigned char>& shownBytes)
{
    std::string page = TextPageHead(ContentTypeToMime(CONTENT_TEXT_PLAIN));
    std::vector<unsigned char> changed;
    if (const auto& change = PlainTextChange()) {
        const std::string text = change(std::string(shownBytes.begin(), shownBytes.end()));
        changed.assign(text.begin(), text.end());
    }
    const std::vector<unsigned char>& put = PlainTextChange() ? changed : shownBytes;
    std::optional<std::vector<ByteRun>> runs;
    if (HowTextShows(put).rightToLeft)
        runs = RightToLeftRuns(put.data(), put.size());
    AppendTextBlocks(page, put, runs ? *runs : std::vector<ByteRun>());
    page += "</body></html>\n";
    ShownPage shown{"text/html", std::vector<unsigned char>(page.begin(), page.end())};
    // Every character of it shows as itself (MakeShownPage sends any other
    // text to its source text): the text drawn is the text decoded.
    shown.text.emplace(shownBytes.begin(), shownBytes.end());
    return shown;
}

ShownPage LargeTextPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                        const std::vector<unsigned char>& signedBytes)
{
    return SourceTextPage(mimeType, shownBytes, signedBytes,
                          TranslateText("Dieser große Teil wird als reiner Text angezeigt. Signiert werden genau "
                                        "die Daten mit diesen Merkmalen."));
}

ShownPage NoticePage(const std::string& mimeType, const std::vector<unsigned char>& signedBytes,
                     const std::string& why)
{
    const std::string title = TranslateText("Dieser Inhalt kann nicht angezeigt werden");
    const std::string body =
        (why.empty() ? std::string() : "<p>" + XmlEscape(why) + "</p>\n") + "<p>" +
        XmlEscape(TranslateText("Die Anzeige kann diesen Teil nicht darstellen. Signiert werden genau die Daten mit "
                             "diesen Merkmalen; vergleichen Sie sie mit der Datei, die Sie signieren wollen.")) +
        "</p>\n" + FactsTable(mimeType, signedBytes);
    return HtmlPage(title, body);
}

std::string ContentSecurityPolicy(const std::string& pageStyles)
{
    // The stylesheets are taken from the pages themselves, so the policy
    // always names the ones they carry.
    static const std::string policy = [] {
        const auto hashOfStyle = [](const ShownPage& page) {
            const std::string text(page.body.begin(), page.body.end());
            const size_t from = text.find("<style>") + 7;
            return StyleHash(text.substr(from, text.find("</style>", from) - from));
        };
        const std::vector<unsigned char> none;
        const std::vector<unsigned char> paragraph = {'<', 'p', '>'};
        // The sandbox lets script run only because the view's own check of
        // the drawn page runs as script, in a world of its own; the page's
        // own script stays off (default-src 'none', and the view runs no
        // script of markup).
        return "sandbox allow-scripts; default-src 'none'; img-src data:; style-src" + hashOfStyle(HtmlPage("", "")) +
               hashOfStyle(SourceTextPage("", none, none, "")) +
               hashOfStyle(MarkupPage(CONTENT_TEXT_HTML, paragraph, {}, paragraph));
    }();
    return policy + pageStyles;
}

std::optional<ShownPage> MakeShownPage(int contentType, const std::vector<unsigned char>& shownBytes,
                                       const std::vector<SignedImage>& images,
                                       const std::vector<unsigned char>* signedBytes, const PdfLimits& limits,
                                       const ExcludedRange* excluded, const MediaView& view)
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
        if (const TextShowing showing = HowTextShows(shownBytes); !showing.asItself)
            return SourceTextPage(mimeType, shownBytes, facts, TranslateText(INVISIBLE_NOTE));
        else if (showing.rightToLeft && !RightToLeftRuns(shownBytes.data(), shownBytes.size()))
            return SourceTextPage(mimeType, shownBytes, facts, TranslateText(RIGHT_TO_LEFT_NOTE));
        return PlainTextPage(shownBytes);
    case CONTENT_TEXT_XML:
    case CONTENT_APPLICATION_XML:
        if (shownBytes.size() >= LARGE_TEXT_SIZE)
            return LargeTextPage(mimeType, LargeAsDeclared(contentType, shownBytes), facts);
        return XmlPage(mimeType, shownBytes, facts);
    case CONTENT_XHTML:
    case CONTENT_TEXT_HTML:
        if (shownBytes.size() >= LARGE_MARKUP_SIZE)
            return SourceTextPage(mimeType, LargeAsDeclared(contentType, shownBytes), facts,
                                  TranslateText("Dieser Teil ist zu groß, um ihn gestaltet anzuzeigen, und wird "
                                                "deshalb als Quelltext angezeigt. Signiert werden genau die Daten "
                                                "mit diesen Merkmalen."));
        return MarkupPage(contentType, shownBytes, images, facts, limits.request, view);
    case CONTENT_PDF: {
        int smallTextPage = 0, squeezedTextPage = 0;
        if (std::optional<RenderedPdf> pdf = RenderPdf(shownBytes, limits, &smallTextPage, &squeezedTextPage))
            return PdfPage(std::move(*pdf), limits.widestView);
        if (smallTextPage > 0)
            return NoticePage(mimeType, facts,
                              Format(TranslateText("Seite %s dieses PDF-Dokuments enthält Schrift, die zu klein ist, "
                                                   "um sie lesbar anzuzeigen."),
                                     std::to_string(smallTextPage)));
        if (squeezedTextPage > 0)
            return NoticePage(mimeType, facts,
                              Format(TranslateText("Seite %s dieses PDF-Dokuments enthält Schrift, die zu schmal oder "
                                                   "übereinander gezeichnet ist, um sie lesbar anzuzeigen."),
                                     std::to_string(squeezedTextPage)));
        return NoticePage(mimeType, facts);
    }
    default:
        return NoticePage(mimeType, facts);
    }
}

}  // namespace secureviewer

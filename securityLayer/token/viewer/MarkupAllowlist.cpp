#include "securityLayer/token/viewer/MarkupAllowlist.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include <xercesc/dom/DOM.hpp>

#include "libs/common/Charset.h"
#include "libs/common/KnownDoctypes.h"
#include "libs/common/StringHelpers.h"
#include "libs/common/XhtmlEntities.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/CssReader.h"
#include "securityLayer/token/viewer/MarkupReading.h"
#include "securityLayer/token/viewer/ShownCharacters.h"
#include "securityLayer/token/viewer/ViewerPages.h"

XERCES_CPP_NAMESPACE_USE

namespace secureviewer {

namespace {

// ---------------------------------------------------------------------------
// The markup the view lays out itself.
//
// An HTML or XHTML part is laid out only when all its markup is of a kind
// that can neither hide, clip, reorder nor add text: the elements and
// attributes of the list below, text and character references that show,
// and nothing else (no comment, no processing instruction, no declaration
// beyond a doctype). Its own styles apply only as the style reader writes
// them again (CssReader.h), before the fixed stylesheet PART_STYLE. Every
// other part is shown as its source text with a line naming the first thing
// found.

// The elements a part may have, each with the attributes it may carry
// beyond ALLOWED_ON_ALL (names separated by spaces).
struct AllowedElement {
    const char* name;
    const char* attributes;
};
const AllowedElement ALLOWED_ELEMENTS[] = {
    {"html", "xmlns xml:lang"},            {"head", ""},    {"title", ""},   {"meta", "charset content http-equiv name"},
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
    {"a", "href"},     {"style", "type media"},  // in head only
};
const char* const ALLOWED_ON_ALL = "class id lang";

// The named character references a part may use: those of the XHTML
// entity sets (XhtmlEntities.h), which the known doctypes define; the code
// point of the character, or 0 for any other name. Whether the character
// shows is judged with the rest of the text.
unsigned FindAllowedReference(const std::string& name)
{
    return XhtmlEntityCodePoint(name);
}

// The public identifiers of the document types for which the view reads an
// XHTML page's named references as HTML's.
const char* const XHTML_REFERENCE_DOCTYPES[] = {
    "-//W3C//DTD XHTML 1.0 Strict//EN",
    "-//W3C//DTD XHTML 1.0 Transitional//EN",
    "-//W3C//DTD XHTML 1.1//EN",
};

// The names the tokenizer reads without their ';' as well.
const std::string LEGACY_REFERENCES =
    "AElig AMP Aacute Acirc Agrave Aring Atilde Auml COPY Ccedil ETH Eacute Ecirc Egrave Euml GT Iacute Icirc "
    "Igrave Iuml LT Ntilde Oacute Ocirc Ograve Oslash Otilde Ouml QUOT REG THORN Uacute Ucirc Ugrave Uuml Yacute "
    "aacute acirc acute aelig agrave amp aring atilde auml brvbar ccedil cedil cent copy curren deg divide eacute "
    "ecirc egrave eth euml frac12 frac14 frac34 gt iacute icirc iexcl igrave iquest iuml laquo lt macr micro "
    "middot nbsp not ntilde oacute ocirc ograve ordf ordm oslash otilde ouml para plusmn pound quot raquo reg sect "
    "shy sup1 sup2 sup3 szlig thorn times uacute ucirc ugrave uml uuml yacute yen yuml";

// The longest name of LEGACY_REFERENCES that name starts with; empty when
// there is none.
std::string LegacyPrefix(const std::string& name)
{
    // Split once: a page may hold a reference in every other byte.
    static const std::vector<std::string> legacyNames = [] {
        std::vector<std::string> names;
        for (size_t from = 0, to = 0; to != std::string::npos; from = to + 1) {
            to = LEGACY_REFERENCES.find(' ', from);
            names.push_back(LEGACY_REFERENCES.substr(from, to == std::string::npos ? std::string::npos : to - from));
        }
        return names;
    }();
    const std::string* longest = nullptr;
    for (const std::string& legacy : legacyNames)
        if ((longest == nullptr || legacy.size() > longest->size()) && name.compare(0, legacy.size(), legacy) == 0)
            longest = &legacy;
    return longest != nullptr ? *longest : std::string();
}

// Text of an HTML page as the tokenizer hands it on: line ends read as line
// feeds, and the character references a part may use decoded, read to
// their end: a name ended by ';', or without it the longest name of the
// older set it starts with (in an attribute value not when a letter, a
// digit or '=' follows, as the tokenizer keeps that as text), or a number.
// What is not such a reference stays as it is, and a number the tokenizer
// reads as another character (those of the C1 controls) is not mapped:
// the check refuses both.
std::string DecodeHtmlText(const std::string& text, bool attribute)
{
    std::string out;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < n && text[i + 1] == '\n')
                ++i;
            continue;
        }
        if (c != '&' || i + 1 >= n) {
            out.push_back(c);
            continue;
        }
        size_t k = i + 1;
        if (text[k] == '#') {
            const bool hex = k + 1 < n && (text[k + 1] == 'x' || text[k + 1] == 'X');
            k += hex ? 2 : 1;
            const size_t digits = k;
            unsigned long codePoint = 0;
            while (k < n && (hex ? std::isxdigit(static_cast<unsigned char>(text[k]))
                                 : std::isdigit(static_cast<unsigned char>(text[k])))) {
                const char d = LowerAscii(text[k++]);
                codePoint = std::min(0x110000ul, codePoint * (hex ? 16 : 10) +
                                                     static_cast<unsigned long>(d <= '9' ? d - '0' : d - 'a' + 10));
            }
            if (k == digits) {
                out.push_back(c);
                continue;
            }
            if (k < n && text[k] == ';')
                ++k;
            const bool replaced = codePoint == 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint < 0xE000);
            out += replaced ? std::string(REPLACEMENT_CHARACTER) : Utf8Of(static_cast<unsigned>(codePoint));
            i = k - 1;
            continue;
        }
        while (k < n && std::isalnum(static_cast<unsigned char>(text[k])))
            ++k;
        const std::string name = text.substr(i + 1, k - i - 1);
        unsigned reference = k < n && text[k] == ';' ? FindAllowedReference(name) : 0;
        size_t end = k + 1;
        if (reference == 0) {
            const std::string legacy = LegacyPrefix(name);
            const size_t next = i + 1 + legacy.size();
            reference = legacy.empty() ? 0 : FindAllowedReference(legacy);
            if (attribute && next < n && (std::isalnum(static_cast<unsigned char>(text[next])) || text[next] == '='))
                reference = 0;
            end = next;
        }
        if (reference == 0) {
            out.push_back(c);
            continue;
        }
        out += Utf8Of(reference);
        i = end - 1;
    }
    return out;
}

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
    if (name == "http-equiv") {
        // Only the content type, which names the part's own (MetaRefused).
        allowed = allowed && StrToLowerAscii(value) == "content-type";
    } else if (name == "name") {
        // The view's size on a phone, which a desktop's view does not read.
        allowed = allowed && StrToLowerAscii(value) == "viewport";
    } else if (name == "content") {
        // Read with the element's other attributes (MetaRefused).
    } else if (name == "type") {
        allowed = element.name == std::string("style") && StrToLowerAscii(value) == "text/css";
    } else if (name == "media") {
        // Media queries the reader decides: the sheet applies to the view,
        // or is left out.
        allowed = element.name == std::string("style") && ReadStyleMedia(value) != StyleMedia::UNREAD;
    }
    if (allowed)
        return std::string();
    return FormatEach(TranslateText("das Attribut %s am Element <%s>"), {ShownName(name), element.name});
}

// Whether text is a list of words of the letters, digits and characters of
// allowed (ASCII case ignored), at most most characters long.
bool OfCharacters(const std::string& text, const char* allowed, size_t most)
{
    return text.size() <= most && std::all_of(text.begin(), text.end(), [allowed](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(allowed, c) != nullptr;
           });
}

// What is refused of a meta element with its attributes (each one the
// attribute check let stay); empty when it may stay. A meta element says
// nothing the page shows, so it says nothing at all but the charset, the
// content type the part has (text/html; an XHTML page also
// application/xhtml+xml, XHTML 1.0 templates written to be served as HTML
// naming text/html), with its charset, or how a phone's view would size the page
// (its width, scales and whether the user may zoom), which the view does
// not read.
std::string MetaRefused(const MarkupElement& meta, bool xhtml)
{
    const std::string* httpEquiv = nullptr;
    const std::string* name = nullptr;
    const std::string* content = nullptr;
    for (const auto& [attribute, value] : meta.attributes) {
        if (attribute == "http-equiv")
            httpEquiv = &value;
        else if (attribute == "name")
            name = &value;
        else if (attribute == "content")
            content = &value;
    }
    const auto refused = [](const char* attribute) {
        return FormatEach(TranslateText("das Attribut %s am Element <%s>"), {attribute, "meta"});
    };
    if (content == nullptr)
        return httpEquiv != nullptr || name != nullptr ? refused(httpEquiv != nullptr ? "http-equiv" : "name")
                                                       : std::string();
    if ((httpEquiv == nullptr) == (name == nullptr))
        return refused("content");
    const std::string value = StrToLowerAscii(*content);
    bool allowed = false;
    if (httpEquiv != nullptr) {
        // "text/html; charset=iso-8859-1": the type, and its charset.

        const size_t semicolon = value.find(';');
        std::string rest = semicolon == std::string::npos ? std::string() : value.substr(semicolon + 1);
        rest.erase(0, rest.find_first_not_of(' '));
        std::string head = value.substr(0, semicolon);
        head.erase(head.find_last_not_of(' ') + 1);
        allowed = (head == "text/html" || (xhtml && head == "application/xhtml+xml")) && (semicolon == std::string::npos ||
                                   (rest.compare(0, 8, "charset=") == 0 && rest.size() > 8 &&
                                    OfCharacters(rest.substr(8), "-_.:", 40)));
    } else {
        // "width=device-width, initial-scale=1": settings of known names,
        // each a number or a keyword, between commas or semicolons.
        allowed = !value.empty() && OfCharacters(value, "=,;.- ", 160);
        for (size_t from = 0; allowed && from <= value.size();) {
            size_t to = value.find_first_of(",;", from);
            if (to == std::string::npos)
                to = value.size();
            std::string setting = value.substr(from, to - from);
            setting.erase(0, setting.find_first_not_of(' '));
            setting.erase(setting.find_last_not_of(' ') + 1);
            const size_t equals = setting.find('=');
            std::string key = setting.substr(0, equals);
            key.erase(key.find_last_not_of(' ') + 1);
            std::string given = equals == std::string::npos ? std::string() : setting.substr(equals + 1);
            given.erase(0, given.find_first_not_of(' '));
            const bool number = !given.empty() && std::all_of(given.begin(), given.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
            });
            allowed = (setting.empty() && to == value.size() && from > 0) ||
                      (InWordList("width height", key) && (number || InWordList("device-width device-height", given))) ||
                      (InWordList("initial-scale minimum-scale maximum-scale", key) && number) ||
                      (key == "user-scalable" && (number || InWordList("yes no", given))) ||
                      (key == "shrink-to-fit" && InWordList("yes no", given)) ||
                      (key == "viewport-fit" && InWordList("auto contain cover", given));
            from = to + 1;
        }
    }
    return allowed ? std::string() : refused("content");
}

// The first character reference of an HTML page that is not one of
// ALLOWED_REFERENCES ended by ';', nor a numeric one of a character that
// shows as itself; empty when there is none. A name is read to its end, as
// the tokenizer reads it; without its ';' only a name of the older set can
// be read, as the start of the letters. An '&' the tokenizer reads as
// text (followed by neither a letter, a digit nor '#') is text.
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
            allowed = k > digits && k < page.size() && page[k] == ';' && codePoint > 0 && codePoint <= 0x10FFFF &&
                      CharacterReader().Symbol(static_cast<unsigned>(codePoint)).empty();
        } else {
            while (k < page.size() && std::isalnum(static_cast<unsigned char>(page[k])))
                ++k;
            const std::string name = page.substr(at + 1, k - at - 1);
            if (k < page.size() && page[k] == ';') {
                allowed = FindAllowedReference(name) != 0;
            } else {
                const std::string legacy = LegacyPrefix(name);
                allowed = legacy.empty() || FindAllowedReference(legacy) != 0;
            }
        }
        const bool ended = k < page.size() && page[k] == ';';
        if (!allowed)
            return Format(TranslateText("die Zeichenreferenz %s"), ShownName(page.substr(at, k - at + (ended ? 1 : 0))));
    }
    return std::string();
}

// Whether the text of an HTML doctype after "<!DOCTYPE" names html and
// known identifiers only: "html", optionally PUBLIC or SYSTEM and quoted
// identifiers of the known document types (KnownDoctypes.h); the text of a
// doctype is not shown.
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

// ---------------------------------------------------------------------------
// The columns of a table.
//
// The fixed stylesheet shares a table's place among its columns; a table of
// many columns would leave each too narrow for a letter. The columns are
// counted as the table model makes them: each cell takes the first column
// of its row that no cell of a row above still spans, and as many columns
// as its colspan; a cell's rowspan ends with its row group; column
// elements add theirs.

// The most columns of a table that is laid out: each keeps room for a
// letter of the largest heading behind five levels of indentation.
constexpr size_t MAX_TABLE_COLUMNS = 10;

// A span attribute's value by the rules for non-negative integers: fallback
// when it is not a number, zero as zero, at most most.
size_t SpanValue(const std::string& value, size_t fallback, size_t most)
{
    size_t at = 0;
    while (at < value.size() && IsHtmlSpace(static_cast<unsigned char>(value[at])))
        ++at;
    if (at < value.size() && value[at] == '+')
        ++at;
    if (at >= value.size() || !std::isdigit(static_cast<unsigned char>(value[at])))
        return fallback;
    size_t number = 0;
    for (; at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])); ++at)
        number = std::min(most, number * 10 + static_cast<size_t>(value[at] - '0'));
    return number;
}

class TableColumns {
public:
    // A row group (thead, tbody, tfoot) begins or ends: no rowspan reaches
    // past it.
    void RowGroup()
    {
        EndRow();
        spannedUntil.clear();
        row = 0;
    }
    void Row()
    {
        EndRow();
        inRow = true;
        column = 0;
    }
    void EndRow()
    {
        EndColumnGroup();
        if (inRow)
            ++row;
        inRow = false;
    }
    // A cell with the values of its colspan and rowspan attributes (empty
    // when absent).
    void Cell(const std::string& colspan, const std::string& rowspan)
    {
        if (!inRow)
            Row();
        const size_t across = std::max<size_t>(1, SpanValue(colspan, 1, 1000));
        const size_t down = SpanValue(rowspan, 1, 65534);
        while (column < spannedUntil.size() && spannedUntil[column] > row)
            ++column;
        // Past the bound the count is all that matters.
        const size_t end = std::min(column + across, MAX_TABLE_COLUMNS + 1);
        if (spannedUntil.size() < end)
            spannedUntil.resize(end, 0);
        for (size_t k = column; k < end; ++k)
            spannedUntil[k] = down == 0 ? static_cast<size_t>(-1) : row + down;
        column = end;
        cells = std::max(cells, column);
    }
    // A colgroup's span counts unless the group holds col elements.
    void ColumnGroup(const std::string& span)
    {
        EndColumnGroup();
        group = std::max<size_t>(1, SpanValue(span, 1, 1000));
    }
    void Column(const std::string& span)
    {
        group = 0;
        declared += std::max<size_t>(1, SpanValue(span, 1, 1000));
    }
    void EndColumnGroup()
    {
        declared += group;
        group = 0;
    }

    bool TooMany() const { return std::max(cells, declared + group) > MAX_TABLE_COLUMNS; }

private:
    std::vector<size_t> spannedUntil;  // per column: the first row no cell spans it
    size_t row = 0;
    size_t column = 0;
    bool inRow = false;
    size_t cells = 0;
    size_t declared = 0;  // columns of col and colgroup elements
    size_t group = 0;     // the span of an open colgroup without col elements so far
};

// A style element's sheet as the reader writes it again: empty when the
// element's media leave it out (it is not read then: it never applies).
// media is the element's (SCREEN without a media attribute); one the
// attribute check refuses is read as the screen's.
CssRead StyleSheetOf(const std::string& sheet, StyleMedia media, const MediaView& view)
{
    return media == StyleMedia::OTHER ? CssRead{} : ReadStyleSheet(sheet, view);
}

// Counts an img element read (with its attributes, as the parser hands
// them on), and notes its alternative text's caption where read's text
// stands now.
void AddAltCaption(const MarkupElement& image, MarkupRead& read)
{
    const size_t index = read.images++;
    for (const auto& [name, value] : image.attributes) {
        if (name != "alt")
            continue;
        if (value.find_first_not_of(" \t\n\f\r") != std::string::npos)
            read.altCaptions.push_back({index, read.text.size(), value});
        return;
    }
}

// Whether node is a style element of the XHTML namespace.
bool IsXhtmlStyle(const DOMNode* node)
{
    return node != nullptr && node->getNodeType() == DOMNode::ELEMENT_NODE && Quillon::LocalNameOf(node) == "style" &&
           XMLChToString(node->getNamespaceURI()) == XHTML_NAMESPACE;
}

std::string OutsideCells()
{
    return TranslateText("Text oder Markup in einer Tabelle außerhalb ihrer Zellen");
}

std::string TooManyColumns()
{
    return Format(TranslateText("eine Tabelle mit mehr als %s Spalten"), std::to_string(MAX_TABLE_COLUMNS));
}

// The value of attribute name of an HTML tag, as the parser hands it on;
// empty when the tag has none (the first of equal names counts).
std::string HtmlAttribute(const std::string& page, const MarkupTag& tag, const std::string& name)
{
    for (const MarkupAttribute& attribute : tag.attributes)
        if (attribute.name == name)
            return attribute.hasValue
                       ? DecodeAttribute(page.substr(attribute.valueFrom, attribute.valueTo - attribute.valueFrom), false)
                       : std::string();
    return std::string();
}

// Whether an XHTML table element has more columns than are laid out.
bool XhtmlTableTooWide(const DOMNode* table)
{
    const auto attribute = [](const DOMNode* node, const char* name) {
        const DOMNamedNodeMap* attributes = node->getAttributes();
        for (XMLSize_t k = 0; attributes != nullptr && k < attributes->getLength(); ++k) {
            const DOMNode* item = attributes->item(k);
            if (item->getNamespaceURI() == nullptr && XMLChToString(item->getNodeName()) == name)
                return XMLChToString(item->getNodeValue());
        }
        return std::string();
    };
    TableColumns columns;
    const auto rows = [&](const DOMNode* group) {
        for (const DOMNode* tr = group->getFirstChild(); tr != nullptr; tr = tr->getNextSibling()) {
            if (tr->getNodeType() != DOMNode::ELEMENT_NODE || Quillon::LocalNameOf(tr) != "tr")
                continue;
            columns.Row();
            for (const DOMNode* cell = tr->getFirstChild(); cell != nullptr; cell = cell->getNextSibling())
                if (cell->getNodeType() == DOMNode::ELEMENT_NODE &&
                    InWordList("td th", Quillon::LocalNameOf(cell)))
                    columns.Cell(attribute(cell, "colspan"), attribute(cell, "rowspan"));
            columns.EndRow();
        }
    };
    rows(table);
    for (const DOMNode* child = table->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const std::string name = Quillon::LocalNameOf(child);
        if (name == "thead" || name == "tbody" || name == "tfoot") {
            columns.RowGroup();
            rows(child);
            columns.RowGroup();
        } else if (name == "col") {
            columns.Column(attribute(child, "span"));
        } else if (name == "colgroup") {
            columns.ColumnGroup(attribute(child, "span"));
            for (const DOMNode* col = child->getFirstChild(); col != nullptr; col = col->getNextSibling())
                if (col->getNodeType() == DOMNode::ELEMENT_NODE && Quillon::LocalNameOf(col) == "col")
                    columns.Column(attribute(col, "span"));
            columns.EndColumnGroup();
        }
    }
    return columns.TooMany();
}

}  // namespace

// The stylesheet of a laid-out part: a plain, readable page on which the
// title shows as well, as wide as the view and its text at reading size.
// No allowed markup makes it wider or its text smaller or larger: text
// breaks anywhere where it has no other break (a long word, a run of
// no-break spaces), a picture is at most as wide as its place, a table is
// exactly as wide as its place and shares it among its columns (widths and
// borders named by attributes give way, and its align attribute floats it
// beside no text), every cell of a table is drawn with a border of the
// viewer's own, so that columns read as columns, a table inside a table's
// cell or caption shows its cells one below the other, and the indentation
// of lists and quotations stops growing after five levels (inside a table's
// cell or caption there is none).
// Sizes are fixed (rem, px), so a heading nested in a heading keeps the
// size of one. A part's own styles (CssReader.h) apply as well; a bound
// they could cross is held with !important.
#define INDENTED ":is(ul,ol,dd,blockquote)"
#define IN_CELL ":is(td,th,caption) "
extern const char* const PART_STYLE =
    "html{background:#fff;color:#000;font-size:16px;overflow-wrap:anywhere}"
    "body{margin:8px;font-family:sans-serif}"
    "head,title{display:block}"
    "head{margin:8px 8px 0 8px}"
    "title{font-weight:bold}"
    "style{display:none}"
    // An image's alternative text, below it.
    "tessera-alt{display:block;font-style:italic}"
    "h1{font-size:2rem}h2{font-size:1.5rem}h3{font-size:1.17rem}"
    "h4{font-size:1rem}h5{font-size:.83rem}h6{font-size:.83rem}"
    "ul,ol{padding-left:2rem}"
    "blockquote{margin-left:2rem;margin-right:0}"
    "dd{margin-left:2rem}"
    // A part's own margins and padding give way here as well.
    INDENTED " " INDENTED " " INDENTED " " INDENTED " " INDENTED " " INDENTED
    "{margin-left:0!important;padding-left:0!important}"
    "img{width:auto;height:auto;max-width:100%}"
    // A picture is drawn whole: rounded corners of its own would cut its
    // corners away.
    "img{border-radius:0!important}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere}"
    "table{border-collapse:collapse!important;table-layout:fixed;width:100%;float:none!important}"
    // The cells' borders, which no other border of a table outweighs where
    // they meet.
    ":is(table,thead,tbody,tfoot,tr,col,colgroup){border-style:none!important}"
    "td,th{border:1px solid #666!important}"
    "td,th,col,colgroup{width:auto}"
    "td,th{vertical-align:top;padding:2px 6px}"
    // A table's caption, head and foot would be drawn at its top or bottom
    // wherever they stand: here each stands where it is written (a footer
    // before the rows is moved after them first, WithFootersLast).
    "caption{display:table-row}thead,tfoot{display:table-row-group}"
    IN_CELL INDENTED "{margin-left:0!important;padding-left:0!important;list-style-position:inside}"
    IN_CELL ":is(table,caption,thead,tbody,tfoot,tr,td,th){display:block;width:auto;margin:0;padding:0;border:0}"
    IN_CELL ":is(td,th){border:0!important}"
    IN_CELL ":is(col,colgroup){display:none}";
#undef IN_CELL
#undef INDENTED

// A part's own margins, padding and borders indent each element by at most
// 99 px on either side; from the fourth level inside the body on they give
// way, so that nesting cannot push text out of the view's width. Cells
// keep a plain padding and border of their own, those inside a cell none.
#define INDENT_BOUNDS                                                                                        \
    "body * * * *{margin-left:0!important;margin-right:0!important;padding-left:0!important;"                \
    "padding-right:0!important;border-left-width:0!important;border-right-width:0!important}"                \
    "body * * * :is(td,th){padding-left:6px!important;padding-right:6px!important;"                          \
    "border-left-width:1px!important;border-right-width:1px!important}"                                      \
    ":is(td,th) :is(td,th){padding-left:0!important;padding-right:0!important;"                              \
    "border-left-width:0!important;border-right-width:0!important}"

// The boxes of text inside a line keep their padding and borders within
// it: none above or below the text, which would reach over the line before
// or after it, drawn after that line's text.
#define INLINE_BOUNDS                                                                                        \
    ":is(a,abbr,b,bdi,bdo,big,cite,code,data,del,dfn,em,font,i,ins,kbd,mark,q,s,samp,small,span,strike,strong," \
    "sub,sup,time,tt,u,var){padding-top:0!important;padding-bottom:0!important;border-top-width:0!important;"   \
    "border-bottom-width:0!important}"

// A list item's marker stands inside it, on its first line, where the
// item's own box holds it: drawn outside, a marker of an item without
// padding or margin would stand in whatever lies before the item (the cell
// before, a picture). It is at most as large as a text may be.
#define LIST_BOUNDS "li{list-style-position:inside!important}::marker{font-size:min(1em,48px)!important}"

extern const char* const PART_STYLE_BOUNDS = INDENT_BOUNDS INLINE_BOUNDS LIST_BOUNDS;

namespace {

bool inlineBoundsOn = true;
bool listBoundsOn = true;

}  // namespace

const std::string& PartStyleBounds()
{
    static const std::string all = PART_STYLE_BOUNDS;
    static const std::string noInline = INDENT_BOUNDS LIST_BOUNDS;
    static const std::string noList = INDENT_BOUNDS INLINE_BOUNDS;
    static const std::string indentOnly = INDENT_BOUNDS;
    if (inlineBoundsOn)
        return listBoundsOn ? all : noList;
    return listBoundsOn ? noInline : indentOnly;
}
#undef LIST_BOUNDS
#undef INLINE_BOUNDS
#undef INDENT_BOUNDS

void SetInlineBoundsForTesting(bool on)
{
    inlineBoundsOn = on;
}

void SetListBoundsForTesting(bool on)
{
    listBoundsOn = on;
}

// What the check reads of an HTML page, as the HTML tokenizer reads it:
// its start tags with their attributes (the first of a name; values
// decoded), and its text, that of the title too, references decoded; with
// the first thing found beyond the allowed markup. Text and markup inside a
// table but outside its cells count as such: the tree builder moves them
// before the table.
MarkupRead ReadHtmlMarkup(const std::string& page, const MediaView& view)
{
    MarkupRead read;
    const auto refuse = [&read](std::string why) {
        read.refused = std::move(why);
        return read;
    };
    const std::string outsideCells = OutsideCells();
    const std::string incomplete = TranslateText("ein unvollständiges Tag");
    std::vector<char> tables;  // 'T' an open table, 'C' an open cell or caption
    std::vector<TableColumns> columns;  // of each open table, one for each 'T' of tables
    const auto inTableBody = [&tables] { return !tables.empty() && tables.back() == 'T'; };
    // Closes the last open one of kind with all opened after it; how many
    // tables that closed.
    const auto closeTo = [&tables](char kind) -> size_t {
        const auto last = std::find(tables.rbegin(), tables.rend(), kind);
        if (last == tables.rend())
            return 0;
        const auto from = std::prev(last.base());
        const auto closed = static_cast<size_t>(std::count(from, tables.end(), 'T'));
        tables.erase(from, tables.end());
        return closed;
    };
    const size_t n = page.size();
    size_t i = 0;
    size_t textFrom = 0;  // where the text before the next markup starts
    // Whether the tree builder has begun the body: a style element from
    // then on would stand in it.
    bool inBody = false;
    bool inTitle = false;
    const auto takeText = [&](size_t to) {
        const std::string text = page.substr(textFrom, to - textFrom);
        if (!inTitle && text.find_first_not_of(" \t\n\f\r") != std::string::npos)
            inBody = true;
        read.text += DecodeHtmlText(text, false);
    };
    while (i < n) {
        const size_t open = page.find('<', i);
        const size_t textEnd = open == std::string::npos ? n : open;
        if (inTableBody())
            for (size_t k = i; k < textEnd; ++k)
                if (!IsHtmlSpace(static_cast<unsigned char>(page[k])))
                    return refuse(outsideCells);
        if (open == std::string::npos)
            break;
        i = open + 1;
        const unsigned char c = i < n ? static_cast<unsigned char>(page[i]) : 0;
        if (c == '!') {
            if (page.compare(i + 1, 2, "--") == 0)
                return refuse(TranslateText("einen Kommentar"));
            if (!EqualsNoCase(page, i + 1, "doctype"))
                return refuse(TranslateText("einen CDATA-Abschnitt oder eine Deklaration"));
            const size_t end = page.find('>', i);
            if (end == std::string::npos)
                return refuse(incomplete);
            if (!IsKnownHtmlDoctype(page.substr(i + 8, end - i - 8)))
                return refuse(TranslateText("eine Dokumenttyp-Deklaration, die die Anzeige nicht kennt"));
            takeText(open);
            i = textFrom = end + 1;
        } else if (c == '?') {
            return refuse(TranslateText("eine Verarbeitungsanweisung"));
        } else if (c == '/') {
            if (i + 1 < n && IsAsciiAlpha(static_cast<unsigned char>(page[i + 1]))) {
                MarkupTag tag;
                if (!ReadHtmlTag(page, i + 1, tag))
                    return refuse(incomplete);
                // Only these change the open tables; each entry is closed
                // once, so the page is read in linear time.
                size_t closed = 0;
                if (tag.name == "td" || tag.name == "th" || tag.name == "caption")
                    closed = closeTo('C');
                else if (tag.name == "table")
                    closed = closeTo('T');
                columns.resize(columns.size() - closed);
                if (!columns.empty() && tag.name == "tr")
                    columns.back().EndRow();
                else if (!columns.empty() && InWordList("thead tbody tfoot", tag.name))
                    columns.back().RowGroup();
                else if (!columns.empty() && tag.name == "colgroup")
                    columns.back().EndColumnGroup();
                takeText(open);
                i = textFrom = tag.close;
            } else if (i + 1 < n && page[i + 1] == '>') {
                takeText(open);
                i = textFrom = i + 2;  // dropped
            } else {
                return refuse(TranslateText("einen Kommentar"));  // what the tokenizer makes of it
            }
        } else if (IsAsciiAlpha(c)) {
            MarkupTag tag;
            if (!ReadHtmlTag(page, i, tag))
                return refuse(incomplete);
            const AllowedElement* element = FindAllowedElement(tag.name);
            if (element == nullptr)
                return refuse(ElementFound(tag.name));
            MarkupElement shown{tag.name, {}};
            for (const MarkupAttribute& attribute : tag.attributes) {
                const std::string value =
                    attribute.hasValue
                        ? DecodeAttribute(page.substr(attribute.valueFrom, attribute.valueTo - attribute.valueFrom), false)
                        : std::string();
                const bool again = std::any_of(shown.attributes.begin(), shown.attributes.end(),
                                               [&](const auto& known) { return known.first == attribute.name; });
                if (attribute.name == "style") {
                    // The tokenizer drops an attribute of a name already read.
                    if (again)
                        continue;
                    const CssRead css = ReadStyleAttribute(
                        DecodeHtmlText(page.substr(attribute.valueFrom, attribute.valueTo - attribute.valueFrom), true));
                    if (!css.refused.empty())
                        return refuse(css.refused);
                    read.styleAttributes.push_back(css.canonical);
                    shown.attributes.emplace_back(attribute.name, css.canonical);
                    continue;
                }
                const std::string refused = AttributeRefused(*element, attribute.name, value);
                if (!refused.empty())
                    return refuse(refused);
                if (!again)
                    shown.attributes.emplace_back(
                        attribute.name,
                        attribute.hasValue ? DecodeHtmlText(page.substr(attribute.valueFrom,
                                                                        attribute.valueTo - attribute.valueFrom),
                                                            true)
                                           : std::string());
            }
            if (tag.name == "meta") {
                const std::string refused = MetaRefused(shown, false);
                if (!refused.empty())
                    return refuse(refused);
            }
            static const char* const tableParts = "caption colgroup col thead tbody tfoot tr td th table";
            if (inTableBody() && !InWordList(tableParts, tag.name))
                return refuse(outsideCells);
            if (tag.name == "table") {
                if (inTableBody()) {
                    tables.pop_back();  // a table in a table's body ends the first
                    columns.pop_back();
                }
                tables.push_back('T');
                columns.emplace_back();
            } else if (tag.name == "td" || tag.name == "th" || tag.name == "caption") {
                if (!tables.empty() && tables.back() == 'C')
                    tables.pop_back();
                if (!tables.empty())
                    tables.push_back('C');
            } else if (InWordList("tr thead tbody tfoot colgroup", tag.name)) {
                if (!tables.empty() && tables.back() == 'C')
                    tables.pop_back();
            }
            if (!columns.empty()) {
                TableColumns& table = columns.back();
                if (tag.name == "td" || tag.name == "th")
                    table.Cell(HtmlAttribute(page, tag, "colspan"), HtmlAttribute(page, tag, "rowspan"));
                else if (tag.name == "tr")
                    table.Row();
                else if (InWordList("thead tbody tfoot", tag.name))
                    table.RowGroup();
                else if (tag.name == "colgroup")
                    table.ColumnGroup(HtmlAttribute(page, tag, "span"));
                else if (tag.name == "col")
                    table.Column(HtmlAttribute(page, tag, "span"));
                if (table.TooMany())
                    return refuse(TooManyColumns());
            }
            takeText(open);
            if (!InWordList("html head title meta style", tag.name))
                inBody = true;
            if (tag.name == "style" && inBody)
                return refuse(ElementFound(tag.name));
            if (tag.name == "img")
                AddAltCaption(shown, read);
            read.elements.push_back(std::move(shown));
            i = textFrom = tag.close;
            if (tag.name == "title") {
                // Its text up to its end tag, references decoded.
                i = FindHtmlEndTag(page, i, "title");
                inTitle = true;
                takeText(i);
                inTitle = false;
                textFrom = i;
            } else if (tag.name == "style") {
                // Its text up to its end tag, as it is: a style sheet, no text.
                i = FindHtmlEndTag(page, i, "style");
                const std::string media = HtmlAttribute(page, tag, "media");  // empty when there is none
                const CssRead css = StyleSheetOf(page.substr(textFrom, i - textFrom),
                                                 media.empty() ? StyleMedia::SCREEN : ReadStyleMedia(media, view),
                                                 view);
                if (!css.refused.empty())
                    return refuse(css.refused);
                read.styleSheets.push_back(css.canonical);
                textFrom = i;
            }
        } else if (inTableBody()) {
            // Any other '<' is text, which the tree builder moves before
            // the table.
            return refuse(outsideCells);
        }
    }
    takeText(n);
    read.refused = ReferenceRefused(page);
    return read;
}

namespace {

// The elements a table part may stand in (names separated by spaces);
// null for any other element. The HTML parser makes the missing parents of
// a part that stands elsewhere, the XML parser does not: laid out, cells
// straight in a table would share one row and cells in the body would make
// a table of their own, however many columns either has.
const char* PlacesOfTablePart(const std::string& name)
{
    if (name == "td" || name == "th")
        return "tr";
    if (name == "tr")
        return "table thead tbody tfoot";
    if (InWordList("thead tbody tfoot caption colgroup", name))
        return "table";
    if (name == "col")
        return "table colgroup";
    return nullptr;
}

// The children a table element lays out as its parts (names separated by
// spaces); null for any other element. The layout hides what a column or a
// column group holds beyond its columns, and gives each run of other
// children of a row a cell of its own, past the count of columns.
const char* PartsOfTableElement(const std::string& name)
{
    if (name == "table")
        return "caption colgroup col thead tbody tfoot tr";
    if (InWordList("thead tbody tfoot", name))
        return "tr";
    if (name == "tr")
        return "td th";
    if (name == "colgroup")
        return "col";
    if (name == "col")
        return "";
    return nullptr;
}

// The elements the HTML parser never gives children. The XML parser does;
// the view draws none of them (a column's are refused as a table's).
const char* const VOID_ELEMENTS = "br hr img meta";

// What is refused of a child of parent (an allowed element of the XHTML
// namespace, or the document): anything in an element the view draws no
// children of; empty when it may stay.
std::string ChildRefused(const DOMNode* parent)
{
    const std::string name = parent->getNodeType() == DOMNode::ELEMENT_NODE ? Quillon::LocalNameOf(parent) : "";
    if (!InWordList(VOID_ELEMENTS, name))
        return std::string();
    return Format(TranslateText("Inhalt im leeren Element <%s>"), name);
}

// The most elements an XHTML page may nest in each other. The view draws
// no text nested more than about 510 elements deep, and its layout adds
// boxes of its own around some elements (tables, blocks in inline
// elements). A quarter of that depth leaves room for them, and is several
// times what ordinary documents use: a few dozen levels, tables in tables
// included. (The HTML parser nests no element that deep: it puts one past
// its depth beside the one before, where it is drawn.)
constexpr size_t MAX_XHTML_NESTING = 128;

// Reads a parsed XHTML page into read: its elements with their attributes
// and its text, in document order, and the first thing found beyond the
// allowed markup.
void ReadXhtmlDocument(const DOMDocument* document, MarkupRead& read, const MediaView& view)
{
    DOMNodeIterator* walk = const_cast<DOMDocument*>(document)->createNodeIterator(
        const_cast<DOMDocument*>(document), DOMNodeFilter::SHOW_ALL, nullptr, false);
    std::string& refused = read.refused;
    std::vector<const DOMNode*> open;  // the element and those it is in, outermost first
    for (DOMNode* node = walk->nextNode(); node != nullptr && refused.empty(); node = walk->nextNode()) {
        switch (node->getNodeType()) {
        case DOMNode::ELEMENT_NODE: {
            const std::string name = Quillon::LocalNameOf(node);
            const AllowedElement* element = FindAllowedElement(name);
            if (element == nullptr || XMLChToString(node->getNamespaceURI()) != XHTML_NAMESPACE) {
                refused = ElementFound(XMLChToString(node->getNodeName()));
                break;
            }
            // (Every element above it is an allowed one of the namespace.)
            refused = ChildRefused(node->getParentNode());
            if (!refused.empty())
                break;
            while (!open.empty() && open.back() != node->getParentNode())
                open.pop_back();
            open.push_back(node);
            if (open.size() > MAX_XHTML_NESTING) {
                refused = Format(TranslateText("mehr als %s ineinander verschachtelte Elemente"),
                                 std::to_string(MAX_XHTML_NESTING));
                break;
            }
            const char* places = PlacesOfTablePart(name);
            if (places != nullptr && !InWordList(places, Quillon::LocalNameOf(node->getParentNode()))) {
                refused = ElementFound(XMLChToString(node->getNodeName()));
                break;
            }
            const char* parts = PartsOfTableElement(Quillon::LocalNameOf(node->getParentNode()));
            if (parts != nullptr && !InWordList(parts, name)) {
                refused = OutsideCells();
                break;
            }
            if (name == "style") {
                // In head, of text, CDATA sections and comments alone: its
                // sheet is the text of the first two, which the engine reads.
                bool text = Quillon::LocalNameOf(node->getParentNode()) == "head";
                for (const DOMNode* child = node->getFirstChild(); child != nullptr && text;
                     child = child->getNextSibling())
                    text = child->getNodeType() == DOMNode::TEXT_NODE ||
                           child->getNodeType() == DOMNode::CDATA_SECTION_NODE ||
                           child->getNodeType() == DOMNode::COMMENT_NODE;
                if (!text) {
                    refused = ElementFound(XMLChToString(node->getNodeName()));
                    break;
                }
                const auto* media = static_cast<const DOMElement*>(node)->getAttributeNode(u"media");
                const CssRead css =
                    StyleSheetOf(XMLChToString(node->getTextContent()),
                                 media ? ReadStyleMedia(XMLChToString(media->getValue()), view) : StyleMedia::SCREEN,
                                 view);
                if (!css.refused.empty()) {
                    refused = css.refused;
                    break;
                }
                read.styleSheets.push_back(css.canonical);
            }
            MarkupElement shown{name, {}};
            const DOMNamedNodeMap* attributes = node->getAttributes();
            for (XMLSize_t k = 0; attributes != nullptr && k < attributes->getLength() && refused.empty(); ++k) {
                const DOMNode* attribute = attributes->item(k);
                const std::string value = XMLChToString(attribute->getNodeValue());
                if (attribute->getNamespaceURI() == nullptr && XMLChToString(attribute->getNodeName()) == "style") {
                    const CssRead css = ReadStyleAttribute(value);
                    refused = css.refused;
                    read.styleAttributes.push_back(css.canonical);
                    shown.attributes.emplace_back("style", css.canonical);
                    continue;
                }
                shown.attributes.emplace_back(XMLChToString(attribute->getNodeName()), value);
                const std::string space = XMLChToString(attribute->getNamespaceURI());
                std::string local = Quillon::LocalNameOf(attribute);
                if (space == "http://www.w3.org/2000/xmlns/")
                    continue;  // a namespace declaration
                if (space == "http://www.w3.org/XML/1998/namespace" && local == "lang")
                    local = "lang";
                else if (!space.empty())
                    local = XMLChToString(attribute->getNodeName());
                refused = AttributeRefused(*element, local, value);
            }
            if (refused.empty() && name == "table" && XhtmlTableTooWide(node))
                refused = TooManyColumns();
            if (refused.empty() && name == "meta")
                refused = MetaRefused(shown, true);
            if (refused.empty() && name == "img")
                AddAltCaption(shown, read);
            read.elements.push_back(std::move(shown));
            break;
        }
        case DOMNode::TEXT_NODE:
        case DOMNode::CDATA_SECTION_NODE: {
            refused = ChildRefused(node->getParentNode());
            if (!refused.empty())
                break;
            const std::string text = XMLChToString(node->getNodeValue());
            if (Quillon::LocalNameOf(node->getParentNode()) == "style")
                break;  // a style sheet, read with its element
            // Between a table's parts only white space, which the layout drops.
            if (PartsOfTableElement(Quillon::LocalNameOf(node->getParentNode())) != nullptr &&
                text.find_first_not_of(" \t\r\n") != std::string::npos)
                refused = OutsideCells();
            read.text += text;
            break;
        }
        case DOMNode::COMMENT_NODE:
            // In a style element it is no part of the sheet.
            if (!IsXhtmlStyle(node->getParentNode()))
                refused = TranslateText("einen Kommentar");
            break;
        case DOMNode::PROCESSING_INSTRUCTION_NODE:
            refused = TranslateText("eine Verarbeitungsanweisung");
            break;
        case DOMNode::DOCUMENT_TYPE_NODE: {
            const auto* type = static_cast<const DOMDocumentType*>(node);
            if (!IsKnownDoctype(XMLChToString(type->getName()), XMLChToString(type->getPublicId()),
                                XMLChToString(type->getSystemId())))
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
}

// The part's text with each named reference beyond XML's own five (the
// references, as XmlNamedReferences finds them in it) written as the
// number of the character it stands for, when the view reads them as
// HTML's (under a doctype of XHTML_REFERENCE_DOCTYPES) and each is one a
// part may use; otherwise why not, in refused. The parser here leaves
// such a reference out where the view shows its character, or the view
// stops at it where the parser reads on; either way the text would not be
// the one shown.
std::string WithNumberedReferences(const std::string& text,
                                   const std::vector<std::pair<size_t, std::string>>& references,
                                   const std::string& publicId, std::string& refused)
{
    const bool readAsHtml = std::find(std::begin(XHTML_REFERENCE_DOCTYPES), std::end(XHTML_REFERENCE_DOCTYPES),
                                      publicId) != std::end(XHTML_REFERENCE_DOCTYPES);
    std::string out;
    size_t copied = 0;
    for (const auto& [at, name] : references) {
        const unsigned reference = readAsHtml ? FindAllowedReference(name) : 0;
        if (reference == 0) {
            refused = Format(TranslateText("die Zeichenreferenz %s"), ShownName("&" + name + ";"));
            return std::string();
        }
        out += text.substr(copied, at - copied) + "&#" + std::to_string(reference) + ";";
        copied = at + name.size() + 2;
    }
    return out + text.substr(copied);
}

// Whether the view reads an XML declaration that names the encoding: one
// of a small set of common encodings it is known to read (any case).
bool IsKnownEncoding(const std::string& name)
{
    static const char* const known = "utf-8 utf-16 utf-16le utf-16be us-ascii windows-1250 windows-1251 "
                                     "windows-1252 windows-1253 windows-1254 windows-1255 windows-1256 "
                                     "windows-1257 windows-1258";
    const std::string lower = StrToLowerAscii(name);
    if (InWordList(known, lower))
        return true;
    // iso-8859-1 to iso-8859-16; there is no 12.
    const std::string iso = "iso-8859-";
    if (lower.compare(0, iso.size(), iso) != 0 || lower.size() == iso.size() || lower.size() > iso.size() + 2 ||
        lower[iso.size()] == '0' ||
        !std::all_of(lower.begin() + static_cast<std::ptrdiff_t>(iso.size()), lower.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    const int part = std::stoi(lower.substr(iso.size()));
    return part >= 1 && part <= 16 && part != 12;
}

}  // namespace

std::string TextWithAltCaptions(const MarkupRead& read)
{
    std::string text;
    size_t copied = 0;
    for (const MarkupRead::AltCaption& caption : read.altCaptions) {
        text += read.text.substr(copied, caption.at - copied) + caption.text;
        copied = caption.at;
    }
    return text + read.text.substr(copied);
}

TextShowing HowMarkupShows(const MarkupRead& read)
{
    TextShowing showing = HowTextShows(read.text);
    for (const MarkupElement& element : read.elements)
        for (const auto& attribute : element.attributes) {
            const TextShowing value = HowTextShows(attribute.second);
            showing.asItself = showing.asItself && value.asItself;
            showing.rightToLeft = showing.rightToLeft || value.rightToLeft;
        }
    return showing;
}

// Parses bytes with the hardened parser; on a document, read (when given)
// is filled with what the check reads of it as an XHTML page.
XmlReading ReadXml(const std::vector<unsigned char>& bytes, MarkupRead* read, const MediaView& view)
{
    try {
        const std::string text(bytes.begin(), bytes.end());
        // The view decodes the page as UTF-8 whatever it declares: a part
        // that names another encoding would be checked as other text.
        const std::string encoding = read != nullptr ? PAGE_ENCODING : std::string();
        Quillon::CardRequestDocument parser;
        const DOMDocument* document = parser.Parse(text, encoding);
        if (document == nullptr || document->getDocumentElement() == nullptr)
            return XmlReading::NOT_WELL_FORMED;
        const DOMDocumentType* type = document->getDoctype();
        if (type != nullptr && type->getInternalSubset() != nullptr && *type->getInternalSubset() != 0)
            return XmlReading::OWN_DOCUMENT_TYPE;
        if (read == nullptr)
            return XmlReading::DOCUMENT;
        // The view's XML parser stops at an encoding it does not know
        // (although it reads the page as UTF-8 all the same), and shows
        // only its error.
        const std::string declared = XMLChToString(document->getXmlEncoding());
        if (!declared.empty() && !IsKnownEncoding(declared)) {
            read->refused = Format(TranslateText("die Angabe der Zeichenkodierung %s, die die Anzeige nicht kennt"),
                                   ShownName(declared));
            return XmlReading::DOCUMENT;
        }
        const std::vector<std::pair<size_t, std::string>> references = XmlNamedReferences(text);
        if (references.empty()) {
            ReadXhtmlDocument(document, *read, view);
            return XmlReading::DOCUMENT;
        }
        const std::string numbered = WithNumberedReferences(
            text, references, type ? XMLChToString(type->getPublicId()) : std::string(), read->refused);
        if (!read->refused.empty())
            return XmlReading::DOCUMENT;
        Quillon::CardRequestDocument numberedParser;
        const DOMDocument* numberedDocument = numberedParser.Parse(numbered, encoding);
        if (numberedDocument == nullptr || numberedDocument->getDocumentElement() == nullptr)
            return XmlReading::NOT_WELL_FORMED;
        ReadXhtmlDocument(numberedDocument, *read, view);
        return XmlReading::DOCUMENT;
    } catch (...) {
        return XmlReading::NOT_WELL_FORMED;
    }
}

namespace {
bool allowlistOn = true;
}  // namespace

void SetMarkupAllowlistForTesting(bool on)
{
    allowlistOn = on;
}

bool MarkupAllowlistOn()
{
    return allowlistOn;
}

}  // namespace secureviewer

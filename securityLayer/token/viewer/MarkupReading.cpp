#include "securityLayer/token/viewer/MarkupReading.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "libs/common/StringHelpers.h"

namespace secureviewer {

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

namespace {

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

}  // namespace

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

namespace {

// Just after the first end in page from `from` on; npos when there is none.
size_t After(const std::string& page, size_t from, const char* end)
{
    const size_t found = page.find(end, from);
    return found == std::string::npos ? found : found + std::char_traits<char>::length(end);
}

// When a comment, a CDATA section or a processing instruction starts at
// `at`, which hold no tag: just after it (npos when it does not end); else
// at itself.
size_t PastTaglessMarkup(const std::string& page, size_t at)
{
    if (page.compare(at, 4, "<!--") == 0)
        return After(page, at + 4, "-->");
    if (page.compare(at, 9, "<![CDATA[") == 0)
        return After(page, at + 9, "]]>");
    if (page.compare(at, 2, "<?") == 0)
        return After(page, at + 2, "?>");
    return at;
}

// Just after the document type declaration whose "<!" ends before at,
// with its internal subset; npos when it does not end.
size_t SkipXmlDoctype(const std::string& page, size_t at)
{
    bool subset = false;
    for (size_t i = at; i < page.size() && i != std::string::npos;) {
        const char c = page[i];
        if (c == '"' || c == '\'') {
            i = After(page, i + 1, c == '"' ? "\"" : "'");
        } else if (subset && page.compare(i, 4, "<!--") == 0) {
            i = After(page, i + 4, "-->");
        } else if (subset && page.compare(i, 2, "<?") == 0) {
            i = After(page, i + 2, "?>");
        } else if (c == '[') {
            subset = true;
            ++i;
        } else if (c == ']') {
            subset = false;
            ++i;
        } else if (c == '>' && !subset) {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string::npos;
}

}  // namespace

size_t FindXmlEndTag(const std::string& page, size_t at, const std::string& name)
{
    for (size_t i = page.find('<', at); i != std::string::npos; i = page.find('<', i)) {
        const size_t past = PastTaglessMarkup(page, i);
        if (past != i) {
            i = past;
            if (i == std::string::npos)
                break;
            continue;
        }
        const size_t after = i + 2 + name.size();
        if (page.compare(i, 2, "</") == 0 && page.compare(i + 2, name.size(), name) == 0 && after < page.size() &&
            page[after] != 0 && std::strchr(" \t\r\n>", page[after]) != nullptr)
            return i;
        ++i;
    }
    return std::string::npos;
}

// Every start tag of a well-formed XML page, in order; nothing when the
// page holds markup read here otherwise than an XML parser reads it.
std::optional<std::vector<MarkupTag>> XmlStartTags(const std::string& page)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<MarkupTag> tags;
    const size_t n = page.size();
    size_t i = 0;
    while (i < n) {
        const size_t open = page.find('<', i);
        if (open == std::string::npos)
            break;
        i = open + 1;
        if (const size_t past = PastTaglessMarkup(page, open); past != open) {
            i = past;
        } else if (page.compare(i, 1, "!") == 0) {
            i = SkipXmlDoctype(page, i + 1);
        } else if (page.compare(i, 1, "/") == 0) {
            i = After(page, i, ">");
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

// The named entity references of a well-formed XML text beyond the five of
// XML itself (amp, lt, gt, quot, apos), in order: where each '&' stands
// and the name. Comments, processing instructions, CDATA sections and the
// document type declaration hold none.
std::vector<std::pair<size_t, std::string>> XmlNamedReferences(const std::string& page)
{
    static const char* const predefined[] = {"amp", "lt", "gt", "quot", "apos"};
    std::vector<std::pair<size_t, std::string>> references;
    for (size_t i = 0; i < page.size();) {
        if (const size_t past = PastTaglessMarkup(page, i); past != i) {
            i = std::min(past, page.size());
        } else if (page.compare(i, 2, "<!") == 0) {
            i = SkipXmlDoctype(page, i + 2);
            if (i == std::string::npos)
                break;
        } else if (page[i] == '&' && i + 1 < page.size() && page[i + 1] != '#') {
            const size_t semi = page.find(';', i + 1);
            const std::string name = page.substr(i + 1, semi == std::string::npos ? std::string::npos : semi - i - 1);
            if (std::find(std::begin(predefined), std::end(predefined), name) == std::end(predefined))
                references.emplace_back(i, name);
            i = semi == std::string::npos ? page.size() : semi + 1;
        } else {
            ++i;
        }
    }
    return references;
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

}  // namespace secureviewer

#include "libs/common/HtmlTags.h"

#include <cctype>

#include "libs/common/StringHelpers.h"

namespace htmltags {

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
std::vector<MarkupTag> HtmlStartTags(const std::string& page, std::vector<MarkupTag>* endTags)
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
                if (endTags != nullptr)
                    endTags->push_back(std::move(endTag));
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

size_t MarkupAfter(const std::string& text, size_t from, const char* end)
{
    const size_t found = text.find(end, from);
    return found == std::string::npos ? found : found + std::char_traits<char>::length(end);
}

size_t PastTaglessMarkup(const std::string& text, size_t at)
{
    if (text.compare(at, 4, "<!--") == 0)
        return MarkupAfter(text, at + 4, "-->");
    if (text.compare(at, 9, "<![CDATA[") == 0)
        return MarkupAfter(text, at + 9, "]]>");
    if (text.compare(at, 2, "<?") == 0)
        return MarkupAfter(text, at + 2, "?>");
    return at;
}

size_t SkipDoctypeDeclaration(const std::string& text, size_t at, bool* hadSubset)
{
    bool subset = false;
    for (size_t i = at; i < text.size() && i != std::string::npos;) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            i = MarkupAfter(text, i + 1, c == '"' ? "\"" : "'");
        } else if (subset && text.compare(i, 4, "<!--") == 0) {
            i = MarkupAfter(text, i + 4, "-->");
        } else if (subset && text.compare(i, 2, "<?") == 0) {
            i = MarkupAfter(text, i + 2, "?>");
        } else if (c == '[') {
            subset = true;
            if (hadSubset != nullptr)
                *hadSubset = true;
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

}  // namespace htmltags

// Markup read as the view's parsers read it: the tags of an HTML page as the
// HTML tokenizer reads them, those of a well-formed XML page as an XML
// parser does, and attribute values as the parser hands them on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace secureviewer {

// The encoding the view decodes a page in: every page is served with it as
// its charset, whatever encoding the part's own bytes declare.
inline constexpr const char* PAGE_ENCODING = "UTF-8";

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

bool IsHtmlSpace(unsigned char c);
bool IsAsciiAlpha(unsigned char c);
// Whether text holds word (lower case) at `at`, ignoring ASCII case.
bool EqualsNoCase(const std::string& text, size_t at, const std::string& word);

// Reads an HTML tag whose name starts at `at`, as the HTML tokenizer does.
// False when the text ends inside the tag, which the parser then drops.
bool ReadHtmlTag(const std::string& page, size_t at, MarkupTag& tag);

// Where the end tag of a raw-text or RCDATA element named name begins, from
// at on; the text's end when there is none.
size_t FindHtmlEndTag(const std::string& page, size_t at, const std::string& name);

// Where the end tag of an element named name (as written, with its prefix)
// of a well-formed XML page begins, from at (inside the element, where it
// holds no element) on: past comments, CDATA sections and processing
// instructions, which may hold such text; npos when there is none.
size_t FindXmlEndTag(const std::string& page, size_t at, const std::string& name);

// Every start tag of an HTML page, in order, read as the HTML tokenizer
// reads them.
std::vector<MarkupTag> HtmlStartTags(const std::string& page);

// Every start tag of a well-formed XML page, in order; nothing when the
// page holds markup read here otherwise than an XML parser reads it.
std::optional<std::vector<MarkupTag>> XmlStartTags(const std::string& page);

// The named entity references of a well-formed XML text beyond the five of
// XML itself, in order: where each '&' stands and the name.
std::vector<std::pair<size_t, std::string>> XmlNamedReferences(const std::string& page);

// An attribute value as the parser hands it on (see the definition).
std::string DecodeAttribute(const std::string& value, bool xml);

}  // namespace secureviewer

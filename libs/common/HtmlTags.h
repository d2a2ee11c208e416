// HTML tags read as the HTML tokenizer reads them, and attribute values as
// the parser hands them on: shared by the secure viewer, which lays such
// pages out, and the signature library, which finds the images of an HTML
// part, so that both read the same addresses.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace htmltags {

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

// Just after the first `end` in text from `from` on; npos when there is none.
size_t MarkupAfter(const std::string& text, size_t from, const char* end);
// When a comment, a CDATA section or a processing instruction starts at
// `at`, which hold no tag: just after it (npos when it does not end); else
// at itself.
size_t PastTaglessMarkup(const std::string& text, size_t at);
// Just after the document type declaration whose "<!" ends before at, with
// its internal subset; npos when it does not end. hadSubset (when given)
// is set when it has one.
size_t SkipDoctypeDeclaration(const std::string& text, size_t at, bool* hadSubset = nullptr);

// Reads an HTML tag whose name starts at `at`, as the HTML tokenizer does.
// False when the text ends inside the tag, which the parser then drops.
bool ReadHtmlTag(const std::string& page, size_t at, MarkupTag& tag);

// Where the end tag of a raw-text or RCDATA element named name begins, from
// at on; the text's end when there is none.
size_t FindHtmlEndTag(const std::string& page, size_t at, const std::string& name);

// Every start tag of an HTML page, in order, read as the HTML tokenizer
// reads them; and its end tags in endTags, when given.
std::vector<MarkupTag> HtmlStartTags(const std::string& page, std::vector<MarkupTag>* endTags = nullptr);

// An attribute value as the parser hands it on (see the definition).
std::string DecodeAttribute(const std::string& value, bool xml);

}  // namespace htmltags

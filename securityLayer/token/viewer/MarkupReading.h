// Markup read as the view's parsers read it: the tags of an HTML page as the
// HTML tokenizer reads them, those of a well-formed XML page as an XML
// parser does, and attribute values as the parser hands them on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/common/HtmlTags.h"

namespace secureviewer {

using htmltags::DecodeAttribute;
using htmltags::EqualsNoCase;
using htmltags::FindHtmlEndTag;
using htmltags::HtmlStartTags;
using htmltags::IsAsciiAlpha;
using htmltags::IsHtmlSpace;
using htmltags::MarkupAttribute;
using htmltags::MarkupTag;
using htmltags::ReadHtmlTag;

// The encoding the view decodes a page in: every page is served with it as
// its charset, whatever encoding the part's own bytes declare.
inline constexpr const char* PAGE_ENCODING = "UTF-8";

// Where the end tag of an element named name (as written, with its prefix)
// of a well-formed XML page begins, from at (inside the element, where it
// holds no element) on: past comments, CDATA sections and processing
// instructions, which may hold such text; npos when there is none.
size_t FindXmlEndTag(const std::string& page, size_t at, const std::string& name);

// Every start tag of a well-formed XML page, in order; nothing when the
// page holds markup read here otherwise than an XML parser reads it.
std::optional<std::vector<MarkupTag>> XmlStartTags(const std::string& page,
                                                   std::vector<MarkupTag>* endTags = nullptr);

// The page with the first footer (tfoot) of each table that has rows after
// it moved to the table's end, where the view draws it, as HTML draws a
// table's footer after its body: the check then reads and the view draws
// the rows in one order. xml: the page is well-formed XML (XHTML). A table
// whose end tag the page leaves out keeps its footer where it stands.
std::string WithFootersLast(const std::string& page, bool xml);

// The named entity references of a well-formed XML text beyond the five of
// XML itself, in order: where each '&' stands and the name.
std::vector<std::pair<size_t, std::string>> XmlNamedReferences(const std::string& page);

}  // namespace secureviewer

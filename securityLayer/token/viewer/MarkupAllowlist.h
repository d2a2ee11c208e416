// The markup the view lays out itself. An HTML or XHTML part is laid out
// only when all its markup is of a kind that can neither hide, clip, reorder
// nor add text, and none of its tables has more columns than the view has
// room for; its own styles never apply: it is laid out with the fixed
// stylesheet PART_STYLE, which keeps every such page as wide as the view and
// its text at reading size. Every other part is shown as its source text
// with a line naming the first thing found.
#pragma once

#include <string>
#include <vector>

#include <xercesc/dom/DOMDocument.hpp>

namespace secureviewer {

inline constexpr const char* XHTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

// The stylesheet of a laid-out part.
extern const char* const PART_STYLE;

// What an HTML page holds beyond the allowed markup, read as the HTML
// tokenizer reads it; empty when there is nothing.
std::string HtmlMarkupRefused(const std::string& page);

// What a parsed XHTML page holds beyond the allowed markup; empty when
// there is nothing.
std::string XhtmlMarkupRefused(const XERCES_CPP_NAMESPACE::DOMDocument* document);

// How an XML text reads: as a document, or why not.
enum class XmlReading { DOCUMENT, NOT_WELL_FORMED, OWN_DOCUMENT_TYPE };

// Parses bytes with the hardened parser; on a document, refused (when
// given) is set to what of its markup XhtmlMarkupRefused refuses.
XmlReading ReadXml(const std::vector<unsigned char>& bytes, std::string* refused = nullptr);

}  // namespace secureviewer

// The markup the view lays out itself. An HTML or XHTML part is laid out
// only when all its markup is of a kind that can neither hide, clip, reorder
// nor add text, none of its tables has more columns than the view has
// room for, and (XHTML) all of it is drawn: nothing inside an element HTML
// keeps empty, no nesting deeper than the view draws text, no encoding
// declared that the view's XML parser stops at; its own style sheets
// (style elements in head, style attributes) apply only as the strict
// reader of CssReader.h writes them again, followed by the fixed stylesheet
// PART_STYLE, which keeps every such page as wide as the view and its text
// at reading size. Every other part is shown as its source text with a
// line naming the first thing found.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "securityLayer/token/viewer/CssReader.h"
#include "securityLayer/token/viewer/ShownCharacters.h"

namespace secureviewer {

inline constexpr const char* XHTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

// The stylesheet of a laid-out part.
extern const char* const PART_STYLE;
// The bounds a laid-out part's own styles cannot cross, applied after them
// on a page that has any: indentation that nesting cannot push past the
// view's width, inline boxes whose padding and borders stay within their
// line, and list markers inside their item, no larger than a text.
extern const char* const PART_STYLE_BOUNDS;
// PART_STYLE_BOUNDS, or without the inline boxes' or the list markers'
// bounds when a test switched them off (SetInlineBoundsForTesting,
// SetListBoundsForTesting).
const std::string& PartStyleBounds();

// An element as the view's parser hands it on: its name (lower case for
// HTML, the local name for XHTML) and its attributes with their values.
struct MarkupElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// What the check reads of an HTML or XHTML page: exactly what the view's
// parser makes of it, character references decoded. Its characters are
// judged by the rule of ShownCharacters.h (HowMarkupShows), never its
// bytes.
struct MarkupRead {
    std::vector<MarkupElement> elements;  // in document order
    std::string text;                     // every text, in document order
    std::string refused;                  // the first thing found beyond the allowed markup; empty when none
    // The canonical text (CssReader.h) of each style element in head and
    // of each style attribute, in document order; the page shown carries
    // these in their place, and elements list a style attribute with it.
    std::vector<std::string> styleSheets;
    std::vector<std::string> styleAttributes;
    // The alternative text of each image that has one beyond white space,
    // which the page shown draws in a caption of the viewer's own right
    // after the image (ALT_CAPTION): the image's place among the page's
    // img elements, and where in text the caption's text stands.
    struct AltCaption {
        size_t image = 0;
        size_t at = 0;
        std::string text;
    };
    std::vector<AltCaption> altCaptions;
    size_t images = 0;  // img elements
};

// The element of the viewer's own that shows an image's alternative text
// below it; the fixed stylesheet draws it as a block of its own.
inline constexpr const char* ALT_CAPTION = "tessera-alt";

// The text the page shown draws, which the check of the drawn page
// expects: the part's text with each image's alternative text where its
// caption stands.
std::string TextWithAltCaptions(const MarkupRead& read);

// An HTML page read as the HTML tokenizer reads it; its sheets' media
// queries decided for view.
MarkupRead ReadHtmlMarkup(const std::string& page, const MediaView& view = MediaView());

// How the text and the attribute values read show.
TextShowing HowMarkupShows(const MarkupRead& read);

// How an XML text reads: as a document, or why not.
enum class XmlReading { DOCUMENT, NOT_WELL_FORMED, OWN_DOCUMENT_TYPE };

// Parses bytes with the hardened parser; on a document, read (when given)
// is filled with what the check reads of it as an XHTML page: its bytes are
// read as UTF-8, as the view decodes the page served with that charset,
// whatever encoding its XML declaration names (one the view's XML parser
// does not know is refused); its named references beyond
// XML's own five are read as the view reads them, as HTML's under the
// XHTML doctypes that make the view do so, and are refused otherwise or
// when a part may not use them. Without read the bytes are read in the
// encoding they declare.
XmlReading ReadXml(const std::vector<unsigned char>& bytes, MarkupRead* read = nullptr,
                   const MediaView& view = MediaView());

// For tests of the second look (the drawn-page check): with the allowlist
// switched off, a part with markup beyond it is laid out all the same, and
// no text of its is handed to that check, which then expects the page's
// own. On by default.
void SetMarkupAllowlistForTesting(bool on);
bool MarkupAllowlistOn();

// For tests of the drawn-page check's covered text: with the inline bounds
// switched off, PartStyleBounds() lets inline boxes draw padding and
// borders above and below their line. On by default.
void SetInlineBoundsForTesting(bool on);

// For tests of the drawn-page check's judging of markers: with the list
// bounds switched off, PartStyleBounds() lets a part draw its list markers
// outside their items and at any size. On by default.
void SetListBoundsForTesting(bool on);

}  // namespace secureviewer

// The style sheets a laid-out part may carry: its style elements in head and
// its style attributes, read as the view's engine reads CSS (tokens,
// escapes, comments, case) and written again in a canonical form, which is
// all of them the view ever gets. The reader knows only rules of type,
// class and id selectors joined by descendant and child combinators and
// grouped by commas, and declarations whose values cannot hide, shrink,
// overlap, reorder or add text: fonts of reading size, text colours dark
// and backgrounds light enough that every pairing keeps a contrast of at
// least 4.5:1, bounded indentation, spacing, margins, padding and borders.
// Anything else, and anything it does not understand, refuses the sheet:
// the part is then shown as its source text with a line naming what was
// found.
#pragma once

#include <string>

namespace secureviewer {

struct CssRead {
    // The sheet (or declaration list) in canonical form: printable ASCII,
    // no '<' or '&', every rule and declaration in its order.
    std::string canonical;
    // What was found beyond the allowed styles, as the part's line names
    // it ("die Stilangabe „display“"); empty when none.
    std::string refused;
};

// The text of a style element.
CssRead ReadStyleSheet(const std::string& sheet);

// The value of a style attribute: a list of declarations.
CssRead ReadStyleAttribute(const std::string& declarations);

// The smallest and largest font size in px a part may name.
inline constexpr double MIN_FONT_PX = 12;
inline constexpr double MAX_FONT_PX = 48;

}  // namespace secureviewer

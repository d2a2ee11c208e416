// The style reader of a laid-out part: sheets and style attributes that it
// writes again in canonical form, and those it refuses with the line that
// names what was found. The engine's own reading of the same sheets is
// compared in CssReadingDifferentialTest.cpp.
#include <gtest/gtest.h>

#include <string>

#include "securityLayer/token/viewer/CssReader.h"

namespace {

using secureviewer::CssRead;
using secureviewer::ReadStyleAttribute;
using secureviewer::ReadStyleSheet;

struct Canonical {
    const char* name;
    std::string sheet;
    std::string canonical;
};

TEST(CssReader, AllowedSheetsAreWrittenInCanonicalForm)
{
    const Canonical cases[] = {
        {"the login form's rules",
         ".boldstyle { font-weight: bold; } .italicstyle { font-style: italic; } .annotationstyle { font-size: "
         "small; }",
         ".boldstyle{font-weight:bold}.italicstyle{font-style:italic}.annotationstyle{font-size:small}"},
        {"selectors: type, class, id, descendant, child, grouping",
         "div > p.note#first , TABLE   td .x>b{text-align:right}", "div>p.note#first,TABLE td .x>b{text-align:right}"},
        {"case of properties and keywords", "P { COLOR: Black; Font-Weight: BOLD }", "P{color:black;font-weight:bold}"},
        {"an escape in a property name", "p { col\\6fr: #000 }", "p{color:#000000}"},
        {"an escaped character in a class", ".a\\:b, .\\31 x{font-style:italic}", ".a\\3a b,.\\31 x{font-style:italic}"},
        {"the markup comment around a sheet", "<!--\np { color: navy }\n-->", "p{color:navy}"},
        {"a comment inside a declaration", "p { color: /* dark */ #000; /* font-size: 1px */ }", "p{color:#000000}"},
        {"a comment that hides a declaration", "p{color:#000/*;display:none*/}", "p{color:#000000}"},
        {"an unclosed comment at the end", "p{color:#000}/* display:none", "p{color:#000000}"},
        {"empty declarations and blocks", "p{;;color:#000;;} em{}", "p{color:#000000}em{}"},
        {"colours: names, short and long hex, rgb()",
         "p{color:darkblue;background-color:#FFF}q{color:rgb(0, 0, 0);background:rgb(100%,100%,100%)}",
         "p{color:darkblue;background-color:#ffffff}q{color:rgb(0, 0, 0);background:rgb(100%, 100%, 100%)}"},
        {"font sizes from small up and of 12 to 48 px",
         "h1{font-size:48px}p{font-size:12PX}small{font-size:medium}b{font-size:xxx-large}",
         "h1{font-size:48px}p{font-size:12px}small{font-size:medium}b{font-size:xxx-large}"},
        {"font families: generic, names, strings, a name no font has", "p{font-family: \"DejaVu Sans\", DejaVu   Serif, Keine Schrift, SANS-SERIF}",
         "p{font-family:\"DejaVu Sans\", DejaVu Serif, Keine Schrift, sans-serif}"},
        {"bounded spacing", "p{line-height:1.5;letter-spacing:0.3em;word-spacing:0;text-indent:48px}",
         "p{line-height:1.5;letter-spacing:0.3em;word-spacing:0;text-indent:48px}"},
        {"margins, padding, borders",
         "td{margin:0 auto;padding:4px 8px 0 48px;border:1px solid #000;border-bottom-style:double;"
         "border-spacing:2px 10px;border-collapse:separate;vertical-align:top}",
         "td{margin:0 auto;padding:4px 8px 0 48px;border:1px solid #000000;border-bottom-style:double;"
         "border-spacing:2px 10px;border-collapse:separate;vertical-align:top}"},
        {"decoration and lists", "a{text-decoration:underline overline}ol{list-style-type:lower-roman}",
         "a{text-decoration:underline overline}ol{list-style-type:lower-roman}"},
        {"a string with quotes and markup characters", "p{font-family:\"a'\\\"<&>\"}",
         "p{font-family:\"a\\27 \\\"\\3c \\26 \\3e \"}"},
    };
    for (const Canonical& c : cases) {
        SCOPED_TRACE(c.name);
        const CssRead read = ReadStyleSheet(c.sheet);
        EXPECT_EQ(read.refused, "");
        EXPECT_EQ(read.canonical, c.canonical);
        // What the reader writes it reads as itself.
        EXPECT_EQ(ReadStyleSheet(read.canonical).canonical, read.canonical);
        EXPECT_EQ(read.canonical.find_first_of("<&"), std::string::npos);
    }
}

TEST(CssReader, StyleAttributesAreDeclarationLists)
{
    EXPECT_EQ(ReadStyleAttribute(" text-align: right ; font-weight:bold; ").canonical,
              "text-align:right;font-weight:bold");
    EXPECT_EQ(ReadStyleAttribute("").canonical, "");
    EXPECT_EQ(ReadStyleAttribute("color:#000}").refused, "eine Stilangabe, die die Anzeige nicht lesen kann");
    EXPECT_EQ(ReadStyleAttribute("p{color:#000}").refused, "eine Stilangabe, die die Anzeige nicht lesen kann");
    EXPECT_EQ(ReadStyleAttribute("visibility:hidden").refused, "die Stilangabe \xe2\x80\x9evisibility\xe2\x80\x9c");
}

struct Refused {
    const char* name;
    std::string sheet;
    std::string line;  // without the quotation marks
};

TEST(CssReader, WhatCouldHideOrAddTextRefusesTheSheet)
{
    const std::string unreadable = "eine Stilangabe, die die Anzeige nicht lesen kann";
    const Refused cases[] = {
        // Properties beyond the list.
        {"display", "p{display:none}", "die Stilangabe display"},
        {"an escaped property name", "p{\\64 isplay:none}", "die Stilangabe display"},
        {"visibility", "p{visibility:hidden}", "die Stilangabe visibility"},
        {"direction", "p{direction:rtl}", "die Stilangabe direction"},
        {"unicode-bidi", "p{unicode-bidi:bidi-override}", "die Stilangabe unicode-bidi"},
        {"float", "p{float:left}", "die Stilangabe float"},
        {"position", "div{position:fixed}", "die Stilangabe position"},
        {"width", "p{width:1px}", "die Stilangabe width"},
        {"overflow", "p{overflow:hidden}", "die Stilangabe overflow"},
        {"opacity", "p{opacity:0}", "die Stilangabe opacity"},
        {"transform", "p{transform:scale(0)}", "die Stilangabe transform"},
        {"text-shadow", "p{text-shadow:0 0 9px #000}", "die Stilangabe text-shadow"},
        {"text-transform", "p{text-transform:uppercase}", "die Stilangabe text-transform"},
        {"white-space", "p{white-space:nowrap}", "die Stilangabe white-space"},
        {"caption-side", "caption{caption-side:bottom}", "die Stilangabe caption-side"},
        {"a custom property", "p{--x:none}", "die Stilangabe --x"},
        // Values past their bounds.
        {"white text", "p{color:#fff}", "die Stilangabe color: #fff"},
        {"mid-grey text", "p{color:gray}", "die Stilangabe color: gray"},
        {"a dark background", "p{background-color:navy}", "die Stilangabe background-color: navy"},
        {"a colour that is not opaque", "p{color:rgba(0,0,0,0)}", "die Stilangabe color: rgba(0,0,0,0)"},
        {"transparent", "p{background:transparent}", "die Stilangabe background: transparent"},
        {"font-size 1px", "p{font-size:1px}", "die Stilangabe font-size: 1px"},
        {"font-size 11px", "p{font-size:11px}", "die Stilangabe font-size: 11px"},
        {"font-size 49px", "p{font-size:49px}", "die Stilangabe font-size: 49px"},
        {"font-size x-small", "p{font-size:x-small}", "die Stilangabe font-size: x-small"},
        {"font-size smaller", "p{font-size:smaller}", "die Stilangabe font-size: smaller"},
        {"font-size in em", "p{font-size:1em}", "die Stilangabe font-size: 1em"},
        {"font-size in percent", "p{font-size:80%}", "die Stilangabe font-size: 80%"},
        {"negative letter-spacing", "p{letter-spacing:-5px}", "die Stilangabe letter-spacing: -5px"},
        {"wide letter-spacing", "p{letter-spacing:0.31em}", "die Stilangabe letter-spacing: 0.31em"},
        {"a huge text-indent", "p{text-indent:9999px}", "die Stilangabe text-indent: 9999px"},
        {"a negative margin", "p{margin:0 -1px}", "die Stilangabe margin: 0 -1px"},
        {"padding auto", "p{padding:auto}", "die Stilangabe padding: auto"},
        {"a thick border", "p{border:4px solid #000}", "die Stilangabe border: 4px solid #000"},
        {"a line height below the font", "p{line-height:0.5}", "die Stilangabe line-height: 0.5"},
        {"a list marker of a string", "ul{list-style-type:\"x\"}", "die Stilangabe list-style-type: \"x\""},
        {"a keyword of every property", "p{color:inherit}", "die Stilangabe color: inherit"},
        {"!important", "p{color:#000 !important}", "die Stilangabe color: !important"},
        {"url()", "p{background:url(x.png)}", "die Stilangabe background: url(x.png)"},
        {"url() of a string", "p{background:url('x.png')}", "die Stilangabe background: url('x.png')"},
        {"var()", "p{color:var(--x)}", "die Stilangabe color: var(--x)"},
        {"calc()", "p{font-size:calc(1px + 1px)}", "die Stilangabe font-size: calc(1px + 1px)"},
        {"attr()", "p{font-family:attr(title)}", "die Stilangabe font-family: attr(title)"},
        // Selectors and rules beyond the list.
        {"::before", "p::before{content:'NICHT SIGNIERT'}", "den Selektor p::before"},
        {"a pseudo-class", "a:hover{color:#000}", "den Selektor a:hover"},
        {"the universal selector", "*{color:#000}", "den Selektor *"},
        {"an attribute selector", "p[title]{color:#000}", "den Selektor p[title]"},
        {"a sibling combinator", "h1 + p{color:#000}", "den Selektor h1 + p"},
        {"a hash that is no id", "#1a{color:#000}", "den Selektor #1a"},
        {"a selector list ending in a comma", "p,{color:#000}", "den Selektor p,"},
        {"@import", "@import \"x.css\"; p{color:#000}", "die Stilregel @import"},
        {"@media", "@media print{p{color:#000}}", "die Stilregel @media"},
        {"@font-face", "@font-face{font-family:x}", "die Stilregel @font-face"},
        {"an at-rule in a block", "p{@media print{}}", "die Stilregel @media"},
        // What the engine would recover from is not read at all.
        {"a block that is not closed", "p{color:#000", unreadable},
        {"a rule without a block", "p", unreadable},
        {"a declaration without a colon", "p{color #000}", unreadable},
        {"a nested rule", "p{ b{color:#000} }", unreadable},
        {"a bad string", "p{font-family:\"DejaVu\n Sans\"}", "die Stilangabe font-family: \"DejaVu Sans\"}"},
        {"a stray closing brace", "p{color:#000}}q{color:#000}", "den Selektor }q"},
        {"too many font families to look up", "p{font-family:" + [] {
             std::string families;
             for (int k = 0; k < 40; ++k)
                 families += "F" + std::to_string(k) + ",";
             return families;
         }() + "serif}",
         "die Stilangabe font-family: F0,F1,F2,F3,F4,F5,F6,F7,F8,F9,F1..."},
        {"a font of symbols for letters", "p{font-family:\"Standard Symbols PS\"}",
         "die Stilangabe font-family: \"Standard Symbols PS\""},
        {"a font of dingbats for letters", "p{font-family:D050000L, sans-serif}",
         "die Stilangabe font-family: D050000L, sans-serif"},
        {"deeply nested brackets", "p{color:" + std::string(100000, '(') + "}", "die Stilangabe color: " + std::string(32, '(') + "..."},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const CssRead read = ReadStyleSheet(c.sheet);
        std::string line = read.refused;
        for (const std::string quote : {"\xe2\x80\x9e", "\xe2\x80\x9c"})
            for (size_t at; (at = line.find(quote)) != std::string::npos;)
                line.erase(at, quote.size());
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(read.canonical, "");
    }
}

}  // namespace

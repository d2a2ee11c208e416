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
using secureviewer::ReadStyleMedia;
using secureviewer::ReadStyleSheet;
using secureviewer::StyleMedia;

// One sheet that the reader must accept, with the exact text it is expected to write back. The
// canonical form lowercases keywords, property names and pseudo-classes but keeps the case of type
// selectors ("TABLE td", "LI:last-child"). It drops spaces and comments and writes short hex
// colours with six digits, so "#000" becomes "#000000".
struct Canonical {
    // SCOPED_TRACE shows this name, so a failing expectation says which case it came from.
    const char* name;
    // A std::string, because some cases build their input at run time, such as the print block
    // followed by 100000 brackets.
    std::string sheet;
    // An empty expected text means the sheet is read without refusal but applies nothing, as for
    // the sheet wrapped in CDATA markup at the end of the table.
    std::string canonical;
};

// Every case must pass four checks: there is no refusal line, the canonical text matches exactly,
// the canonical text reads back to itself unchanged, and it contains no '<' or '&'. The cases
// cover CSS 2 selectors and properties, at-rules that apply to the screen alone, values rewritten
// to fixed units, and media queries decided for the default view.
TEST(CssReader, AllowedSheetsAreWrittenInCanonicalForm)
{
    // Some worked rewrites from the table. Since 1rem becomes 16px, 0.875rem gives 14px and
    // 1.25rem gives 20px. hsl(210, 100%, 25%) has chroma 0.5 and offset 0, so green is 0.25 × 255
    // ≈ 64 and blue is 0.5 × 255 ≈ 128, written rgb(0, 64, 128). A hue of -120 wraps to 240, pure
    // blue. An alpha of 50% becomes 0.5. "odd" and "even" become 2n+1 and 2n. a:visited becomes
    // a:not(*), which matches no element.
    const Canonical cases[] = {
        {"the login form's rules",
         "\n.boldstyle { font-weight: bold; }\n.italicstyle { font-style: italic; }\n.annotationstyle { font-size: "
         "0.8em; }\n",
         ".boldstyle{font-weight:bold}.italicstyle{font-style:italic}.annotationstyle{font-size:0.8em}"},
        {"selectors: type, class, id, descendant, child, grouping",
         "div > p.note#first , TABLE   td .x>b{text-align:right}", "div>p.note#first,TABLE td .x>b{text-align:right}"},
        {"selectors: universal, siblings, attributes",
         "* + p, h1~p, *.x, td[ title ], a[href='x'], p[class~=a], p[lang|=\"de\"]{color:#000}",
         "*+p,h1~p,*.x,td[title],a[href=\"x\"],p[class~=\"a\"],p[lang|=\"de\"]{color:#000000}"},
        {"structural pseudo-classes and :lang()",
         "li:first-child, LI:Last-Child, tr:nth-child( 2N + 1 ), tr:nth-child(odd), tr:nth-child(even), "
         "td:nth-of-type(-n+3), td:nth-last-child(+5), p:only-child:empty, :root, p:LANG(de-AT){color:#000}",
         "li:first-child,LI:last-child,tr:nth-child(2n+1),tr:nth-child(2n+1),tr:nth-child(2n),"
         "td:nth-of-type(-n+3),td:nth-last-child(5),p:only-child:empty,:root,p:lang(de-AT){color:#000000}"},
        {"every way to write An+B",
         "a:nth-child(n),a:nth-child(+n),a:nth-child(-n),a:nth-child(3n-2),a:nth-child(3n- 2),a:nth-child(3n - 2),"
         "a:nth-child(n-2),a:nth-child(-n-2),a:nth-child(n- 2),a:nth-child(-2n+0),a:nth-child(0n+4){color:#000}",
         "a:nth-child(n),a:nth-child(n),a:nth-child(-n),a:nth-child(3n-2),a:nth-child(3n-2),a:nth-child(3n-2),"
         "a:nth-child(n-2),a:nth-child(-n-2),a:nth-child(n-2),a:nth-child(-2n),a:nth-child(4){color:#000000}"},
        {"case of properties and keywords", "P { COLOR: Black; Font-Weight: BOLD }", "P{color:black;font-weight:bold}"},
        {"an escape in a property name", "p { col\\6fr: #000 }", "p{color:#000000}"},
        {"an escaped character in a class", ".a\\:b, .\\31 x{font-style:italic}", ".a\\3a b,.\\31 x{font-style:italic}"},
        {"the markup comment around a sheet", "<!--\np { color: navy }\n-->", "p{color:navy}"},
        {"a CDATA section's markup hidden in comments", "/*<![CDATA[*/\np { color: navy }\n/*]]>*/",
         "p{color:navy}"},
        {"a comment inside a declaration", "p { color: /* dark */ #000; /* font-size: 1px */ }", "p{color:#000000}"},
        {"a comment that hides a declaration", "p{color:#000/*;display:none*/}", "p{color:#000000}"},
        {"an unclosed comment at the end", "p{color:#000}/* display:none", "p{color:#000000}"},
        {"empty declarations and blocks", "p{;;color:#000;;} em{}", "p{color:#000000}em{}"},
        {"colours: names, short and long hex, rgb(), grey and white text, transparent backgrounds",
         "p{color:darkblue;background-color:#FFF}q{color:rgb(0, 0, 0);background:rgb(100%,100%,100%)}"
         "small{color:#666;background:transparent}b{color:white;background-color:navy}i{color:Gray}",
         "p{color:darkblue;background-color:#ffffff}q{color:rgb(0, 0, 0);background:rgb(100%, 100%, 100%)}"
         "small{color:#666666;background:transparent}b{color:white;background-color:navy}i{color:gray}"},
        {"font sizes: keywords and lengths in every unit of CSS 2, small ones too",
         "h1{font-size:48px}p{font-size:12PT}small{font-size:x-small}b{font-size:xxx-large}i{font-size:smaller}"
         "u{font-size:80%}s{font-size:0.8em}q{font-size:2ex}em{font-size:1pc}tt{font-size:.2in}"
         "kbd{font-size:0.5cm}var{font-size:4mm}sub{font-size:8pt}sup{font-size:1px}",
         "h1{font-size:48px}p{font-size:12pt}small{font-size:x-small}b{font-size:xxx-large}i{font-size:smaller}"
         "u{font-size:80%}s{font-size:0.8em}q{font-size:2ex}em{font-size:1pc}tt{font-size:0.2in}"
         "kbd{font-size:0.5cm}var{font-size:4mm}sub{font-size:8pt}sup{font-size:1px}"},
        {"the font shorthand", "p{font: italic small-caps bold 11pt/1.4 \"DejaVu Serif\", serif}"
                               "h1{font:normal 700 2em sans-serif}td{font:12px/150% monospace}",
         "p{font:italic small-caps bold 11pt/1.4 \"DejaVu Serif\", serif}h1{font:normal 700 2em sans-serif}"
         "td{font:12px/150% monospace}"},
        {"font families: generic, names, strings, a name no font has",
         "p{font-family: \"DejaVu Sans\", DejaVu   Serif, Keine Schrift, SANS-SERIF}",
         "p{font-family:\"DejaVu Sans\", DejaVu Serif, Keine Schrift, sans-serif}"},
        {"font stretch and variant", "p{font-stretch:condensed;font-variant:small-caps}",
         "p{font-stretch:condensed;font-variant:small-caps}"},
        {"spacing in every unit", "p{line-height:1.5;letter-spacing:0.3em;word-spacing:2pt;text-indent:5%}"
                                  "q{line-height:14pt;letter-spacing:normal;text-indent:2cm}",
         "p{line-height:1.5;letter-spacing:0.3em;word-spacing:2pt;text-indent:5%}"
         "q{line-height:14pt;letter-spacing:normal;text-indent:2cm}"},
        {"margins, padding, borders",
         "td{margin:0 auto 1em 5%;padding:4px 8px 0 2mm;border:1px solid #000;border-bottom-style:double;"
         "border-spacing:2px 10px;border-collapse:separate;vertical-align:top;border-width:thin thick}",
         "td{margin:0 auto 1em 5%;padding:4px 8px 0 2mm;border:1px solid #000000;border-bottom-style:double;"
         "border-spacing:2px 10px;border-collapse:separate;vertical-align:top;border-width:thin thick}"},
        {"the border shorthand in any order", "p{border-top:#000 dotted 0.5pt}", "p{border-top:#000000 dotted 0.5pt}"},
        {"widths of tables, cells and blocks", "table{width:100%;table-layout:fixed}td{width:3cm;min-width:2em}"
                                               "div{max-width:40em}p{max-width:none;width:auto}",
         "table{width:100%;table-layout:fixed}td{width:3cm;min-width:2em}div{max-width:40em}p{max-width:none;"
         "width:auto}"},
        {"white space, alignment, tables, overflow",
         "td{white-space:nowrap;vertical-align:text-bottom;text-align:end;caption-side:bottom;empty-cells:hide;"
         "overflow:hidden}pre{white-space:pre-wrap}",
         "td{white-space:nowrap;vertical-align:text-bottom;text-align:end;caption-side:bottom;empty-cells:hide;"
         "overflow:hidden}pre{white-space:pre-wrap}"},
        {"decoration and lists", "a{text-decoration:underline overline}ol{list-style-type:lower-roman}"
                                 "ul{list-style:inside square}li{list-style:none;list-style-position:outside}",
         "a{text-decoration:underline overline}ol{list-style-type:lower-roman}ul{list-style:inside square}"
         "li{list-style:none;list-style-position:outside}"},
        {"!important in a sheet", "p { color: #000 ! IMPORTANT; font-size: 10pt!important }",
         "p{color:#000000!important;font-size:10pt!important}"},
        {"a string with quotes and markup characters", "p{font-family:\"a'\\\"<&>\"}",
         "p{font-family:\"a\\27 \\\"\\3c \\26 \\3e \"}"},
        // What applies to the screen alone.
        {"@charset", "@charset \"utf-8\";\np{color:#000}", "p{color:#000000}"},
        {"@media of the screen: its rules", "@media screen, print { p { color: #000 } q{color:#111} } b{color:#222}",
         "p{color:#000000}q{color:#111111}b{color:#222222}"},
        {"@media all", "@media ALL{p{color:#000}}", "p{color:#000000}"},
        {"@media print: read, left out", "@media print { .noprint { display: none } a:after { content: attr(href) } }"
                                         "p{color:#000}",
         "p{color:#000000}"},
        {"@media of other types, its braces matched", "@media handheld, tv { p { x: ( } } ) } } q{color:#000}",
         "q{color:#000000}"},
        {"@page", "@page :first { margin: 2cm } @page { size: A4 } p{color:#000}", "p{color:#000000}"},
        {"a print block to the sheet's end, deeply nested", "p{color:#000}@media print{" + std::string(100000, '['),
         "p{color:#000000}"},
        // What templates write.
        {"box sizing, rounded borders, blocks and inline blocks",
         "*{box-sizing:border-box}.btn{display:inline-block;border-radius:4px}.card{border-radius:3pt 3px 0 0 / 4px;"
         "border-top-left-radius:3px 0%}span.logo{display:block}b{display:INLINE}",
         "*{box-sizing:border-box}.btn{display:inline-block;border-radius:4px}.card{border-radius:3pt 3px 0 0 / 4px;"
         "border-top-left-radius:3px 0%}span.logo{display:block}b{display:inline}"},
        {"radii past a quarter of the font size, or in % of the box, as that quarter",
         ".card{border-radius:8px 8px 0 0 / .375rem;border-top-left-radius:3px 5%}.round{border-radius:50%}"
         ".pill{border-radius:2em / 0.2em}",
         ".card{border-radius:0.25em 0.25em 0 0 / 0.25em;border-top-left-radius:3px 0.25em}.round{border-radius:0.25em}"
         ".pill{border-radius:0.25em / 0.2em}"},
        {"rem, as pixels of the viewer's root size",
         "p{font-size:0.875rem;margin:1rem 0 .5REM;padding:0 1.25rem}h1{line-height:2rem}",
         "p{font-size:14px;margin:16px 0 8px;padding:0 20px}h1{line-height:32px}"},
        {"colours that let the background through, and hsl()",
         "p{color:rgba(0, 0, 0, 0.87);background-color:RGBA(255,255,255,50%)}"
         "td{border-bottom:1px solid hsla(0, 0%, 0%, .12)}h1{color:hsl(210, 100%, 25%)}q{color:hsl(-120,100%,50%)}",
         "p{color:rgba(0, 0, 0, 0.87);background-color:rgba(255, 255, 255, 0.5)}"
         "td{border-bottom:1px solid rgba(0, 0, 0, 0.12)}h1{color:rgb(0, 64, 128)}q{color:rgb(0, 0, 255)}"},
        {"heights", "div.box{height:120px;min-height:2em}td{height:auto;min-height:0}",
         "div.box{height:120px;min-height:2em}td{height:auto;min-height:0}"},
        {"links, as the view draws them: it follows none",
         "a:link, a:visited { color: #00e } A:Link:first-child{text-decoration:none}",
         "a:any-link,a:not(*){color:#0000ee}A:any-link:first-child{text-decoration:none}"},
        {"::before and ::after without content, with one colon too",
         ".clearfix::after, .x:before , p::BEFORE{display:block}",
         ".clearfix::after,.x::before,p::before{display:block}"},
        {"page breaks: read, left out",
         "h2{page-break-after:avoid;break-after:avoid-page;color:#000}tr{page-break-inside:avoid!important;"
         "break-inside:avoid}.neu{page-break-before:always;break-before:page}",
         "h2{color:#000000}tr{}.neu{}"},
        // Media queries decided for the view of the default window, 786
        // pixels wide, once: what holds is written as plain rules.
        {"a phone's rules are left out",
         "p{font-size:16px}@media only screen and (max-width: 600px) { p { font-size: 14px } .col{width:100%} }",
         "p{font-size:16px}"},
        {"a wide screen's rules apply",
         "@media screen and (min-width: 40em) and (max-width:1024px){p{font-size:18px}}"
         "@media (min-device-width:481px){q{color:#000}}",
         "p{font-size:18px}q{color:#000000}"},
        {"colour, not print, light",
         "@media all and (color){p{color:#000}}@media not print{q{color:#111}}@media (prefers-color-scheme: dark)"
         "{p{color:#fff}}@media (prefers-color-scheme:light){b{color:#222}}@media (monochrome){p{color:#333}}",
         "p{color:#000000}q{color:#111111}b{color:#222222}"},
        {"a high resolution's rules left out",
         "@media only screen and (-webkit-min-device-pixel-ratio: 2), only screen and (min-resolution: 192dpi)"
         "{.logo{width:50%}}@media (min-resolution:1dppx){b{color:#000}}",
         "b{color:#000000}"},
        {"a list of queries holds when one does", "@media print, screen and (max-width:200px), (color){p{color:#000}}",
         "p{color:#000000}"},
        // A CDATA section's markup left as CSS: its brackets take the whole
        // sheet, which applies nothing.
        {"a sheet wrapped in a CDATA section's markup", "\n<![CDATA[\np { color: navy }\n]]>\n", ""},
    };
    // Each case is read on its own with its name as the trace. The checks use EXPECT rather than
    // ASSERT, so one failing case does not stop the rest.
    for (const Canonical& c : cases) {
        SCOPED_TRACE(c.name);
        // No view is passed here, so media queries are decided for the reader's default view. That
        // is why the max-width: 600px block is dropped while the wide-screen blocks become plain
        // rules.
        const CssRead read = ReadStyleSheet(c.sheet);
        // In all these tests, refused and canonical exclude each other: an accepted sheet has an
        // empty refusal line, and a refused sheet has empty canonical text.
        EXPECT_EQ(read.refused, "");
        // The comparison is exact, so any change in the spacing the writer produces shows up here.
        // For example, "rgb(0, 0, 0)" keeps its spaces after commas, and "rgb(100%,100%,100%)"
        // gains them.
        EXPECT_EQ(read.canonical, c.canonical);
        // What the reader writes it reads as itself.
        EXPECT_EQ(ReadStyleSheet(read.canonical).canonical, read.canonical);
        // The string case shows how markup characters are kept out. Inside a string they are
        // written as CSS hex escapes: '<' as "\3c ", '&' as "\26 ", '>' as "\3e " and the single
        // quote as "\27 ". The space after each escape ends it. A markup comment around a sheet is
        // dropped.
        EXPECT_EQ(read.canonical.find_first_of("<&"), std::string::npos);
    }
}

// A style attribute holds declarations only. A selector or a stray closing brace makes it
// unreadable. One refused declaration refuses the whole attribute and leaves its canonical text
// empty. Accepted declarations are joined by ';' with no trailing one.
TEST(CssReader, StyleAttributesAreDeclarationLists)
{
    // This is the same refusal line as in the sheet test below. It stands for input the reader
    // cannot parse at all, as opposed to lines that name one declaration.
    const std::string unreadable = "eine Stilangabe, die die Anzeige nicht lesen kann";
    // Unlike Refused below, the expected lines here keep the quotation marks around the named
    // declaration, because nothing strips them before the comparison.
    const struct {
        // The text given to ReadStyleAttribute. Spaces around names, values and semicolons are
        // gone in the canonical form.
        std::string declarations;
        std::string canonical;
        // Empty when the attribute is accepted. An empty attribute is accepted and gives empty
        // output.
        std::string refused;
    } cases[] = {
        {" text-align: right ; font-weight:bold; ", "text-align:right;font-weight:bold", ""},
        {"", "", ""},
        {"width: 100%; font: 9pt serif; color: #666", "width:100%;font:9pt serif;color:#666666", ""},
        {"color:#000}", "", unreadable},
        {"p{color:#000}", "", unreadable},
        {"visibility:hidden", "", "die Stilangabe \xe2\x80\x9evisibility\xe2\x80\x9c"},
        // An attribute's !important would win over the viewer's own bounds.
        {"margin-left: 0 !important", "", "die Stilangabe \xe2\x80\x9emargin-left: !important\xe2\x80\x9c"},
    };
    // Both results are compared for every case, so an accepted attribute must refuse nothing and a
    // refused one must keep nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declarations);
        // In the !important case, the refusal names the property and the flag but not the value
        // "0", whereas the visibility case names the property alone.
        const CssRead read = ReadStyleAttribute(c.declarations);
        EXPECT_EQ(read.canonical, c.canonical);
        EXPECT_EQ(read.refused, c.refused);
    }
}

// The media attribute of a style element: a sheet whose queries hold for
// the view applies, that of other media or a view of other features is
// read and left out, anything else is refused.
TEST(CssReader, MediaTypesNameTheScreenOrOtherMedia)
{
    // Each media attribute falls into one of three outcomes. SCREEN means some query in the list
    // holds for the view ("print, all" holds through "all"). OTHER means the queries are read but
    // none holds ("print and (color)"). UNREAD covers a trailing comma, two types side by side, an
    // unknown type, a feature without a value or in view units, and "not (color)", whereas "not
    // print" is SCREEN.
    const struct {
        const char* media;
        // No view is given, so width queries are judged against the default view: "screen and
        // (min-width: 500px)" holds and "only screen and (max-width: 600px)" does not.
        StyleMedia read;
    } cases[] = {
        {"screen", StyleMedia::SCREEN},
        {"all", StyleMedia::SCREEN},
        {" Screen , print ", StyleMedia::SCREEN},
        {"print, all", StyleMedia::SCREEN},
        {"scr\\65 en", StyleMedia::SCREEN},
        {"print", StyleMedia::OTHER},
        {"print,handheld , tv", StyleMedia::OTHER},
        {"", StyleMedia::UNREAD},
        {"screen,", StyleMedia::UNREAD},
        {"screen and (min-width: 500px)", StyleMedia::SCREEN},
        {"only screen", StyleMedia::SCREEN},
        {"not print", StyleMedia::SCREEN},
        {"(color)", StyleMedia::SCREEN},
        {"only screen and (max-width: 600px)", StyleMedia::OTHER},
        {"not screen", StyleMedia::OTHER},
        {"print and (color)", StyleMedia::OTHER},
        {"paper", StyleMedia::UNREAD},
        {"screen print", StyleMedia::UNREAD},
        {"screen and", StyleMedia::UNREAD},
        {"screen and (max-width)", StyleMedia::UNREAD},
        {"screen and (max-width: 50vw)", StyleMedia::UNREAD},
        {"screen and (orientation: portrait)", StyleMedia::UNREAD},
        {"screen and (max-width: 600px", StyleMedia::UNREAD},
        {"not (color)", StyleMedia::UNREAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        // The one-argument form is used here; the next test passes explicit views.
        EXPECT_EQ(ReadStyleMedia(c.media), c.read);
    }
}

// A sheet's media queries are decided for the view the page is checked in,
// once: the sheet written for a narrow view holds a phone's rules as plain
// rules, that for a wide one does not, and neither holds a query any more.
TEST(CssReader, MediaQueriesAreDecidedOnceForTheView)
{
    using secureviewer::MediaView;
    using secureviewer::MediaViewOfWindow;
    // The bounds of 600 and 601 pixels meet without overlap, so for any whole width exactly one of
    // the two conditional rules applies. The cases at 600 and 601 stand on either side of that
    // edge.
    const std::string sheet = "p{font-size:16px}@media only screen and (max-width:600px){p{font-size:14px}}"
                              "@media screen and (min-width:601px){.wide{width:50%}}";
    // Each view is paired with the sheet it must produce and with the outcome for the phone media
    // attribute. This way an @media rule and a style element's media attribute are judged against
    // the same width.
    const struct {
        // Either a width given directly, as MediaView{600}, or one derived from a window size by
        // MediaViewOfWindow.
        MediaView view;
        // The expected sheet, with every @media block either flattened into plain rules or
        // dropped.
        std::string canonical;
        StyleMedia phone;  // a style element for phones
    } cases[] = {
        {MediaView(), "p{font-size:16px}.wide{width:50%}", StyleMedia::OTHER},
        {MediaView{600}, "p{font-size:16px}p{font-size:14px}", StyleMedia::SCREEN},
        {MediaView{601}, "p{font-size:16px}.wide{width:50%}", StyleMedia::OTHER},
        // The least window the viewer opens leaves a view wider than a phone's.
        {MediaViewOfWindow(320), "p{font-size:16px}.wide{width:50%}", StyleMedia::OTHER},
    };
    for (const auto& c : cases) {
        // The trace is the width, the only thing that differs between cases.
        SCOPED_TRACE(c.view.width);
        // The second argument makes the queries be decided for this view's width instead of the
        // default.
        const CssRead read = ReadStyleSheet(sheet, c.view);
        EXPECT_EQ(read.refused, "");
        EXPECT_EQ(read.canonical, c.canonical);
        // After reading, no at-rule is left. At width 600 the result is
        // "p{font-size:16px}p{font-size:14px}", where the later rule wins by order.
        EXPECT_EQ(read.canonical.find('@'), std::string::npos);
        // The media attribute follows the same width: it is SCREEN exactly where the phone block
        // was flattened into the sheet (width 600), and OTHER for the other views.
        EXPECT_EQ(ReadStyleMedia("only screen and (max-width: 600px)", c.view), c.phone);
    }
    // A window 800 wide gives the same width as the default MediaView, so MediaViewOfWindow(800)
    // and the default view decide queries alike.
    EXPECT_EQ(MediaViewOfWindow(800).width, MediaView().width);
}

// One sheet the reader must refuse whole, with the line it must give. Lines start with one prefix
// for a declaration, another for an at-rule and a third for a selector, followed by the text that
// was found.
struct Refused {
    const char* name;
    // Can be built at run time, as in the 40-family and 100000-bracket cases.
    std::string sheet;
    // The loop below strips both quotation-mark sequences from the actual line before comparing.
    std::string line;  // without the quotation marks
};

// The line quotes the refused text as the sheet wrote it, not in canonical form. "word-spacing:
// -.5em" keeps its leading dot and "border: -1px solid #000" keeps its short hex, but an escaped
// name such as "\64 isplay" is reported as "display". For some properties, such as position or
// text-shadow, the line names the property alone.
TEST(CssReader, WhatCouldHideOrAddTextRefusesTheSheet)
{
    // Expected for text the reader cannot parse, such as an unclosed block, a rule without a
    // block, a declaration without a colon or a nested rule.
    const std::string unreadable = "eine Stilangabe, die die Anzeige nicht lesen kann";
    // Some limits the table shows. Negative lengths are refused in every unit. Large positive
    // spacing is refused too: letter-spacing of .5em or 250px, word-spacing of 2em or 300px.
    // rgba() needs four arguments, with an alpha of at most 1. A stray '}' is reported in the
    // selector line as "}q".
    const Refused cases[] = {
        // Negative values, everywhere.
        {"a negative margin", "p{margin:0 -1px}", "die Stilangabe margin: 0 -1px"},
        {"a negative margin in em", "p{margin-left:-2em}", "die Stilangabe margin-left: -2em"},
        {"negative padding", "p{padding-top:-1pt}", "die Stilangabe padding-top: -1pt"},
        {"a negative text-indent", "p{text-indent:-9999px}", "die Stilangabe text-indent: -9999px"},
        {"negative letter-spacing", "p{letter-spacing:-5px}", "die Stilangabe letter-spacing: -5px"},
        {"negative word-spacing", "p{word-spacing:-.5em}", "die Stilangabe word-spacing: -.5em"},
        // Spacing beyond what ordinary documents use, which would set a
        // number's digits or a line's words apart as a grid.
        {"letter-spacing of 250 px", "p{letter-spacing:250px}", "die Stilangabe letter-spacing: 250px"},
        {"letter-spacing of half the font size", "p{letter-spacing:.5em}", "die Stilangabe letter-spacing: .5em"},
        {"letter-spacing of a centimetre", "p{letter-spacing:1cm}", "die Stilangabe letter-spacing: 1cm"},
        {"word-spacing of 2 em", "p{word-spacing:2em}", "die Stilangabe word-spacing: 2em"},
        {"word-spacing of 300 px", "p{word-spacing:300px}", "die Stilangabe word-spacing: 300px"},
        {"a negative line height", "p{line-height:-1}", "die Stilangabe line-height: -1"},
        {"a negative width", "table{width:-10%}", "die Stilangabe width: -10%"},
        {"a negative border width", "p{border:-1px solid #000}", "die Stilangabe border: -1px solid #000"},
        {"a negative font size", "p{font-size:-8pt}", "die Stilangabe font-size: -8pt"},
        {"a negative size in the font shorthand", "p{font:-1em serif}", "die Stilangabe font: -1em serif"},
        // A size of zero, which the view does not enlarge.
        {"font-size 0", "p{font-size:0}", "die Stilangabe font-size: 0"},
        {"font-size 0%", "p{font-size:0%}", "die Stilangabe font-size: 0%"},
        // Shadows, generated content, sizes of fonts adjusted.
        {"text-shadow", "p{text-shadow:0 0 9px #000}", "die Stilangabe text-shadow"},
        {"content", "p{content:'NICHT SIGNIERT'}", "die Stilangabe content"},
        {"counter-reset", "ol{counter-reset:x}", "die Stilangabe counter-reset"},
        {"counter-increment", "li{counter-increment:x}", "die Stilangabe counter-increment"},
        {"quotes", "q{quotes:'a' 'b'}", "die Stilangabe quotes"},
        {"font-size-adjust", "p{font-size-adjust:0.1}", "die Stilangabe font-size-adjust"},
        // Positioning and stacking, transforms, clipping.
        {"position", "div{position:fixed}", "die Stilangabe position"},
        {"z-index", "div{z-index:9}", "die Stilangabe z-index"},
        {"opacity", "p{opacity:0}", "die Stilangabe opacity"},
        {"transform", "p{transform:scale(0)}", "die Stilangabe transform"},
        {"clip", "p{clip:rect(0,0,0,0)}", "die Stilangabe clip"},
        // Display, visibility, floats.
        {"display none", "p{display:none}", "die Stilangabe display: none"},
        {"an escaped property name", "p{\\64 isplay:none}", "die Stilangabe display: none"},
        {"display of a table's cell", "div{display:table-cell}", "die Stilangabe display: table-cell"},
        {"display of a flexible box", ".row{display:flex}", "die Stilangabe display: flex"},
        {"display contents", "p{display:contents}", "die Stilangabe display: contents"},
        {"visibility", "p{visibility:hidden}", "die Stilangabe visibility"},
        {"float", "p{float:left}", "die Stilangabe float"},
        {"clear", "p{clear:both}", "die Stilangabe clear"},
        // Writing direction.
        {"direction", "p{direction:rtl}", "die Stilangabe direction"},
        {"unicode-bidi", "p{unicode-bidi:bidi-override}", "die Stilangabe unicode-bidi"},
        // Images and every url().
        {"background-image", "p{background-image:none}", "die Stilangabe background-image"},
        {"a background's image", "p{background:url(x.png)}", "die Stilangabe background: url(x.png)"},
        {"a background of an image and a colour", "p{background:#fff url('x.png')}",
         "die Stilangabe background: #fff url('x.png')"},
        {"list-style-image", "ul{list-style-image:url(x.png)}", "die Stilangabe list-style-image"},
        {"a list's image", "ul{list-style:square url(x.png)}", "die Stilangabe list-style: square url(x.png)"},
        {"url() in a font family", "p{font-family:url(x.woff)}", "die Stilangabe font-family: url(x.woff)"},
        // Fonts of the page's own, imports.
        {"@font-face", "@font-face{font-family:x;src:url(x.woff)}", "die Stilregel @font-face"},
        {"@import", "@import \"x.css\"; p{color:#000}", "die Stilregel @import"},
        {"@import of a print sheet", "@import url(x.css) print;", "die Stilregel @import"},
        // Other rules.
        {"@media of a feature the reader does not decide", "@media screen and (orientation:portrait){p{color:#000}}",
         "die Stilregel @media"},
        {"@media of a width in the view's units", "@media (max-width:50vw){p{color:#000}}", "die Stilregel @media"},
        {"@media of a range", "@media (width >= 600px){p{color:#000}}", "die Stilregel @media"},
        {"@media of an unknown type", "@media paper{p{color:#000}}", "die Stilregel @media"},
        {"@media in @media", "@media screen{@media print{p{color:#000}}}", "die Stilregel @media"},
        {"@supports", "@supports (display:grid){p{color:#000}}", "die Stilregel @supports"},
        {"@layer", "@layer a{p{color:#000}}", "die Stilregel @layer"},
        {"@keyframes", "@keyframes k{from{color:#000}}", "die Stilregel @keyframes"},
        {"an at-rule in a block", "p{@media print{}}", "die Stilregel @media"},
        {"@charset of no string", "@charset utf-8;", "die Stilregel @charset"},
        // Properties and values beyond the list.
        {"a negative height", "p{height:-1px}", "die Stilangabe height: -1px"},
        {"max-height", "p{max-height:0}", "die Stilangabe max-height"},
        {"a display beside another", "p{display:inline block}", "die Stilangabe display: inline block"},
        {"box-sizing of the padding", "p{box-sizing:padding-box}", "die Stilangabe box-sizing: padding-box"},
        {"a negative radius", "p{border-radius:-2px}", "die Stilangabe border-radius: -2px"},
        {"five radii", "p{border-radius:1px 2px 3px 4px 5px}", "die Stilangabe border-radius: 1px 2px 3px 4px 5px"},
        {"a page break of no keyword", "p{page-break-after:never}", "die Stilangabe page-break-after: never"},
        {"text-transform", "p{text-transform:uppercase}", "die Stilangabe text-transform"},
        {"text-overflow", "p{text-overflow:ellipsis}", "die Stilangabe text-overflow"},
        {"a custom property", "p{--x:none}", "die Stilangabe --x"},
        {"transparent text", "p{color:transparent}", "die Stilangabe color: transparent"},
        {"rgba() without its alpha", "p{color:rgba(0,0,0)}", "die Stilangabe color: rgba(0,0,0)"},
        {"an alpha past 1", "p{color:rgba(0,0,0,2)}", "die Stilangabe color: rgba(0,0,0,2)"},
        {"hsl() of a hue in degrees", "p{color:hsl(0deg,0%,0%)}", "die Stilangabe color: hsl(0deg,0%,0%)"},
        {"hsl() of a lightness past 100%", "p{color:hsl(0,0%,101%)}", "die Stilangabe color: hsl(0,0%,101%)"},
        {"a colour of the system", "p{color:WindowText}", "die Stilangabe color: WindowText"},
        {"a unit beyond CSS 2", "p{font-size:1ch}", "die Stilangabe font-size: 1ch"},
        {"a negative rem", "p{margin-top:-1rem}", "die Stilangabe margin-top: -1rem"},
        {"a width in the view's units", "table{width:50vw}", "die Stilangabe width: 50vw"},
        {"a length without a unit", "p{margin:5}", "die Stilangabe margin: 5"},
        {"a system font", "p{font:caption}", "die Stilangabe font: caption"},
        {"a font shorthand without a family", "p{font:12px}", "die Stilangabe font: 12px"},
        {"a relative weight in the font shorthand", "p{font:bolder 12px serif}",
         "die Stilangabe font: bolder 12px serif"},
        {"a font stretched in the shorthand", "p{font:condensed 12px serif}", "die Stilangabe font: condensed 12px serif"},
        {"a vertical alignment by a length", "span{vertical-align:-4px}", "die Stilangabe vertical-align: -4px"},
        {"a list marker of a string", "ul{list-style-type:\"x\"}", "die Stilangabe list-style-type: \"x\""},
        {"a keyword of every property", "p{color:inherit}", "die Stilangabe color: inherit"},
        {"!important in the middle", "p{color:#000 !important bold}", "die Stilangabe color: #000 !important bold"},
        {"var()", "p{color:var(--x)}", "die Stilangabe color: var(--x)"},
        {"calc()", "p{font-size:calc(1px + 1px)}", "die Stilangabe font-size: calc(1px + 1px)"},
        {"attr()", "p{font-family:attr(title)}", "die Stilangabe font-family: attr(title)"},
        // Pseudo-elements and dynamic pseudo-classes, which add text or
        // change the page after it was checked; selectors beyond the list.
        {"::before with content", "p::before{content:'NICHT SIGNIERT'}", "die Stilangabe content"},
        {":after with content", "p:after{color:#000;content:attr(title)}", "die Stilangabe content"},
        {"a pseudo-element not at the end", "p::before.x{color:#000}", "den Selektor p::before.x"},
        {"a pseudo-element before a combinator", "p::after span{color:#000}", "den Selektor p::after span"},
        {"a pseudo-element of a pseudo-element", "p::after::before{color:#000}", "den Selektor p::after::before"},
        {"::marker", "li::marker{color:#000}", "den Selektor li::marker"},
        {":first-line", "p:first-line{color:#000}", "den Selektor p:first-line"},
        {"::selection", "::selection{color:#000}", "den Selektor ::selection"},
        {":hover", "a:hover{color:#000}", "den Selektor a:hover"},
        {":focus", "a:focus{color:#000}", "den Selektor a:focus"},
        {":active", "a:active{color:#000}", "den Selektor a:active"},
        {":target", "p:target{color:#000}", "den Selektor p:target"},
        {":focus-within", "p:focus-within{color:#000}", "den Selektor p:focus-within"},
        {"a link hovered", "a:link:hover{color:#000}", "den Selektor a:link:hover"},
        {":not()", "p:not(.x){color:#000}", "den Selektor p:not(.x)"},
        {":nth-child() of a selector", "li:nth-child(2n of .x){color:#000}", "den Selektor li:nth-child(2n of .x)"},
        {":nth-child() of no An+B", "li:nth-child(2n+){color:#000}", "den Selektor li:nth-child(2n+)"},
        {":nth-child() with a space in -n", "li:nth-child(- n){color:#000}", "den Selektor li:nth-child(- n)"},
        {"a namespace", "svg|a{color:#000}", "den Selektor svg|a"},
        {"an attribute of a namespace", "[xml|lang]{color:#000}", "den Selektor [xml|lang]"},
        {"an attribute matched ignoring case", "[title=x i]{color:#000}", "den Selektor [title=x i]"},
        {"an attribute's prefix", "[title^=x]{color:#000}", "den Selektor [title^=x]"},
        {"a type after a class", ".x*{color:#000}", "den Selektor .x*"},
        {"a hash that is no id", "#1a{color:#000}", "den Selektor #1a"},
        {"a selector list ending in a comma", "p,{color:#000}", "den Selektor p,"},
        {"two combinators", "p > + q{color:#000}", "den Selektor p > + q"},
        {"the markup comment inside @media", "@media screen{<!-- p{color:#000} -->}", "den Selektor <!-- p"},
        // What the engine would recover from is not read at all.
        {"a block that is not closed", "p{color:#000", unreadable},
        {"an @media block that is not closed", "@media screen{p{color:#000}", unreadable},
        {"a rule without a block", "p", unreadable},
        {"a declaration without a colon", "p{color #000}", unreadable},
        {"a nested rule", "p{ b{color:#000} }", unreadable},
        {"a bad string", "p{font-family:\"DejaVu\n Sans\"}", "die Stilangabe font-family: \"DejaVu Sans\"}"},
        {"a stray closing brace", "p{color:#000}}q{color:#000}", "den Selektor }q"},
        {"a CDATA section's markup around a refused sheet", "<![CDATA[ p{display:none} ]]>", "die Stilangabe display: none"},
        {"a CDATA section's markup the sheet does not end with", "<![CDATA[ p{color:#000} ]]> q{color:#000}",
         "den Selektor <![CDATA[ p"},
        {"too many font families to look up", "p{font-family:" + [] {
             // The lambda builds "F0,F1,...,F39,", so with serif the value names 41 families. The
             // expected line shows how long values are clipped to their first 32 characters plus
             // "...": "F0," through "F9," make 30 characters, and "F1" makes 32. The bracket case
             // below is clipped the same way, to 32 '(' characters.
             std::string families;
             // Forty numbered names, each followed by a comma, so that the appended "serif" closes
             // the list.
             for (int k = 0; k < 40; ++k)
                 families += "F" + std::to_string(k) + ",";
             return families;
         }() + "serif}",
         "die Stilangabe font-family: F0,F1,F2,F3,F4,F5,F6,F7,F8,F9,F1..."},
        {"a font of symbols for letters", "p{font-family:\"Standard Symbols PS\"}",
         "die Stilangabe font-family: \"Standard Symbols PS\""},
        {"a font of dingbats for letters", "p{font:12pt D050000L, sans-serif}",
         "die Stilangabe font: 12pt D050000L, sans-serif"},
        {"deeply nested brackets", "p{color:" + std::string(100000, '(') + "}",
         "die Stilangabe color: " + std::string(32, '(') + "..."},
    };
    // Each case uses EXPECT, so every wrong refusal is reported in one run.
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        // Read with the default view, as in the acceptance test.
        const CssRead read = ReadStyleSheet(c.sheet);
        // A copy, because the quotation marks are erased from it before the comparison.
        std::string line = read.refused;
        // Erases every occurrence of both quotation-mark sequences, searching again after each
        // erase until none is left. The expected lines in the table are written without them.
        for (const std::string quote : {"\xe2\x80\x9e", "\xe2\x80\x9c"})
            for (size_t at; (at = line.find(quote)) != std::string::npos;)
                line.erase(at, quote.size());
        // The comparison covers the whole line, so the prefix, the space after the colon and any
        // clipping must all match.
        EXPECT_EQ(line, c.line);
        // A refusal keeps nothing of the sheet, not even rules that come before the refused part,
        // such as "p{color:#000}" ahead of the stray brace.
        EXPECT_EQ(read.canonical, "");
    }
}

}  // namespace

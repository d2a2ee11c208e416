// What the style reader reads of a sheet is what the view's engine reads:
// sheets generated from a fixed seed out of allowed and almost-allowed rules
// (escapes, comments, case, odd white space, markup comments, the markup
// of CDATA sections, numbers in every notation and unit, shorthands,
// strings, bad tokens, at-rules of the screen and of other media, every
// kind of selector, !important) are loaded into a web view of the engine,
// as a style element (with a media attribute now and then) and as a style
// attribute, in an HTML page with and one without a doctype and in an
// XHTML page. For every sheet the reader takes, the engine's own object
// model of what applies to the screen (each rule's selector, each
// declaration's property, value and priority, read by script, the rules of
// @media blocks of the screen in their place) is the same as that of the
// canonical sheet the reader wrote, which is all the view ever gets; and
// the reader takes what it wrote as it is.
//
// Longer runs by hand: TESSERA_CSS_SHEETS (default 200) and
// TESSERA_CSS_SEED (default 4711).
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/CssReader.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "tests/token/EngineView.h"

namespace {

// The object model of what applies to the screen of the page's first
// style sheet (nothing when its media leave it out; the rules of @media
// blocks of the screen in their place, other @media blocks and @page rules
// left out) and of the first paragraph's style attribute, as JSON. A
// length in rem is written as the pixels of the viewer's root size (16 px),
// as the reader writes it.
const char* const READ_STYLES = R"(
(function() {
  function declarations(style) {
    var out = [];
    for (var i = 0; i < style.length; i++) {
      var value = style.getPropertyValue(style.item(i)).replace(/(\d*\.?\d+)rem\b/g,
          function(all, n) { return (parseFloat(n) * 16) + 'px'; });
      out.push([style.item(i), value, style.getPropertyPriority(style.item(i))]);
    }
    return out;
  }
  function applies(media) {
    return !media || !media.mediaText || matchMedia(media.mediaText).matches;
  }
  function rules(list, out) {
    for (var i = 0; i < list.length; i++) {
      var rule = list[i];
      if (rule.type === CSSRule.MEDIA_RULE) {
        if (applies(rule.media)) rules(rule.cssRules, out);
        continue;
      }
      if (rule.type === CSSRule.PAGE_RULE) continue;
      var entry = {type: rule.type, selector: rule.selectorText || null, text: rule.style ? null : rule.cssText};
      if (rule.style) entry.declarations = declarations(rule.style);
      if (rule.cssRules) entry.rules = rules(rule.cssRules, []);
      out.push(entry);
    }
    return out;
  }
  var sheet = document.querySelector('style');
  var p = document.querySelector('p');
  return JSON.stringify({
    sheet: sheet && sheet.sheet ? (applies(sheet.sheet.media) ? rules(sheet.sheet.cssRules, []) : []) : null,
    attribute: p ? declarations(p.style) : null
  });
})())";

// The engine's view, reading back the styles of a page.
class StyleView : public enginetest::EngineView {
public:
    // The styles of a page as JSON, or why not, starting with "error".
    std::string Styles(const std::string& page, const std::string& mimeType)
    {
        if (!Load(page, mimeType))
            return "error: the page did not load";
        const std::optional<std::string> styles = Evaluate(READ_STYLES);
        return styles ? *styles : "error: the script did not end";
    }
};

// Sheets of allowed and almost-allowed rules, from a seed.
class SheetMaker {
public:
    explicit SheetMaker(unsigned seed) : random(seed) {}

    std::string Sheet()
    {
        const std::string wrapper = Pick({"", "", "", "<!--", "\n<!-- ", "/* Stil */", "/*<![CDATA[*/", "<![CDATA["});
        std::string sheet = wrapper;
        for (unsigned k = 1 + random() % 3; k > 0; --k) {
            if (Chance(5))
                sheet += Pick({"@import url(x.css);", "@font-face{font-family:x}", "@charset \"utf-8\";", "}", ";",
                               "@page{margin:0}", "@page :first { size: A4; p { x: ( } }", "@supports (x){p{color:#000}}",
                               "@media print{p{display:none}}", "@media print { p { x: ( } } ) } }",
                               "@media screen and (color){p{color:#000}}", "@media paper{p{color:#000}}"});
            if (Chance(10)) {
                sheet += "@media " + Pick({"screen", "SCREEN", "all", "screen, print", "print", "print,tv", "handheld",
                                           "screen and (min-width:1px)", ""}) +
                         Space() + "{" + Space() + Rule() + Space() + Pick({"}", "}", " }\n", ""});
                continue;
            }
            sheet += Rule() + Space();
        }
        const std::string end = wrapper == "/*<![CDATA[*/" ? "/*]]>*/" : wrapper == "<![CDATA[" ? "]]>" : "";
        return sheet + Pick({end, end, "-->", "/* offen", "\n"});
    }

    std::string Declarations()
    {
        std::string out = Pick({"", " ", "\n  ", ";"});
        for (unsigned k = random() % 3; k > 0; --k)
            out += Declaration() + Pick({";", "; ", ";\n", ";;", " ;"});
        if (Chance(50))
            out += Declaration();
        return out;
    }

    // A style element's media attribute, or nothing.
    std::optional<std::string> Media()
    {
        if (!Chance(25))
            return std::nullopt;
        return Pick({"screen", "all", "print", "Screen, print", "handheld, tv", "screen and (color)", ""});
    }

private:
    bool Chance(unsigned percent) { return random() % 100 < percent; }

    std::string Pick(std::initializer_list<std::string> choices)
    {
        auto it = choices.begin();
        std::advance(it, random() % choices.size());
        return *it;
    }

    std::string Space() { return Pick({"", " ", "\n", "\t", "  ", "/**/", " /* x */ ", "\r\n", "\f"}); }

    std::string Rule()
    {
        return Space() + Selector() + Space() + "{" + Declarations() + Pick({"}", "}", "}", "}", " }\n", "}", ""});
    }

    // A letter of a name in another case now and then, or escaped.
    std::string Spelled(const std::string& name)
    {
        std::string out;
        for (char c : name) {
            const unsigned roll = random() % 100;
            if (roll < 4 && c >= 'a' && c <= 'z') {
                out.push_back(static_cast<char>(c - 'a' + 'A'));
            } else if (roll < 6 && c >= 'a' && c <= 'z') {
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\%x%s", static_cast<unsigned>(c), Chance(50) ? " " : "");
                out += hex;
            } else if (roll < 7 && c >= 'g' && c <= 'z') {
                out += std::string("\\") + c;
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

    std::string Compound()
    {
        std::string out;
        if (Chance(60))
            out = Chance(15) ? "*" : Spelled(Pick({"p", "div", "td", "span", "h1", "table", "b", "li", "tr"}));
        for (unsigned k = random() % 3 + (out.empty() ? 1 : 0); k > 0; --k)
            out += Pick({".boldstyle", ".italicstyle", ".a", ".\\31 x", ".a\\:b", "#kopf", "#x1", ".\\e4 ", ".B-2_c",
                         "[title]", "[ lang |= \"de\" ]", "[class~=a]", "[title='x y']", "[align=right]",
                         ":first-child", ":" + Spelled("last-child"), ":nth-child(" + AnPlusB() + ")",
                         ":nth-of-type(" + AnPlusB() + ")", ":nth-last-child(odd)", ":lang(de)", ":only-child",
                         ":empty", ":root"});
        if (Chance(6))
            out += Pick({":hover", "::before", ":after", ":first-line", "[title]", "*", "#1a", ".", ":not(p)", "|p",
                         ":visited", ":link", ":focus", "[title^=x]", "[title=x i]", ":nth-child(2n of p)",
                         ":nth-child(- n)", ":lang(\"de\")"});
        return out;
    }

    std::string AnPlusB()
    {
        return Pick({"odd", "EVEN", "2n+1", "2N + 1", "-n+3", "+n", "n", "-n- 2", "3n-2", "n-1", "-2n+0", "0n+4", "5",
                     "+5", " 2n - 1 ", "-N+ 3", "+n-1", "- n", "2n+"});
    }

    std::string Selector()
    {
        std::string out = Compound();
        for (unsigned k = random() % 3; k > 0; --k)
            out += Pick({" ", ">", " > ", "\n", ",", ", ", " ,\n", " + ", "+", "~", " ~ ", " "}) + Compound();
        return out;
    }

    std::string Length()
    {
        return Pick({"0", "12px", "10pt", "1pc", "0.5in", "1cm", "4mm", "0.8em", "2ex", "50%", "1.2e1px", "+14px",
                     "12PT", ".5em", "1rem", "-1px"});
    }

    std::string Value(const std::string& property)
    {
        if (Chance(3))
            return Pick({"inherit", "url(x.png)", "var(--x)", "calc(12px + 1px)", "attr(title)", "\"x", "{}",
                         "12px !important", "12px!IMPORTANT", "rgba(0,0,0,.5)", "-5px", "1e3px", "0.5", "x-small",
                         "transparent", "\\31 2px", "12px 12px", "12px ! important", "12px !important x"});
        if (property == "color")
            return Pick({"#000", "#1A1A1A", "black", "Navy", "darkblue", "rgb(0, 0, 0)", "rgb(10,20,30)",
                         "rgb(0%, 0%, 0%)", "#fff", "gray", "#666", "red", "#000000/**/", "rebeccapurple", "WindowText",
                         "transparent"});
        if (property == "background-color" || property == "background")
            return Pick({"#fff", "#FFFFFF", "white", "ivory", "lightyellow", "rgb(255,255,255)", "#eee", "navy",
                         "#808080", "transparent", "none", "#fff url(x.png)"});
        if (property == "font-size")
            return Pick({"small", "medium", "LARGE", "xx-large", "x-small", "xx-small", "smaller", "larger", "80%",
                         "0.8em", "8pt", "0", "0%", "xxx-large", Length()});
        if (property == "font")
            return Pick({"12px serif", "italic bold 10pt/1.4 \"DejaVu Serif\", serif", "normal 700 0.8em sans-serif",
                         "small-caps 9pt/150% monospace", "bold 12px", "caption", "bolder 12px serif",
                         "condensed 12px serif", "x-small/2 sans-serif", "12px/normal DejaVu Sans, serif",
                         "italic italic 12px serif", "normal normal normal normal 12px serif", "10pt \"a\\\nb\""});
        if (property == "font-weight")
            return Pick({"bold", "normal", "700", "bolder", "lighter", "650", "900", "Bold"});
        if (property == "font-style")
            return Pick({"italic", "normal", "oblique", "Italic"});
        if (property == "font-variant")
            return Pick({"small-caps", "normal", "all-small-caps"});
        if (property == "font-stretch")
            return Pick({"condensed", "normal", "ultra-expanded", "50%", "wider"});
        if (property == "font-family")
            return Pick({"sans-serif", "\"DejaVu Sans\", sans-serif", "DejaVu  Serif,serif", "'DejaVu Sans Mono'",
                         "monospace", "\"a\\\nb\", serif", "Arial, Helvetica, sans-serif", "serif , MONOSPACE"});
        if (property == "text-align")
            return Pick({"left", "right", "center", "justify", "Center", "start", "end", "match-parent"});
        if (property == "text-decoration")
            return Pick({"none", "underline", "line-through", "overline", "underline overline", "underline underline",
                         "blink"});
        if (property == "line-height")
            return Pick({"1", "1.5", "3", "150%", "1.2em", "normal", "0.9", "14pt", "-1", Length()});
        if (property == "letter-spacing" || property == "word-spacing")
            return Pick({"normal", ".1em", "0.3em", "1px", "-0.1em", Length()});
        if (property == "margin-left" || property == "padding-top" || property == "text-indent")
            return Pick({"auto", "1em", Length()});
        if (property == "margin")
            return Pick({"0 auto", "1px 2px 3px 4px", "auto", "1px 2px 3px 4px 5px", "1em 5%", Length(),
                         Length() + " " + Length()});
        if (property == "padding")
            return Pick({"1px 2px 3px 4px", "auto", "0 2mm", Length(), Length() + " " + Length()});
        if (property == "border" || property == "border-top")
            return Pick({"1px solid #000", "solid", "thin dotted gray", "3px double", "0", "none", "2px dashed navy",
                         "#000 1px solid", "thick groove", "0.5pt solid black", "1px solid solid"});
        if (property == "border-width")
            return Pick({"thin", "medium thick", "1px 2pt 0 0.1em", Length()});
        if (property == "border-collapse")
            return Pick({"collapse", "separate"});
        if (property == "border-spacing")
            return Pick({"0", "2px", "2px 10px", "1pt 1pt 1pt", Length()});
        if (property == "vertical-align")
            return Pick({"top", "middle", "bottom", "baseline", "super", "sub", "text-top", "text-bottom", "4px"});
        if (property == "white-space")
            return Pick({"normal", "nowrap", "pre", "pre-wrap", "pre-line", "break-spaces"});
        if (property == "width" || property == "min-width" || property == "max-width")
            return Pick({"100%", "auto", "none", "3cm", "40em", Length()});
        if (property == "overflow")
            return Pick({"visible", "hidden", "auto", "scroll", "clip", "hidden auto"});
        if (property == "caption-side")
            return Pick({"top", "bottom", "left"});
        if (property == "empty-cells")
            return Pick({"show", "hide"});
        if (property == "table-layout")
            return Pick({"auto", "fixed"});
        if (property == "list-style-type")
            return Pick({"disc", "decimal", "lower-roman", "square", "none", "\"-\"", "decimal-leading-zero"});
        if (property == "list-style")
            return Pick({"none", "square inside", "outside decimal", "url(x.png)", "none none", "disc disc"});
        return Pick({"none", "hidden", "0", "rtl", "left", Length()});
    }

    std::string Declaration()
    {
        const std::string property =
            Chance(5) ? Pick({"display", "visibility", "direction", "float", "position", "height", "content", "--x",
                              "opacity", "text-shadow", "clear", "z-index"})
                      : Pick({"color", "background-color", "background", "font-size", "font-weight", "font-style",
                              "font-variant", "font-family", "font", "font-stretch", "text-align", "text-decoration",
                              "text-indent", "line-height", "letter-spacing", "word-spacing", "margin", "padding",
                              "margin-left", "padding-top", "border", "border-top", "border-width", "border-collapse",
                              "border-spacing", "vertical-align", "white-space", "width", "min-width", "max-width",
                              "overflow", "caption-side", "empty-cells", "table-layout", "list-style-type",
                              "list-style"});
        std::string out = Spelled(property) + Pick({":", " : ", ":\n", "/**/:"}) + Space() + Value(property);
        if (Chance(10))
            out += Pick({" /* ; display:none */", "/*", " !important", "!important", " ! IMPORTANT", "!ie", "\\9"});
        return out;
    }

    std::mt19937 random;
};

unsigned FromEnvironment(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// How a page is written: HTML with or without a doctype, or XHTML.
enum class PageKind { HTML, HTML_QUIRKS, XHTML };

const char* NameOf(PageKind kind)
{
    return kind == PageKind::HTML ? "HTML" : kind == PageKind::HTML_QUIRKS ? "HTML without a doctype" : "XHTML";
}

// The text as an XML page holds it: the form feed, which XML does not
// allow, as a space.
std::string XmlAllowed(const std::string& text)
{
    std::string out = text;
    std::replace(out.begin(), out.end(), '\f', ' ');
    return out;
}

// An attribute's value as the XML parser hands it on: line ends as one
// space, tabs and line feeds as spaces.
std::string XmlAttributeValue(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i] == '\r' || text[i] == '\n' || text[i] == '\t' ? ' ' : text[i]);
    }
    return out;
}

std::string Frame(PageKind kind, const std::optional<std::string>& media, const std::string& sheet,
                  const std::string& attribute)
{
    std::string value;
    for (char c : attribute)
        value += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : c == '<' ? "&lt;" : std::string(1, c);
    const std::string mediaAttribute = media ? " media=\"" + *media + "\"" : "";
    if (kind == PageKind::XHTML)
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><style" +
               mediaAttribute + "><![CDATA[" + sheet + "]]></style></head><body><p style=\"" + value +
               "\">x</p></body></html>";
    return (kind == PageKind::HTML ? "<!DOCTYPE html>\n" : "") + std::string("<html><head><style") + mediaAttribute +
           ">" + sheet + "</style></head><body><p style=\"" + value + "\">x</p></body></html>";
}

class CssReadingDifferentialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { view = new StyleView(); }
    static void TearDownTestSuite()
    {
        delete view;
        view = nullptr;
    }
    static StyleView* view;
};

StyleView* CssReadingDifferentialTest::view = nullptr;

// The engine's reading of a sheet as the reader writes its links: every one
// drawn as not visited (:link is :any-link), a visited link's selector one
// that matches nothing.
std::string AsStaticLinks(std::string styles)
{
    for (const auto& [from, to] : {std::pair<std::string, std::string>{":visited", ":not(*)"}, {":link", ":any-link"}})
        for (size_t at = styles.find(from); at != std::string::npos; at = styles.find(from, at + to.size()))
            styles.replace(at, from.size(), to);
    return styles;
}

TEST_F(CssReadingDifferentialTest, TheEngineReadsEachTakenSheetAsItsCanonicalForm)
{
    const unsigned sheets = FromEnvironment("TESSERA_CSS_SHEETS", 200);
    const unsigned seed = FromEnvironment("TESSERA_CSS_SEED", 4711);
    SheetMaker maker(seed);
    unsigned taken = 0, compared = 0, applied = 0;
    for (unsigned n = 0; n < sheets; ++n) {
        const std::string generated = maker.Sheet();
        const std::string generatedAttribute = maker.Declarations();
        const std::optional<std::string> media = maker.Media();
        for (PageKind kind : {PageKind::HTML, PageKind::HTML_QUIRKS, PageKind::XHTML}) {
            const bool xhtml = kind == PageKind::XHTML;
            // An XHTML page holds the sheet in a CDATA section, which it
            // cannot end early.
            if (xhtml && generated.find("]]>") != std::string::npos)
                continue;
            const std::string sheet = xhtml ? XmlAllowed(generated) : generated;
            const std::string attribute = xhtml ? XmlAllowed(generatedAttribute) : generatedAttribute;
            const secureviewer::StyleMedia read = media ? secureviewer::ReadStyleMedia(*media)
                                                        : secureviewer::StyleMedia::SCREEN;
            secureviewer::CssRead readSheet = secureviewer::ReadStyleSheet(sheet);
            if (read == secureviewer::StyleMedia::UNREAD)
                readSheet = {"", "the media attribute"};
            else if (read == secureviewer::StyleMedia::OTHER && readSheet.refused.empty())
                readSheet.canonical.clear();  // left out
            const secureviewer::CssRead readAttribute =
                secureviewer::ReadStyleAttribute(xhtml ? XmlAttributeValue(attribute) : attribute);
            taken += readSheet.refused.empty() && kind == PageKind::HTML ? 1 : 0;
            for (const auto& [read, written] :
                 {std::pair<const secureviewer::CssRead*, const std::string*>{&readSheet, &sheet},
                  std::pair<const secureviewer::CssRead*, const std::string*>{&readAttribute, &attribute}}) {
                if (read->refused.empty()) {
                    EXPECT_EQ(read == &readSheet ? secureviewer::ReadStyleSheet(read->canonical).canonical
                                                 : secureviewer::ReadStyleAttribute(read->canonical).canonical,
                              read->canonical)
                        << *written;
                }
            }
            if (!readSheet.refused.empty() && !readAttribute.refused.empty())
                continue;
            // What the reader refused is never shown; the other is compared.
            const std::string sheetAsRead = readSheet.refused.empty() ? sheet : "";
            const std::string sheetAsWritten = readSheet.refused.empty() ? readSheet.canonical : "";
            const std::string attributeAsRead = readAttribute.refused.empty() ? attribute : "";
            const std::string attributeAsWritten = readAttribute.refused.empty() ? readAttribute.canonical : "";
            const std::string mimeType = xhtml ? "application/xhtml+xml" : "text/html";
            const std::string engine = view->Styles(Frame(kind, media, sheetAsRead, attributeAsRead), mimeType);
            const std::string canonical =
                view->Styles(Frame(kind, media, sheetAsWritten, attributeAsWritten), mimeType);
            ++compared;
            if (!sheetAsWritten.empty()) {
                ++applied;
                EXPECT_NE(canonical.find("\"selector\""), std::string::npos) << canonical;
            }
            EXPECT_EQ(engine.rfind("error", 0), std::string::npos) << engine;
            EXPECT_EQ(AsStaticLinks(engine), canonical) << "sheet " << n << " in " << NameOf(kind)
                                         << (media ? " for media " + *media : "") << ":\n"
                                         << sheet << "\nattribute: " << attribute << "\nwritten: "
                                         << readSheet.canonical << "\nattribute written: "
                                         << readAttribute.canonical;
        }
    }
    // Else the sheets would test nothing.
    EXPECT_GE(taken, sheets / 5) << "too few generated sheets are taken";
    EXPECT_GE(applied, sheets / 5) << "too few taken sheets apply";
    EXPECT_GE(compared, sheets);
}

// A part's !important declarations are read, and still lose to the
// viewer's own bounds, whatever their selectors: nested four levels into
// the body, a paragraph keeps no margin or padding of the part's on its
// sides, on the page the view is given; laid out with the part's sheet
// alone it would.
TEST_F(CssReadingDifferentialTest, APartsImportantLosesToTheViewersBounds)
{
    const std::string sheet = "#deep#deep, div > div > div > p { margin-left: 300px !important; "
                              "padding-left: 9em !important; color: #000 !important }";
    const std::string body = "<div><div><div><p id=\"deep\">Betrag: 1.000.000,00 EUR</p></div></div></div>";
    const char* const sides = "(function() { var s = getComputedStyle(document.getElementById('deep')); "
                              "return s.marginLeft + ' ' + s.paddingLeft + ' ' + s.color; })()";
    for (const bool xhtml : {false, true}) {
        SCOPED_TRACE(xhtml ? "XHTML" : "HTML");
        const std::string part =
            xhtml ? "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><style>" + sheet + "</style></head><body>" +
                        body + "</body></html>"
                  : "<!DOCTYPE html>\n<html><head><style>" + sheet + "</style></head><body>" + body + "</body></html>";
        const std::string mimeType = xhtml ? "application/xhtml+xml" : "text/html";
        ASSERT_TRUE(view->Load(part, mimeType));
        EXPECT_EQ(view->Evaluate(sides).value_or("none"), "300px 144px rgb(0, 0, 0)") << "the part's sheet alone";
        const std::optional<secureviewer::ShownPage> shown = secureviewer::MakeShownPage(
            xhtml ? CONTENT_XHTML : CONTENT_TEXT_HTML, std::vector<unsigned char>(part.begin(), part.end()), {});
        ASSERT_TRUE(shown);
        const std::string page(shown->body.begin(), shown->body.end());
        ASSERT_NE(page.find("margin-left:300px!important"), std::string::npos) << page;
        ASSERT_TRUE(view->Load(page, mimeType));
        EXPECT_EQ(view->Evaluate(sides).value_or("none"), "0px 0px rgb(0, 0, 0)");
    }
}

}  // namespace

// What the style reader reads of a sheet is what the view's engine reads:
// sheets generated from a fixed seed out of allowed and almost-allowed rules
// (escapes, comments, case, odd white space, markup comments, numbers in
// every notation, strings, bad tokens, at-rules, pseudo-classes,
// !important) are loaded into a web view of the engine, as a style element
// and as a style attribute, in a page with and one without a doctype. For
// every sheet the reader takes, the engine's own object model of it (each
// rule's selector, each declaration's property, value and priority, read
// by script) is the same as that of the canonical sheet the reader wrote,
// which is all the view ever gets; and the reader takes what it wrote as it
// is.
//
// Longer runs by hand: TESSERA_CSS_SHEETS (default 200) and
// TESSERA_CSS_SEED (default 4711).
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "securityLayer/token/viewer/CssReader.h"
#include "tests/token/EngineView.h"

namespace {

// The object model of the page's first style sheet and of the first
// paragraph's style attribute, as JSON.
const char* const READ_STYLES = R"(
(function() {
  function declarations(style) {
    var out = [];
    for (var i = 0; i < style.length; i++)
      out.push([style.item(i), style.getPropertyValue(style.item(i)), style.getPropertyPriority(style.item(i))]);
    return out;
  }
  function rules(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var rule = list[i];
      var entry = {type: rule.type, selector: rule.selectorText || null, text: rule.style ? null : rule.cssText};
      if (rule.style) entry.declarations = declarations(rule.style);
      if (rule.cssRules) entry.rules = rules(rule.cssRules);
      out.push(entry);
    }
    return out;
  }
  var sheet = document.querySelector('style');
  var p = document.querySelector('p');
  return JSON.stringify({
    sheet: sheet && sheet.sheet ? rules(sheet.sheet.cssRules) : null,
    attribute: p ? declarations(p.style) : null
  });
})())";

// The engine's view, reading back the styles of a page.
class StyleView : public enginetest::EngineView {
public:
    // The styles of an HTML page as JSON, or why not, starting with "error".
    std::string Styles(const std::string& page)
    {
        if (!Load(page, "text/html"))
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
        std::string sheet = Pick({"", "", "<!--", "\n<!-- ", "/* Stil */"});
        for (unsigned k = 1 + random() % 3; k > 0; --k) {
            if (Chance(3))
                sheet += Pick({"@import url(x.css);", "@media print{p{color:#000}}", "@font-face{font-family:x}",
                               "@charset \"utf-8\";", "}", ";", "@page{margin:0}"});
            sheet += Space() + Selector() + Space() + "{" + Declarations() + Pick({"}", "}", "}", " }\n", ""}) +
                     Space();
        }
        return sheet + Pick({"", "", "-->", "/* offen", "\n"});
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

private:
    bool Chance(unsigned percent) { return random() % 100 < percent; }

    std::string Pick(std::initializer_list<std::string> choices)
    {
        auto it = choices.begin();
        std::advance(it, random() % choices.size());
        return *it;
    }

    std::string Space() { return Pick({"", " ", "\n", "\t", "  ", "/**/", " /* x */ ", "\r\n", "\f"}); }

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
            out = Spelled(Pick({"p", "div", "td", "span", "h1", "table", "b", "li"}));
        for (unsigned k = random() % 3 + (out.empty() ? 1 : 0); k > 0; --k)
            out += Pick({".boldstyle", ".italicstyle", ".a", ".\\31 x", ".a\\:b", "#kopf", "#x1", ".\\e4 ",
                         ".B-2_c"});
        if (Chance(4))
            out += Pick({":hover", "::before", ":first-child", "[title]", "*", "#1a", ".", ":not(p)", "|p"});
        return out;
    }

    std::string Selector()
    {
        std::string out = Compound();
        for (unsigned k = random() % 3; k > 0; --k)
            out += Pick({" ", ">", " > ", "\n", ",", ", ", " ,\n", Chance(10) ? " + " : " ", Chance(10) ? "~" : " "}) +
                   Compound();
        return out;
    }

    std::string Value(const std::string& property)
    {
        if (Chance(3))
            return Pick({"inherit", "url(x.png)", "var(--x)", "calc(12px + 1px)", "attr(title)", "\"x", "{}",
                         "12px !important", "12px!IMPORTANT", "rgba(0,0,0,.5)", "-5px", "1e3px", "0.5", "x-small",
                         "transparent", "\\31 2px", "12px 12px"});
        if (property == "color")
            return Pick({"#000", "#1A1A1A", "black", "Navy", "darkblue", "rgb(0, 0, 0)", "rgb(10,20,30)",
                         "rgb(0%, 0%, 0%)", "#fff", "gray", "red", "#000000/**/"});
        if (property == "background-color" || property == "background")
            return Pick({"#fff", "#FFFFFF", "white", "ivory", "lightyellow", "rgb(255,255,255)", "#eee", "navy",
                         "#808080"});
        if (property == "font-size")
            return Pick({"small", "medium", "LARGE", "xx-large", "12px", "48px", "1.2e1px", "12.5px", "+14px",
                         "11px", "49px", "1em", "80%", "smaller", "12Px", "0", "xxx-large"});
        if (property == "font-weight")
            return Pick({"bold", "normal", "700", "bolder", "lighter", "650", "900", "Bold"});
        if (property == "font-style")
            return Pick({"italic", "normal", "oblique", "Italic"});
        if (property == "font-variant")
            return Pick({"small-caps", "normal", "all-small-caps"});
        if (property == "font-family")
            return Pick({"sans-serif", "\"DejaVu Sans\", sans-serif", "DejaVu  Serif,serif", "'DejaVu Sans Mono'",
                         "monospace", "\"a\\\nb\", serif", "Arial, Helvetica, sans-serif", "serif , MONOSPACE"});
        if (property == "text-align")
            return Pick({"left", "right", "center", "justify", "Center", "start"});
        if (property == "text-decoration")
            return Pick({"none", "underline", "line-through", "overline", "underline overline", "underline underline",
                         "blink"});
        if (property == "text-indent")
            return Pick({"0", "10px", "48px", "49px", "-1px", "1em"});
        if (property == "line-height")
            return Pick({"1", "1.5", "3", "150%", "1.2em", "normal", "0.9", "4"});
        if (property == "letter-spacing" || property == "word-spacing")
            return Pick({"0", "normal", ".1em", "0.3em", "0.30em", "1px", "-0.1em"});
        if (property == "margin" || property == "padding")
            return Pick({"0", "4px", "0 auto", "1px 2px 3px 4px", "48px", "0px 8px", "auto", "1px 2px 3px 4px 5px"});
        if (property == "border" || property == "border-top")
            return Pick({"1px solid #000", "solid", "thin dotted gray", "3px double", "0", "none", "2px dashed navy",
                         "#000 1px solid"});
        if (property == "border-collapse")
            return Pick({"collapse", "separate"});
        if (property == "border-spacing")
            return Pick({"0", "2px", "2px 10px", "11px"});
        if (property == "vertical-align")
            return Pick({"top", "middle", "bottom", "baseline", "super"});
        if (property == "list-style-type")
            return Pick({"disc", "decimal", "lower-roman", "square", "none", "\"-\""});
        return Pick({"none", "hidden", "0", "rtl", "left"});
    }

    std::string Declaration()
    {
        const std::string property =
            Chance(5) ? Pick({"display", "visibility", "direction", "float", "position", "width", "content", "--x",
                              "opacity", "white-space"})
                      : Pick({"color", "background-color", "background", "font-size", "font-weight", "font-style",
                              "font-variant", "font-family", "text-align", "text-decoration", "text-indent",
                              "line-height", "letter-spacing", "word-spacing", "margin", "padding", "border",
                              "border-top", "border-collapse", "border-spacing", "vertical-align",
                              "list-style-type"});
        std::string out = Spelled(property) + Pick({":", " : ", ":\n", "/**/:"}) + Space() + Value(property);
        if (Chance(4))
            out += Pick({" /* ; display:none */", "/*", " !important", "!ie", "\\9"});
        return out;
    }

    std::mt19937 random;
};

unsigned FromEnvironment(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

std::string Frame(bool doctype, const std::string& sheet, const std::string& attribute)
{
    std::string value;
    for (char c : attribute)
        value += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return (doctype ? "<!DOCTYPE html>\n" : "") + std::string("<html><head><style>") + sheet +
           "</style></head><body><p style=\"" + value + "\">x</p></body></html>";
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

TEST_F(CssReadingDifferentialTest, TheEngineReadsEachTakenSheetAsItsCanonicalForm)
{
    const unsigned sheets = FromEnvironment("TESSERA_CSS_SHEETS", 200);
    const unsigned seed = FromEnvironment("TESSERA_CSS_SEED", 4711);
    SheetMaker maker(seed);
    unsigned taken = 0, compared = 0;
    for (unsigned n = 0; n < sheets; ++n) {
        const std::string sheet = maker.Sheet();
        const std::string attribute = maker.Declarations();
        const secureviewer::CssRead readSheet = secureviewer::ReadStyleSheet(sheet);
        const secureviewer::CssRead readAttribute = secureviewer::ReadStyleAttribute(attribute);
        taken += readSheet.refused.empty() ? 1 : 0;
        for (const auto& [read, written] : {std::pair{&readSheet, &sheet}, std::pair{&readAttribute, &attribute}}) {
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
        for (bool doctype : {true, false}) {
            const std::string engine = view->Styles(Frame(doctype, sheetAsRead, attributeAsRead));
            const std::string canonical = view->Styles(Frame(doctype, sheetAsWritten, attributeAsWritten));
            ++compared;
            if (!sheetAsWritten.empty()) {
                EXPECT_NE(canonical.find("\"selector\""), std::string::npos) << canonical;
            }
            EXPECT_EQ(engine.rfind("error", 0), std::string::npos) << engine;
            EXPECT_EQ(engine, canonical) << "sheet " << n << (doctype ? "" : " without a doctype") << ":\n"
                                         << sheet << "\nattribute: " << attribute << "\nwritten: "
                                         << readSheet.canonical << "\nattribute written: "
                                         << readAttribute.canonical;
        }
    }
    // Else the sheets would test nothing.
    EXPECT_GE(taken, sheets / 5) << "too few generated sheets are taken";
    EXPECT_GE(compared, sheets / 2);
}

}  // namespace

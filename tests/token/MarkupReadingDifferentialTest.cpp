// What the check reads of an HTML or XHTML page is what the view reads: each
// page is loaded into a web view of the engine the viewer uses, with the
// viewer's settings except that this side may run script (page script stays
// off), and the document the engine built (elements, attributes, every text
// node, read by script) is compared with what the check read. Pages: a small
// corpus (tests/token/markup-corpus) and pages generated from a fixed seed
// out of allowed and almost-allowed markup (references, entities, comments,
// raw-text elements, foreign content, odd whitespace, right-to-left and
// invisible characters).
//
// For every page the check reads to its end, the text the engine holds is
// the text the check read (ASCII whitespace aside, which the tree builder
// moves and drops), every element the engine made is one the check read (or
// one the tree builder adds by itself) and every attribute one the check
// read on an element of that name. For every page the viewer lays out, each
// character of the engine's text shows as itself, and what the engine draws
// as the page's text (its rendered text, innerText) is the text the check
// read; where it is not, the check of the drawn page (DrawnPageCheck.h)
// fails that page. Generated XHTML also puts text and elements inside void
// elements (br, img, meta, hr, input...), which the engine keeps in its
// document but does not draw, and nests deeply.
//
// Longer runs by hand: TESSERA_MARKUP_PAGES (pages of each kind, default
// 60) and TESSERA_MARKUP_SEED (default 4711); a page that disagrees is
// written to markup-differences/ in the working folder, ready for the
// corpus.
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <rapidjson/document.h>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "securityLayer/token/viewer/ShownCharacters.h"
#include "tests/token/EngineView.h"

namespace fs = std::filesystem;
using secureviewer::MarkupElement;
using secureviewer::MarkupRead;

namespace {

using enginetest::RunUntil;

// The document as script reads it: each element with its attributes and
// each text or CDATA node, in document order, style elements left out
// (a page's own are refused; the viewer's stylesheet is not the part's).
const char* const READ_DOCUMENT = R"(
(function() {
  var out = [];
  function walk(node) {
    if (node.nodeType == 1) {
      if (node.localName == 'style') return;
      var attributes = [];
      for (var i = 0; i < node.attributes.length; i++)
        attributes.push([node.attributes[i].name, node.attributes[i].value]);
      out.push({e: node.localName, a: attributes});
    } else if (node.nodeType == 3 || node.nodeType == 4) {
      out.push({t: node.data});
    }
    for (var child = node.firstChild; child; child = child.nextSibling) walk(child);
  }
  walk(document);
  return JSON.stringify(out);
})())";

struct EngineDocument {
    std::vector<MarkupElement> elements;
    std::string text;
    std::string rendered;  // what the engine draws as the page's text
    std::string error;
    // The check of the drawn page, expecting the text the check read; run
    // only when asked for.
    std::optional<secureviewer::DrawnPageVerdict> drawn;
};

// The engine's view, as wide as the viewer's view in its dialog, reading
// back the document it built.
class DocumentView : public enginetest::EngineView {
public:
    DocumentView() : enginetest::EngineView(780, 480) {}

    EngineDocument Read(const std::string& bytes, const std::string& mimeType,
                        const std::optional<std::string>& drawnExpected = std::nullopt, bool checkDrawn = false)
    {
        EngineDocument document;
        if (!Load(bytes, mimeType)) {
            document.error = "the page did not load";
            return document;
        }
        const std::optional<std::string> nodes = Evaluate(READ_DOCUMENT);
        if (!nodes) {
            document.error = "the script did not end";
            return document;
        }
        rapidjson::Document json;
        json.Parse(nodes->c_str());
        if (json.HasParseError() || !json.IsArray()) {
            document.error = "the script said: " + *nodes;
            return document;
        }
        const std::optional<std::string> rendered =
            Evaluate("document.documentElement ? document.documentElement.innerText : ''");
        if (!rendered) {
            document.error = "the script did not end";
            return document;
        }
        document.rendered = *rendered;
        if (checkDrawn) {
            std::optional<secureviewer::DrawnPageVerdict> verdict;
            secureviewer::CheckDrawnPage(View(), drawnExpected, nullptr,
                                         [&verdict](const secureviewer::DrawnPageVerdict& v) { verdict = v; });
            if (!RunUntil([&verdict] { return verdict.has_value(); })) {
                document.error = "the check of the drawn page did not end";
                return document;
            }
            document.drawn = verdict;
        }
        for (const auto& node : json.GetArray()) {
            if (node.HasMember("t")) {
                document.text += node["t"].GetString();
                continue;
            }
            MarkupElement element{node["e"].GetString(), {}};
            for (const auto& attribute : node["a"].GetArray())
                element.attributes.emplace_back(attribute[0].GetString(), attribute[1].GetString());
            document.elements.push_back(std::move(element));
        }
        return document;
    }
};

std::string WithoutAsciiSpace(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
            out.push_back(c);
    return out;
}

// A text as the engine draws it, white space aside: the rendered text has
// the spaces of the layout, and a no-break space as a space.
std::string Drawn(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\xa0') {
            ++i;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
            out.push_back(c);
    }
    return out;
}

// The page escaped for a failure message.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The page the view loads of a part the check read to its end: the
// viewer's own when it lays the part out, else the part as the viewer
// would frame it (its characters are what keeps it from being laid out).
struct Judged {
    bool readWhole = false;
    bool laidOut = false;
    MarkupRead read;
    std::string page;
    std::string mimeType;
};

Judged Judge(int type, const std::string& part)
{
    Judged judged;
    const std::vector<unsigned char> bytes(part.begin(), part.end());
    if (type == CONTENT_XHTML) {
        if (secureviewer::ReadXml(bytes, &judged.read) != secureviewer::XmlReading::DOCUMENT)
            return judged;
    } else {
        judged.read = secureviewer::ReadHtmlMarkup(part);
    }
    judged.readWhole = judged.read.refused.empty() && !secureviewer::HasControlsOrInvalidBytes(bytes);
    const auto shown = secureviewer::MakeShownPage(type, bytes, {});
    const std::string htmlFrame = "<!DOCTYPE html>\n<meta charset=\"utf-8\"><style>";
    const std::string body = shown ? std::string(shown->body.begin(), shown->body.end()) : std::string();
    judged.laidOut = shown && (type == CONTENT_XHTML ? shown->mimeType == "application/xhtml+xml"
                                                     : body.compare(0, htmlFrame.size(), htmlFrame) == 0);
    if (judged.laidOut) {
        judged.page = body;
        judged.mimeType = shown->mimeType;
    } else {
        judged.page = type == CONTENT_XHTML ? part : htmlFrame + "</style>\n" + part;
        judged.mimeType = type == CONTENT_XHTML ? "application/xhtml+xml" : "text/html";
    }
    return judged;
}

// Elements the tree builder makes without a start tag of the part: the
// frame of a document and a table, and p and br of a lone end tag.
const std::set<std::string> BUILT_BY_THE_TREE = {"html", "head", "body", "tbody", "tr", "colgroup", "p", "br"};

// Compares what the engine built of a page with what the check read; the
// differences, empty when they agree.
std::string Differences(int type, const Judged& judged, EngineDocument engine)
{
    if (!engine.error.empty())
        return engine.error;
    std::ostringstream out;
    if (type != CONTENT_XHTML && !engine.elements.empty()) {
        // The viewer's charset declaration, the first element of its frame.
        const auto ours = std::find_if(engine.elements.begin(), engine.elements.end(),
                                       [](const MarkupElement& e) { return e.name == "meta"; });
        if (ours != engine.elements.end() &&
            ours->attributes == std::vector<std::pair<std::string, std::string>>{{"charset", "utf-8"}})
            engine.elements.erase(ours);
    }
    if (WithoutAsciiSpace(engine.text) != WithoutAsciiSpace(judged.read.text))
        out << "text: the engine holds \"" << Escaped(engine.text) << "\", the check read \""
            << Escaped(judged.read.text) << "\"\n";
    std::set<std::string> names;
    std::set<std::tuple<std::string, std::string, std::string>> attributes;
    for (const MarkupElement& element : judged.read.elements) {
        names.insert(element.name);
        for (const auto& [name, value] : element.attributes)
            attributes.emplace(element.name, name, value);
    }
    for (const MarkupElement& element : engine.elements) {
        if (!names.count(element.name) && !BUILT_BY_THE_TREE.count(element.name))
            out << "element <" << element.name << "> the check did not read\n";
        for (const auto& [name, value] : element.attributes)
            if (!attributes.count({element.name, name, value}))
                out << "attribute " << name << "=\"" << Escaped(value) << "\" on <" << element.name
                    << "> the check did not read\n";
    }
    if (judged.laidOut) {
        const secureviewer::TextShowing showing = secureviewer::HowTextShows(engine.text);
        if (!showing.asItself || showing.rightToLeft)
            out << "a laid-out page holds a character that does not show as itself\n";
        if (Drawn(engine.rendered) != Drawn(judged.read.text))
            out << "drawn: the engine draws \"" << Escaped(engine.rendered) << "\", the check read \""
                << Escaped(judged.read.text) << "\"\n";
    }
    return out.str();
}

// Pages of allowed and almost-allowed markup, from a seed.
class PageMaker {
public:
    explicit PageMaker(unsigned seed) : random(seed) {}

    std::string Html()
    {
        xhtml = false;
        std::string page = Pick({"", "", "<!DOCTYPE html>\n", "<!doctype HTML>",
                                 "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n",
                                 "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                                 "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"});
        const bool framed = Chance(50);
        if (framed)
            page += Pick({"<html lang=de>", "<HTML>\n", "<html>"}) + "<head>" + Pick({"", "<meta charset=\"utf-8\">"}) +
                    "<title>" + Title() + Pick({"</title>", "</TITLE >", "</title\n>"}) + "</head>\n<body>";
        page += Content(0);
        if (framed && Chance(70))
            page += "</body></html>" + Pick({"", "\n", " \n "});
        return page;
    }

    std::string Xhtml()
    {
        xhtml = true;
        std::string page = Pick({"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<?xml version='1.0'?>"});
        page += Pick({"",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"});
        page += "<html xmlns=\"http://www.w3.org/1999/xhtml\"" + Pick({"", " xml:lang=\"de\"", " lang='de'"}) +
                "><head><title>" + Title() + "</title></head>\n<body>" + Content(0) + "</body></html>\n";
        return page;
    }

    // XHTML that puts text and elements inside void elements, which the
    // engine keeps in its document but does not draw, or nests deeply.
    std::string VoidXhtml()
    {
        xhtml = true;
        std::string body;
        for (unsigned k = 1 + random() % 4; k > 0; --k) {
            const std::string word = Pick({"Betrag", "1.000,00 EUR", "IBAN AT61 1904", "Frist 14 Tage"});
            const std::string inner = Pick({word, "<b>" + word + "</b>", "<p>" + word + "</p>", "", " "});
            const std::string tag = Pick({"br", "img", "meta", "hr", "input", "wbr", "col", "area", "embed",
                                          "source", "link", "base", "param", "track"});
            const std::string attributes = tag == "img" ? " src=\"data:,\" alt=\"\"" : "";
            switch (random() % 4) {
            case 0: body += "<p>" + word + "</p>"; break;
            case 1: body += "<p>" + word + "<" + tag + attributes + ">" + inner + "</" + tag + "></p>"; break;
            case 2: body += "<" + tag + attributes + ">" + inner + "</" + tag + ">"; break;
            default: {
                const unsigned depth = Pick({100u, 400u, 520u, 600u, 700u});
                const std::string element = Pick({"div", "span", "b", "blockquote"});
                for (unsigned d = 0; d < depth; ++d)
                    body += "<" + element + ">";
                body += word;
                for (unsigned d = 0; d < depth; ++d)
                    body += "</" + element + ">";
            }
            }
        }
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
               "<title>Teil</title></head><body>" + body + "</body></html>\n";
    }

private:
    unsigned Pick(std::initializer_list<unsigned> choices)
    {
        auto it = choices.begin();
        std::advance(it, random() % choices.size());
        return *it;
    }

    bool Chance(unsigned percent) { return random() % 100 < percent; }

    std::string Pick(std::initializer_list<std::string> choices)
    {
        auto it = choices.begin();
        std::advance(it, random() % choices.size());
        return *it;
    }

    std::string Title()
    {
        std::string title;
        for (unsigned k = random() % 3; k > 0; --k)
            title += Text();
        return title;
    }

    // A piece of text: mostly what the check lets through, now and then
    // what it must refuse or read exactly as the view does.
    std::string Text()
    {
        if (Chance(4))
            return Pick({"&rlm;", "&shy;", "&zwnj;", "&ZeroWidthSpace;", "&InvisibleComma;",
                         "&NegativeVeryThinSpace;", "&ApplyFunction;", "&notin;", "&foo;", "&#x202E;", "&#x5D0;",
                         "&#1633; &#1634;", "\xe2\x80\x8b", "\xdb\x9d" "1", "1\xcc\xb6", "\xee\x80\x80", "\xcd\xb8",
                         "\xd7\x90", "\xe2\x80\xa8", "\x0c", "e\xcc\x81\xcc\x82\xcc\xa3\xcc\x88", "\xf0\x90\xa4\x80"});
        if (xhtml)
            return Pick({"Betrag", " ", "1.000,00 EUR", "\n", "\t", "\r\n", "  ", "\xc3\xa4\xc3\x9f",
                         "\xe2\x82\xac", "\xc2\xa0", "\xe3\x80\x80", "e\xcc\x81\xcc\x82\xcc\xa3", "\xe4\xb8\xad",
                         "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#228;", "&#xE4;", "&#65;", "&#9;", "&#13;",
                         "&auml;", "&euro;", "&nbsp;", "&bdquo;x&ldquo;", "&ndash;", "&szlig;", "]]&gt;", "'\"",
                         "<![CDATA[a<b&auml;]]>"});
        return Pick({"Betrag", " ", "1.000,00 EUR", "\n", "\t", "\r\n", "\r", "  ", "\xc3\xa4\xc3\x9f",
                     "\xe2\x82\xac", "\xc2\xa0", "\xe3\x80\x80", "e\xcc\x81\xcc\x82\xcc\xa3", "\xe4\xb8\xad", "&amp;",
                     "&lt;", "&gt;", "&quot;", "&#228;", "&#xE4;", "&#65;", "&#9;", "&#13;", "&auml;", "&euro;",
                     "&nbsp;", "&copy2026", "&amp", "&ampx", "&lt3", "&sup2;", "&frac12x", "&times5", "R&D",
                     "& Co.", "1 < 2", "<3", "a<", "&ZeroWidthSpace", "&#", "&;", "&#x;", ">", "\"'", "</>",
                     "&NotANameAtAll;x"});
    }

    std::string Attributes(const std::string& element)
    {
        std::string out;
        for (unsigned k = random() % 3; k > 0; --k) {
            std::string name = Pick({"class", "id", "lang", "class"});
            if ((element == "p" || element == "div" || element == "h1") && Chance(20))
                name = "align";
            if (Chance(3))
                name = Pick({"style", "title", "dir", "hidden", "onclick"});
            std::string value = name == "align" ? Pick({"left", "right"})
                                                : Pick({"x", "a&amp;b", "&auml;", "\xc3\xa4", " spaced ", "",
                                                        "&#65;", "&euro;x"});
            if (!xhtml && Chance(20))
                value = Pick({"a&copy=b", "a&copyb", "&copy", "&nbsp", "x&ampy", "&lt=3"});
            if (xhtml) {
                out += " " + name + "=" + Pick({"\"" + value + "\"", "'" + value + "'"});
                break;  // one of a name
            }
            const bool bare = value.find_first_of(" \"'=<>`") == std::string::npos && !value.empty();
            out += Pick({" ", "\n", "\t "}) + (Chance(20) ? std::string(1, static_cast<char>(std::toupper(name[0]))) +
                                                                name.substr(1)
                                                          : name) +
                   Pick({"=\"" + value + "\"", "='" + value + "'", bare ? "=" + value : "=\"" + value + "\"",
                         value.empty() ? std::string() : "=\"" + value + "\""});
        }
        return out;
    }

    std::string Element(const std::string& name, unsigned depth)
    {
        const std::string tag = !xhtml && Chance(10) ? std::string(1, static_cast<char>(std::toupper(name[0]))) +
                                                           name.substr(1)
                                                     : name;
        const std::string open = "<" + tag + Attributes(name) + (xhtml ? "" : Pick({"", "", "\n", " /"})) + ">";
        if (name == "br")
            return xhtml ? "<br/>" : open;
        std::string inner;
        if (name == "ul") {
            for (unsigned k = 1 + random() % 2; k > 0; --k)
                inner += Pick({"", "\n"}) + Element("li", depth + 1);
        } else if (name == "table") {
            inner = Pick({"", "\n  "}) + "<tr>" + Pick({"", " "}) + Element("td", depth + 1) + Element("td", depth + 1) +
                    "</tr>" + Pick({"", "\n"});
        } else {
            inner = Content(depth + 1);
        }
        const bool closed = xhtml || name == "table" || Chance(85);
        return open + inner + (closed ? "</" + tag + ">" : std::string());
    }

    std::string Content(unsigned depth)
    {
        std::string out;
        for (unsigned k = 1 + random() % 4; k > 0; --k) {
            const unsigned roll = random() % 100;
            if (roll < 3) {
                out += xhtml ? Pick({"<!-- x -->", "<?pi x?>", "<font>x</font>",
                                     "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>x</text></svg>",
                                     "<p style=\"color:red\">x</p>", "&rlm;"})
                             : Pick({"<!-- x -->", "<script>x</script>", "<style>p{}</style>",
                                     "<textarea>t</textarea>", "<xmp>x</xmp>", "<svg><text>x</text></svg>",
                                     "<math><mi>x</mi></math>", "<![CDATA[x]]>", "<?pi x?>", "</ x>", "<font>x</font>",
                                     "<noscript>x</noscript>", "<template>x</template>", "<p title=\"x\">y</p>",
                                     "<table>x<tr><td>y</td></tr></table>", "<table><tr><td>1</td></tr>\n<\n</table>"});
            } else if (roll < 8 && !xhtml) {
                // What the tree builder mends: misnested and lone tags.
                out += Pick({"<b>1<p>2</b>3</p>", "</p>", "</br>", "</b>", "<p>a<div>b</div>", "<li>x", "<td>x",
                             "<i><b>x</i>y</b>", "<!DOCTYPE html>", "</b class=\"<x>\">", "<b/>x", "</i\n>", "<p/>",
                             "<title>&auml;</title>"});
            } else if (roll < 50 || depth >= 3) {
                out += Text();
            } else {
                out += Element(Pick({"p", "div", "span", "b", "i", "em", "strong", "h1", "pre", "blockquote",
                                     "code", "ul", "table", "br", "u", "s"}),
                               depth);
            }
        }
        return out;
    }

    std::mt19937 random;
    bool xhtml = false;
};

unsigned FromEnvironment(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

void Keep(const std::string& name, const std::string& page)
{
    fs::create_directories("markup-differences");
    std::ofstream(fs::path("markup-differences") / name, std::ios::binary) << page;
}

class MarkupReadingDifferentialTest : public ::testing::Test {
protected:
    // The toolkit is up (the test main), and with it GTK.
    static void SetUpTestSuite() { view = new DocumentView(); }
    static void TearDownTestSuite()
    {
        delete view;
        view = nullptr;
    }
    static DocumentView* view;
};

DocumentView* MarkupReadingDifferentialTest::view = nullptr;

// Pages of odd but allowed markup, each laid out by the viewer.
TEST_F(MarkupReadingDifferentialTest, CorpusPagesAreReadAsTheViewReadsThem)
{
    const fs::path corpus = fs::path(TESSERA_SOURCE_DIR) / "tests" / "token" / "markup-corpus";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus))
        if (entry.path().extension() == ".html" || entry.path().extension() == ".xhtml")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        const std::string part((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int type = file.extension() == ".xhtml" ? CONTENT_XHTML : CONTENT_TEXT_HTML;
        const Judged judged = Judge(type, part);
        EXPECT_TRUE(judged.laidOut) << judged.read.refused;
        if (!judged.readWhole)
            continue;
        const std::string differences = Differences(type, judged, view->Read(judged.page, judged.mimeType));
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

TEST_F(MarkupReadingDifferentialTest, GeneratedPagesAreReadAsTheViewReadsThem)
{
    const unsigned pages = FromEnvironment("TESSERA_MARKUP_PAGES", 60);
    const unsigned seed = FromEnvironment("TESSERA_MARKUP_SEED", 4711);
    PageMaker maker(seed);
    for (int type : {CONTENT_TEXT_HTML, CONTENT_XHTML}) {
        unsigned laidOut = 0;
        for (unsigned n = 0; n < pages; ++n) {
            const std::string part = type == CONTENT_XHTML ? maker.Xhtml() : maker.Html();
            const Judged judged = Judge(type, part);
            laidOut += judged.laidOut ? 1 : 0;
            if (!judged.readWhole)
                continue;
            const EngineDocument engine = view->Read(judged.page, judged.mimeType, judged.read.text, judged.laidOut);
            std::string differences = Differences(type, judged, engine);
            // A page of allowed markup that the engine draws as it was read
            // passes the check of the drawn page as well.
            if (differences.empty() && engine.drawn && !engine.drawn->passed)
                differences = "the drawn page failed: " + engine.drawn->rule + " \"" + engine.drawn->text + "\"\n";
            if (!differences.empty()) {
                const std::string name = "seed-" + std::to_string(seed) + "-" + std::to_string(n) +
                                         (type == CONTENT_XHTML ? ".xhtml" : ".html");
                Keep(name, part);
                ADD_FAILURE() << name << ": " << Escaped(part) << "\n" << differences;
            }
        }
        // Else the pages would test nothing.
        EXPECT_GE(laidOut, pages / 4) << ContentTypeToMime(type) << ": too few generated pages are laid out";
    }
}

// Text and elements inside void elements, and text nested deeply: the
// page the viewer would lay out of each (the allowlist switched off, so
// that every page is laid out whatever the first look says of it) is drawn
// by the engine; wherever the engine does not draw the text the check read
// (or, for a read the allowlist cut short, the text of its document), the
// check of the drawn page fails the page.
//
// Known: the markup check still lays out some of these pages, whose text
// inside void elements the engine does not draw; such pages are listed
// below as "first look" findings, not failures, for the drawn page catches
// them. They fail this test once the drawn page does not.
TEST_F(MarkupReadingDifferentialTest, VoidElementsAndDeepNestingAreDrawnAsRead)
{
    const unsigned pages = FromEnvironment("TESSERA_MARKUP_PAGES", 60);
    const unsigned seed = FromEnvironment("TESSERA_MARKUP_SEED", 4711);
    PageMaker maker(seed);
    unsigned undrawn = 0, firstLook = 0;
    for (unsigned n = 0; n < pages; ++n) {
        const std::string part = maker.VoidXhtml();
        const std::string name = "void-" + std::to_string(seed) + "-" + std::to_string(n) + ".xhtml";
        const Judged judged = Judge(CONTENT_XHTML, part);
        secureviewer::SetMarkupAllowlistForTesting(false);
        const std::vector<unsigned char> bytes(part.begin(), part.end());
        const auto shown = secureviewer::MakeShownPage(CONTENT_XHTML, bytes, {});
        secureviewer::SetMarkupAllowlistForTesting(true);
        ASSERT_TRUE(shown && shown->mimeType == "application/xhtml+xml") << name << ": not laid out";
        const std::string page(shown->body.begin(), shown->body.end());
        const EngineDocument engine = view->Read(page, shown->mimeType, shown->text, true);
        ASSERT_EQ(engine.error, "") << name;
        ASSERT_TRUE(engine.drawn.has_value());
        const std::string expected = shown->text ? *shown->text : engine.text;
        const bool drawnWhole = Drawn(engine.rendered) == Drawn(expected);
        if (!drawnWhole) {
            ++undrawn;
            if (judged.laidOut) {
                ++firstLook;
                std::printf("[ first look ] %s lays out text the engine does not draw: %s\n", name.c_str(),
                            Escaped(part).substr(0, 300).c_str());
            }
        }
        // A page drawn whole may still fail on another rule (text inside hr
        // is drawn in the rule's grey).
        if (drawnWhole || !engine.drawn->passed)
            continue;
        Keep(name, part);
        ADD_FAILURE() << name << ": " << Escaped(part).substr(0, 2000) << "\nthe engine draws \""
                      << Escaped(engine.rendered).substr(0, 400) << "\", expected \"" << Escaped(expected).substr(0, 400)
                      << "\"; the drawn page " << (engine.drawn->passed ? "passed" : "failed: " + engine.drawn->rule + " \"" +
                                                                                        engine.drawn->text + "\"");
    }
    std::printf("%u of %u pages hold text the engine does not draw; the first look lays out %u of them\n", undrawn,
                pages, firstLook);
    // Else the pages would test nothing.
    EXPECT_GE(undrawn, pages / 4);
    EXPECT_LT(undrawn, pages);
}

}  // namespace

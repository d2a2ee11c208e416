// "Sign" waits for the check of every part's page, not only the one shown:
// the real view (test display, WebKit, parts served by the real local
// server) checks the part shown first, then every other part off the
// screen, one after another, the parts the user never chooses too. A part
// whose page fails is shown as its source text, which is checked in turn; a
// part whose source text fails too ends the dialog with 5000. A plain-text
// page is held to the part's own text, so that a page builder that changed
// the text fails the check.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/webview.h>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/token/TestViewer.h"
#include "tests/token/ViewerSuite.h"

using secureviewer::DrawnPageVerdict;
using viewertest::Part;
using viewertest::TestViewer;

namespace everypart {

// One check the viewer ran: of which part, where, its verdict, and whether
// "Sign" was enabled when the verdict came.
struct Look {
    int part = -1;
    bool offScreen = false;
    DrawnPageVerdict verdict;
    bool signEnabled = false;
};

// The test viewer, recording every check it ran, in the view and off the
// screen; alter, when set, may change a verdict before the viewer hears it.
class RecordingViewer : public TestViewer {
public:
    using TestViewer::TestViewer;
    std::vector<Look> looks;
    std::function<void(Look&)> alter;
    // Runs before an off-screen check of part begins (begun false) and
    // once it has begun (true).
    std::function<void(int part, const std::string& url, bool begun)> begun;

protected:
    void CheckDrawnPage(const std::string& url, const std::optional<std::string>& expected,
                        std::function<void(const DrawnPageVerdict&)> done) override
    {
        TestViewer::CheckDrawnPage(url, expected, Recorded(url, false, std::move(done)));
    }
    void CheckOffScreen(const std::string& url, const std::optional<std::string>& expected,
                        std::function<void(const DrawnPageVerdict&)> done) override
    {
        if (begun)
            begun(PartOf(url), url, false);
        TestViewer::CheckOffScreen(url, expected, Recorded(url, true, std::move(done)));
        if (begun)
            begun(PartOf(url), url, true);
    }

private:
    int PartOf(const std::string& url) const
    {
        int part = -1;
        for (size_t i = 0; i < partUrls.size(); ++i)
            if (partUrls[i] == url)
                part = static_cast<int>(i);
        return part;
    }
    std::function<void(const DrawnPageVerdict&)> Recorded(const std::string& url, bool offScreen,
                                                          std::function<void(const DrawnPageVerdict&)> done)
    {
        const int part = PartOf(url);
        return [this, part, offScreen, done = std::move(done)](const DrawnPageVerdict& given) {
            Look look{part, offScreen, given, signButton->IsEnabled()};
            if (alter)
                alter(look);
            looks.push_back(look);
            done(look.verdict);
        };
    }
};

}  // namespace everypart

using everypart::Look;
using everypart::RecordingViewer;

namespace {

// How a viewer ended.
struct Outcome {
    std::vector<Look> looks;
    std::vector<bool> fallback;  // per part: the store serves its source text
    bool signable = false;       // Sign was enabled, and pressed
    std::map<std::string, int> found;  // in the part chosen, once Sign was enabled again
    int result = 0;
    int errorCode = 0;

    // The verdicts on part's pages, in turn, and whether they were off the
    // screen: "passed", or the rule that failed.
    std::vector<std::string> Rules(int part, bool offScreen) const
    {
        std::vector<std::string> rules;
        for (const Look& look : looks)
            if (look.part == part && look.offScreen == offScreen)
                rules.push_back(look.verdict.passed ? "passed" : look.verdict.rule);
        return rules;
    }
    std::string All() const
    {
        std::string out;
        for (const Look& look : looks)
            out += (out.empty() ? "" : ", ") + std::to_string(look.part + 1) + (look.offScreen ? " off " : " on ") +
                   (look.verdict.passed ? std::string("passed") : look.verdict.rule + " \"" + look.verdict.text + "\"");
        return out;
    }
};

// Shows a viewer of parts until Sign is enabled or the dialog ends by
// itself; with Sign enabled, chooses the part choose (when it is not the
// first), waits for Sign again, counts find in it and presses Sign.
Outcome Show(const std::vector<Part>& parts, std::function<void(Look&)> alter = {}, int choose = 0,
             std::vector<std::string> find = {},
             std::function<void(int part, const std::string& url, bool begun)> begun = {})
{
    Outcome out;
    auto* viewer = new RecordingViewer("", true, parts);
    viewer->alter = std::move(alter);
    viewer->begun = std::move(begun);
    out.result = viewertest::ShowViewer<RecordingViewer>(*viewer, [&](RecordingViewer* v) {
        viewertest::PumpUntil([v] { return v->signButton->IsEnabled() || !v->IsModal(); });
        if (!v->IsModal() || !v->signButton->IsEnabled())
            return v->IsModal() ? wxID_CANCEL : wxID_NONE;
        out.signable = true;
        if (choose > 0) {
            v->partChoice->SetSelection(choose);
            wxCommandEvent chosen(wxEVT_CHOICE, SecureViewer::ID_PART_CHOICE);
            chosen.SetEventObject(v->partChoice);
            chosen.SetInt(choose);
            v->partChoice->GetEventHandler()->ProcessEvent(chosen);
            EXPECT_TRUE(viewertest::PumpUntil([v] { return v->signButton->IsEnabled() || !v->IsModal(); }));
            if (!v->IsModal() || !v->signButton->IsEnabled())
                return v->IsModal() ? wxID_CANCEL : wxID_NONE;
        }
        if (!find.empty())
            out.found = testsupport::Render(v->webView, find).found;
        testsupport::Click(v->signButton);
        return wxID_NONE;
    });
    auto* store = SecureViewerDataStore::getHandle();
    for (size_t i = 0; i < parts.size(); ++i)
        out.fallback.push_back(store->FindAnswer(store->GetSessionToken(), static_cast<int>(i)).fallback);
    out.looks = viewer->looks;
    out.errorCode = viewer->errorCode;
    delete viewer;
    return out;
}

const char SECRET[] = "GEHEIM-4711";

// An ordinary HTML part, and one whose amount is white on white: laid out
// only with the allowlist off, where the drawn page alone finds it.
Part Ordinary(const std::string& text = "Betrag 100")
{
    return {CONTENT_TEXT_HTML, "<p>" + text + "</p>"};
}
Part Hiding()
{
    return {CONTENT_TEXT_HTML, "<p>Betrag 100</p><p><font color=\"#ffffff\">" + std::string(SECRET) + "</font></p>"};
}

class ViewerEveryPartTest : public viewertest::ViewerSuite {
protected:
    void TearDown() override
    {
        secureviewer::SetMarkupAllowlistForTesting(true);
        secureviewer::SetPlainTextChangeForTesting({});
    }
};

// The page of every part is checked before Sign is enabled, the part shown
// first (in the view), the others off the screen, whether or not the user
// ever chooses them; no verdict comes while Sign is enabled. A part never
// chosen that hides text is shown as its source text, which the user then
// finds it in; a part whose source text fails too refuses the signature.
TEST_F(ViewerEveryPartTest, EveryPartIsCheckedBeforeSign)
{
    // Fails every verdict on the second part off the screen.
    const auto failSecond = [](Look& look) {
        if (look.part == 1 && look.offScreen) {
            look.verdict.passed = false;
            look.verdict.rule = "overlap";
        }
    };
    std::vector<Part> thirty;
    for (int i = 1; i <= 30; ++i) {
        const std::string n = std::to_string(i);
        const Part kinds[] = {
            {CONTENT_TEXT_PLAIN, "Teil " + n + ": 1.000,00 EUR\n"},
            Ordinary("Teil " + n),
            {CONTENT_XHTML, "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Teil " +
                                n + "</p></body></html>"},
            {CONTENT_TEXT_XML, "<Posten n=\"" + n + "\"/>"},
            {CONTENT_OCTET_STREAM, "\x01" + n},
        };
        thirty.push_back(kinds[i % 5]);
    }
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::function<void(Look&)> alter;
        std::vector<bool> fallback;  // per part; empty: the signature is refused
        std::vector<std::string> shown, offScreen;  // verdicts on the first part in the view, the second off it
        int choose = 0;
    } cases[] = {
        {"a part never chosen hides text", {Ordinary(), Hiding()}, {}, {false, true}, {"passed"},
         {"contrast", "passed"}, 1},
        {"the part shown hides text", {Hiding(), Ordinary()}, {}, {true, false}, {"contrast", "passed"}, {"passed"}},
        {"the source text of a part never chosen fails too", {Ordinary(), Ordinary()}, failSecond, {}, {"passed"},
         {"overlap", "overlap"}},
        {"thirty parts of every kind", thirty, {}, std::vector<bool>(30, false), {"passed"}, {"passed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secureviewer::SetMarkupAllowlistForTesting(false);
        const bool refused = c.fallback.empty();
        const Outcome shown = Show(c.parts, c.alter, c.choose, c.choose ? std::vector<std::string>{SECRET}
                                                                        : std::vector<std::string>{});
        ASSERT_FALSE(shown.looks.empty());
        EXPECT_EQ(shown.looks.front().part, 0) << shown.All();
        EXPECT_FALSE(shown.looks.front().offScreen) << "the part shown is checked first, in the view";
        for (const Look& look : shown.looks)
            EXPECT_FALSE(look.signEnabled) << "a verdict came with Sign enabled: " << shown.All();
        EXPECT_EQ(shown.Rules(0, false), c.shown) << shown.All();
        EXPECT_EQ(shown.Rules(1, true), c.offScreen) << shown.All();
        // Each other part once, off the screen.
        for (size_t part = 2; part < c.parts.size(); ++part)
            EXPECT_EQ(shown.Rules(static_cast<int>(part), true), std::vector<std::string>{"passed"}) << part + 1;
        EXPECT_EQ(shown.signable, !refused);
        EXPECT_EQ(shown.result, refused ? -1 : 0);
        EXPECT_EQ(shown.errorCode, refused ? 5000 : 0);
        if (!refused) {
            EXPECT_EQ(shown.fallback, c.fallback);
        }
        if (c.choose) {
            EXPECT_EQ(shown.found.at(SECRET), 1) << "the part chosen shows what its page hid";
        }
    }
}

// The pixels judge a part off the screen as they judge the part shown: with
// the list markers' bound off, a white marker of the second part, never
// chosen, over the digits of its amount fails as hidden, and the part is
// shown as its source text. Each page passed was judged by its pixels.
TEST_F(ViewerEveryPartTest, ThePixelsJudgeAPartOffTheScreen)
{
    const Part marker = {CONTENT_TEXT_HTML,
                         "<style>td.a { text-align: right; } li.m { list-style: square outside; color: #ffffff; "
                         "margin: 0; padding: 0; line-height: 1px; font-size: 48px; }</style><table><tr><td "
                         "class=\"a\">Betrag 1000000</td><td><ul><li class=\"m\"></li></ul></td></tr></table>"};
    secureviewer::SetListBoundsForTesting(false);
    const Outcome shown = Show({Ordinary(), marker});
    secureviewer::SetListBoundsForTesting(true);
    EXPECT_EQ(shown.Rules(0, false), std::vector<std::string>{"passed"}) << shown.All();
    EXPECT_EQ(shown.Rules(1, true), (std::vector<std::string>{"hidden", "passed"})) << shown.All();
    EXPECT_EQ(shown.fallback, (std::vector<bool>{false, true}));
    EXPECT_TRUE(shown.signable);
    for (const Look& look : shown.looks)
        EXPECT_TRUE(look.verdict.pixels) << shown.All();
}

// A plain-text page is held to the part's text: a page builder that made
// every "e" an "a" fails the check ("missing"), and the part is shown as its
// source text, where its own text is found. Ordinary texts pass as they are.
TEST_F(ViewerEveryPartTest, APlainTextPageIsHeldToThePartsText)
{
    const std::string contract = "Werkvertrag\r\n\r\n\xc2\xa7 1 Vertragsstrafe:\t1.000.000,00\xc2\xa0\xe2\x82\xac\r\n"
                                 "\xc2\xa7 2 Gerichtsstand ist Wien & M\xc3\xbcnchen <nicht Graz>.\r\n";
    const std::string name = "Zahlung an \xd7\x9e\xd7\xa9\xd7\x94 \xd7\x9b\xd7\x94\xd7\x9f laut Vertrag\n";
    const auto eToA = [](const std::string& text) {
        std::string changed = text;
        for (char& c : changed)
            if (c == 'e')
                c = 'a';
        return changed;
    };
    struct Case {
        const char* name;
        std::string text;
        std::function<std::string(const std::string&)> change;
        std::vector<std::string> rules;
        std::string find;  // in the part's text
    } cases[] = {
        {"a contract", contract, {}, {"passed"}, "Vertragsstrafe"},
        {"a name in right-to-left letters", name, {}, {"passed"}, "Zahlung an"},
        {"a builder that makes every e an a", contract, eToA, {"missing", "passed"}, "Vertragsstrafe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secureviewer::SetPlainTextChangeForTesting(c.change);
        const Outcome shown = Show({{CONTENT_TEXT_PLAIN, c.text}}, {}, 0, {c.find});
        EXPECT_EQ(shown.Rules(0, false), c.rules) << shown.All();
        EXPECT_EQ(shown.fallback.at(0), c.rules.size() > 1);
        EXPECT_EQ(shown.result, 0);
        EXPECT_EQ(shown.found.at(c.find), 1) << "the page shown at the end holds the part's text";
    }
}

}  // namespace

namespace {

// The view a part off the screen is checked in: the engine's view in a
// window that is never shown, the last of them made (the one that draws
// pages without their text's ink is made before it).
WebKitWebView* OffScreenWebView()
{
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at; at = at->next) {
        if (!GTK_IS_OFFSCREEN_WINDOW(at->data))
            continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
        if (child && WEBKIT_IS_WEB_VIEW(child))
            found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

// Ends the off-screen view's web process, times times, while it checks one
// part: once the part's page has loaded there (the check's script runs), or
// once the load was committed (the page loads). It is ended from a handler
// of the load event that runs after the viewer's own, in the same
// emission: the viewer has asked for the check, and the process cannot
// have answered it yet.
struct Killer {
    int part = 0;
    WebKitLoadEvent at = WEBKIT_LOAD_FINISHED;
    int times = 1;
    WebKitWebView* watched = nullptr;
    std::string url;
    int kills = 0;

    ~Killer() { Unwatch(); }

    void Begun(int checked, const std::string& checkedUrl, bool begun)
    {
        if (!begun)
            return;
        if (checked == part)
            url = checkedUrl;
        WebKitWebView* off = OffScreenWebView();
        if (off && off != watched) {
            Unwatch();
            watched = off;
            // Cleared when the view goes with its viewer.
            g_object_add_weak_pointer(G_OBJECT(off), reinterpret_cast<gpointer*>(&watched));
            g_signal_connect(off, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                                 static_cast<Killer*>(data)->LoadChanged(view, event);
                             }),
                             this);
        }
    }
    void LoadChanged(WebKitWebView* view, WebKitLoadEvent event)
    {
        const char* uri = webkit_web_view_get_uri(view);
        if (view != watched || event != at || kills >= times || !uri || url != uri)
            return;
        ++kills;
        webkit_web_view_terminate_web_process(view);
    }
    void Unwatch()
    {
        if (!watched)
            return;
        g_signal_handlers_disconnect_by_data(watched, this);
        g_object_remove_weak_pointer(G_OBJECT(watched), reinterpret_cast<gpointer*>(&watched));
        watched = nullptr;
    }
};

}  // namespace

// The off-screen view's web process ends while it checks a part: the check
// is left unjudged and the part checked again, in a new process, and Sign
// follows as it would have, no part shown as its source text (also when the
// process ends while the page loads); a process that ends at every check of
// a part refuses the signature with 5000 at once: the dialog never ends
// without an answer, nor waits for one.
TEST_F(ViewerEveryPartTest, AnOffScreenProcessThatEndsDuringACheck)
{
    std::vector<Part> parts;
    for (int i = 1; i <= 5; ++i)
        parts.push_back(Ordinary("Teil " + std::to_string(i)));
    const auto unjudged = [](const Look& look) {
        return look.offScreen && (look.verdict.rule == "ended" || look.verdict.rule == "error");
    };
    const struct {
        const char* name;
        WebKitLoadEvent at;
        int times;
        bool refused;
    } cases[] = {
        {"once while the check runs", WEBKIT_LOAD_FINISHED, 1, false},
        {"once while the page loads", WEBKIT_LOAD_COMMITTED, 1, false},
        {"at every check of a part", WEBKIT_LOAD_FINISHED, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Killer killer;
        killer.part = 2;
        killer.at = c.at;
        killer.times = c.times;
        const Outcome shown = Show(parts, {}, 0, {}, [&killer](int part, const std::string& url, bool begun) {
            killer.Begun(part, url, begun);
        });
        killer.Unwatch();
        ASSERT_GE(killer.kills, 1) << shown.All();
        size_t unjudgedLooks = 0;
        for (const Look& look : shown.looks)
            unjudgedLooks += unjudged(look) ? 1 : 0;
        EXPECT_GE(unjudgedLooks, 1u) << shown.All();
        if (c.refused) {
            EXPECT_FALSE(shown.signable);
            EXPECT_EQ(shown.result, -1);
            EXPECT_EQ(shown.errorCode, 5000);
            for (const Look& look : shown.looks)
                EXPECT_TRUE(look.part != 2 || !look.offScreen || unjudged(look)) << shown.All();
            continue;
        }
        EXPECT_TRUE(shown.signable) << shown.All();
        EXPECT_EQ(shown.result, 0);
        EXPECT_EQ(shown.errorCode, 0);
        // Every other part's last verdict passed; none but the unjudged failed.
        for (int part = 1; part < 5; ++part)
            EXPECT_EQ(shown.Rules(part, true).back(), "passed") << part + 1 << ": " << shown.All();
        for (const Look& look : shown.looks)
            EXPECT_TRUE(look.verdict.passed || unjudged(look)) << shown.All();
        EXPECT_EQ(shown.fallback, std::vector<bool>(5, false)) << shown.All();
    }
}

// The test viewer with the check of the drawn page recorded: one part shown
// for real until "Sign" is enabled (then pressed) or the dialog ends by
// itself, and what the view showed at that moment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/webview.h>

#include "platform/Registry.h"
#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/token/TestViewer.h"
#include "tests/token/ViewerPageServer.h"
#include "tests/token/ViewerSuite.h"

namespace drawncheck {

using secureviewer::DrawnPageVerdict;

// The test viewer, recording the verdict of every check it ran; alter, when
// set, changes each verdict before the viewer hears it.
class CheckedViewer : public viewertest::TestViewer {
public:
    using TestViewer::TestViewer;
    std::vector<DrawnPageVerdict> verdicts;
    std::function<void(DrawnPageVerdict&)> alter;

protected:
    void CheckDrawnPage(const std::string& url, const std::optional<std::string>& expected,
                        std::function<void(const DrawnPageVerdict&)> done) override
    {
        TestViewer::CheckDrawnPage(url, expected, [this, done = std::move(done)](const DrawnPageVerdict& given) {
            DrawnPageVerdict verdict = given;
            if (alter)
                alter(verdict);
            verdicts.push_back(verdict);
            done(verdict);
        });
    }
};

// How a viewer of one part ended.
struct Outcome {
    std::vector<DrawnPageVerdict> verdicts;
    bool signable = false;  // Sign was enabled, and pressed
    bool fallback = false;  // the store serves the part's source text in its place
    bool notice = false;
    std::string source;  // the page the view shows at the end
    std::map<std::string, int> found;  // find text -> occurrences on the screen
    std::string snapshot;  // the picture of the document shown, when asked for
    int result = 0;
    int errorCode = 0;

    int Found(const std::string& text) const
    {
        const auto it = found.find(text);
        return it == found.end() ? -1 : it->second;
    }
};

// Shows a viewer of part until Sign is enabled (then presses it) or the
// dialog ends by itself; the texts of find are counted on the screen, and a
// picture of the document is written to snapshot when it is named.
inline Outcome Show(const viewertest::Part& part, std::vector<std::string> find = {},
                    std::function<void(DrawnPageVerdict&)> alter = {}, const std::string& snapshot = {})
{
    Outcome out;
    auto* viewer = new CheckedViewer("", true, {part});
    viewer->alter = std::move(alter);
    out.result = viewertest::ShowViewer<CheckedViewer>(*viewer, [&](CheckedViewer* v) {
        viewertest::PumpUntil([v] { return v->signButton->IsEnabled() || !v->IsModal(); });
        if (!v->IsModal())
            return wxID_NONE;
        out.signable = v->signButton->IsEnabled();
        if (!out.signable)
            return wxID_CANCEL;
        out.source = std::string(v->webView->GetPageSource().utf8_str());
        const testsupport::RenderedView rendered = testsupport::Render(v->webView, find, snapshot);
        out.found = rendered.found;
        out.snapshot = rendered.snapshot;
        testsupport::Click(v->signButton);
        return wxID_NONE;
    });
    auto* store = SecureViewerDataStore::getHandle();
    const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), 0);
    out.fallback = answer.fallback;
    out.notice = answer.notice;
    out.verdicts = viewer->verdicts;
    out.errorCode = viewer->errorCode;
    delete viewer;
    return out;
}

// The verdicts for a failure message.
inline std::string Rules(const std::vector<DrawnPageVerdict>& verdicts)
{
    std::string out;
    for (const DrawnPageVerdict& v : verdicts)
        out += (out.empty() ? "" : ", ") + (v.passed ? std::string("passed") : v.rule + " \"" + v.text + "\"");
    return out;
}

// Tests of viewers shown this way, with the markup allowlist and the fixed
// sheet's inline bounds on again after each test.
class CheckedViewerTest : public viewertest::ViewerSuite {
protected:
    void TearDown() override
    {
        secureviewer::SetMarkupAllowlistForTesting(true);
        secureviewer::SetInlineBoundsForTesting(true);
    }
};

}  // namespace drawncheck

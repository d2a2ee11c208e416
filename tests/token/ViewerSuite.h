// A suite of tests that show the secure viewer for real: the web engine's
// cache and data folders below the private home, the default registry hives,
// and the local server the viewer's pages come from, started once for the
// suite (ViewerPageServer.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <wx/app.h>

#include "platform/Registry.h"
#include "securityLayer/token/viewer/SecureViewer.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/token/ViewerPageServer.h"

namespace viewertest {

// Lets the toolkit and the web view work until condition holds or the
// scaled deadline passed; the condition's value.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    return testsupport::WaitUntil(condition, limit, [] { wxTheApp->Yield(true); });
}

// Frames viewer and shows it modally, the dialog driver working it with
// work once its view has loaded; the dialog's result.
template <typename Viewer>
int ShowViewer(Viewer& viewer, std::function<int(Viewer*)> work)
{
    testsupport::DialogStep step = testsupport::Work<Viewer>(std::move(work), "secure viewer");
    step.waitLoaded = SecureViewer::ID_WEBVIEW;
    testsupport::DialogScript script({step});
    viewer.Frame();
    return viewer.ShowModal();
}

class ViewerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string home = std::getenv("HOME");
        ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        platform::Registry::UseDefaultHives();
        events = std::make_unique<servertest::EventRecorder>();
        server = StartPageServer(events.get());
        ASSERT_TRUE(server);
    }
    static void TearDownTestSuite()
    {
        server.reset();
        events.reset();
    }

    static inline std::unique_ptr<servertest::EventRecorder> events;
    static inline std::unique_ptr<WebServer> server;
};

}  // namespace viewertest

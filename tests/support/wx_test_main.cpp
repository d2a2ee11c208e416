// Runs the GoogleTest suite inside an initialised toolkit, so that tests can
// create windows and dialogs, and answer modal ones through the dialog
// driver (tests/support/DialogDriver.h): a modal dialog that no script
// expects fails the test instead of waiting for a user.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "tests/support/DialogDriver.h"

namespace {
class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "toolkit initialisation failed (no display?)\n");
        return 1;
    }
    if (!wxTheApp->CallOnInit()) {
        wxEntryCleanup();
        return 1;
    }
    testsupport::DialogDriver& driver = testsupport::DialogDriver::Get();
    driver.SetFailureHandler([](const std::string& message) { ADD_FAILURE() << "dialog driver: " << message; });
    driver.Register();
    const int rc = RUN_ALL_TESTS();
    driver.Unregister();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}

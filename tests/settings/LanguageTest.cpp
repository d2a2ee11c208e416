/*
 * Calls SettingsStore::SelectLanguage once on an empty folder and once on the built catalogue
 * folder. Neither call may show a message box, log an error or return a locale. A modal dialog
 * hook answers and records any dialog shown, and each test logs to its own file, which is read
 * back afterwards. The catalogue test also checks that LC_NUMERIC is unchanged.
 */
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/SettingsStore.h"
#include "tests/support/PrivateEnvironment.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/modalhook.h>
#include <wx/translation.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Registered during static initialisation, before any test runs, with machine data under etc/xdg.
const auto* const privateEnvironment =
    testsupport::RegisterPrivateEnvironment("tessera-test", {.machineData = "etc/xdg"});

// Answers every modal dialog at once with OK and remembers the message boxes.
class DialogRecorder : public wxModalDialogHook {
public:
    DialogRecorder() { Register(); }
    ~DialogRecorder() override { Unregister(); }
    std::vector<std::string> shown;

protected:
    // Message boxes are recorded as caption | message, and any other dialog as another dialog.
    // Returning wxID_OK makes the dialog's ShowModal return at once without showing it.
    int Enter(wxDialog* dialog) override
    {
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        shown.push_back(box ? std::string((box->GetCaption() + " | " + box->GetMessage()).utf8_str())
                            : std::string("another dialog"));
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One folder per test, named after it, so the two logs never mix.
        logPath = testsupport::MakeFolder(std::string("language-") +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "/language.log";
        Logger* log = Logger::getHandle();
        log->Open(logPath);
        log->enabled = true;
        log->debugOutput = false;
    }
    // Only disables logging; the next SetUp reopens the logger on its own file.
    void TearDown() override { Logger::getHandle()->enabled = false; }
    std::string logPath;
};

} // namespace

// Runs first: the toolkit's catalogue lookup path only ever grows.
// Without the catalogue the language is still usable: no "broken language
// file" box stops the start-up, and nothing is logged as an error.
TEST_F(LanguageTest, MissingCatalogueShowsNoBoxAndIsNoError)
{
    const std::string dir = testsupport::MakeFolder("no-catalogue");
    DialogRecorder dialogs;
    EXPECT_EQ(SettingsStore::getHandle()->SelectLanguage(dir), nullptr);
    // front() is reached only in the failure message, that is, when shown is not empty.
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front();
    ASSERT_NE(wxTranslations::Get(), nullptr);
    EXPECT_FALSE(wxTranslations::Get()->IsLoaded("SecurityLayer"));
    const std::string log = ReadFileToString(logPath);
    EXPECT_NE(log.find("language lookup path " + dir), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(LanguageTest, ShippedCatalogueLoadsWithoutABoxOrALocaleSwitch)
{
    const std::string numericBefore = std::setlocale(LC_NUMERIC, nullptr);
    const std::string dir = std::string(TESSERA_BUILD_DIR) + "/bin/I18N";
    ASSERT_TRUE(FileExists(dir + "/de/SecurityLayer.mo")) << "the build stages the catalogue";
    DialogRecorder dialogs;
    wxLocale* locale = SettingsStore::getHandle()->SelectLanguage(dir);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front();
    EXPECT_EQ(locale, nullptr);
    ASSERT_NE(wxTranslations::Get(), nullptr);
    EXPECT_TRUE(wxTranslations::Get()->IsLoaded("SecurityLayer"));
    // Loading the catalogue must leave the C numeric locale as it was before.
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), numericBefore);
    const std::string log = ReadFileToString(logPath);
    EXPECT_NE(log.find("language lookup path " + dir), std::string::npos);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

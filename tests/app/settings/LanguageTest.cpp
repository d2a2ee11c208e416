/*
 * Checks how the settings store selects the interface language from a catalogue folder, in two
 * cases: no catalogue, and the catalogue the build stages. Each test answers any dialog through a
 * DialogRecorder and calls SelectLanguage. It then inspects the dialogs shown, the toolkit's
 * loaded translations, the C numeric locale and a per-test log file, which the fixture opens
 * before the test and disables after it.
 */
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/SettingsStore.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/PrivateEnvironment.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/translation.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

const auto* const privateEnvironment =
    testsupport::RegisterPrivateEnvironment("tessera-test", {.machineData = "etc/xdg"});

// Answers every modal dialog with OK and remembers what each showed.
class DialogRecorder {
public:
    // Gives one entry per dialog: its title and first text joined by " | ", or an empty text part
    // when the dialog had no texts. The tests print the first entry only when the list is
    // unexpectedly non-empty, so front() never meets an empty list.
    std::vector<std::string> Shown() const
    {
        std::vector<std::string> shown;
        for (const testsupport::DialogRecord& record : script.Records())
            shown.push_back(record.title + " | " + (record.texts.empty() ? "" : record.texts[0]));
        return shown;
    }

private:
    static testsupport::DialogStep AnyDialog()
    {
        testsupport::DialogStep step;
        step.answer = "ok";
        step.repeat = true;
        return step;
    }
    testsupport::DialogScript script{{AnyDialog()}};
};

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Naming the folder after the running test gives each test its own log, so the log checks
        // see only what that test wrote.
        logPath = testsupport::MakeFolder(std::string("language-") +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "/language.log";
        Logger* log = Logger::getHandle();
        log->Open(logPath);
        log->enabled = true;
        log->debugOutput = false;
    }
    // Logging is switched off so later tests do not keep writing into this test's file.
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
    EXPECT_TRUE(dialogs.Shown().empty()) << dialogs.Shown().front();
    ASSERT_NE(wxTranslations::Get(), nullptr);
    EXPECT_FALSE(wxTranslations::Get()->IsLoaded("SecurityLayer"));
    const std::string log = ReadFileToString(logPath);
    EXPECT_NE(log.find("language lookup path " + dir), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(LanguageTest, ShippedCatalogueLoadsWithoutABoxOrALocaleSwitch)
{
    // Captured before the call so the final check can show that loading the catalogue left the C
    // numeric locale untouched.
    const std::string numericBefore = std::setlocale(LC_NUMERIC, nullptr);
    const std::string dir = std::string(TESSERA_BUILD_DIR) + "/bin/I18N";
    ASSERT_TRUE(FileExists(dir + "/de/SecurityLayer.mo")) << "the build stages the catalogue";
    DialogRecorder dialogs;
    wxLocale* locale = SettingsStore::getHandle()->SelectLanguage(dir);
    EXPECT_TRUE(dialogs.Shown().empty()) << dialogs.Shown().front();
    // No locale object comes back even though the catalogue loads, so the caller has none to own
    // or delete.
    EXPECT_EQ(locale, nullptr);
    ASSERT_NE(wxTranslations::Get(), nullptr);
    EXPECT_TRUE(wxTranslations::Get()->IsLoaded("SecurityLayer"));
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), numericBefore);
    const std::string log = ReadFileToString(logPath);
    EXPECT_NE(log.find("language lookup path " + dir), std::string::npos);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

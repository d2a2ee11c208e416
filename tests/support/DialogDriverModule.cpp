// The dialog driver preloaded into the real program by the end-to-end test
// harness (LD_PRELOAD). Its module registers the driver when the toolkit
// starts, with the steps of the file named by TESSERA_TEST_DIALOG_SCRIPT, and
// writes every dialog's record and every failure as one JSON line to the file
// named by TESSERA_TEST_DIALOG_RECORD. Unmet steps are reported when the
// program ends. Without the script variable the module does nothing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <wx/module.h>

#include "tests/support/DialogDriver.h"

namespace {

class DialogDriverModule : public wxModule {
public:
    bool OnInit() override
    {
        const char* script = std::getenv("TESSERA_TEST_DIALOG_SCRIPT");
        if (!script || !*script)
            return true;
        const char* record = std::getenv("TESSERA_TEST_DIALOG_RECORD");
        recordPath = record && *record ? record : std::string(script) + ".record";
        // Programs the binary starts are not driven.
        unsetenv("LD_PRELOAD");

        testsupport::DialogDriver& driver = testsupport::DialogDriver::Get();
        driver.SetFailureHandler([this](const std::string& message) {
            Write(testsupport::DialogDriver::ErrorToJson(message));
            std::fprintf(stderr, "dialog driver: %s\n", message.c_str());
        });
        driver.SetRecordSink([this](const testsupport::DialogRecord& record) {
            Write(testsupport::DialogDriver::RecordToJson(record));
        });
        std::ifstream in(script);
        std::stringstream text;
        text << in.rdbuf();
        try {
            if (!in)
                throw std::runtime_error(std::string("cannot read the dialog script ") + script);
            driver.SetSteps(testsupport::DialogDriver::ParseScript(text.str()));
        } catch (const std::exception& error) {
            // No steps: every dialog is unexpected and ended, and the test sees why.
            driver.Fail(error.what());
        }
        driver.Register();
        active = true;
        return true;
    }

    void OnExit() override
    {
        if (!active)
            return;
        testsupport::DialogDriver& driver = testsupport::DialogDriver::Get();
        driver.CheckAllUsed();
        driver.Unregister();
        active = false;
    }

private:
    void Write(const std::string& line)
    {
        std::ofstream out(recordPath, std::ios::app);
        out << line << '\n';
    }

    std::string recordPath;
    bool active = false;

    wxDECLARE_DYNAMIC_CLASS(DialogDriverModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(DialogDriverModule, wxModule);

}  // namespace

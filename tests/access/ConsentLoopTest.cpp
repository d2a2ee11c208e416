// Remembered consents through the processing loop: a command that asks as
// the infobox reader does (the question with the check box, answered through
// the toolkit's modal hooks) for a certified requester whose server
// certificate the test injects; the answer holds for later requests and after
// the rules and consents are loaded anew, and never for anonymous requesters.
#include "tests/support/DialogDriver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/DontAskAgain.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "tests/access/AccessTestSupport.h"
#include "tests/slcore/EngineLoopSupport.h"

namespace {

// Registered when the file is loaded; the pointer itself is not used.
const auto* const g_env = testsupport::RegisterPrivateEnvironment("tessera-consent");

using engine_test::ContentOf;
using engine_test::ErrorCodeOf;
using engine_test::Form;

// The infobox the command reads. It is also the name consents are stored and looked up under.
const char* const kIdentifier = "Certificates";

// Asks before reading, as the infobox reader does: a remembered consent of
// the requester skips the question; a ticked box remembers the answer.
class AskingCommand : public RecordCommand {
public:
    // questions belongs to the fixture. Each command counts into it, so the fixture must outlive
    // every command it creates.
    explicit AskingCommand(int& questions) : questions(questions) {}
    // Setting parameter 0 lets the access rules see a read of Certificates.
    bool Parse() override
    {
        data->commandParameters[0] = kIdentifier;
        return true;
    }
    bool Work() override
    {
        data->response = "<read/>";
        return true;
    }
    // Interactions below INTERACTION_CONFIRM pass without a question. A stored consent for this
    // key, kind and infobox answers yes without asking. Otherwise the dialog is shown, and only a
    // yes with the box ticked is stored, so a no is never remembered.
    bool Confirm(int interaction) override
    {
        if (interaction < INTERACTION_CONFIRM)
            return true;
        const std::string key = ConsentKeyFor(*data);
        if (DontAskAgain::getHandle()->Contains(key, data->kind, kIdentifier))
            return true;
        ++questions;
        MessageDialogWithCheckbox question("Zertifikate lesen?", "Anfrage", "Anfrage von dieser Seite immer akzeptieren?");
        const int answer = question.ShowModal();
        if (answer == DIALOG_RESULT_YES && question.IsChecked())
            DontAskAgain::getHandle()->Add(key, data->kind, kIdentifier, true);
        return answer == DIALOG_RESULT_YES;
    }
    int NotifyDenied(int) override { return 0; }

private:
    int& questions;
};

const std::string kRead = "<?xml version='1.0' encoding='UTF-8'?><sl:InfoboxReadRequest "
                          "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'>"
                          "<sl:InfoboxIdentifier>Certificates</sl:InfoboxIdentifier></sl:InfoboxReadRequest>";

class ConsentLoop : public engine_test::LoopTest {
protected:
    void SetUp() override
    {
        engine_test::LoopTest::SetUp();
        // A fresh folder per test, so consents saved by one test are never loaded by the next.
        const std::string root = testsupport::MakeFolder("loop-" + std::to_string(++counter));
        Paths* paths = Paths::getHandle();
        paths->UserDataDir = root + "/user";
        paths->CommonDataDir = root + "/machine";
        paths->InstallDir = root + "/install";
        std::filesystem::create_directories(paths->GetUserConfigDir());
        cert = root + "/server.pem";
        // A certificate for portal.example only, matching the host the injected check accepts.
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                 "-subj '/CN=portal.example' -addext 'subjectAltName=DNS:portal.example' -keyout '" +
                                 root + "/server.key' -out '" + cert + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(make.c_str()), 0);
        // Loads the rules and consents only after the paths point into this test's folder.
        Restart();
    }
    void TearDown() override
    {
        DontAskAgain::Destroy();
        FirewallRules::Destroy();
        engine_test::LoopTest::TearDown();
    }
    // The program's start-up steps for the rules and consents, as after a restart.
    void Restart()
    {
        // Both singletons are destroyed first, so LoadAccessRulesAndConsents reads the files anew
        // rather than keeping what is in memory.
        DontAskAgain::Destroy();
        FirewallRules::Destroy();
        LoadAccessRulesAndConsents();
    }
    SecurityLayerStages Stages()
    {
        SecurityLayerStages stages = DefaultSecurityLayerStages();
        // Each request gets a new AskingCommand counting into this fixture, and the card stages
        // are stubbed to succeed.
        stages.createCommand = [this](int) -> iSecurityLayerCommand* { return new AskingCommand(questions); };
        stages.loadCardModule = [](RequestData&) { return true; };
        stages.preselectCard = [](RequestData&, bool) { return true; };
        stages.releaseCardResources = [] {};
        // Only portal.example gets the certificate, reported valid and host-matched. Any other
        // host gets none.
        stages.checkServerCertificate = [this](const std::string&, const std::string& host) {
            ServerCertificateResult result;
            result.hasCertificate = host == "portal.example" && result.certificate.LoadPEMFile(cert);
            result.validAndHostMatched = result.hasCertificate;
            return result;
        };
        return stages;
    }
    // Posts the body while the dialog driver answers the consent question with yes, ticking the
    // box as asked.
    std::string Ask(const std::string& body, bool tick)
    {
        std::string content;
        DRIVE_DIALOGS(content = ContentOf(Post(body, Stages())),
                      testsupport::Work<MessageDialogWithCheckbox>([tick](MessageDialogWithCheckbox* dialog) {
                          dialog->check->SetValue(tick);
                          return DIALOG_RESULT_YES;
                      }, "consent question"));
        return content;
    }

    int questions = 0;
    std::string cert;
    static inline int counter = 0;
};

TEST_F(ConsentLoop, ATickedBoxHoldsForTheCertifiedRequesterAlsoAfterARestart)
{
    const std::string certified = Form(kRead, "DataURL=" + UrlEncode("https://portal.example/app?step=1"));
    // The first request asks once, and the ticked box stores the consent.
    EXPECT_EQ(Ask(certified, true), "<read/>");
    EXPECT_EQ(questions, 1);

    // The same page with another query needs no question: the saved uri below carries no query.
    const std::string again = Form(kRead, "DataURL=" + UrlEncode("https://portal.example/app?step=2"));
    EXPECT_EQ(ContentOf(Post(again, Stages())), "<read/>");
    EXPECT_EQ(questions, 1);

    // After a restart the consent comes back from the file rather than from memory.
    Restart();
    EXPECT_EQ(ContentOf(Post(again, Stages())), "<read/>");
    EXPECT_EQ(questions, 1);
    const std::string saved = access_test::ReadWhole(Paths::getHandle()->GetDontAskAgainFile());
    EXPECT_NE(saved.find("uri='https://portal.example/app'"), std::string::npos) << saved;

    // Another page of another server is asked.
    EXPECT_EQ(ErrorCodeOf(ContentOf(Post(Form(kRead, "DataURL=" + UrlEncode("https://other.example/app")), Stages()))),
              1000);
    EXPECT_EQ(questions, 1);
}

TEST_F(ConsentLoop, AnAnonymousRequesterIsAskedEveryTime)
{
    // Without a DataURL the requester is anonymous. It is asked every time, and nothing is stored
    // even with the box ticked.
    const std::string anonymous = Form(kRead);
    EXPECT_EQ(Ask(anonymous, true), "<read/>");
    EXPECT_EQ(Ask(anonymous, true), "<read/>");
    Restart();
    EXPECT_EQ(Ask(anonymous, true), "<read/>");
    EXPECT_EQ(questions, 3);
    EXPECT_TRUE(DontAskAgain::getHandle()->Entries().empty());
}

TEST_F(ConsentLoop, ACertifiedRequesterWithoutACertificateFailsClosed)
{
    SecurityLayerStages stages = Stages();
    // With no certificate for any host, the certified request fails with 1000 and the command
    // never asks.
    stages.checkServerCertificate = NoServerCertificate;
    const std::string content = ContentOf(Post(Form(kRead, "DataURL=" + UrlEncode("https://portal.example/app")), stages));
    EXPECT_EQ(ErrorCodeOf(content), 1000);
    EXPECT_EQ(questions, 0);
}

}  // namespace

// The per-request token factory and the card selection: preselection without
// dialogs, InitSelectSlotOpenSession with the selection dialog answered
// through the toolkit's modal hooks, its error boxes, session reuse, the
// dialog's token information and its certificate file.
#include <sys/stat.h>

#include <wx/listbox.h>
#include <wx/msgdlg.h>

#include <fstream>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "securityLayer/token/commands/CardChannel.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/binding/CardSelectDialog.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "tests/support/CardTestSupport.h"
#include "tests/support/CardReqSupport.h"
#include "tests/support/DialogDriver.h"

using namespace Quillon;

using testsupport::Answer;
using testsupport::Click;
using testsupport::DialogScript;
using testsupport::Dismiss;
using testsupport::Optional;
using testsupport::Work;

namespace {

// Fixture for the card selection tests. Factory() asks for the factory handle with false, while
// the checks that may find no factory call getHandle(true) and compare against nullptr. Count(fn)
// is how many entries of the card trace name the function fn.
class Selection : public cardreq::CardFixture {
protected:
    PKCS11Factory* Factory() { return PKCS11Factory::getHandle(false); }
    size_t Count(const std::string& fn) { return Trace(fn).size(); }
};

// One preselection case. what names the case, profile picks the virtual card set-up and
// allowEmptyCards is the filter passed to the preselection. selected, serial and slotId are what
// the factory must hold afterwards, with "" and -1 when nothing was chosen.
struct PreselectCase {
    const char* what;
    const char* profile;
    bool allowEmptyCards;
    bool selected;
    const char* serial;
    int slotId;
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const PreselectCase& c, std::ostream* os) { *os << c.what; }

class Preselection : public Selection, public ::testing::WithParamInterface<PreselectCase> {};

// The empty DialogScript makes the preselection run without any dialog step. A session is opened,
// through exactly one C_OpenSession, only when a single token is found.
TEST_P(Preselection, SelectsOnlyAnUnambiguousToken)
{
    const PreselectCase& c = GetParam();
    UseProfile(c.profile);
    DialogScript noDialogs({});
    ASSERT_TRUE(LoadCardModuleForRequest());
    EXPECT_EQ(TryInitP11SelectSlotOpenSessionWithoutUserInteraction(c.allowEmptyCards), c.selected);
    PKCS11Factory* f = PKCS11Factory::getHandle(true);
    EXPECT_EQ(f->sessionOpen, c.selected);
    EXPECT_EQ(f->tokenSerial, c.serial);
    EXPECT_EQ(f->slotId, c.slotId);
    EXPECT_EQ(Count("C_OpenSession"), c.selected ? 1u : 0u);
}

// Each case's what becomes its test name, so it has to stay a valid identifier. A card seen in two
// slots still counts as one token and selects slot 1. Two cards leave the choice open. A blank
// card is chosen only when allowEmptyCards is true.
INSTANTIATE_TEST_SUITE_P(
    Cards, Preselection,
    ::testing::Values(PreselectCase{"no_card", "no-card", false, false, "", -1},
                      PreselectCase{"one_card", "starcos-3.4", false, true, "4711000000000005", 1},
                      PreselectCase{"one_card_two_slots", "one-card-two-slots", false, true, "4711000000000005", 1},
                      PreselectCase{"two_cards", "two-cards", false, false, "", -1},
                      PreselectCase{"blank_card_not_allowed", "blank", false, false, "", -1},
                      PreselectCase{"blank_card_allowed", "blank", true, true, "0000000000000000", 1}),
    [](const ::testing::TestParamInfo<PreselectCase>& info) { return std::string(info.param.what); });

TEST_F(Selection, OneCardOpensWithoutDialog)
{
    UseProfile("atos-5.3");
    ASSERT_TRUE(LoadCardModuleForRequest());
    DialogScript noDialogs({});
    // code and text start with values that are not the success values, so the checks below prove
    // that a session opened without a dialog overwrites both with 0 and "".
    int code = -5;
    std::string text = "stale";
    EXPECT_TRUE(InitSelectSlotOpenSession(code, text, false));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(Factory()->sessionOpen);
    EXPECT_EQ(Factory()->p11->m_CardType, CARDTYPE_ATOS_53);
}

// With two cards the preselection gives up. The dialog then lists both, and picking row 1 selects
// serial ...0008 in slot 2, a CardOS 5.3 card.
TEST_F(Selection, TwoCardsAskTheUser)
{
    UseProfile("two-cards");
    ASSERT_TRUE(LoadCardModuleForRequest());
    ASSERT_FALSE(TryInitP11SelectSlotOpenSessionWithoutUserInteraction(false));
    int code = 0;
    std::string text;
    bool ok = false;
    // The call runs while the listed steps answer its modal dialogs in turn. The lambda's return
    // value becomes the dialog's result.
    DRIVE_DIALOGS(ok = InitSelectSlotOpenSession(code, text, false),
                  Work<CardSelectDialog>([](CardSelectDialog* d) {
                      EXPECT_EQ(d->GetTitle(), "Karten Auswahl");
                      EXPECT_EQ(d->list->GetCount(), 2u);
                      EXPECT_TRUE(d->list->GetString(1).Contains("4711000000000008"));
                      d->list->SetSelection(1);
                      Click(d->selectButton);
                      return d->GetReturnCode();
                  }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Factory()->tokenSerial, "4711000000000008");
    EXPECT_EQ(Factory()->slotId, 2);
    EXPECT_TRUE(Factory()->sessionOpen);
    EXPECT_EQ(Factory()->p11->m_CardType, CARDTYPE_CARDOS_53);
}

// Unlike the preselection, which treats this as one token, the dialog shows one row per slot.
// Clicking select without changing the highlight takes the first row, which is slot 1.
TEST_F(Selection, OneCardInTwoSlotsStillListsBothInTheDialog)
{
    UseProfile("one-card-two-slots");
    ASSERT_TRUE(LoadCardModuleForRequest());
    int code = 0;
    std::string text;
    bool ok = false;
    DRIVE_DIALOGS(ok = InitSelectSlotOpenSession(code, text, false),
                  Work<CardSelectDialog>([](CardSelectDialog* d) {
                      EXPECT_EQ(d->list->GetCount(), 2u);
                      Click(d->selectButton);  // the first row is highlighted
                      return d->GetReturnCode();
                  }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Factory()->slotId, 1);
}

// The empty dialog is confirmed. The error box that follows must carry the text that is also
// handed back through text, and code becomes 4000.
TEST_F(Selection, NoCardSelectedFailsWith4000)
{
    UseProfile("no-card");
    ASSERT_TRUE(LoadCardModuleForRequest());
    int code = 0;
    std::string text;
    bool ok = true;
    DRIVE_DIALOGS(ok = InitSelectSlotOpenSession(code, text, false),
                  Work<CardSelectDialog>([](CardSelectDialog* d) {
                      EXPECT_EQ(d->list->GetCount(), 0u);
                      EXPECT_EQ(d->statusText->GetLabel(), "No card selected");
                      Click(d->selectButton);
                      return d->GetReturnCode();
                  }),
                  Answer("ok", "Fehler beim Auswählen der Karte"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 4000);
    EXPECT_EQ(text, "Fehler beim Auswählen der Karte");
    EXPECT_FALSE(Factory()->sessionOpen);
}

// Closing the dialog fails the same way as confirming an empty list: an error box, then code 4000.
TEST_F(Selection, ClosingTheDialogSelectsNothing)
{
    UseProfile("two-cards");
    ASSERT_TRUE(LoadCardModuleForRequest());
    int code = 0;
    std::string text;
    bool ok = true;
    DRIVE_DIALOGS(ok = InitSelectSlotOpenSession(code, text, false),
                  Dismiss<CardSelectDialog>("cancel"),
                  Answer("ok"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 4000);
}

TEST_F(Selection, RefreshListsAnInsertedCardBlankOnesIncluded)
{
    UseProfile("no-card");
    // The path is read before UseProfile("blank") changes the variable. The lambda then copies the
    // blank profile's content over this file, so the module's own profile now holds a card.
    const std::string profile = getenv("TESSERA_CARD_PROFILE");
    ASSERT_TRUE(LoadCardModuleForRequest());
    int code = 0;
    std::string text;
    bool ok = false;
    DRIVE_DIALOGS(ok = InitSelectSlotOpenSession(code, text, false),
                  Work<CardSelectDialog>([&](CardSelectDialog* d) {
                      EXPECT_EQ(d->list->GetCount(), 0u);
                      // A blank card is inserted while the dialog is open.
                      UseProfile("blank");
                      cardtest::WriteFile(profile, cardtest::ReadFile(getenv("TESSERA_CARD_PROFILE")));
                      // After Refresh the blank card is listed, even though the selection was
                      // started with allowEmptyCards false.
                      Click(d->refreshButton);
                      EXPECT_EQ(d->list->GetCount(), 1u);
                      EXPECT_TRUE(d->list->GetString(0).Contains("0000000000000000"));
                      Click(d->selectButton);
                      return d->GetReturnCode();
                  }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Factory()->tokenSerial, "0000000000000000");
}

// The module is never loaded for this request, so the selection reports the client initialisation
// error, answered with "ok", and code 4000.
TEST_F(Selection, ModuleNotLoadedFailsWith4000)
{
    UseProfile("starcos-3.4");
    int code = 0;
    std::string text;
    bool ok = true;
    DRIVE_DIALOGS(ok = InitSelectSlotOpenSession(code, text, false), Answer("ok"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 4000);
    EXPECT_EQ(text, "Fehler beim Intialisieren des calyx Clients. Möglicherweise ist der calyx Client nicht "
                    "korrekt installiert?");
}

// A failed load leaves no module loaded. A later load with a working profile still succeeds, so
// the failure does not stick.
TEST_F(Selection, FailingModuleLoadIsReportedAndRetried)
{
    UseProfile("initialize-fails");
    EXPECT_FALSE(LoadCardModuleForRequest());
    EXPECT_FALSE(vxPKCS11::IsModuleLoaded());
    UseProfile("starcos-3.4");
    EXPECT_TRUE(LoadCardModuleForRequest());
}

// The session is first opened with allowEmptyCards true. After ClearTrace, asking again with the
// same filter must leave the card trace empty.
TEST_F(Selection, OpenSessionIsKeptForTheSameFilterAndRedoneForTheOther)
{
    UseProfile("blank");
    ASSERT_TRUE(LoadCardModuleForRequest());
    ASSERT_TRUE(TryInitP11SelectSlotOpenSessionWithoutUserInteraction(true));
    ClearTrace();
    int code = 0;
    std::string text;
    {
        DialogScript noDialogs({});
        EXPECT_TRUE(InitSelectSlotOpenSession(code, text, true));
    }
    EXPECT_TRUE(Trace().empty()) << "the card was touched again";

    // The other filter hides the blank card: the user is asked, and nothing is there.
    bool ok = true;
    // Under the filter false the open session is closed once and not reopened. The dialog is empty
    // and the request fails.
    DRIVE_DIALOGS(ok = InitSelectSlotOpenSession(code, text, false),
                  Work<CardSelectDialog>([](CardSelectDialog* d) {
                      EXPECT_EQ(d->list->GetCount(), 0u);
                      Click(d->selectButton);
                      return d->GetReturnCode();
                  }),
                  Answer("ok"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(Count("C_CloseSession"), 1u);
    EXPECT_FALSE(Factory()->sessionOpen);
}

// The logger writes to a file at level 3, so the release messages can be read back afterwards.
TEST_F(Selection, DestroyClosesTheSessionAndUnloadsTheModule)
{
    const std::string logFile = workDir + "/release.log";
    Logger* log = Logger::getHandle();
    log->Open(logFile);
    log->level = 3;
    log->debugOutput = false;
    log->enabled = true;
    UseProfile("starcos-3.4");
    ASSERT_TRUE(LoadCardModuleForRequest());
    ASSERT_TRUE(TryInitP11SelectSlotOpenSessionWithoutUserInteraction(false));
    // Makes sure the CardChannelData singleton exists, so the release has it to destroy as well.
    CardChannelData::getHandle();
    ReleaseCardResources();
    const auto trace = Trace();
    // The module's last two calls must be C_CloseSession and then C_Finalize, which means the
    // session is closed before the module is finalised.
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2].fn, "C_CloseSession");
    EXPECT_EQ(trace.back().fn, "C_Finalize");
    EXPECT_FALSE(vxPKCS11::IsModuleLoaded());
    EXPECT_EQ(PKCS11Factory::getHandle(true), nullptr);
    EXPECT_FALSE(CardChannelData::Exists());
    // Each release is logged when there was something to release.
    ReleaseCardResources();
    log->Destroy();
    std::vector<std::string> released;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);)
        if (line.find("->Destroy();") != std::string::npos)
            released.push_back(line.substr(line.find(": ", line.find("MESSAGE")) + 2));
    EXPECT_EQ(released, (std::vector<std::string>{"PKCS11Factory::getHandle()->Destroy();",
                                                  "CardChannelData::getHandle()->Destroy();"}));
}

// The card preselection stage of the processing loop: only a card module
// that cannot be initialised fails it; no token, or a choice to make, is left
// to the command.
TEST_F(Selection, PreselectionStageFailsOnlyWhenTheModuleCannotBeInitialised)
{
    // ok is what preselectCard returns, and sessionOpen is whether a factory exists with an open
    // session. Only "initialize-fails" returns false. "no-card" and "two-cards" succeed but open
    // nothing.
    struct Row {
        const char* profile;
        bool ok;
        bool sessionOpen;
    };
    const Row rows[] = {
        {"initialize-fails", false, false}, {"no-card", true, false}, {"two-cards", true, false}, {"starcos-3.4", true, true}};
    // The stages reach the card code only after the card subsystem is registered.
    RegisterCardSubsystem();  // as start-up does
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        UseProfile(row.profile);
        DialogScript noDialogs({});
        RequestData data;
        EXPECT_EQ(DefaultSecurityLayerStages().preselectCard(data, false), row.ok);
        PKCS11Factory* factory = PKCS11Factory::getHandle(true);
        EXPECT_EQ(factory != nullptr && factory->sessionOpen, row.sessionOpen);
        // Releasing after each row means the next row starts with no module, factory or session.
        ReleaseCardResources();
    }
}

// ---------------------------------------------------------------------------
// The dialog's token information and certificate

class SelectDialog : public Selection {
protected:
    // Initialises the factory and returns its slots under the allowEmpty filter. This mirrors what
    // the selection itself hands to the dialog.
    std::vector<SlotInfo*> Slots(bool allowEmpty)
    {
        std::vector<SlotInfo*> slots;
        Factory()->Init();
        Factory()->p11->GetSlots(slots, allowEmpty);
        return slots;
    }
};

// ACOS and CardOS cards label their serial "Vertragsnummer", the others "Kartenidentifier". An
// unknown model is described like the STARCOS 3.4 card.
TEST_F(SelectDialog, ShowsCardTypeSerialAndHolder)
{
    struct Row {
        const char* profile;
        const char* typeLine;
        const char* serialLine;
    };
    const Row rows[] = {
        {"starcos-3.4", "Kartentyp: eCard mit calyx premium Funktion\n", "Kartenidentifier: 4711000000000005\n"},
        {"acos-emv-a03", "Kartentyp: calyx premium\n", "Vertragsnummer: 4711000000000001\n"},
        {"cardos-5.3", "Kartentyp: calyx token\n", "Vertragsnummer: 4711000000000008\n"},
        {"unknown-model", "Kartentyp: eCard mit calyx premium Funktion\n", "Kartenidentifier: 4711000000000005\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        UseProfile(r.profile);
        const std::vector<SlotInfo*> slots = Slots(false);
        CardSelectDialog dialog(nullptr, "t", wxSize(400, 300), Factory()->p11, slots);
        dialog.FillList();
        const std::string label = dialog.statusText->GetLabel().utf8_string();
        // rfind with start position 0 tests that the label begins with these three lines. The
        // holder's name follows and must end with a newline.
        EXPECT_EQ(label.rfind(std::string(r.typeLine) + r.serialLine + "Ausgestellt für: ", 0), 0u) << label;
        EXPECT_NE(label.find("\n", label.find("Ausgestellt für: ")), std::string::npos);
        EXPECT_TRUE(dialog.certificateButton->IsShown());
        ASSERT_NE(dialog.Certificate(), nullptr);
        // The dialog's short session is closed again.
        EXPECT_EQ(Factory()->p11->m_Session, 0u);
        // Destroying the factory makes the next row build a fresh one for its own profile.
        PKCS11Factory::Destroy();
    }
}

// Slots(true) is needed because the blank card is filtered out otherwise. Its label has the type
// and serial lines only, with no holder and no certificate button.
TEST_F(SelectDialog, BlankCardShowsNoCertificate)
{
    UseProfile("blank");
    const std::vector<SlotInfo*> slots = Slots(true);
    CardSelectDialog withCard(nullptr, "t", wxSize(400, 300), Factory()->p11, slots);
    withCard.FillList();
    EXPECT_EQ(withCard.Certificate(), nullptr);
    EXPECT_FALSE(withCard.certificateButton->IsShown());
    EXPECT_EQ(withCard.statusText->GetLabel().utf8_string(),
              "Kartentyp: eCard mit calyx premium Funktion\nKartenidentifier: 0000000000000000\n");
}

TEST_F(SelectDialog, CertificateIsWrittenToAPrivateNewFileAndOpened)
{
    UseProfile("starcos-3.4");
    std::vector<std::string> opened;
    // The opener is replaced by a recorder, so clicking only records paths. It is reset to empty
    // before any check can stop the test early.
    CardSelectDialog::SetFileOpener([&](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    const std::vector<SlotInfo*> slots = Slots(false);
    CardSelectDialog dialog(nullptr, "t", wxSize(400, 300), Factory()->p11, slots);
    dialog.FillList();
    Click(dialog.certificateButton);
    Click(dialog.certificateButton);
    CardSelectDialog::SetFileOpener({});

    // Two clicks have to produce two distinct paths, which shows that each view writes a new file.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(opened[0], opened[1]) << "each view gets a new file";
    const std::string tempDir = Paths::getHandle()->TempDir;
    for (const std::string& path : opened) {
        EXPECT_EQ(path.rfind(tempDir + "/", 0), 0u) << path;
        struct stat st {};
        // lstat does not follow a symbolic link, so S_ISREG shows that the path itself is a
        // regular file. Its permission bits must be exactly 0600.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string pem = cardtest::ReadFile(path);
        // The file is PEM text, starting with the certificate header.
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
        ASSERT_NE(dialog.Certificate(), nullptr);
    }
}

}  // namespace

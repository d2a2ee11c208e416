// The shared dialogs (driven through their own buttons inside a real modal
// loop), the notifications and the picture set.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/log.h>
#include <wx/modalhook.h>

#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Images.h"
#include "securityLayer/base/Notifications.h"
#include "securityLayer/base/SettingsStore.h"
#include "libs/logging/LibLogging.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/PrivateEnvironment.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

// Shows the dialog, runs action inside its modal loop (through the dialog
// driver) and returns ShowModal's result.
template <class Dialog, class Action>
int ShowAndDo(Dialog& dialog, Action action)
{
    // The script is handed to the driver before ShowModal starts the modal loop, so the driver can
    // find the shown dialog and run the action inside it. The step itself returns wxID_NONE, so
    // the value compared afterwards is what ShowModal gives after the action's click or close.
    testsupport::DialogScript script({testsupport::Work<Dialog>([action](Dialog* shown) {
        action(*shown);
        return static_cast<int>(wxID_NONE);
    })});
    return dialog.ShowModal();
}

// Builds the button event a real click would send, with the button as its event object. It
// processes the event at once through the dialog's own handler, so the button's handler runs while
// the modal loop is still active.
void Click(wxDialog& dialog, int buttonId)
{
    wxCommandEvent click(wxEVT_BUTTON, buttonId);
    click.SetEventObject(dialog.FindWindow(buttonId));
    dialog.GetEventHandler()->ProcessEvent(click);
}

}  // namespace

TEST(MessageDialogWithCheckbox, ButtonsGiveYesAndNoAndTheTickIsKept)
{
    struct Case {
        int button;
        bool tick;
        int expected;
    };
    // Yes is tried both without and with the tick. This shows the result code depends only on the
    // button and the tick only on the checkbox.
    for (const Case c : {Case{MessageDialogWithCheckbox::ID_BUTTON_YES, false, 5103},
                         Case{MessageDialogWithCheckbox::ID_BUTTON_NO, true, 5104},
                         Case{MessageDialogWithCheckbox::ID_BUTTON_YES, true, 5103}}) {
        MessageDialogWithCheckbox dialog("Darf gelesen werden?", "Personenbindung", "Nicht mehr fragen");
        EXPECT_EQ(dialog.GetTitle(), "Personenbindung");
        EXPECT_EQ(dialog.check->GetLabel(), "Nicht mehr fragen");
        // The tick is set before the click inside the modal loop. IsChecked is then read after
        // ShowModal has returned, which proves the box's state outlives the loop.
        const int result = ShowAndDo(dialog, [c](MessageDialogWithCheckbox& d) {
            d.check->SetValue(c.tick);
            Click(d, c.button);
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(dialog.IsChecked(), c.tick);
        // Lower bounds only, because the final size depends on the text and the platform's fonts.
        EXPECT_GE(dialog.GetSize().GetWidth(), 505);
        EXPECT_GE(dialog.GetSize().GetHeight(), 150);
    }
}

TEST(CommErrorDialog, RetryCancelAndCloseBox)
{
    struct Case {
        // A button id of 0 is never used in the case table below; the close box is tried
        // separately after the loop.
        int button;  // 0: the close box
        int expected;
    };
    for (const Case c : {Case{CommErrorDialog::ID_BUTTON_RETRY, 5103}, Case{CommErrorDialog::ID_BUTTON_CANCEL, 5104}}) {
        CommErrorDialog dialog("https://example.test/data");
        EXPECT_EQ(dialog.GetTitle(), "Kommunikationsfehler");
        EXPECT_EQ(ShowAndDo(dialog, [c](CommErrorDialog& d) { Click(d, c.button); }), c.expected);
    }
    CommErrorDialog closed("https://example.test/data");
    // Closing through the window's close box must never count as the first button's result, for
    // either dialog.
    EXPECT_NE(ShowAndDo(closed, [](CommErrorDialog& d) { d.Close(); }), 5103);

    MessageDialogWithCheckbox question("?", "?", "?");
    EXPECT_NE(ShowAndDo(question, [](MessageDialogWithCheckbox& d) { d.Close(); }), 5103);
}

TEST(CommErrorDialog, UrlLineIsCutAfter65Characters)
{
    // "URL: " is 5 characters and base is 15, so a URL of 60 characters makes a 65-character line.
    const std::string base = "https://a.test/";  // "URL: " + base = 20 characters
    struct Case {
        size_t urlLength;
        bool cut;
    };
    // 59 and 60 stay whole. 61 is cut to its first 60 characters plus "...", giving a 68-character
    // line. 200 shows the same cut far past the limit.
    for (const Case c : {Case{59, false}, Case{60, false}, Case{61, true}, Case{200, true}}) {
        // Pads base with 'x' so the URL is exactly urlLength bytes long; base is pure ASCII, so
        // that is also its length in characters.
        const std::string url = base + std::string(c.urlLength - base.size(), 'x');
        const wxString line = CommErrorDialog::FormatUrlLine(url);
        if (c.cut) {
            EXPECT_EQ(line, "URL: " + wxString(url.substr(0, 60)) + "...") << c.urlLength;
        } else {
            EXPECT_EQ(line, "URL: " + wxString(url)) << c.urlLength;
        }
    }
    // Characters, not bytes: a cut never splits a multi-byte character.
    const std::string umlauts = "https://ä.test/" + std::string(40, 'x') + "ööööööööö";
    // base holds 15 characters (16 bytes), followed by 40 'x' and 9 'ö': 64 characters. The cut
    // keeps 60 characters, ending in five 'ö', so the line has 5 + 60 + 3 = 68 characters.
    const wxString line = CommErrorDialog::FormatUrlLine(umlauts);
    EXPECT_EQ(line.length(), 68u);
    EXPECT_TRUE(line.EndsWith(wxString::FromUTF8("öööö...")));
    // The dialog's URL label must be built by the same formatter.
    CommErrorDialog dialog(umlauts);
    EXPECT_EQ(dialog.urlText->GetLabel(), line);
}

TEST(Notifications, KindSelectsTheIconAndTheTextIsShownFor30Seconds)
{
    std::vector<NotificationData> shown;
    // The sink takes the notifications in place of the desktop, and is reset to null afterwards so
    // later tests are not caught by it.
    SetNotificationSink([&](const NotificationData& n) { shown.push_back(n); });
    const std::pair<int, int> kinds[] = {
        {0, wxICON_INFORMATION}, {1, wxICON_ERROR}, {2, wxICON_WARNING}, {3, wxICON_INFORMATION}, {-1, wxICON_INFORMATION}};
    for (const auto& [kind, flag] : kinds)
        ShowNotification(wxString::FromUTF8("Zugriff auf die Personenbindung"), kind);
    SetNotificationSink(nullptr);
    ASSERT_EQ(shown.size(), std::size(kinds));
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].iconFlag, kinds[i].second) << "kind " << kinds[i].first;
        EXPECT_EQ(shown[i].title, "calyx Velmora");
        EXPECT_EQ(shown[i].message, "Zugriff auf die Personenbindung");
        EXPECT_EQ(shown[i].timeoutSeconds, 30);
    }
}

TEST(Notifications, SwitchedOffShowsNothingAndLogsEachAttempt)
{
    const std::string logFile = testsupport::Root() + "/notifications.log";
    Logger* logger = Logger::getHandle();
    // The logger writes to a private file so the lines written while notifications are off can be
    // counted.
    logger->Open(logFile);
    logger->level = 4;
    logger->enabled = true;
    SettingsStore::getHandle()->ShowNotification = false;
    int shown = 0;
    SetNotificationSink([&](const NotificationData&) { ++shown; });
    ShowNotification("eins", 0);
    ShowNotification("zwei", 1);
    SetNotificationSink(nullptr);
    // Settings and logger are released before the file is read, and so they do not carry into
    // later tests.
    SettingsStore::Destroy();
    logger->Destroy();

    EXPECT_EQ(shown, 0);
    std::ifstream in(logFile);
    int disabledLines = 0;
    // A line counts only if it carries both the MESSAGE kind and the disabled notice. Two calls
    // must give exactly two such lines, and the sink must see neither.
    for (std::string line; std::getline(in, line);)
        disabledLines += line.find("MESSAGE") != std::string::npos &&
                         line.find("Show Notification disabled") != std::string::npos;
    EXPECT_EQ(disabledLines, 2);
}

TEST(Notifications, DesktopWithoutNotificationServiceDropsItSilently)
{
    // Under the test display there is no notification service. Its failure
    // must reach neither the toolkit's log (whose errors turn into a message
    // box) nor a dialog.
    struct ToolkitLog : wxLog {
        std::vector<std::string> lines;
        void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override
        {
            // Only warnings and more severe records are kept, because lower wxLogLevel values are
            // more severe.
            if (level <= wxLOG_Warning)
                lines.push_back(std::string(text.utf8_str()));
        }
    };
    struct DialogCounter : wxModalDialogHook {
        int shown = 0;
        DialogCounter() { Register(); }
        ~DialogCounter() override { Unregister(); }
        // Enter returns at once without showing anything. A dialog would therefore be counted
        // instead of blocking the test.
        int Enter(wxDialog*) override { ++shown; return wxID_OK; }
        void Exit(wxDialog*) override {}
    };
    auto* log = new ToolkitLog;
    // The previous target is restored before the checks, and the test deletes its own target
    // itself.
    wxLog* previous = wxLog::SetActiveTarget(log);
    DialogCounter dialogs;
    ShowNotification("Es wird eine CMS-Signatur durchgeführt", 0);
    // Pending events and one idle pass are processed, and the log flushed, so any deferred failure
    // handling has run before the checks.
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
    EXPECT_TRUE(log->lines.empty()) << log->lines.front();
    EXPECT_EQ(dialogs.shown, 0);
    delete log;
}

TEST(AppImages, NineSlotsWithTheirSizesAndTheWindowIcon)
{
    // Expected size per slot, in slot order; slots 6 to 8 share one size.
    const wxSize sizes[AppImages::COUNT] = {{32, 32}, {32, 32}, {32, 32}, {32, 32}, {70, 57},
                                            {16, 16}, {159, 63}, {159, 63}, {159, 63}};
    AppImages* images = AppImages::getHandle();
    ASSERT_TRUE(AppImages::Exists());
    // A second getHandle must return the same instance.
    EXPECT_EQ(AppImages::getHandle(), images);
    for (size_t i = 0; i < AppImages::COUNT; ++i) {
        EXPECT_TRUE(images->GetBitmap(i).IsOk()) << i;
        EXPECT_EQ(images->GetBitmap(i).GetSize(), sizes[i]) << i;
    }
    // slot 3 is a copy of slot 2
    const wxImage& two = images->GetImage(2);
    const wxImage& three = images->GetImage(3);
    ASSERT_EQ(two.GetSize(), three.GetSize());
    // Compares the full RGB data of a 32x32 image: 32 × 32 × 3 bytes.
    EXPECT_EQ(0, memcmp(two.GetData(), three.GetData(), 32 * 32 * 3));
    EXPECT_TRUE(images->GetIcon(AppImages::WINDOW_ICON).IsOk());
    // An index equal to COUNT is past the last slot and gives an invalid bitmap rather than a
    // crash.
    EXPECT_FALSE(images->GetBitmap(AppImages::COUNT).IsOk());
    // After Destroy, Exists reports false until the next getHandle.
    AppImages::Destroy();
    EXPECT_FALSE(AppImages::Exists());
}

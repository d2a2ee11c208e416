// The dialog driver against a dialog of its own (shown for real under the
// test display) and message boxes: matching, check boxes, reads, presses,
// unexpected dialogs, unmet steps and the script file format.
#include "tests/support/DialogDriver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

namespace {

using testsupport::DialogDriver;
using testsupport::DialogRecord;
using testsupport::DialogScript;
using testsupport::DialogStep;
using testsupport::RenderedView;

// Control ids of SignDialog and the result code its Sign button ends it with; steps name controls
// by these ids, and the answer string "5010" below reaches the Sign button because kSign is 5010.
constexpr int kConsent = 7001;
constexpr int kName = 7002;
constexpr int kSign = 5010;
constexpr int kSignedResult = 42;

// A dialog with a check box, a text field and a button that ends it with a
// code of its own, but only once the check box is ticked.
class SignDialog : public wxDialog {
public:
    // The controls are children of the dialog, so the window tree destroys them with it and the
    // sizer only lays them out; of their texts, only the static text is expected among the
    // recorded texts.
    SignDialog() : wxDialog(nullptr, wxID_ANY, "Signatur")
    {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(this, wxID_ANY, "Wollen Sie signieren?"));
        sizer->Add(new wxCheckBox(this, kConsent, "Ich stimme zu"));
        sizer->Add(new wxTextCtrl(this, kName, "Anna"));
        sizer->Add(new wxButton(this, kSign, "Sign"));
        sizer->Add(new wxButton(this, wxID_CANCEL, "Abbrechen"));
        SetSizerAndFit(sizer);
        // The event's int is 1 for a tick, so one tick by the driver leaves checkEvents at 1;
        // WorksAShownDialogByIds expects exactly that, so the driver's tick must raise one
        // checkbox event.
        Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) { checkEvents += e.GetInt(); }, kConsent);
        Bind(
            wxEVT_BUTTON,
            [this](wxCommandEvent&) {
                // Unticked, the handler does nothing and the dialog stays modal;
                // ADialogLeftOpenIsReportedAndEnded relies on this.
                if (static_cast<wxCheckBox*>(FindWindow(kConsent))->GetValue())
                    EndModal(kSignedResult);
            },
            kSign);
    }
    int checkEvents = 0;
};

// Collects the driver's failures instead of failing the test.
class Failures {
public:
    // The constructor routes every driver message into messages; the destructor then installs a
    // handler that turns each message into a non-fatal googletest failure.
    Failures()
    {
        DialogDriver::Get().SetFailureHandler([this](const std::string& m) { messages.push_back(m); });
    }
    ~Failures()
    {
        DialogDriver::Get().SetFailureHandler(
            [](const std::string& message) { ADD_FAILURE() << "dialog driver: " << message; });
    }
    std::vector<std::string> messages;
};

// A real modal message box whose caption the caller picks, since steps match on the caption; the
// extended message becomes the second recorded text.
int AskYesNo(const char* caption)
{
    wxMessageDialog box(nullptr, "Zugriff erlauben?", caption, wxYES_NO | wxICON_QUESTION);
    box.SetExtendedMessage("Details");
    return box.ShowModal();
}

TEST(DialogDriver, AnswersMessageBoxesInOrderAndRecordsThem)
{
    // Steps are used in order, so the first box gets Yes and the second No; each step's note is
    // copied into the record of the dialog it answered.
    DialogScript script({testsupport::Answer("yes", "first"), testsupport::Answer("no", "second")});
    EXPECT_EQ(AskYesNo("Eins"), wxID_YES);
    EXPECT_EQ(AskYesNo("Zwei"), wxID_NO);
    const auto records = script.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, "Eins");
    EXPECT_EQ(records[0].cls, "wxMessageDialog");
    EXPECT_EQ(records[0].texts, (std::vector<std::string>{"Zugriff erlauben?", "Details"}));
    EXPECT_TRUE(records[0].style & wxICON_QUESTION);
    EXPECT_EQ(records[0].result, wxID_YES);
    EXPECT_EQ(records[0].note, "first");
    EXPECT_EQ(records[1].result, wxID_NO);
    // step is the index of the step that matched, here 1 for the second answer.
    EXPECT_EQ(records[1].step, 1);
}

TEST(DialogDriver, WorksAShownDialogByIds)
{
    DialogStep step;
    // The anchors make only the exact caption match, while text "signieren" matches part of the
    // static text.
    step.title = "^Signatur$";
    step.text = "signieren";
    step.check = {kConsent};
    // Reads come after the check in the step, so the check box reads "1", the text field its
    // contents and the button its label, as the map below expects.
    step.read = {kConsent, kName, kSign};
    step.press = {kSign};
    step.delayMs = 50;
    DialogScript script({step});
    SignDialog dialog;
    EXPECT_EQ(dialog.ShowModal(), kSignedResult);
    EXPECT_EQ(dialog.checkEvents, 1);
    const auto records = script.Records();
    ASSERT_EQ(records.size(), 1u);
    // A dialog of the program's own class is recorded under the name ClassName makes of its type,
    // while message boxes carry "wxMessageDialog".
    EXPECT_EQ(records[0].cls, testsupport::ClassName(typeid(SignDialog)));
    EXPECT_EQ(records[0].texts, std::vector<std::string>{"Wollen Sie signieren?"});
    EXPECT_EQ(records[0].read, (std::map<int, std::string>{{kConsent, "1"}, {kName, "Anna"}, {kSign, "Sign"}}));
    EXPECT_EQ(records[0].result, kSignedResult);
}

TEST(DialogDriver, AnswerPressesTheButtonWithThatId)
{
    // The answer names the button to press: "cancel" is wxID_CANCEL, "5010" is kSign, which ends
    // the dialog with kSignedResult only because the step ticks the check box.
    for (const char* answer : {"cancel", "5010"}) {
        SCOPED_TRACE(answer);
        DialogStep step;
        step.answer = answer;
        step.check = {kConsent};
        DialogScript script({step});
        SignDialog dialog;
        EXPECT_EQ(dialog.ShowModal(), std::string(answer) == "cancel" ? wxID_CANCEL : kSignedResult);
    }
}

TEST(DialogDriver, OptionalAndRepeatingSteps)
{
    // Trace: the first "Info" box passes over the unmet optional "Nie" step and meets the
    // repeating one; the second "Info" meets it again; "Frage" fails its title, so the plain "yes"
    // step takes it. Answer "ok" gives wxID_OK even on a Yes/No box.
    DialogStep any = testsupport::Answer("ok");
    any.title = "^Info$";
    any.repeat = true;
    DialogStep optional = testsupport::Optional(testsupport::Answer("no"));
    optional.title = "^Nie$";
    DialogScript script({optional, any, testsupport::Answer("yes")});
    EXPECT_EQ(AskYesNo("Info"), wxID_OK);
    EXPECT_EQ(AskYesNo("Info"), wxID_OK);
    // A repeating step lets a later one match.
    EXPECT_EQ(AskYesNo("Frage"), wxID_YES);
}

TEST(DialogDriver, HeldDialogIsShownAndLeftToTheProgram)
{
    DialogStep hold;
    // A held step lets the dialog show and touches nothing; the dialog still gets a record, with
    // the result the program ended it with.
    hold.hold = true;
    DialogScript script({hold});
    SignDialog dialog;
    // The program ends the dialog itself (here: a timer, as a stop request would).
    wxTimer end;
    end.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        EXPECT_TRUE(dialog.IsShown());
        dialog.EndModal(wxID_ABORT);
    });
    // The one-shot timer fires inside ShowModal's event loop, which is why the dialog is still
    // shown when it runs.
    end.StartOnce(200);
    EXPECT_EQ(dialog.ShowModal(), wxID_ABORT);
    const auto records = script.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, wxID_ABORT);
}

TEST(DialogDriver, ReportsUnexpectedDialogsAndUnmetSteps)
{
    // Failures is made before the inner scope, so the script's end, which reports the unmet step,
    // still lands in messages: first the unexpected dialog, then step 0.
    Failures failures;
    {
        DialogStep sign;
        sign.title = "^Signatur$";
        sign.answer = "ok";
        DialogScript script({sign});
        // Not the expected title: ended with Cancel, reported, the step stays unmet.
        EXPECT_EQ(AskYesNo("Fremd"), wxID_CANCEL);
        const auto records = script.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].unexpected);
        EXPECT_EQ(records[0].step, -1);
    }
    ASSERT_EQ(failures.messages.size(), 2u);
    EXPECT_NE(failures.messages[0].find("unexpected modal dialog 'Fremd'"), std::string::npos) << failures.messages[0];
    EXPECT_NE(failures.messages[1].find("did not appear: step 0"), std::string::npos) << failures.messages[1];
}

TEST(DialogDriver, ADialogLeftOpenIsReportedAndEnded)
{
    Failures failures;
    // The end deadline is how long a dialog may stay open after its step; it is saved and put back
    // by hand, because the driver is one shared instance.
    const auto saved = DialogDriver::Get().deadlines;
    DialogDriver::Get().deadlines.end = std::chrono::milliseconds(300);
    DialogStep step;
    step.press = {kSign};  // without the check box ticked the dialog stays open
    DialogScript script({step});
    SignDialog dialog;
    // Pressing Sign unticked leaves the dialog open, so after 300 ms the driver reports "stayed
    // open" and ends it with Cancel.
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    DialogDriver::Get().deadlines = saved;
    ASSERT_EQ(failures.messages.size(), 1u);
    EXPECT_NE(failures.messages[0].find("stayed open"), std::string::npos) << failures.messages[0];
}

// The close request goes to the dialog's own handler; the question it asks
// takes the next step, and a dialog left open by the answer goes on to the
// presses.
TEST(DialogDriver, CloseRequestAndItsQuestion)
{
    constexpr int kClosed = 77;
    for (const char* answer : {"yes", "no"}) {
        SCOPED_TRACE(answer);
        DialogStep step;
        // close sends a close request; the handler vetoes it and asks a question that the second
        // step answers. "yes" ends with kClosed; "no" leaves the dialog open, and the press of
        // Sign, ticked by the check, ends it with kSignedResult.
        step.close = true;
        step.check = {kConsent};
        if (std::string(answer) == "no")
            step.press = {kSign};
        DialogScript script({step, testsupport::Answer(answer, "really close?")});
        SignDialog dialog;
        dialog.Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
            event.Veto();
            if (AskYesNo("Schliessen") == wxID_YES)
                dialog.EndModal(kClosed);
        });
        EXPECT_EQ(dialog.ShowModal(), std::string(answer) == "yes" ? kClosed : kSignedResult);
        const auto records = script.Records();
        ASSERT_EQ(records.size(), 2u);
        // The question ends while SignDialog is still open, so its record comes first.
        EXPECT_EQ(records[0].title, "Schliessen");
    }
}

TEST(DialogDriver, ScriptFileFormat)
{
    // Keys map to fields under other spellings ("class", "delay_ms", "wait_loaded"); a single
    // number for check or source becomes a one-element list, and answer may be a name or a numeric
    // id.
    const auto steps = DialogDriver::ParseScript(
        R"({"steps": [{"title": "^Zugriff", "class": "MessageDialog", "text": "CardChannel", "answer": "yes",
                       "note": "consent", "repeat": true},
                      {"press": [5010], "check": 7001, "read": [7002, 7003], "delay_ms": 100,
                       "wait_loaded": 7004, "optional": true, "answer": 5010, "hold": true,
                       "source": 7004, "close": true, "render": [7004], "find": ["Grüße", "SHA"],
                       "snapshot": "/tmp/x.png"}]})");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].title, "^Zugriff");
    EXPECT_EQ(steps[0].cls, "MessageDialog");
    EXPECT_EQ(steps[0].text, "CardChannel");
    // AnswerId turns an answer name into its wx id and a number into itself, as 5010 shows below.
    EXPECT_EQ(DialogDriver::AnswerId(steps[0].answer), wxID_YES);
    EXPECT_TRUE(steps[0].repeat);
    EXPECT_EQ(steps[0].note, "consent");
    EXPECT_EQ(steps[1].press, std::vector<int>{5010});
    EXPECT_EQ(steps[1].check, std::vector<int>{7001});
    EXPECT_EQ(steps[1].read, (std::vector<int>{7002, 7003}));
    EXPECT_EQ(steps[1].delayMs, 100);
    EXPECT_EQ(steps[1].waitLoaded, 7004);
    EXPECT_TRUE(steps[1].optional);
    EXPECT_TRUE(steps[1].hold);
    EXPECT_FALSE(steps[0].hold);
    EXPECT_EQ(steps[1].source, std::vector<int>{7004});
    EXPECT_TRUE(steps[1].close);
    EXPECT_FALSE(steps[0].close);
    EXPECT_EQ(steps[1].render, std::vector<int>{7004});
    EXPECT_EQ(steps[1].find, (std::vector<std::string>{"Grüße", "SHA"}));
    EXPECT_EQ(steps[1].snapshot, "/tmp/x.png");
    EXPECT_TRUE(steps[0].render.empty());
    EXPECT_EQ(DialogDriver::AnswerId(steps[1].answer), 5010);
    // A bare array of steps is accepted as well as an object with "steps".
    EXPECT_EQ(DialogDriver::ParseScript(R"([{"answer": "no"}])").size(), 1u);

    // Each must throw runtime_error: empty or cut text, steps that are not a list, a step that is
    // not an object, the unknown answer "maybe", and values of the wrong type; find and render
    // take only lists, never a bare value.
    for (const char* bad : {"", "{", R"({"steps": 3})", R"([3])", R"([{"answer": "maybe"}])",
                            R"([{"press": ["x"]}])", R"([{"delay_ms": "x"}])", R"([{"title": []}])",
                            R"([{"find": "x"}])", R"([{"find": [1]}])", R"([{"render": ["x"]}])"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(DialogDriver::ParseScript(bad), std::runtime_error);
    }
}

TEST(DialogDriver, RecordsAreJsonLines)
{
    DialogRecord record;
    record.title = "Zugriff \"auf\" den CardChannel";
    record.cls = "wxMessageDialog";
    record.texts = {"Zeile 1\nZeile 2"};
    record.step = 0;
    record.read = {{5010, "https://localhost/"}};
    record.source = {{5032, "Text \xc3\xa4\n<b>"}};
    RenderedView view;
    view.url = "http://127.0.0.1/secureviewer/t/0";
    view.title = "PDF-Dokument, 2 Seiten";
    view.found = {{"Gr\xc3\xbc\xc3\x9f" "e", 2}};
    view.snapshot = "/tmp/x.png";
    view.width = 794;
    view.height = 1710;
    record.rendered = {{5032, view}};
    record.result = wxID_NO;
    // Newlines in texts and quotes in the title are escaped, so the record stays on one line that
    // parses back.
    const std::string line = DialogDriver::RecordToJson(record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    rapidjson::Document parsed;
    parsed.Parse(line.c_str());
    ASSERT_FALSE(parsed.HasParseError()) << line;
    EXPECT_STREQ(parsed["title"].GetString(), record.title.c_str());
    EXPECT_STREQ(parsed["texts"][0].GetString(), "Zeile 1\nZeile 2");
    // Control ids become string keys of the read, source and rendered objects.
    EXPECT_STREQ(parsed["read"]["5010"].GetString(), "https://localhost/");
    EXPECT_STREQ(parsed["source"]["5032"].GetString(), "Text \xc3\xa4\n<b>");
    const auto& shown = parsed["rendered"]["5032"];
    EXPECT_STREQ(shown["url"].GetString(), view.url.c_str());
    EXPECT_STREQ(shown["title"].GetString(), "PDF-Dokument, 2 Seiten");
    EXPECT_EQ(shown["found"]["Gr\xc3\xbc\xc3\x9f" "e"].GetInt(), 2);
    EXPECT_STREQ(shown["snapshot"].GetString(), "/tmp/x.png");
    EXPECT_EQ(shown["width"].GetInt(), 794);
    EXPECT_EQ(shown["height"].GetInt(), 1710);
    // An error never set is still written, as an empty string.
    EXPECT_STREQ(shown["error"].GetString(), "");
    // The result is written as its answer name, wxID_NO becoming "no".
    EXPECT_STREQ(parsed["answer"].GetString(), "no");
    EXPECT_FALSE(parsed["unexpected"].GetBool());
}

}  // namespace

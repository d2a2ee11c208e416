// The dialog driver: one modal-dialog hook for every test that meets a modal
// dialog, in-process (linked, see tests/support/wx_test_main.cpp) and end to
// end (preloaded into the real program, see DialogDriverModule.cpp).
//
// It answers each modal dialog from a script of steps, records what each
// dialog showed and the answer it got, and reports an unexpected dialog (one
// no step matches) as a failure; such a dialog is ended with wxID_CANCEL
// instead of waiting for a user. Message boxes are answered at once, without
// being shown. Our own dialogs are shown for real and then worked as a user
// would: check boxes ticked, texts read, buttons pressed by their id.
//
// Script (a JSON file for the preloaded driver: a list of steps, or an object
// {"steps": [...]}; in-process the same fields as a DialogStep):
//
//   [
//     {"title": "regex", "class": "regex", "text": "regex",   match (all optional)
//      "answer": "yes" | "no" | "ok" | "cancel" | <id>,        the answer
//      "press": [<id>, ...],                                   buttons pressed in order
//      "check": [<id>, ...],                                   check boxes ticked first
//      "read": [<id>, ...],                                    controls whose text is recorded
//      "source": [<id>, ...],                                  web views whose page source is recorded
//      "render": [<id>, ...],                                  web views whose rendering is recorded
//      "find": ["text", ...],                                  texts counted in each rendered view
//      "snapshot": "path.png",                                 picture of each rendered view's document
//      "close": false,                                         send the window's close request
//      "delay_ms": 0,                                          wait after the dialog is shown
//      "wait_loaded": <id>,                                    wait until that web view has loaded
//      "optional": false,                                      may be skipped
//      "repeat": false,                                        answers any number of dialogs
//      "hold": false,                                          shown and left open
//      "note": "consent question"}                             named in failures
//   ]
//
// Matching: regexes (ECMAScript, searched, not anchored) against the title
// (a message box's caption), the dialog's class (demangled, e.g.
// "wxMessageDialog", "Quillon::CardManagementDialog") and its texts joined by
// newlines (a message box's message and extended message; for other dialogs
// every static text). Steps are used in order: a dialog takes the first step
// from the current one that matches, skipping optional and repeating steps on
// the way; a step that is neither optional nor repeating and does not match
// makes the dialog unexpected. Steps left over at the end that are neither
// optional nor repeating are reported as unmet.
//
// Working a dialog: a message box returns "answer" (a word is the matching
// wxID_YES/NO/OK/CANCEL, a number is returned as it is). Another dialog is
// shown; once it is modal the driver waits "delay_ms", then until the web
// view with id "wait_loaded" has finished loading the address it shows (a
// commit of its current URL followed by a load event, a failed load of it,
// or a URL that has stayed put for five seconds without either; about:blank
// always takes the five seconds, since a view shows it before the page it is
// sent to; a step with "render" waits for a real load end, never for the
// five seconds), records what each web view of "render" shows (below), ticks
// "check", reads "read" (a web view's URL, a
// check box's state "0"/"1", a text control's value, else the label), keeps
// the page source of each web view in "source" (the bytes the page was served
// with, as text), sends the close request when "close" is set (a question it
// asks is answered by the next step), presses each of "press" (a button
// command event, as a click sends; the step first waits, as long as for a
// load, until those buttons are enabled), and then, if the dialog is still modal,
// presses the button whose id "answer" gives, or ends the dialog with that
// id when it has no such button. Every wait has a deadline, scaled like every
// wait of a test (the dialog is then ended with wxID_CANCEL and a failure
// reported). A "hold" step shows
// the dialog (a message box too) and leaves it open for the program to end,
// e.g. a question that is open when the program is told to stop; it is
// recorded with the result it ended with.
//
// What a view shows is taken from the web engine's side, without running
// anything in the page (the secure viewer keeps page script off, and the
// engine then runs no script of its host either): the document's title, the
// number of times each "find" text occurs in the rendered text (the engine's
// find-in-page), and a picture of the whole rendered document, written as
// PNG to "snapshot" (with "-<id>" before ".png" when several views are
// rendered) with its size in pixels.
//
// Record: one entry per dialog: title, class, texts, style (message boxes),
// the step used (-1 when unexpected), the values read, the page sources, the
// renderings, and the result the dialog returned. The preloaded driver writes
// each as one JSON line {"title", "class", "texts", "style", "step", "note",
// "read", "source", "rendered", "result", "answer", "unexpected"}, where
// "rendered" maps each view id to {"url", "title", "found": {text: count},
// "snapshot", "width", "height", "error"}; failures as {"error": "..."}.
//
// Preloading (done by tests/support/tessera_harness.py, Tessera(dialogs=...)):
//   LD_PRELOAD=build/tests/libtessera_dialog_driver_preload.so
//   TESSERA_TEST_DIALOG_SCRIPT=<script file>  TESSERA_TEST_DIALOG_RECORD=<record file>
// Only the test harness sets these; the program itself has no switch that
// skips a confirmation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <wx/modalhook.h>
#include <wx/window.h>

class wxDialog;
class wxWebView;

namespace testsupport {
class DialogWorker;
}

namespace testsupport {

struct DialogStep {
    std::string title;      // regex on the title / caption
    std::string cls;        // regex on the demangled class name
    std::string text;       // regex on the texts joined by newlines
    std::string answer;     // "yes", "no", "ok", "cancel" or a number; empty: none
    std::vector<int> press;
    std::vector<int> check;
    std::vector<int> read;
    std::vector<int> source;  // web views whose page source is recorded
    std::vector<int> render;  // web views whose rendering is recorded
    std::vector<std::string> find;  // texts counted in each rendered view
    std::string snapshot;     // PNG file of each rendered view's document
    bool close = false;       // send the close request after reading
    int delayMs = 0;
    int waitLoaded = 0;     // id of a web view, 0: none
    bool optional = false;
    bool repeat = false;
    bool hold = false;
    std::string note;
    // In-process only: works the dialog instead of (message boxes) or before
    // (other dialogs) the fixed answer. For a message box its result is the
    // answer; for another dialog a result other than wxID_NONE ends the
    // dialog with it if the work left it open.
    std::function<int(wxDialog*)> work;
};

// What a web view showed (see "render" above).
struct RenderedView {
    std::string url;
    std::string title;
    std::map<std::string, int> found;  // find text -> occurrences
    std::string snapshot;              // file written, empty when none
    int width = 0;                     // the document's picture, pixels
    int height = 0;
    std::string error;                 // what could not be taken
};

struct DialogRecord {
    std::string title;
    std::string cls;
    std::vector<std::string> texts;
    long style = 0;
    int step = -1;
    std::string note;
    std::map<int, std::string> read;
    std::map<int, std::string> source;
    std::map<int, RenderedView> rendered;
    int result = 0;
    bool unexpected = false;
};

class DialogDriver : public wxModalDialogHook {
public:
    static DialogDriver& Get();

    // Reports failures (unexpected dialogs, unmet steps, passed deadlines).
    void SetFailureHandler(std::function<void(const std::string&)> handler);
    // Receives every record as it is complete.
    void SetRecordSink(std::function<void(const DialogRecord&)> sink);

    // The steps in force, used from the one at position on.
    void SetSteps(std::vector<DialogStep> steps, size_t position = 0);
    const std::vector<DialogStep>& Steps() const { return steps; }
    size_t Position() const { return position; }
    const std::vector<DialogRecord>& Records() const { return records; }
    // Reports the steps left that are neither optional nor repeating.
    void CheckAllUsed();
    void Fail(const std::string& message);

    // Parses a script (see above); throws std::runtime_error on bad input.
    static std::vector<DialogStep> ParseScript(const std::string& json);
    static std::string RecordToJson(const DialogRecord& record);
    static std::string ErrorToJson(const std::string& message);
    static int AnswerId(const std::string& answer);  // wxID_NONE when empty or unknown

    // How long a shown dialog may take to become modal, to load its web view
    // (and to enable the buttons a step presses), and to end once it has been
    // worked; each scaled by the tests' time scale (tests/support/Deadline.h),
    // in the program too, since these are waits for its work.
    struct Deadlines {
        std::chrono::milliseconds show{20000};
        std::chrono::milliseconds load{30000};
        std::chrono::milliseconds end{20000};
    };
    Deadlines deadlines;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    friend class DialogWorker;
    DialogDriver() = default;
    ~DialogDriver() override;
    int Choose(const DialogRecord& seen);
    void Finish(wxDialog* dialog, DialogRecord record);

    std::vector<DialogStep> steps;
    size_t position = 0;
    std::vector<DialogRecord> records;
    std::map<wxDialog*, DialogRecord> open;
    std::map<wxDialog*, std::unique_ptr<DialogWorker>> workers;
    std::function<void(const std::string&)> failure;
    std::function<void(const DialogRecord&)> sink;
};

// In-process tests: the steps in force while the object lives (the ones
// before are restored afterwards); unmet steps are reported when it ends.
class DialogScript {
public:
    explicit DialogScript(std::vector<DialogStep> steps);
    ~DialogScript();
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;
    // The dialogs seen since the script began.
    std::vector<DialogRecord> Records() const;

private:
    std::vector<DialogStep> savedSteps;
    size_t savedPosition;
    size_t firstRecord;
};

// The demangled name of a type, as steps match it.
std::string ClassName(const std::type_info& type);

// A message box answered at once.
DialogStep Answer(const std::string& answer, const std::string& note = {});
// A message box whose answer comes from work.
DialogStep AnswerBy(std::function<int(wxDialog*)> work, const std::string& note = {});
// A dialog of class T (shown for real) worked by work.
template <class T>
DialogStep Work(std::function<int(T*)> work, const std::string& note = {})
{
    DialogStep step;
    step.cls = "^" + ClassName(typeid(T)) + "$";
    step.note = note;
    step.work = [work = std::move(work)](wxDialog* dialog) { return work(static_cast<T*>(dialog)); };
    return step;
}
// A dialog of class T (shown for real) ended with answer, e.g. "cancel".
template <class T>
DialogStep Dismiss(const std::string& answer, const std::string& note = {})
{
    DialogStep step;
    step.cls = "^" + ClassName(typeid(T)) + "$";
    step.answer = answer;
    step.note = note;
    return step;
}
DialogStep Optional(DialogStep step);

// What view shows now, taken as a "render" step takes it (find counts, and
// a picture written to snapshot unless that is empty), for a test's work on
// a dialog that changes what the view shows after the driver's own look.
// Runs the toolkit's events until the engine has answered or the scaled
// limit passed.
RenderedView Render(wxWebView* view, std::vector<std::string> find, const std::string& snapshot = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Clicks a button as the user would: once it is enabled (a wait as long as
// for a load), its command event reaches the handlers.
void Click(wxWindow* button);

}  // namespace testsupport

// Runs code with the steps in force, e.g.
//   DRIVE_DIALOGS(ok = Ask(), testsupport::Answer("yes", "consent question"));
#define DRIVE_DIALOGS(code, ...)                                   \
    do {                                                           \
        ::testsupport::DialogScript driveDialogsScript({__VA_ARGS__}); \
        code;                                                      \
    } while (0)

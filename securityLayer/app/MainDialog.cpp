/*
 * Builds the hidden frame that owns the MainObject. Build initializes the object, which starts its
 * servers, schedules one update check and follows desktop session changes. Console connect and
 * disconnect then start and stop the servers. Closing lets the object put off Destroy until a
 * running request has returned.
 */
#include "securityLayer/app/MainDialog.h"

#include <wx/panel.h>
#include <wx/sizer.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/CommandEvents.h"
#include "libs/common/Constants.h"

wxBEGIN_EVENT_TABLE(MainDialog, wxFrame)
    EVT_CLOSE(MainDialog::OnClose)
    EVT_SHOW(MainDialog::OnShow)
wxEND_EVENT_TABLE()

namespace {
// wxFRAME_NO_TASKBAR keeps the frame out of the taskbar, and Build hides it, so the user never
// sees it.
constexpr long kFrameStyle = wxCAPTION | wxCLOSE_BOX | wxCLIP_CHILDREN | wxFRAME_NO_TASKBAR;
}

MainDialog::MainDialog(wxEvtHandler* application)
    : wxFrame(nullptr, wxID_ANY, "tessera", wxDefaultPosition, wxSize(250, 230), kFrameStyle, "tessera"),
      mainObject(application)
{
    Build();
}

MainDialog::MainDialog(wxEvtHandler* application, MainObject::Environment environment,
                       const QuillonTimer::TimerTiming& timing)
    : wxFrame(nullptr, wxID_ANY, "tessera", wxDefaultPosition, wxSize(250, 230), kFrameStyle, "tessera"),
      mainObject(application, std::move(environment), timing)
{
    Build();
}

void MainDialog::Build()
{
    mainObject.Init();
    // This is a single-shot event that is due 10 timer units after Init, which is 10 s with the
    // default timing. It fires on a timer thread, and owner is the application given to the
    // constructor.
    mainObject.timer.AddEvent(kUpdateCheckDelaySeconds, true, &MainDialog::CheckUpdateEvt, mainObject.owner);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    sizer->Add(panel, 1);
    SetSizer(sizer);
    Centre();
    Hide();
    // The desktop session's notifications reach OnSessionChange on the GUI
    // thread; without a bus or session this is logged once and nothing more.
    sessionWatcher.Start(
        [this](platform::SessionChange change) {
            // Maps the platform's enumeration onto the numeric codes that OnSessionChange expects.
            switch (change) {
            case platform::SessionChange::ConsoleConnect: OnSessionChange(SESSION_CONSOLE_CONNECT); break;
            case platform::SessionChange::ConsoleDisconnect: OnSessionChange(SESSION_CONSOLE_DISCONNECT); break;
            case platform::SessionChange::Lock: OnSessionChange(SESSION_LOCK); break;
            case platform::SessionChange::Unlock: OnSessionChange(SESSION_UNLOCK); break;
            }
        },
        [](const std::string& text) { Logger::getHandle()->Message(text); });
}

MainDialog::~MainDialog()
{
    Logger::getHandle()->Debug("dtor: MainDialog");
    // Shutdown is set first so that StopAllServers does not resume the event queue after it has
    // woken the waiting handlers.
    mainObject.SetShutdown();
    mainObject.StopAllServers();
    sessionWatcher.Stop();
}

void MainDialog::CheckUpdateEvt(void* userData)
{
    Logger::getHandle()->Debug("CheckUpdateEvt");
    // This runs on a timer thread, not the GUI thread, so the work goes to the application as a
    // posted command event.
    PostCommandEvent(static_cast<wxEvtHandler*>(userData), ID_UPDATE_TIMER_EVENT);
}

void MainDialog::OnSessionChange(int eventCode)
{
    // A repeated console connect restarts no server that is still running, because StartAllServers
    // skips running ones.
    switch (eventCode) {
    case SESSION_CONSOLE_CONNECT:
        Logger::getHandle()->Message("WTS_CONSOLE_CONNECT");
        mainObject.StartAllServers();
        break;
    case SESSION_CONSOLE_DISCONNECT:
        Logger::getHandle()->Message("WTS_CONSOLE_DISCONNECT");
        mainObject.StopAllServers();
        break;
    case SESSION_LOCK:
        Logger::getHandle()->Message("WTS_SESSION_LOCK");
        break;
    case SESSION_UNLOCK:
        Logger::getHandle()->Message("WTS_SESSION_UNLOCK");
        break;
    default:
        break;
    }
}

void MainDialog::RequestClose()
{
    Logger::getHandle()->Message("WM_CLOSE");
    // A forced close cannot be vetoed, but OnClose still decides when Destroy runs.
    Close(true);
}

void MainDialog::OnClose(wxCloseEvent&)
{
    Logger::getHandle()->Debug("dtor: OnClose");
    // A request still running (in one of its dialogs) has this frame's main
    // object on its stack: destroy the frame only after it returned.
    mainObject.CloseWhenIdle([this] { Destroy(); });
}

void MainDialog::OnShow(wxShowEvent& event)
{
    Logger::getHandle()->Debug("OnShow");
    // Skip lets the default handling of the show event continue.
    event.Skip();
}

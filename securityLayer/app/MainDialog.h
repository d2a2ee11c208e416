// MainDialog: the hidden top-level frame "tessera", the anchor of the process.
// Its construction starts the servers and the timer; closing it ends the
// program. It is never shown.
#pragma once

#include <wx/frame.h>

#include "platform/DesktopSession.h"
#include "securityLayer/app/MainObject.h"

class MainDialog : public wxFrame {
public:
    // Seconds after start until the update check is due.
    static constexpr int kUpdateCheckDelaySeconds = 10;

    // Desktop session changes (the event codes of the session notifications).
    enum SessionChange {
        SESSION_CONSOLE_CONNECT = 1,
        SESSION_CONSOLE_DISCONNECT = 2,
        SESSION_LOCK = 7,
        SESSION_UNLOCK = 8,
    };

    // application receives the command events (5002, 5029); not owned.
    explicit MainDialog(wxEvtHandler* application);
    MainDialog(wxEvtHandler* application, MainObject::Environment environment,
               const QuillonTimer::TimerTiming& timing = QuillonTimer::TimerTiming());
    ~MainDialog() override;

    // The timer callback: posts ID_UPDATE_TIMER_EVENT to userData (the application).
    static void CheckUpdateEvt(void* userData);

    // A desktop session change: console connect starts the servers, console
    // disconnect stops them, lock and unlock are only logged.
    void OnSessionChange(int eventCode);
    // A request from outside to end the program (a stop signal): logged, then
    // the frame is closed as by its close box.
    void RequestClose();

    MainObject& GetMainObject() { return mainObject; }

    MainObject mainObject;

private:
    void Build();

    // Follows the desktop session from construction until destruction.
    platform::DesktopSessionWatcher sessionWatcher;
    void OnClose(wxCloseEvent& event);
    void OnShow(wxShowEvent& event);

    wxDECLARE_EVENT_TABLE();
};

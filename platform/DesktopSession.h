// Notifications of the desktop session this process runs in: the session
// turning inactive or active (another user took the console, or it came
// back) and the session being locked or unlocked.
//
// The session is the login manager's (org.freedesktop.login1 on the system
// bus): XDG_SESSION_ID when set, else the session of this process. The
// watcher follows its Active property and its Lock and Unlock signals. It
// delivers on the main loop of the thread that started it (the toolkit's
// GUI thread), never on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class SessionChange {
    ConsoleConnect,     // Active turned true
    ConsoleDisconnect,  // Active turned false
    Lock,
    Unlock,
};

class DesktopSessionWatcher {
public:
    using Handler = std::function<void(SessionChange)>;
    using LogFunction = std::function<void(const std::string&)>;

    DesktopSessionWatcher();
    ~DesktopSessionWatcher();
    DesktopSessionWatcher(const DesktopSessionWatcher&) = delete;
    DesktopSessionWatcher& operator=(const DesktopSessionWatcher&) = delete;

    // Subscribes to the session's notifications; onChange is called for each
    // one. Without a system bus or without a session the reason is passed to
    // log once and false is returned: nothing is followed then. A second
    // call while subscribed changes nothing.
    bool Start(Handler onChange, LogFunction log);
    // Unsubscribes; onChange is not called any more. Nothing happens when
    // nothing is subscribed.
    void Stop();
    bool IsWatching() const;

    // What the bus callbacks reach (defined in the source only).
    struct State;

private:
    std::shared_ptr<State> state;
};

}  // namespace platform

// Desktop notifications of tessera: balloons titled "calyx Velmora" shown for
// 30 seconds, switched off by the setting "ShowNotification".
#pragma once

#include <functional>

#include <wx/string.h>

enum NotificationKind {
    NOTIFICATION_INFO = 0,   // anything other than 1 and 2 is information
    NOTIFICATION_ERROR = 1,
    NOTIFICATION_WARNING = 2,
};

// Shows the text (already translated by the caller) as a desktop notification
// of the application unless the setting "ShowNotification" is off, in which
// case the attempt is only logged ("Show Notification disabled"). A
// notification the desktop cannot show is lost silently. GUI thread.
void ShowNotification(const wxString& text, int kind);

// What a shown notification consists of (title, message, toolkit icon flag,
// timeout in seconds).
struct NotificationData {
    wxString title;
    wxString message;
    int iconFlag = 0;
    int timeoutSeconds = 0;
};

// Replaces the desktop with a receiver of the notifications (tests); an empty
// function restores the desktop. Thread-safe.
void SetNotificationSink(std::function<void(const NotificationData&)> sink);

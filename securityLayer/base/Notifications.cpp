#include "securityLayer/base/Notifications.h"

#include <deque>
#include <memory>
#include <mutex>

#include <wx/intl.h>
#include <wx/log.h>
#include <wx/notifmsg.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/SettingsStore.h"

namespace {

constexpr int NOTIFICATION_TIMEOUT_SECONDS = 30;
// Shown notifications are kept alive for a while: the desktop may still
// refer to them (and their close events) after Show() returned.
constexpr size_t KEPT_NOTIFICATIONS = 8;

// The process-wide notifier: created on first use, lives until the process ends.
class Notifier {
public:
    static Notifier& Get()
    {
        static Notifier* instance = new Notifier;  // never destroyed: no toolkit calls at static exit
        return *instance;
    }

    void SetSink(std::function<void(const NotificationData&)> newSink)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sink = std::move(newSink);
    }

    void Show(const wxString& text, int kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!Enabled()) {
            Logger::getHandle()->Message("Show Notification disabled");
            return;
        }
        NotificationData data;
        data.title = _("calyx Velmora");
        data.message = text;
        data.iconFlag = kind == NOTIFICATION_ERROR     ? wxICON_ERROR
                        : kind == NOTIFICATION_WARNING ? wxICON_WARNING
                                                       : wxICON_INFORMATION;
        data.timeoutSeconds = NOTIFICATION_TIMEOUT_SECONDS;
        if (sink) {
            sink(data);
            return;
        }
        // A desktop without a notification service must not turn into an
        // error box: failures are dropped silently.
        wxLogNull noLog;
        auto message = std::make_unique<wxNotificationMessage>(data.title, data.message, nullptr,
                                                               data.iconFlag);
        message->Show(data.timeoutSeconds);
        shown.push_back(std::move(message));
        while (shown.size() > KEPT_NOTIFICATIONS)
            shown.pop_front();
    }

private:
    static bool Enabled() { return SettingsStore::getHandle()->ShowNotification; }

    std::mutex mutex;
    std::function<void(const NotificationData&)> sink;
    std::deque<std::unique_ptr<wxNotificationMessage>> shown;
};

}  // namespace

void ShowNotification(const wxString& text, int kind)
{
    Notifier::Get().Show(text, kind);
}

void SetNotificationSink(std::function<void(const NotificationData&)> sink)
{
    Notifier::Get().SetSink(std::move(sink));
}

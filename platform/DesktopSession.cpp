/*
 * Follows one login-manager session over a system-bus connection of its own. Start resolves the
 * manager's unique bus name and the session's object path with blocking calls, subscribes to
 * PropertiesChanged, Lock and Unlock from that sender and path, and reads Active once. Signals and
 * the deferred Active read arrive on the main loop of the starting thread. They reach the shared
 * State only through heap-allocated weak references, so anything queued after Stop or destruction
 * finds the State gone or its handler cleared. Release clears the handler, drops the
 * subscriptions, cancels pending calls and closes the connection, so a later Start begins fresh.
 */
#include "platform/DesktopSession.h"

#include <cstdlib>
#include <cstring>

#include <gio/gio.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Every call on the bus is answered within this time or given up.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of error, which may be null, and frees it after copying its message.
std::string TakeMessage(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

}  // namespace

struct DesktopSessionWatcher::State {
    GDBusConnection* connection = nullptr;
    GCancellable* cancellable = nullptr;
    std::string loginOwner;  // unique bus name of the login manager
    std::string sessionPath;
    guint subscriptions[3] = {0, 0, 0};
    // Starts true and is reset to true by Release; Start overwrites it from a direct read without
    // reporting, so only later changes reach the handler.
    bool active = true;
    Handler onChange;
};

namespace {

using StatePtr = std::shared_ptr<DesktopSessionWatcher::State>;

// What the bus callbacks get: a weak reference, so that a callback that is
// still queued after Stop (or after the watcher is gone) finds nothing.
using StateRef = std::weak_ptr<DesktopSessionWatcher::State>;

// Destroy notifier for each subscription's user data; GIO calls it once the subscription is
// removed, which frees that subscription's StateRef.
void FreeStateRef(gpointer data) { delete static_cast<StateRef*>(data); }

void Deliver(const StatePtr& state, SessionChange change)
{
    // The handler may stop the watcher: call a copy.
    const DesktopSessionWatcher::Handler handler = state->onChange;
    if (handler)
        handler(change);
}

void ApplyActive(const StatePtr& state, bool active)
{
    // Equal values are dropped, so a signal that repeats the current Active value, or a re-read
    // that finds it unchanged, reports nothing.
    if (active == state->active)
        return;
    state->active = active;
    Deliver(state, active ? SessionChange::ConsoleConnect : SessionChange::ConsoleDisconnect);
}

void OnActiveRead(GObject* source, GAsyncResult* result, gpointer data)
{
    // The reference was allocated by ReadActiveLater for this one call; taking it here frees it on
    // every return path, including a cancelled call.
    std::unique_ptr<StateRef> ref(static_cast<StateRef*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply)
        return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const StatePtr state = ref->lock();
    if (state && state->onChange && value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        ApplyActive(state, g_variant_get_boolean(value));
    if (value)
        g_variant_unref(value);
    g_variant_unref(reply);
}

void ReadActiveLater(const StatePtr& state)
{
    g_dbus_connection_call(state->connection, state->loginOwner.c_str(), state->sessionPath.c_str(),
                           kPropertiesInterface, "Get", g_variant_new("(ss)", kSessionInterface, "Active"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                           state->cancellable, OnActiveRead, new StateRef(state));
}

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
              GVariant* parameters, gpointer data)
{
    const StatePtr state = static_cast<StateRef*>(data)->lock();
    if (!state || !state->onChange || !signal)
        return;
    if (std::strcmp(signal, "Lock") == 0) {
        Deliver(state, SessionChange::Lock);
        return;
    }
    if (std::strcmp(signal, "Unlock") == 0) {
        Deliver(state, SessionChange::Unlock);
        return;
    }
    // PropertiesChanged carries the interface name, the changed values and the names of properties
    // whose values were left out; a message of any other shape is ignored.
    if (std::strcmp(signal, "PropertiesChanged") != 0 ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    // @a{sv} and ^a&s hand out a new variant reference and a newly allocated array, both released
    // below; &s only borrows the interface string from parameters.
    g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
    if (interface && std::strcmp(interface, kSessionInterface) == 0) {
        gboolean active = FALSE;
        // A property sent without its value appears only in the invalidated list; its value must
        // then be fetched, which ReadActiveLater does without blocking the loop.
        if (g_variant_lookup(changed, "Active", "b", &active)) {
            ApplyActive(state, active);
        } else {
            for (const gchar** name = invalidated; name && *name; ++name)
                if (std::strcmp(*name, "Active") == 0) {
                    ReadActiveLater(state);
                    break;
                }
        }
    }
    g_variant_unref(changed);
    g_free(invalidated);
}

// A synchronous call on the bus; null (and the reason in error) on failure.
GVariant* Call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* arguments, const char* replyType, std::string& error)
{
    GError* failure = nullptr;
    // NO_AUTO_START keeps the call from launching a service when nobody owns the name; the call
    // blocks for at most kCallTimeoutMs.
    GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, arguments,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &failure);
    if (!reply)
        error = TakeMessage(failure);
    return reply;
}

void Release(DesktopSessionWatcher::State& state)
{
    // Clearing the handler first means that any weak reference still locking the State after this
    // point delivers nothing.
    state.onChange = nullptr;
    if (state.connection) {
        for (guint& id : state.subscriptions) {
            if (id)
                g_dbus_connection_signal_unsubscribe(state.connection, id);
            id = 0;
        }
    }
    if (state.cancellable) {
        // Cancelling aborts an Active read still in flight; its callback still runs, sees no reply
        // and frees its StateRef.
        g_cancellable_cancel(state.cancellable);
        g_object_unref(state.cancellable);
        state.cancellable = nullptr;
    }
    if (state.connection) {
        g_dbus_connection_close(state.connection, nullptr, nullptr, nullptr);
        g_object_unref(state.connection);
        state.connection = nullptr;
    }
    state.loginOwner.clear();
    state.sessionPath.clear();
    state.active = true;
}

}  // namespace

DesktopSessionWatcher::DesktopSessionWatcher() : state(std::make_shared<State>()) {}

DesktopSessionWatcher::~DesktopSessionWatcher() { Stop(); }

bool DesktopSessionWatcher::IsWatching() const { return state->connection != nullptr; }

bool DesktopSessionWatcher::Start(Handler onChange, LogFunction log)
{
    // A watcher that is already running keeps its first handler; the new handler and log are not
    // used.
    if (state->connection)
        return true;
    const auto report = [&log](const std::string& text) {
        if (log)
            log(text);
    };

    // A connection of its own: the shared one would end the process when the
    // bus goes away.
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &failure);
    GDBusConnection* connection = nullptr;
    if (address) {
        // AUTHENTICATION_CLIENT together with MESSAGE_BUS_CONNECTION makes the connection
        // authenticate and register with the bus daemon, which gives it a unique name and lets it
        // receive signals.
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        g_free(address);
    }
    if (!connection) {
        report("desktop session: no system bus (" + TakeMessage(failure) + "), session changes are not followed");
        return false;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    // The login manager's unique name: only its signals count.
    std::string error;
    std::string owner;
    // GetNameOwner fails when no process holds the login manager's name; owner then stays empty,
    // the session lookup is skipped, and error keeps the bus's reason.
    if (GVariant* reply = Call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", g_variant_new("(s)", kLoginName), "(s)", error)) {
        const gchar* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        owner = name ? name : "";
        g_variant_unref(reply);
    }
    std::string path;
    if (!owner.empty()) {
        const char* sessionId = std::getenv("XDG_SESSION_ID");
        // XDG_SESSION_ID, when set and non-empty, names the session directly; otherwise the
        // manager is asked for the session that contains this process id.
        GVariant* reply =
            sessionId && *sessionId
                ? Call(connection, owner.c_str(), kManagerPath, kManagerInterface, "GetSession",
                       g_variant_new("(s)", sessionId), "(o)", error)
                : Call(connection, owner.c_str(), kManagerPath, kManagerInterface, "GetSessionByPID",
                       g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)", error);
        if (reply) {
            const gchar* object = nullptr;
            g_variant_get(reply, "(&o)", &object);
            path = object ? object : "";
            g_variant_unref(reply);
        }
    }
    // Here error holds the message of the call that failed; the connection is closed synchronously
    // because nothing has been stored in State yet.
    if (path.empty()) {
        report("desktop session: no session of this process (" + error + "), session changes are not followed");
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return false;
    }

    state->connection = connection;
    state->cancellable = g_cancellable_new();
    state->loginOwner = owner;
    state->sessionPath = path;
    state->onChange = std::move(onChange);
    // Each subscription filters on the owner's unique name, the session path and the interface,
    // and owns a StateRef of its own that FreeStateRef frees.
    state->subscriptions[0] = g_dbus_connection_signal_subscribe(
        connection, owner.c_str(), kPropertiesInterface, "PropertiesChanged", path.c_str(), kSessionInterface,
        G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, new StateRef(state), FreeStateRef);
    state->subscriptions[1] =
        g_dbus_connection_signal_subscribe(connection, owner.c_str(), kSessionInterface, "Lock", path.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, new StateRef(state),
                                           FreeStateRef);
    state->subscriptions[2] =
        g_dbus_connection_signal_subscribe(connection, owner.c_str(), kSessionInterface, "Unlock", path.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, new StateRef(state),
                                           FreeStateRef);
    // The state now; a change from here on arrives as a signal.
    if (GVariant* reply = Call(connection, owner.c_str(), path.c_str(), kPropertiesInterface, "Get",
                               g_variant_new("(ss)", kSessionInterface, "Active"), "(v)", error)) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            state->active = g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
    }
    // Returns true even when the Active read failed; active then stays true until a change
    // arrives.
    report("desktop session: following " + path);
    return true;
}

void DesktopSessionWatcher::Stop() { Release(*state); }

}  // namespace platform

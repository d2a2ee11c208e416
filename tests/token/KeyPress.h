// Keys pressed in a window of this process, delivered to the window's widget
// as the toolkit delivers what the keyboard sends. The tests share one
// display, where the keyboard focus belongs to whichever test's window took
// it last: a key synthesised for the whole display may reach another
// process's window. A key given to a top-level window goes on, as a real one
// does, to the widget that has the focus within it.
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>

namespace viewertest {

// Presses and releases the key keyval in widget.
inline void PressKey(GtkWidget* widget, guint keyval)
{
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = code;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    }
}

}  // namespace viewertest

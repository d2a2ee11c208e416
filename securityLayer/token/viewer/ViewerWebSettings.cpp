#include "securityLayer/token/viewer/ViewerWebSettings.h"

#include <webkit2/webkit2.h>

namespace secureviewer {

namespace {

void SetIfPresent(WebKitSettings* settings, const char* property, gboolean value)
{
    // Properties the engine has retired (plug-ins, Java) are still set where
    // they exist, without the deprecated setters.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), property))
        g_object_set(G_OBJECT(settings), property, value, nullptr);
}

}  // namespace

void ApplyViewerSettings(WebKitSettings* settings)
{
    // Script runs only as the host's own, in a world of its own (the drawn
    // page's check): the page's script elements, event handler attributes
    // and script addresses stay off, as the content policy keeps them too.
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    SetIfPresent(settings, "enable-plugins", FALSE);
    SetIfPresent(settings, "enable-java", FALSE);
    SetIfPresent(settings, "enable-offline-web-application-cache", FALSE);
    SetIfPresent(settings, "enable-dns-prefetching", FALSE);
    // Small print (an 8-pt line, an 80 % footnote) is drawn at the reading
    // size; a size of zero stays zero, and the drawn page's check judges it.
    webkit_settings_set_minimum_font_size(settings, READING_FLOOR_PX);
}

}  // namespace secureviewer

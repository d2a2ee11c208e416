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

// The viewport takes its overflow from the root, or from the body when the
// root's is visible: with both visible it scrolls what overflows it, and the
// body, no longer a clip, lets its content overflow into the view as well.
extern const char* const VIEWER_USER_SHEET = "html,body{overflow:visible!important}";

void AddViewerUserSheet(WebKitWebView* view)
{
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (!content)
        return;
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(VIEWER_USER_SHEET, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
}

}  // namespace secureviewer

/*
 * Converts message ids to translated UTF-8 text through the wxWidgets catalogue, and escapes text
 * for XML output.
 */
#include "securityLayer/slcore/EngineText.h"

#include <wx/intl.h>
#include <wx/translation.h>

std::string TranslateText(const std::string& messageId)
{
    const wxString id = wxString::FromUTF8(messageId.data(), messageId.size());
    // FromUTF8 gives an empty string for invalid UTF-8; the id is then returned unchanged rather
    // than an empty id being translated.
    if (id.empty() && !messageId.empty())
        return messageId;
    const wxString translated = wxGetTranslation(id);
    const wxScopedCharBuffer utf8 = translated.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

std::string XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

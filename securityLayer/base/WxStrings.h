// Toolkit strings to narrow UTF-8 strings (the toolkit stays out of libs/).
#pragma once

#include <string>

#include <wx/string.h>

// The toolkit string as UTF-8, up to the first NUL character.
inline std::string WxToStdString(const wxString& text)
{
    const wxScopedCharBuffer buffer = text.utf8_str();
    if (buffer.data() == nullptr)
        return std::string();
    std::string out(buffer.data(), buffer.length());
    const size_t nul = out.find('\0');
    if (nul != std::string::npos)
        out.resize(nul);
    return out;
}

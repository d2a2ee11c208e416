/*
 * Posts command events to a window handler, and compares dotted versions by splitting each into
 * four numeric parts and comparing them from left to right.
 */
#include "securityLayer/app/CommandEvents.h"

#include <climits>
#include <string>

#include <wx/event.h>
#include <wx/tokenzr.h>

#include "libs/logging/LibLogging.h"

void PostCommandEvent(wxEvtHandler* destination, int id)
{
    if (!destination) {
        Logger::getHandle()->Error("PostCommandEvent: no destination for event " + std::to_string(id));
        return;
    }
    wxCommandEvent event(wxEVT_MENU, id);
    wxPostEvent(destination, event);
}

namespace {

// The value of the leading decimal digits of part (0 without any). Values too
// large for a long saturate instead of wrapping.
long PartValue(const wxString& part)
{
    long value = 0;
    for (wxUniChar c : part) {
        if (c < '0' || c > '9')
            break;
        const int digit = static_cast<int>(c.GetValue() - '0');
        // The check runs before multiplying, so value * 10 + digit never goes past LONG_MAX. Once
        // a part saturates, the function returns at once and its remaining digits are ignored.
        if (value > (LONG_MAX - digit) / 10)
            return LONG_MAX;
        value = value * 10 + digit;
    }
    return value;
}

void SplitVersion(const wxString& text, long (&parts)[4])
{
    wxStringTokenizer tokens(text, ".");
    for (long& part : parts)
        part = tokens.HasMoreTokens() ? PartValue(tokens.GetNextToken()) : 0;
}

}  // namespace

int CompareVersion(const wxString& a, const wxString& b)
{
    long left[4];
    long right[4];
    SplitVersion(a, left);
    SplitVersion(b, right);
    // The first part that differs decides the result, so 1.10 is higher than 1.9 because 10 > 9.
    for (int i = 0; i < 4; ++i) {
        if (left[i] > right[i])
            return 1;
        if (left[i] < right[i])
            return -1;
    }
    return 0;
}

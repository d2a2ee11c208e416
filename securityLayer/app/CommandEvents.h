// Small helpers shared across tessera: posting a command event to the
// application from any thread, and comparing dotted version numbers.
#pragma once

#include <wx/string.h>

class wxEvtHandler;

// Posts a command event (type wxEVT_MENU) with the given id to destination
// with the toolkit's thread-safe posting; the handler runs later on the GUI
// thread. A null destination is logged and ignored.
void PostCommandEvent(wxEvtHandler* destination, int id);

// Compares two versions "a.b.c.d": 1 when a is the higher version, -1 when it
// is the lower, 0 when they are equal. Only the first four parts count (a part
// is the value of its leading decimal digits, 0 without any; missing parts and
// empty parts count 0).
int CompareVersion(const wxString& a, const wxString& b);

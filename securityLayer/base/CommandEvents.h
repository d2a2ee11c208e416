// Posting a command event to the application from any thread.
#pragma once

class wxEvtHandler;

// Posts a command event (type wxEVT_MENU) with the given id to destination
// with the toolkit's thread-safe posting; the handler runs later on the GUI
// thread. A null destination is logged and ignored.
void PostCommandEvent(wxEvtHandler* destination, int id);

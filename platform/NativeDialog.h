// Answering a dialog that the desktop toolkit runs in its own modal loop (the
// native message boxes), from outside the dialog: used when the program is
// told to end while such a dialog waits for the user.
#pragma once

namespace platform {

// The toolkit's own answers of a native dialog.
inline constexpr int kNativeDialogNo = -9;      // "No"
inline constexpr int kNativeDialogCancel = -6;  // "Cancel" (also for a box with only "OK")

// Ends the native dialog whose toolkit handle is given, as if the user had
// given the answer; false when the toolkit offers no way to do it.
bool EndNativeDialog(void* handle, int answer);

}  // namespace platform

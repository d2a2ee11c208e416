// The termination signals SIGTERM and SIGINT, relayed to ordinary code.
//
// The signal handler itself only writes one byte to a pipe; a relay thread of
// its own reads the pipe and calls onSignal, once per signal received, outside
// any signal handler. The callback runs on the relay thread: code that must
// run elsewhere (say on the GUI thread) posts itself there.
#pragma once

#include <functional>

namespace platform {

// Installs the handlers for SIGTERM and SIGINT and starts the relay thread.
// While a relay is installed, another call changes nothing and returns true.
// False when the pipe cannot be made (the signals keep their handling).
bool StartTerminationRelay(std::function<void()> onSignal);
// Restores the default handling of both signals and ends the relay thread,
// waiting for a callback that is running. Nothing happens without a relay.
void StopTerminationRelay();

}  // namespace platform

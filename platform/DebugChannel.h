// The debugger output channel: lines seen by whoever listens at the moment,
// kept nowhere. Its stand-in is standard error, and only when the user asks
// for it with TESSERA_DEBUG_CHANNEL=stderr in the environment; otherwise the
// lines go nowhere (standard error of a desktop program often ends in a
// lasting journal, and the lines may carry whole requests).
#pragma once

#include <string>

namespace platform {

// True when the environment asks for the channel (read once per process).
bool DebugChannelOpen();

// Writes one line to the channel when it is open. The text is passed as
// data; a line without a final newline gets one.
void DebugChannelWrite(const std::string& line);

}  // namespace platform

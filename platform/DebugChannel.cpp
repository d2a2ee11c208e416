/*
 * Decides once per process, from the environment, whether debug lines go to standard error, then
 * writes each line there whole, with a final newline added when it lacks one.
 */
#include "platform/DebugChannel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

bool DebugChannelOpen()
{
    static const bool open = [] {
        const char* value = std::getenv("TESSERA_DEBUG_CHANNEL");
        return value != nullptr && std::strcmp(value, "stderr") == 0;
    }();
    return open;
}

void DebugChannelWrite(const std::string& line)
{
    if (!DebugChannelOpen())
        return;
    std::string text = line;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    size_t done = 0;
    while (done < text.size()) {
        // A short write continues from where it stopped; a zero count or an error other than EINTR
        // drops the rest of the line.
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace platform

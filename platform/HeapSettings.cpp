#include "platform/HeapSettings.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Arenas of all threads together.
constexpr int ARENAS = 4;

constexpr char TUNABLES[] = "GLIBC_TUNABLES";
constexpr char HUGE_PAGES[] = "glibc.malloc.hugetlb";
constexpr char HUGE_PAGES_ON[] = "glibc.malloc.hugetlb=1";
// Set for the new run only: the settings as they were before it ("=" and
// their text), or empty where there were none.
constexpr char GIVEN[] = "TESSERA_GIVEN_TUNABLES";

}  // namespace

bool BoundHeap()
{
    return mallopt(M_ARENA_MAX, ARENAS) == 1;
}

std::optional<std::string> TunablesWithHugePages(const char* given)
{
    if (!given || !*given)
        return std::string(HUGE_PAGES_ON);
    const std::string text(given);
    // One setting after the other, separated by colons.
    for (size_t from = 0; from <= text.size();) {
        size_t end = text.find(':', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string setting = text.substr(from, end - from);
        if (setting.compare(0, sizeof HUGE_PAGES - 1, HUGE_PAGES) == 0 &&
            (setting.size() == sizeof HUGE_PAGES - 1 || setting[sizeof HUGE_PAGES - 1] == '='))
            return std::nullopt;
        from = end + 1;
    }
    return text + ":" + HUGE_PAGES_ON;
}

void UseHugePagesForLargeBlocks(char** argv)
{
    if (const char* given = std::getenv(GIVEN)) {
        // This is the new run: what it starts sees the settings as given.
        if (*given == '=')
            setenv(TUNABLES, given + 1, 1);
        else
            unsetenv(TUNABLES);
        unsetenv(GIVEN);
        return;
    }
    const char* tunables = std::getenv(TUNABLES);
    const std::optional<std::string> wanted = TunablesWithHugePages(tunables);
    if (!wanted || !argv || !argv[0])
        return;
    const std::string before = tunables ? std::string("=") + tunables : std::string();
    if (setenv(GIVEN, before.c_str(), 1) != 0)
        return;
    if (setenv(TUNABLES, wanted->c_str(), 1) == 0)
        execv("/proc/self/exe", argv);
    // The program goes on as it is, with the environment it was given.
    if (tunables)
        setenv(TUNABLES, before.c_str() + 1, 1);
    else
        unsetenv(TUNABLES);
    unsetenv(GIVEN);
}

}  // namespace platform

#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool MakeDirs(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

}  // namespace

std::string RuntimeStateDir()
{
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/')
        return runtime + "/tessera";
    std::string state = Env("XDG_STATE_HOME");
    if (state.empty() || state[0] != '/')
        state = Env("HOME") + "/.local/state";
    return state + "/Quillon GmbH/Velmora";
}

std::string EnsureRuntimeStateDir()
{
    const std::string dir = RuntimeStateDir();
    if (!MakeDirs(dir, 0700))
        return {};
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return {};
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return {};
    return dir;
}

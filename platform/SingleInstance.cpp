/*
 * Computes the per-user state and runtime folder paths from the XDG variables and the home folder,
 * and creates them for the user alone. The path functions only build strings. The Ensure functions
 * pass a path through MakeDirs, then EnsurePrivateDir, which checks the folder's type and owner
 * and narrows its mode.
 */
#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An unset variable and an empty one both give "".
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The user's home: HOME when it is an absolute path, else the user
// database's entry for the real user id.
std::string HomeDir()
{
    const std::string home = Env("HOME");
    if (!home.empty() && home[0] == '/')
        return home;
    const struct passwd* entry = getpwuid(getuid());
    if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
        return entry->pw_dir;
    return {};
}

bool MakeDirs(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each "/" after the first character ends a prefix; for "/a/b" this creates "/a" and then
        // "/a/b", and the search returns npos after the last part.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        // EEXIST is accepted, so existing parents are fine; the mode applies only to new folders,
        // narrowed by the umask.
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Creates dir (mode 0700) and returns it when it is a folder of the user's.
std::string EnsurePrivateDir(const std::string& dir)
{
    if (dir.empty() || dir[0] != '/' || !MakeDirs(dir, 0700))
        return {};
    struct stat info {};
    // lstat does not follow a symlink, so a link in the place of the folder is refused, as is a
    // folder owned by another user.
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return {};
    // Any group or other bits are removed; an existing 0755 folder becomes 0700.
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return {};
    return dir;
}

}  // namespace

std::string UserStateDir()
{
    std::string state = Env("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, just like an unset one.
    if (state.empty() || state[0] != '/') {
        const std::string home = HomeDir();
        if (home.empty())
            return {};
        state = home + "/.local/state";
    }
    return state + "/Quillon GmbH/Velmora";
}

std::string RuntimeStateDir()
{
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/')
        return runtime + "/tessera";
    // Without a runtime folder, locks and the pid file share the state folder.
    return UserStateDir();
}

std::string EnsureUserStateDir()
{
    return EnsurePrivateDir(UserStateDir());
}

std::string EnsureRuntimeStateDir()
{
    return EnsurePrivateDir(RuntimeStateDir());
}

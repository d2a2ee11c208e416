/*
 * Answers the user's folders from the environment, falling back to the user database or to folders
 * below the home folder. Env gives "" for unset and empty alike, so each lookup tests only for an
 * empty string. A variable counts only when it starts with "/", and trailing slashes are stripped.
 * MakePrivateTempFolder tries the runtime folder before mkdtemp.
 */
#include "platform/KnownFolders.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string StripTrailingSlash(std::string path)
{
    // The size test keeps one character, so "/tmp//" becomes "/tmp" while "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The variable when it is an absolute path, else HOME/fallback.
std::string XdgDir(const char* variable, const char* fallback)
{
    std::string value = Env(variable);
    if (!value.empty() && value[0] == '/')
        return StripTrailingSlash(value);
    // HOME may end in "/", hence the strip before joining: "/home/u/" gives "/home/u/.config".
    std::string home = HomeDir();
    if (home.empty())
        return "";
    return StripTrailingSlash(home) + "/" + fallback;
}

}  // namespace

std::string HomeDir()
{
    std::string home = Env("HOME");
    if (!home.empty())
        return home;
    struct passwd pw, *result = nullptr;
    char buffer[4096];
    // getpwuid_r keeps the record's strings in buffer; when they do not fit, the call fails and ""
    // is answered.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "";
}

std::string XdgConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::string XdgDataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }
std::string XdgStateHome() { return XdgDir("XDG_STATE_HOME", ".local/state"); }

std::string XdgRuntimeDir()
{
    std::string value = Env("XDG_RUNTIME_DIR");
    return !value.empty() && value[0] == '/' ? StripTrailingSlash(value) : "";
}

std::string TempRoot()
{
    std::string value = Env("TMPDIR");
    return !value.empty() && value[0] == '/' ? StripTrailingSlash(value) : "/tmp";
}

std::string ProgramDir()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "";
    return exe.parent_path().string();
}

std::string MakePrivateTempFolder(const std::string& name, bool& owned)
{
    owned = false;
    std::string runtime = XdgRuntimeDir();
    if (!runtime.empty()) {
        std::string dir = runtime + "/" + name;
        ::mkdir(dir.c_str(), 0700);
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            if ((st.st_mode & 077) != 0)
                ::chmod(dir.c_str(), 0700);
            return dir;
        }
    }
    std::string pattern = TempRoot() + "/" + name + "-XXXXXX";
    // mkdtemp replaces the six X's in pattern's own buffer and makes the folder with mode 0700, so
    // pattern then holds the new folder's path.
    if (!::mkdtemp(pattern.data()))
        return "";
    owned = true;
    return pattern;
}

}  // namespace platform

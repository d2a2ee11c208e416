#include "securityLayer/base/Paths.h"

#include "platform/FileIo.h"
#include "platform/Registry.h"
#include "securityLayer/base/FileHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

const char* const kVendorFolder = "Quillon GmbH";
const char* const kProductFolder = "Velmora";

namespace {

Paths* g_paths = nullptr;

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// An XDG base folder: the variable when it is an absolute path, else
// HOME/fallback; "" without a home folder.
std::string XdgDir(const char* variable, const char* fallback)
{
    std::string value = Env(variable);
    if (!value.empty() && value[0] == '/')
        return value;
    std::string home = platform::HomeDir();
    return home.empty() ? "" : JoinPath(home, fallback);
}

std::string StripTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string Parent(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with mode for every folder it makes; our own product folder is
// also narrowed to mode when it exists already.
bool MakePrivateDirs(const std::string& dir, mode_t mode)
{
    if (dir.empty())
        return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return false;
        if (st.st_uid == ::getuid() && (st.st_mode & 07777) != mode)
            ::chmod(dir.c_str(), mode);
        return true;
    }
    std::string parent = Parent(dir);
    if (!parent.empty() && parent != dir) {
        struct stat pst;
        if (::stat(parent.c_str(), &pst) != 0) {
            // Missing parents (e.g. ~/.local/state on a fresh account).
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            ::chmod(parent.c_str(), mode);
        }
    }
    return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// $XDG_RUNTIME_DIR/tessera when that is a folder of ours that only we can
// use; otherwise a fresh folder from mkdtemp.
std::string MakePrivateTempDir(bool& owned)
{
    owned = false;
    std::string runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/') {
        std::string dir = JoinPath(StripTrailingSlash(runtime), "tessera");
        ::mkdir(dir.c_str(), 0700);
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            if ((st.st_mode & 077) != 0)
                ::chmod(dir.c_str(), 0700);
            return dir;
        }
    }
    std::string tmp = Env("TMPDIR");
    if (tmp.empty() || tmp[0] != '/')
        tmp = "/tmp";
    std::string pattern = JoinPath(StripTrailingSlash(tmp), "tessera-XXXXXX");
    if (!::mkdtemp(pattern.data()))
        return "";
    owned = true;
    return pattern;
}

} // namespace

std::string ProgramDir()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "";
    return exe.parent_path().string();
}

std::string FindInstallDir()
{
    auto machine = platform::Registry::Machine();
    if (auto dir = machine->ReadText("SOFTWARE\\Quillon GmbH\\Velmora", "InstallDir"); dir && !dir->empty())
        return StripTrailingSlash(*dir);
    std::string programDir = ProgramDir();
    if (programDir.empty())
        return "";
    return Parent(programDir);
}

Paths* Paths::getHandle()
{
    if (!g_paths) {
        g_paths = new Paths;
        g_paths->Init();
    }
    return g_paths;
}

void Paths::Destroy()
{
    delete g_paths;
    g_paths = nullptr;
}

Paths::~Paths()
{
    if (ownsTempDir && !TempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(TempDir, ec);
    }
}

void Paths::Init()
{
    InstallDir = FindInstallDir();
    AppDataDir = XdgDir("XDG_CONFIG_HOME", ".config");
    UserDataDir = JoinPathParts({AppDataDir, kVendorFolder, kProductFolder});
    std::string machineData = Env("TESSERA_MACHINE_DATA");
    if (!machineData.empty()) {
        CommonAppDataDir = StripTrailingSlash(machineData);
        CommonDataDir = CommonAppDataDir;
    } else {
        CommonAppDataDir = "/etc/xdg";
        CommonDataDir = JoinPathParts({CommonAppDataDir, kVendorFolder, kProductFolder});
    }
    if (ownsTempDir && !TempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(TempDir, ec);
    }
    TempDir = MakePrivateTempDir(ownsTempDir);
    InstallCertStoreDir = JoinPath(InstallDir, "certstore");
    std::string state = XdgDir("XDG_STATE_HOME", ".local/state");
    LogsDir = JoinPathParts({state, kVendorFolder, kProductFolder, "logs"});
    std::string share = XdgDir("XDG_DATA_HOME", ".local/share");
    UserShareDir = JoinPathParts({share, kVendorFolder, kProductFolder});
}

std::string Paths::GetUserCertStoreDir() const { return JoinPath(UserShareDir, "certstore"); }
std::string Paths::GetUserConfigDir() const { return JoinPath(UserDataDir, "config"); }
std::string Paths::GetLogsDir() const { return LogsDir; }
std::string Paths::GetCommonDontAskAgainFile() const
{
    return JoinPathParts({CommonDataDir, "config", "DontAskAgain.xml"});
}
std::string Paths::GetDontAskAgainFile() const { return JoinPath(GetUserConfigDir(), "DontAskAgain.xml"); }
std::string Paths::GetIdentificationChainFile() const { return JoinPath(GetUserConfigDir(), "Identificationchain.xml"); }
std::string Paths::GetCommandChainFile() const { return JoinPath(GetUserConfigDir(), "Commandchain.xml"); }
std::string Paths::GetStylesheetFile() const { return JoinPath(GetUserConfigDir(), "stylesheet.xml"); }
std::string Paths::GetBkuConfigFile() const { return JoinPath(GetUserConfigDir(), "BkuConfig.xml"); }
std::string Paths::GetDefaultIdentificationChainFile() const
{
    return JoinPathParts({InstallDir, "config", "Identificationchain.xml"});
}
std::string Paths::GetDefaultCommandChainFile() const { return JoinPathParts({InstallDir, "config", "Commandchain.xml"}); }
std::string Paths::GetDefaultStylesheetFile() const { return JoinPathParts({InstallDir, "config", "stylesheet.xml"}); }
std::string Paths::GetDefaultBkuConfigFile() const { return JoinPathParts({InstallDir, "config", "BkuConfig.xml"}); }
std::string Paths::GetCertsDir() const { return JoinPath(UserShareDir, "certs"); }
std::string Paths::GetCertFile(const std::string& fileName) const { return JoinPath(GetCertsDir(), fileName); }

bool Paths::CreateDirectories()
{
    if (AppDataDir.empty())
        return false;
    MakePrivateDirs(UserDataDir, 0700);
    MakePrivateDirs(GetUserConfigDir(), 0700);
    MakePrivateDirs(Parent(LogsDir), 0700);
    MakePrivateDirs(LogsDir, 0700);
    MakePrivateDirs(UserShareDir, 0700);
    MakePrivateDirs(GetUserCertStoreDir(), 0700);
    MakePrivateDirs(GetCertsDir(), 0700);
    return true;
}

bool Paths::CopyDefaultConfigFiles()
{
    const std::pair<std::string, std::string> files[] = {
        {GetIdentificationChainFile(), GetDefaultIdentificationChainFile()},
        {GetCommandChainFile(), GetDefaultCommandChainFile()},
        {GetStylesheetFile(), GetDefaultStylesheetFile()},
        {GetBkuConfigFile(), GetDefaultBkuConfigFile()},
    };
    for (const auto& [user, shipped] : files)
        if (!FileExists(user))
            CopyFileBytes(shipped, user);
    return true;
}

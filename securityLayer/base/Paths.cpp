/*
 * Builds the process-wide folder layout once: getHandle creates the single Paths object and Init
 * fills its members from the machine hive, the XDG folders and TESSERA_MACHINE_DATA. The Get...
 * accessors only join fixed folder and file names onto those members, so their results stay stable
 * until Init runs again. CreateDirectories and CopyDefaultConfigFiles prepare the per-user folders
 * and rule files from these paths. MakeTempFilePath creates files inside TempDir, and the
 * destructor removes TempDir when ownsTempDir is set.
 */
#include "securityLayer/base/Paths.h"

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/base/FileHelpers.h"

#include <cstdlib>
#include <filesystem>

const char* const kVendorFolder = "Quillon GmbH";
const char* const kProductFolder = "Velmora";

namespace {

Paths* g_paths = nullptr;

// An unset variable and one set to the empty text both give "", so callers cannot tell them apart.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string StripTrailingSlash(std::string path)
{
    // A lone "/" is kept so the root stays a path: "/opt/app//" becomes "/opt/app", while "/"
    // stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string Parent(const std::string& path)
{
    // "/usr/lib/tessera/bin" gives "/usr/lib/tessera", "/bin" gives "/", and a text without any
    // slash gives "".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string ProgramDir()
{
    return platform::ProgramDir();
}

std::string FindInstallDir()
{
    auto machine = platform::Registry::Machine();
    // A registry value that is missing or empty falls through to the program folder; a value that
    // is present is used with its trailing slashes trimmed.
    if (auto dir = machine->ReadText("SOFTWARE\\Quillon GmbH\\Velmora", "InstallDir"); dir && !dir->empty())
        return StripTrailingSlash(*dir);
    std::string programDir = ProgramDir();
    if (programDir.empty())
        return "";
    // The folder above the program folder, so ".../tessera/bin" gives ".../tessera"; when
    // ProgramDir is unknown the install folder stays empty.
    return Parent(programDir);
}

Paths* Paths::getHandle()
{
    // No lock guards this check, so the first call has to happen before other threads read the
    // layout.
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
    // Only a folder this object owns is removed, and the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    if (ownsTempDir && !TempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(TempDir, ec);
    }
}

void Paths::Init()
{
    InstallDir = FindInstallDir();
    AppDataDir = platform::XdgConfigHome();
    UserDataDir = JoinPathParts({AppDataDir, kVendorFolder, kProductFolder});
    std::string machineData = Env("TESSERA_MACHINE_DATA");
    // With the override, both common folders are the given folder itself, with no vendor or
    // product subfolders below it.
    if (!machineData.empty()) {
        CommonAppDataDir = StripTrailingSlash(machineData);
        CommonDataDir = CommonAppDataDir;
    } else {
        CommonAppDataDir = "/etc/xdg";
        CommonDataDir = JoinPathParts({CommonAppDataDir, kVendorFolder, kProductFolder});
    }
    // A repeated Init first removes the temporary folder it owned before. The flag passed on the
    // next line is what the destructor and a later Init check before removing TempDir.
    if (ownsTempDir && !TempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(TempDir, ec);
    }
    TempDir = platform::MakePrivateTempFolder("tessera", ownsTempDir);
    InstallCertStoreDir = JoinPath(InstallDir, "certstore");
    std::string state = platform::XdgStateHome();
    LogsDir = JoinPathParts({state, kVendorFolder, kProductFolder, "logs"});
    std::string share = platform::XdgDataHome();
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
    // Stops before any folder is made. Past this point the result of each MakePrivateFolder is
    // ignored.
    if (AppDataDir.empty())
        return false;
    platform::MakePrivateFolder(UserDataDir, 0700);
    platform::MakePrivateFolder(GetUserConfigDir(), 0700);
    // The product folder under the state home is made explicitly, so it too gets mode 0700 before
    // the logs folder below it.
    platform::MakePrivateFolder(Parent(LogsDir), 0700);
    platform::MakePrivateFolder(LogsDir, 0700);
    platform::MakePrivateFolder(UserShareDir, 0700);
    platform::MakePrivateFolder(GetUserCertStoreDir(), 0700);
    platform::MakePrivateFolder(GetCertsDir(), 0700);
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
    // An existing user copy is never overwritten, and a failed copy does not change the returned
    // true.
    for (const auto& [user, shipped] : files)
        if (!FileExists(user))
            CopyFileBytes(shipped, user);
    return true;
}

std::string MakeTempFilePath(std::string extension)
{
    // "" gives ".bin", "xml" gives ".xml" and ".xml" stays as it is.
    if (extension.empty())
        extension = ".bin";
    else if (extension[0] != '.')
        extension = "." + extension;
    const std::string dir = Paths::getHandle()->TempDir;
    if (dir.empty())
        return "";
    // Up to 100 random names are tried. A name that already exists draws another, any other
    // failure gives up at once, and 100 clashes in a row give "".
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = JoinPath(dir, RandomToken() + extension);
        switch (platform::CreateNewFile(path)) {
        case platform::CreateResult::Created:
            return path;
        case platform::CreateResult::Exists:
            continue;
        case platform::CreateResult::Failed:
            return "";
        }
    }
    return "";
}

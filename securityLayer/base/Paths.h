// The process-wide folder layout of tessera, built once at start-up before
// other threads run and read-only afterwards.
//
//   InstallDir         machine hive "InstallDir" under SOFTWARE\Quillon GmbH\Velmora,
//                      else the folder above the program's bin/ folder
//   AppDataDir         ${XDG_CONFIG_HOME:-~/.config}
//   UserDataDir        AppDataDir/Quillon GmbH/Velmora (its "config" holds the rule files)
//   UserShareDir       ${XDG_DATA_HOME:-~/.local/share}/Quillon GmbH/Velmora
//                      ("certstore"; "certs": local CA and server key, 0700)
//   LogsDir            ${XDG_STATE_HOME:-~/.local/state}/Quillon GmbH/Velmora/logs
//   CommonAppDataDir   /etc/xdg, or $TESSERA_MACHINE_DATA
//   CommonDataDir      /etc/xdg/Quillon GmbH/Velmora, or $TESSERA_MACHINE_DATA itself
//   TempDir            a private 0700 folder: $XDG_RUNTIME_DIR/tessera, else a
//                      fresh mkdtemp folder below ${TMPDIR:-/tmp} (removed again
//                      when the Paths object is deleted)
//   InstallCertStoreDir InstallDir/certstore
// No path ends with "/". XDG variables that are not absolute paths are ignored.
#pragma once

#include <string>

extern const char* const kVendorFolder;   // "Quillon GmbH"
extern const char* const kProductFolder;  // "Velmora"

class Paths {
public:
    // The layout; the first call creates it and runs Init().
    static Paths* getHandle();
    // Deletes the layout (the exit handler calls it last).
    static void Destroy();

    Paths() = default;
    ~Paths();
    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;

    // Fills the members from the environment and the machine hive.
    void Init();

    std::string InstallDir;
    std::string UserDataDir;
    std::string AppDataDir;
    std::string CommonAppDataDir;
    std::string CommonDataDir;
    std::string TempDir;
    std::string InstallCertStoreDir;
    std::string LogsDir;
    std::string UserShareDir;

    std::string GetUserCertStoreDir() const;
    std::string GetUserConfigDir() const;
    std::string GetLogsDir() const;
    std::string GetCommonDontAskAgainFile() const;
    std::string GetDontAskAgainFile() const;
    std::string GetIdentificationChainFile() const;
    std::string GetCommandChainFile() const;
    std::string GetStylesheetFile() const;
    std::string GetBkuConfigFile() const;
    std::string GetDefaultIdentificationChainFile() const;
    std::string GetDefaultCommandChainFile() const;
    std::string GetDefaultStylesheetFile() const;
    std::string GetDefaultBkuConfigFile() const;
    std::string GetCertsDir() const;
    std::string GetCertFile(const std::string& fileName) const;

    // Creates the per-user folders (mode 0700, with missing parents): the
    // product folder, its config, logs and certstore folders and the certs
    // folder. False at once when AppDataDir is empty; otherwise true, a folder
    // that cannot be made is not reported.
    bool CreateDirectories();
    // Copies each of the four shipped rule files to the user's config folder
    // when the user has no copy yet. Returns true.
    bool CopyDefaultConfigFiles();

private:
    bool ownsTempDir = false;
};

// The installation folder (see above); may be empty.
std::string FindInstallDir();
// The folder that holds the running program file ("" when unknown).
std::string ProgramDir();

// A new, empty file in the private temporary folder (Paths::TempDir), created
// exclusively with mode 0600 under a 32-character random name and the
// extension ("xml" and ".xml" give ".xml", "" gives ".bin"). Returns its
// path, or "" when no file could be created.
std::string MakeTempFilePath(std::string extension);

// The process-wide settings of tessera, read from the registry hives by
// Load() at start-up (per-user key "SOFTWARE\Quillon GmbH\Velmora", the
// machine key of the same name overriding it, the card middleware's key
// "SOFTWARE\Quillon GmbH\calyx Client", the terminal-server key
// "SOFTWARE\Quillon GmbH\VelmoraTS"), written back by Save().
// No lock: filled on the GUI thread before other threads start.
#pragma once

#include "securityLayer/base/ProxyCredentials.h"

#include <string>

class wxLocale;

// Registry key paths (below the hive root) used by the settings.
extern const char* const kProductKey;      // SOFTWARE\Quillon GmbH\Velmora (user and machine)
extern const char* const kWindowKey;       // ...\Velmora\window (user)
extern const char* const kProxyKey;        // ...\Velmora\proxy (user and machine)
extern const char* const kTerminalServerKey;  // SOFTWARE\Quillon GmbH\VelmoraTS (machine)
// Full names for LoadProxySettings and ReadRegistryYes.
extern const char* const kUserProxyKeyName;     // HKEY_CURRENT_USER\...\Velmora\proxy
extern const char* const kMachineProxyKeyName;  // HKEY_LOCAL_MACHINE\...\Velmora\proxy

struct NetworkSettings {
    bool UseHTTPProxy = false;
    std::string http_addr;
    int http_port = 80;
    std::string http_user;
    std::string http_pwd;
    bool HttpsUseHttp = false;
    bool UseHTTPSProxy = false;
    std::string https_addr;
    int https_port = 443;
    std::string https_user;
    std::string https_pwd;
    bool UseLdapProxy = false;
    int ldap_type = 0;
    std::string ldap_addr;
    int ldap_port = 389;
    std::string ldap_user;
    std::string ldap_pwd;
    bool UseAutoConfigUrl = false;
    std::string autoconfig_addr;
    int HTTPClientInterface = 3;
    bool UseSystemProxy = true;
    // Milliseconds; raised to at least 10000 by NormalizeNetworkSettings.
    int ConnectTimeout = 60000;
    int ReceiveTimeout = 60000;
    int SendTimeout = 60000;
};

// The other stored settings, with their defaults.
struct GeneralSettings {
    bool TerminalServerInstalled = false;
    bool Logging = true;
    bool allowUpdate = true;
    bool Inaktiv = false;
    bool autoUpdate = true;
    bool ClientAtLeast1254 = false;
    int ssl_domain_action = 2;
    int ssl_cant_verify_action = 2;
    int SecureViewerWindowX = 800;
    int SecureViewerWindowY = 600;
    std::string LoggingDir;
    int LogLevel = 2;
    std::string Version;
    std::string SkippedVersion;
    std::string ClientVersionText;
    int Language = 0;
    bool DisableGetTokenCheck = false;
    bool UseSha1 = false;
    bool UseEtsi111 = false;
    bool ShowNotification = true;
    bool IncludeIssuerSerial = false;
    bool UseIEProxySettings = true;
    bool DisableCertInstall = false;
    // Milliseconds a local server's body read or answer write waits without
    // progress before it ends (far longer than any ordinary client pauses);
    // raised to at least 10000 by Load.
    int LocalServerPauseTimeout = 60000;
    // How many requests one page (or local program) may have waiting for
    // the request worker, besides the one it runs; one more is refused.
    // Raised to at least 1 by Load.
    int WaitingRequestsPerRequester = 4;
};

// The defaults are written once, as the initial values of NetworkSettings and
// GeneralSettings; SetDefaults restores them.
class SettingsStore : public NetworkSettings, public GeneralSettings {
public:
    // The store; the first call creates it with the defaults.
    static SettingsStore* getHandle();
    // Deletes the store (the exit handler); a later getHandle makes a fresh one.
    static void Destroy();

    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Every setting back to its default.
    void SetDefaults();
    void Load();
    bool Save();
    bool NormalizeNetworkSettings();
    void LogNetworkSettings(const NetworkSettings* settings);
    // One proxy pass over the key given by its full name ("HKEY_...\...").
    bool LoadProxySettings(std::string keyName);
    void ReadTerminalServerKey();
    // Loads the "SecurityLayer" catalogue for German from catalogueDir (by
    // default the "I18N" folder next to the program) with the toolkit's
    // translations, without switching the C locale. A missing catalogue
    // leaves the texts untranslated and shows nothing. Returns no locale
    // object (null): none is needed, and the caller may keep the null pointer.
    wxLocale* SelectLanguage(const std::string& catalogueDir = "");

    // Proxy credentials (ProxyCredentials.cpp). The key is the one from
    // CredentialKey().
    static bool EncryptPassword(platform::RegistryHive& hive, const std::string& keyPath,
                                const std::string& plainText, const std::string& valueName,
                                const SecureBytes& key);
    static std::string DecryptPassword(const std::string& storedText, const SecureBytes& key);

};

// True when the key exists and its text value equals "yes" ignoring case.
// keyName is a full name ("HKEY_LOCAL_MACHINE\SOFTWARE\...").
bool ReadRegistryYes(const char* keyName, const char* valueName);

// Records of the local CA certificate's installation into the browsers' and
// the system's certificate stores ("Certstore_Firefox" etc.): set when the
// machine key or the user key says "yes".
bool GetCertstoreFirefox();
bool GetCertstoreOpera();
bool GetCertstoreMicrosoft();
void SetCertstoreFirefox(bool done);
void SetCertstoreOpera(bool done);
void SetCertstoreMicrosoft(bool done, bool machineWide);

/*
 * Loads, normalizes, logs and saves the settings held in the SettingsStore singleton, reading
 * DWORD and text values from the user and machine registry hives. Load starts from the defaults
 * and reads the user product key, then the window key, then the machine product key so that its
 * values win. It then reads the user and machine proxy keys, and finally clamps values and derives
 * flags. Proxy credentials are decrypted on load and encrypted on save with the key from
 * CredentialKey, and the password strings are wiped when the store is destroyed. Helpers at the
 * end record, per certificate store, whether the installation was done.
 */
#include "securityLayer/base/SettingsStore.h"

#include "libs/logging/LibLogging.h"
#include "platform/Registry.h"
#include "libs/common/Constants.h"
#include "libs/common/Version.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"

#include <wx/intl.h>
#include <wx/translation.h>

#include <cstdint>
#include <optional>

const char* const kProductKey = "SOFTWARE\\Quillon GmbH\\Velmora";
const char* const kWindowKey = "SOFTWARE\\Quillon GmbH\\Velmora\\window";
const char* const kProxyKey = "SOFTWARE\\Quillon GmbH\\Velmora\\proxy";
const char* const kTerminalServerKey = "SOFTWARE\\Quillon GmbH\\VelmoraTS";
const char* const kUserProxyKeyName = "HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora\\proxy";
const char* const kMachineProxyKeyName = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\Velmora\\proxy";

namespace {

SettingsStore* g_store = nullptr;

using Hive = platform::RegistryHive;

std::string Fold(const std::string& text)
{
    return platform::RegistryData::Fold(text);
}

// Reads the DWORD as a signed 32-bit value, so 0xFFFFFFFF yields -1. An absent value yields
// nullopt.
std::optional<int> ReadInt(Hive& hive, const char* key, const char* name)
{
    auto v = hive.ReadDword(key, name);
    if (!v)
        return std::nullopt;
    return static_cast<int>(static_cast<std::int32_t>(*v));
}

// A value that is present but not text reads as a text that is neither yes nor no.
std::optional<std::string> ReadYesNo(Hive& hive, const char* key, const char* name)
{
    if (!hive.ValueExists(key, name))
        return std::nullopt;
    return Fold(hive.ReadText(key, name).value_or(""));
}

// Leaves member unchanged when the value is absent, so the default or an earlier hive's value
// stays.
void ReadText(Hive& hive, const char* key, const char* name, std::string& member)
{
    if (auto v = hive.ReadText(key, name))
        member = *v;
}

const char* YesNo(bool value)
{
    return value ? "Yes" : "No";
}

} // namespace

SettingsStore* SettingsStore::getHandle()
{
    // Creation is lazy and takes no lock, so the first call must come before other threads use the
    // store.
    if (!g_store)
        g_store = new SettingsStore;
    return g_store;
}

void SettingsStore::Destroy()
{
    delete g_store;
    g_store = nullptr;
}

SettingsStore::SettingsStore()
{
    SetDefaults();
}

SettingsStore::~SettingsStore()
{
    // Overwrites the three password buffers before their strings free them. User names and
    // addresses are not wiped.
    for (std::string* secret : {&http_pwd, &https_pwd, &ldap_pwd})
        CleanseMemory(secret->data(), secret->size());
}

void SettingsStore::SetDefaults()
{
    // Assigns freshly initialized base objects, so each default lives only in the member
    // initializers of NetworkSettings and GeneralSettings.
    static_cast<NetworkSettings&>(*this) = NetworkSettings();
    static_cast<GeneralSettings&>(*this) = GeneralSettings();
}

void SettingsStore::Load()
{
    // Starts from the defaults, so a value absent from every hive, or a second Load, does not keep
    // an earlier reading.
    SetDefaults();
    auto user = platform::Registry::User();
    auto machine = platform::Registry::Machine();

    // Missing product keys are created here. The machine key below is read only if it exists
    // afterwards.
    if (!user->KeyExists(kProductKey))
        user->CreateKey(kProductKey);
    if (!machine->KeyExists(kProductKey))
        machine->CreateKey(kProductKey);  // needs administrator rights; may fail

    if (machine->KeyExists(CALYX_CLIENT_KEY))
        ReadText(*machine, CALYX_CLIENT_KEY, "Version", ClientVersionText);

    if (user->KeyExists(kProductKey)) {
        Hive& u = *user;
        if (auto v = ReadInt(u, kProductKey, "Language"))
            Language = *v;
        // A missing Logging value is created as 0 for later runs; this run keeps the current
        // value.
        if (auto v = ReadInt(u, kProductKey, "Logging"))
            Logging = *v != 0;
        else
            u.WriteDword(kProductKey, "Logging", 0);
        // Clamped to 0..2: a stored 5 becomes 2, and 0xFFFFFFFF, read as -1, becomes 0.
        if (auto v = ReadInt(u, kProductKey, "LogLevel"))
            LogLevel = *v < 0 ? 0 : (*v > 2 ? 2 : *v);
        ReadText(u, kProductKey, "LoggingDir", LoggingDir);
        ReadText(u, kProductKey, "SkippedVersion", SkippedVersion);
        // Only an explicit "no" (any case) turns updates off. Any other text keeps the default,
        // and a missing value is written as "yes".
        if (auto v = ReadYesNo(u, kProductKey, "autoUpdate")) {
            if (*v == "no")
                autoUpdate = false;
        } else {
            u.WriteText(kProductKey, "autoUpdate", "yes");
        }
        // Raw DWORD comparison: 0, 1 and 2 are taken and larger values are ignored. A missing
        // value is created as 2.
        for (auto [name, member] : {std::pair{"ssl_domain_action", &ssl_domain_action},
                                    std::pair{"ssl_cant_verify_action", &ssl_cant_verify_action}}) {
            if (auto v = u.ReadDword(kProductKey, name)) {
                if (*v <= 2)
                    *member = static_cast<int>(*v);
            } else {
                u.WriteDword(kProductKey, name, 2);
            }
        }
        if (auto v = ReadInt(u, kProductKey, "UseSha1"))
            UseSha1 = *v == 1;
        if (auto v = ReadInt(u, kProductKey, "IncludeIssuerSerial"))
            IncludeIssuerSerial = *v == 1;
        if (auto v = ReadInt(u, kProductKey, "ReceiveTimeout"))
            ReceiveTimeout = *v;
        if (auto v = ReadInt(u, kProductKey, "SendTimeout"))
            SendTimeout = *v;
        if (auto v = ReadInt(u, kProductKey, "ConnectTimeout"))
            ConnectTimeout = *v;
        if (auto v = ReadInt(u, kProductKey, "LocalServerPauseTimeout"))
            LocalServerPauseTimeout = *v;
        if (auto v = ReadInt(u, kProductKey, "WaitingRequestsPerRequester"))
            WaitingRequestsPerRequester = *v;
        // The value's presence alone sets 3, whatever it holds.
        if (u.ValueExists(kProductKey, "HTTPClientInterface"))
            HTTPClientInterface = 3;
    }

    if (user->KeyExists(kWindowKey)) {
        if (auto v = ReadInt(*user, kWindowKey, "SecureViewerWindowX"))
            SecureViewerWindowX = *v;
        if (auto v = ReadInt(*user, kWindowKey, "SecureViewerWindowY"))
            SecureViewerWindowY = *v;
        // Applied only when the window key exists: a stored 300 by 200 becomes 640 by 480.
        if (SecureViewerWindowX < 640)
            SecureViewerWindowX = 640;
        if (SecureViewerWindowY < 480)
            SecureViewerWindowY = 480;
    }

    // Read after the user key, so each value present here replaces the user's. Flags such as
    // allowUpdate and Inaktiv can only be moved away from their defaults here.
    if (machine->KeyExists(kProductKey)) {
        Hive& m = *machine;
        if (auto v = ReadInt(m, kProductKey, "Logging"))
            Logging = *v != 0;
        ReadText(m, kProductKey, "LoggingDir", LoggingDir);
        ReadText(m, kProductKey, "Version", Version);
        if (auto v = ReadYesNo(m, kProductKey, "allowUpdate"); v && *v == "no")
            allowUpdate = false;
        if (auto v = ReadYesNo(m, kProductKey, "Inaktiv"); v && *v == "yes")
            Inaktiv = true;
        if (m.ValueExists(kProductKey, "HTTPClientInterface"))
            HTTPClientInterface = 3;
        if (auto v = ReadInt(m, kProductKey, "DisableGetTokenCheck"); v && *v == 1)
            DisableGetTokenCheck = true;
        if (auto v = ReadInt(m, kProductKey, "DisableCertInstall"); v && *v == 1)
            DisableCertInstall = true;
        if (auto v = ReadInt(m, kProductKey, "ReceiveTimeout"))
            ReceiveTimeout = *v;
        if (auto v = ReadInt(m, kProductKey, "SendTimeout"))
            SendTimeout = *v;
        if (auto v = ReadInt(m, kProductKey, "ConnectTimeout"))
            ConnectTimeout = *v;
        if (auto v = ReadInt(m, kProductKey, "LocalServerPauseTimeout"))
            LocalServerPauseTimeout = *v;
        if (auto v = ReadInt(m, kProductKey, "WaitingRequestsPerRequester"))
            WaitingRequestsPerRequester = *v;
        if (auto v = ReadInt(m, kProductKey, "UseEtsi111"))
            UseEtsi111 = *v == 1;
        if (auto v = ReadInt(m, kProductKey, "ShowNotification"))
            ShowNotification = *v == 1;
    }

    // User proxy key first, machine second, so values present in the machine key override. Each
    // pass runs NormalizeNetworkSettings.
    LoadProxySettings(kUserProxyKeyName);
    LoadProxySettings(kMachineProxyKeyName);

    // These floors are applied after all hives are read: a stored pause of 5000 becomes 10000, and
    // 0 waiting requests becomes 1.
    if (LocalServerPauseTimeout < 10000)
        LocalServerPauseTimeout = 10000;
    if (WaitingRequestsPerRequester < 1)
        WaitingRequestsPerRequester = 1;

    // Copies the proxy-key flag into the field that LogNetworkSettings reports as "USE IE Proxy
    // Settings".
    if (UseIEProxySettings)
        UseSystemProxy = true;

    // A directory shorter than three characters, such as an empty one or "C:", is replaced by the
    // program's logs folder.
    if (LoggingDir.size() < 3)
        LoggingDir = Paths::getHandle()->GetLogsDir();

    // False only when CompareVersion returns -1 for the client's version text. That text stays
    // empty when the client key or its Version value is absent.
    ClientAtLeast1254 = CompareVersion(ClientVersionText, "1.2.5.4") != -1;

    ReadTerminalServerKey();
}

bool SettingsStore::LoadProxySettings(std::string keyName)
{
    std::string key;
    // Resolve gives the hive and fills key with the path below it. An unknown hive or a missing
    // key reads nothing and returns false.
    auto hive = platform::Registry::Resolve(keyName, key);
    if (!hive || !hive->KeyExists(key))
        return false;
    Hive& h = *hive;
    const char* k = key.c_str();

    int version = ReadInt(h, k, "version").value_or(0);
    // flag only ever sets true, so a "no" in this key leaves in place a true from the defaults or
    // from the user pass.
    auto flag = [&](const char* name, bool& member) {
        if (auto v = ReadYesNo(h, k, name); v && *v == "yes")
            member = true;
    };
    auto number = [&](const char* name, int& member) {
        if (auto v = ReadInt(h, k, name))
            member = *v;
    };
    // Records which credential members this key supplied. Only those are decrypted below, so
    // values already decrypted by the user pass are not decrypted twice.
    std::vector<std::string*> credentialsRead;
    auto credential = [&](const char* name, std::string& member) {
        if (auto v = h.ReadText(k, name)) {
            member = *v;
            credentialsRead.push_back(&member);
        }
    };

    flag("UseIEProxySettings", UseIEProxySettings);
    flag("UseHTTPProxy", UseHTTPProxy);
    ReadText(h, k, "http_addr", http_addr);
    number("http_port", http_port);
    credential("http_user", http_user);
    credential("http_pwd", http_pwd);
    flag("HttpsUseHttp", HttpsUseHttp);
    flag("UseHTTPSProxy", UseHTTPSProxy);
    ReadText(h, k, "https_addr", https_addr);
    number("https_port", https_port);
    credential("https_user", https_user);
    credential("https_pwd", https_pwd);
    flag("UseLdapProxy", UseLdapProxy);
    number("ldap_type", ldap_type);
    ReadText(h, k, "ldap_addr", ldap_addr);
    number("ldap_port", ldap_port);
    credential("ldap_user", ldap_user);
    credential("ldap_pwd", ldap_pwd);
    flag("UseAutoConfigUrl", UseAutoConfigUrl);
    ReadText(h, k, "autoconfig_addr", autoconfig_addr);

    // Behaviour depends on version. Below 1, including a missing version, the HTTP proxy serves
    // HTTPS too. At 1 the credentials stay as read. At 2 and above they are stored encrypted and
    // are decrypted here.
    if (version < 1) {
        Logger::getHandle()->Message("Proxy Config Version < 1, use http config for https");
        HttpsUseHttp = true;
    } else if (version >= 2 && !credentialsRead.empty()) {
        // The key is fetched only when something has to be decrypted.
        SecureBytes secret = CredentialKey();
        for (std::string* member : credentialsRead)
            *member = DecryptPassword(*member, secret);
    }

    // Runs after every pass, so each pass's values are checked, and HTTPS is copied again from
    // HTTP when HttpsUseHttp holds.
    NormalizeNetworkSettings();
    return true;
}

bool SettingsStore::NormalizeNetworkSettings()
{
    // Each timeout is floored at 10000 ms: a stored 3000 becomes 10000.
    for (int* timeout : {&ConnectTimeout, &SendTimeout, &ReceiveTimeout})
        if (*timeout < 10000)
            *timeout = 10000;
    // A proxy needs an address of at least four characters and a positive port; "a.b" or port 0
    // turns it off.
    if (http_addr.size() < 4 || http_port < 1)
        UseHTTPProxy = false;
    if (https_addr.size() < 4 || https_port < 1)
        UseHTTPSProxy = false;
    if (ldap_addr.size() < 4 || ldap_port < 1)
        UseLdapProxy = false;
    // Runs after the checks above, so HTTPS takes the validated HTTP on/off state along with its
    // address, port and credentials.
    if (HttpsUseHttp) {
        if (Logger::getHandle()->enabled)
            Logger::getHandle()->Message("Copy HTTPS Settings from HTTP");
        UseHTTPSProxy = UseHTTPProxy;
        https_addr = http_addr;
        https_port = http_port;
        https_user = http_user;
        https_pwd = http_pwd;
    }
    return true;
}

void SettingsStore::LogNetworkSettings(const NetworkSettings* s)
{
    Logger* log = Logger::getHandle();
    // Nothing is written without settings or when logging is off. Passwords are only reported as
    // present (more than two characters) or not.
    if (!s || !log->enabled)
        return;
    log->Message(std::string("USE IE Proxy Settings: ") + (s->UseSystemProxy ? "YES" : "NO"));
    log->Message("HTTP CLIENT INTERFACE: WinINet");
    log->Message(std::string("Use Auto Config URL: ") + (s->UseAutoConfigUrl ? "true" : "false"));
    LogMessageText("Auto Config URL:", s->autoconfig_addr);
    log->Message(std::string("Use IE Proxy Settings: ") + (UseIEProxySettings ? "true" : "false"));
    if (s->UseHTTPProxy) {
        log->Message("use http(s) proxy: yes");
        log->Message("http(s) proxy addr: " + s->http_addr);
        log->Message("http(s) proxy port: " + std::to_string(s->http_port));
        log->Message("http(s) proxy user: " + s->http_user);
        log->Message(s->http_pwd.size() > 2 ? "http(s) proxy pwd: available" : "http(s) proxy pwd: NOT available");
    } else {
        log->Message("use http proxy: no");
    }
    if (s->UseLdapProxy) {
        log->Message("use ldap proxy: yes");
        log->Message("ldap proxy addr: " + s->ldap_addr);
        log->Message("ldap proxy port: " + std::to_string(s->ldap_port));
        log->Message("ldap proxy user: " + s->ldap_user);
        log->Message(s->ldap_pwd.size() > 2 ? "ldap proxy pwd: available" : "ldap proxy pwd: NOT available");
    } else {
        log->Message("use ldap proxy: no");
    }
    LogMessageInt("Send Timeout:", s->SendTimeout);
    LogMessageInt("Receive Timeout:", s->ReceiveTimeout);
    LogMessageInt("Connect Timeout:", s->ConnectTimeout);
}

void SettingsStore::ReadTerminalServerKey()
{
    auto machine = platform::Registry::Machine();
    // Without the key the flag is cleared. With the key, it is set only when both InstallDir and
    // Version exist, and is otherwise left as it was.
    if (!machine->KeyExists(kTerminalServerKey)) {
        TerminalServerInstalled = false;
        return;
    }
    if (machine->ValueExists(kTerminalServerKey, "InstallDir") && machine->ValueExists(kTerminalServerKey, "Version"))
        TerminalServerInstalled = true;
}

bool SettingsStore::Save()
{
    // The key is fetched once and used for all six credential values.
    SecureBytes secret = CredentialKey();
    auto user = platform::Registry::User();
    user->CreateKey(kProductKey);
    // Nothing is written when the user product key cannot be created.
    if (!user->KeyExists(kProductKey))
        return false;

    Hive& u = *user;
    bool ok = true;
    // Each expression performs the write first, so every value is still written after an earlier
    // failure, and ok records whether any write failed.
    auto dword = [&](const char* key, const char* name, int value) {
        ok = u.WriteDword(key, name, static_cast<std::uint32_t>(value)) && ok;
    };
    auto text = [&](const char* key, const char* name, const std::string& value) {
        ok = u.WriteText(key, name, value) && ok;
    };
    auto secretText = [&](const char* name, const std::string& value) {
        ok = EncryptPassword(u, kProxyKey, value, name, secret) && ok;
    };

    dword(kProductKey, "Language", Language);
    dword(kProductKey, "Logging", Logging ? 1 : 0);
    dword(kProductKey, "LogLevel", LogLevel);
    text(kProductKey, "autoUpdate", autoUpdate ? "yes" : "no");
    dword(kProductKey, "ssl_domain_action", ssl_domain_action);
    dword(kProductKey, "ssl_cant_verify_action", ssl_cant_verify_action);
    dword(kProductKey, "SendTimeout", SendTimeout);
    dword(kProductKey, "ReceiveTimeout", ReceiveTimeout);
    dword(kProductKey, "ConnectTimeout", ConnectTimeout);
    dword(kProductKey, "LocalServerPauseTimeout", LocalServerPauseTimeout);
    dword(kProductKey, "WaitingRequestsPerRequester", WaitingRequestsPerRequester);
    dword(kProductKey, "HTTPClientInterface", HTTPClientInterface);
    text(kProductKey, "SkippedVersion", SkippedVersion);
    dword(kProductKey, "UseSha1", UseSha1 ? 1 : 0);

    user->CreateKey(kProxyKey);
    // The proxy key's existence is kept for the result, but a missing key does not stop the writes
    // below.
    bool proxyKeyExists = user->KeyExists(kProxyKey);
    // Version 2 makes the next Load decrypt the user names and passwords that secretText writes
    // below.
    dword(kProxyKey, "version", 2);
    text(kProxyKey, "UseHttpProxy", YesNo(UseHTTPProxy));
    text(kProxyKey, "http_addr", http_addr);
    dword(kProxyKey, "http_port", http_port);
    secretText("http_user", http_user);
    secretText("http_pwd", http_pwd);
    text(kProxyKey, "UseHttpsProxy", YesNo(UseHTTPSProxy));
    text(kProxyKey, "HttpsUseHttp", YesNo(HttpsUseHttp));
    text(kProxyKey, "https_addr", https_addr);
    dword(kProxyKey, "https_port", https_port);
    secretText("https_user", https_user);
    secretText("https_pwd", https_pwd);
    text(kProxyKey, "UseLdapProxy", YesNo(UseLdapProxy));
    dword(kProxyKey, "ldap_type", ldap_type);
    text(kProxyKey, "ldap_addr", ldap_addr);
    dword(kProxyKey, "ldap_port", ldap_port);
    secretText("ldap_user", ldap_user);
    secretText("ldap_pwd", ldap_pwd);
    text(kProxyKey, "UseIEProxySettings", YesNo(UseIEProxySettings));
    text(kProxyKey, "UseAutoConfigUrl", YesNo(UseAutoConfigUrl));
    text(kProxyKey, "autoconfig_addr", autoconfig_addr);

    // True only when the proxy key existed and every write succeeded.
    return proxyKeyExists && ok;
}

wxLocale* SettingsStore::SelectLanguage(const std::string& catalogueDir)
{
    // The catalogue is loaded through the toolkit's translations alone: the C
    // locale is never switched, so there is no locale that could be unusable
    // and no error box. A system without a German locale changes nothing, and
    // without the catalogue the texts are shown as the program writes them.
    std::string dir = catalogueDir.empty() ? JoinPath(ProgramDir(), "I18N") : catalogueDir;
    Logger::getHandle()->Message("language lookup path " + dir);
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(wxString::FromUTF8(dir));
    auto* translations = new wxTranslations;
    translations->SetLanguage(wxLANGUAGE_GERMAN);
    translations->AddCatalog("SecurityLayer");
    // wxTranslations::Set takes ownership of the object and deletes any previously set one.
    wxTranslations::Set(translations);
    return nullptr;
}

bool ReadRegistryYes(const char* keyName, const char* valueName)
{
    std::string key;
    auto hive = platform::Registry::Resolve(keyName, key);
    // A missing hive, key or value, or any text other than "yes" in any case, gives false.
    if (!hive || !hive->KeyExists(key))
        return false;
    auto v = hive->ReadText(key, valueName);
    return v && Fold(*v) == "yes";
}

namespace {

bool GetCertstore(const char* name)
{
    // The machine key is checked first, and a "yes" in either hive counts. A "yes" in the user key
    // therefore cannot be overridden from the machine key.
    return ReadRegistryYes("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\Velmora", name) ||
           ReadRegistryYes("HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora", name);
}

void SetCertstore(Hive& hive, const char* name, bool done)
{
    hive.CreateKey(kProductKey);
    if (!hive.KeyExists(kProductKey))
        return;
    // When not done, the value is removed rather than written as "no"; a removed value reads as
    // not "yes".
    if (done)
        hive.WriteText(kProductKey, name, "yes");
    else
        hive.DeleteValue(kProductKey, name);
}

} // namespace

bool GetCertstoreFirefox() { return GetCertstore("Certstore_Firefox"); }
bool GetCertstoreOpera() { return GetCertstore("Certstore_Opera"); }
bool GetCertstoreMicrosoft() { return GetCertstore("Certstore_Microsoft"); }
void SetCertstoreFirefox(bool done) { SetCertstore(*platform::Registry::User(), "Certstore_Firefox", done); }
void SetCertstoreOpera(bool done) { SetCertstore(*platform::Registry::User(), "Certstore_Opera", done); }
void SetCertstoreMicrosoft(bool done, bool machineWide)
{
    // Only the Microsoft record can go to the machine hive. Creating the key there may fail
    // without administrator rights, and then nothing is written.
    auto hive = machineWide ? platform::Registry::Machine() : platform::Registry::User();
    SetCertstore(*hive, "Certstore_Microsoft", done);
}

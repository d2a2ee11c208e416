/*
 * Tests the settings store against in-memory or file-backed registry hives. Each test installs
 * hives through the fixture, runs Load (or LoadAndLog, which adds the start-up normalisation and
 * log block), then checks fields, the values written back into the hives and the part of the log
 * file written meanwhile. A table of load cases covers range limits, machine-over-user precedence,
 * detection of related installations and proxy settings, including how the two stored credential
 * forms decrypt. Further tests cover the Save/Load round trip, a failing save, the credential
 * codec and key, and the certificate-store flags. For every test, TearDown checks that the known
 * password never reached the log.
 */
#include "libs/logging/LibLogging.h"
#include "platform/Registry.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/ProxyCredentials.h"
#include "securityLayer/base/SettingsStore.h"
#include "tests/support/PrivateEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using platform::Registry;
using platform::RegistryHive;

namespace {

// The clear-text password used throughout; TearDown searches the whole log for it, so any test
// whose code logs a credential unmasked fails.
const char kPassword[] = "Pa55w0rd!";
// Stored forms made with an independent AES-GCM implementation under the
// default key: the earlier fixed-vector form and the per-value nonce form.
const char kOldFormPassword[] = "LBUNaT9wQI4oK0uGL2JJ6GcNDDzmFO14eE==";   // "Pa55w0rd!"
const char kOldFormUser[] = "DANWgDPiJB54QKlURjGRfUNloKcW5LGTHA==";       // "proxyuser"
const char kOldFormOneChar[] = "BJRAToPan9Ytb4Z5vxJz22A=";                // "x"
// The nonce form starts with a text prefix before its Base64 body; StoredCredentialForms shows
// that the prefix alone, or a body with one character changed, decrypts to empty text.
const char kNonceFormPassword[] = "gcm1:LWNxsJRmjYnXsYNGIOpcs4O515PYTG+xqWD9FePgLZxR2X9Vxu5hiwU=";

// Registry-export headers for the program's user and machine keys; cases append quoted name=value
// lines, with dword values given in hex.
const std::string kUserHead = "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora]\n";
const std::string kMachineHead = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\Velmora]\n";
// Headers of the proxy subkeys; without the REGEDIT4 line they must be prefixed with it when they
// open a hive text.
const std::string kUserProxy = "[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora\\proxy]\n";
const std::string kMachineProxy = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\Velmora\\proxy]\n";
// Keys of two related installations whose presence and version show up in ClientAtLeast1254,
// ClientVersionText and TerminalServerInstalled.
const std::string kMiddleware = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\calyx Client]\n";
const std::string kTs = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillon GmbH\\VelmoraTS]\n";

// In-memory hives and a log file per test; every test ends by checking that
// the log never holds the known password.
class SettingsTest : public ::testing::Test {
protected:
    // Opens a log file for the running test, enables it at level 5 without debug output and starts
    // every test with empty hives.
    void SetUp() override
    {
        // The folder name includes the test name so logs of different tests never mix; LoadTable
        // further narrows to the tail written during each case.
        logPath = testsupport::MakeFolder(std::string("settings-log-") +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "/settings.log";
        Logger* log = Logger::getHandle();
        log->Open(logPath);
        log->enabled = true;
        log->level = 5;
        log->debugOutput = false;
        UseHives("", "");
    }
    void TearDown() override
    {
        // Logging is switched off before the log is read so nothing more is appended, and the
        // default hives come back so later tests do not see this test's in-memory data.
        Logger::getHandle()->enabled = false;
        Registry::UseDefaultHives();
        // The whole log is streamed on failure to show where the password appears.
        EXPECT_EQ(ReadFileToString(logPath).find(kPassword), std::string::npos) << ReadFileToString(logPath);
    }
    // Replaces both hives together; the previous ones are dropped, so each LoadTable case starts
    // from only its own two texts.
    void UseHives(const std::string& userText, const std::string& machineText)
    {
        user = RegistryHive::InMemory(userText);
        machine = RegistryHive::InMemory(machineText);
        Registry::SetHives(user, machine);
    }
    // Load, the start-up's normalisation and its configuration log block.
    void LoadAndLog(SettingsStore& store)
    {
        store.Load();
        store.NormalizeNetworkSettings();
        // The store passes itself as the settings to log; this produces the proxy lines that
        // LoadTable searches for.
        store.LogNetworkSettings(&store);
    }

    std::string logPath;
    std::shared_ptr<RegistryHive> user, machine;
};

// Writes the content in binary mode; used to put a regular file where a hive folder would be
// expected.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// One LoadTable row: the user and machine hive texts, and a check that receives the loaded store
// and only the log text written during that row.
struct LoadCase {
    const char* name;
    std::string user;
    std::string machine;
    std::function<void(const SettingsStore&, const std::string& log)> check;
};

} // namespace

// With empty hives every field keeps its default, Load writes several values back into the user
// hive and creates the program key in the machine hive.
TEST_F(SettingsTest, EmptyRegistryGivesDefaultsAndWritesBack)
{
    SettingsStore store;
    LoadAndLog(store);

    EXPECT_TRUE(store.Logging);
    EXPECT_EQ(store.LogLevel, 2);
    EXPECT_TRUE(store.autoUpdate);
    EXPECT_TRUE(store.allowUpdate);
    EXPECT_FALSE(store.Inaktiv);
    EXPECT_EQ(store.ssl_domain_action, 2);
    EXPECT_EQ(store.ssl_cant_verify_action, 2);
    EXPECT_EQ(store.SecureViewerWindowX, 800);
    EXPECT_EQ(store.SecureViewerWindowY, 600);
    EXPECT_EQ(store.LoggingDir, Paths::getHandle()->GetLogsDir());
    EXPECT_FALSE(store.ClientAtLeast1254);
    EXPECT_FALSE(store.TerminalServerInstalled);
    EXPECT_TRUE(store.ShowNotification);
    EXPECT_TRUE(store.UseIEProxySettings);
    EXPECT_TRUE(store.UseSystemProxy);
    EXPECT_EQ(store.HTTPClientInterface, 3);
    EXPECT_EQ(store.ConnectTimeout, 60000);
    EXPECT_EQ(store.ReceiveTimeout, 60000);
    EXPECT_EQ(store.SendTimeout, 60000);
    EXPECT_EQ(store.LocalServerPauseTimeout, 60000);
    EXPECT_EQ(store.WaitingRequestsPerRequester, 4);
    EXPECT_EQ(store.http_port, 80);
    EXPECT_EQ(store.https_port, 443);
    EXPECT_EQ(store.ldap_port, 389);
    EXPECT_FALSE(store.UseHTTPProxy);
    EXPECT_FALSE(store.HttpsUseHttp);

    const char* key = "SOFTWARE\\Quillon GmbH\\Velmora";
    // Logging is written back as 0 even though the loaded Logging is true, which is why the second
    // store below reads it as false.
    EXPECT_EQ(user->ReadDword(key, "Logging"), std::optional<std::uint32_t>(0));
    EXPECT_EQ(user->ReadText(key, "autoUpdate"), std::optional<std::string>("yes"));
    EXPECT_EQ(user->ReadDword(key, "ssl_domain_action"), std::optional<std::uint32_t>(2));
    EXPECT_EQ(user->ReadDword(key, "ssl_cant_verify_action"), std::optional<std::uint32_t>(2));
    EXPECT_TRUE(machine->KeyExists(key));

    // The next run reads the written-back "Logging" = 0.
    SettingsStore next;
    next.Load();
    EXPECT_FALSE(next.Logging);
}

// The defaults are written once: a fresh record and a store reset by
// SetDefaults agree, with the three network timeouts at 60000 ms.
TEST_F(SettingsTest, DefaultsAreWrittenOnce)
{
    // A freshly built record and a store reset by SetDefaults must agree; the loop checks both
    // through the NetworkSettings base.
    const NetworkSettings fresh;
    SettingsStore store;
    // Fields are moved away from their defaults so SetDefaults has to reset each of them.
    store.ConnectTimeout = store.ReceiveTimeout = store.SendTimeout = 1;
    store.LogLevel = 9;
    store.ShowNotification = false;
    store.SetDefaults();
    // The cast turns the store into its NetworkSettings base so both pointers fit one initializer
    // list.
    for (const NetworkSettings* s : {&fresh, static_cast<const NetworkSettings*>(&store)}) {
        EXPECT_EQ(s->ConnectTimeout, 60000);
        EXPECT_EQ(s->ReceiveTimeout, 60000);
        EXPECT_EQ(s->SendTimeout, 60000);
    }
    EXPECT_EQ(store.LogLevel, 2);
    EXPECT_TRUE(store.ShowNotification);
}

TEST_F(SettingsTest, LoadTable)
{
    // Log level cases: dword 7 is above range and leaves the default 2, while dword ffffffff and a
    // value stored as text both end as 0.
    const LoadCase cases[] = {
        {"log level above range", kUserHead + "\"LogLevel\"=dword:00000007\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.LogLevel, 2); }},
        {"log level -1", kUserHead + "\"LogLevel\"=dword:ffffffff\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.LogLevel, 0); }},
        {"log level stored as text reads 0", kUserHead + "\"LogLevel\"=\"2\"\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.LogLevel, 0); }},
        {"ssl actions: 3 is kept out, 0 and 1 are taken",
         kUserHead + "\"ssl_domain_action\"=dword:00000003\n\"ssl_cant_verify_action\"=dword:00000000\n", "",
         [](const SettingsStore& s, const std::string&) {
             // dword 3 is outside what is accepted, so the default 2 stays; 0 is taken. In the
             // next case ffffffff is compared unsigned, is far above range and also leaves 2.
             EXPECT_EQ(s.ssl_domain_action, 2);
             EXPECT_EQ(s.ssl_cant_verify_action, 0);
         }},
        {"ssl action -1 compares unsigned", kUserHead + "\"ssl_domain_action\"=dword:ffffffff\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.ssl_domain_action, 2); }},
        {"autoUpdate NO in capitals", kUserHead + "\"autoUpdate\"=\"NO\"\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_FALSE(s.autoUpdate); }},
        {"autoUpdate other text", kUserHead + "\"autoUpdate\"=\"maybe\"\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_TRUE(s.autoUpdate); }},
        {"user values", kUserHead + "\"Language\"=dword:00000001\n\"SkippedVersion\"=\"1.6.1\"\n"
                                    "\"UseSha1\"=dword:00000001\n\"IncludeIssuerSerial\"=dword:00000002\n"
                                    "\"HTTPClientInterface\"=dword:00000001\n\"Logging\"=dword:00000005\n",
         "",
         [](const SettingsStore& s, const std::string&) {
             // A dword flag of 2 does not count as set (IncludeIssuerSerial here,
             // DisableCertInstall in the machine case), while Logging 5 counts as true;
             // HTTPClientInterface 1 is not kept and reads 3.
             EXPECT_EQ(s.Language, 1);
             EXPECT_EQ(s.SkippedVersion, "1.6.1");
             EXPECT_TRUE(s.UseSha1);
             EXPECT_FALSE(s.IncludeIssuerSerial);
             EXPECT_EQ(s.HTTPClientInterface, 3);
             EXPECT_TRUE(s.Logging);
         }},
        {"machine values", "",
         kMachineHead + "\"ShowNotification\"=dword:00000000\n\"Version\"=\"1.6.0\"\n\"allowUpdate\"=\"No\"\n"
                        "\"Inaktiv\"=\"YES\"\n\"DisableGetTokenCheck\"=dword:00000001\n"
                        "\"DisableCertInstall\"=dword:00000002\n\"UseEtsi111\"=dword:00000001\n",
         [](const SettingsStore& s, const std::string&) {
             // Text flags compare without case ("No", "YES"), and ShowNotification 0 turns
             // notifications off; the autoUpdate cases above show that only a "no" text turns a
             // yes/no flag off, while "maybe" leaves it on.
             EXPECT_FALSE(s.ShowNotification);
             EXPECT_EQ(s.Version, "1.6.0");
             EXPECT_FALSE(s.allowUpdate);
             EXPECT_TRUE(s.Inaktiv);
             EXPECT_TRUE(s.DisableGetTokenCheck);
             EXPECT_FALSE(s.DisableCertInstall);
             EXPECT_TRUE(s.UseEtsi111);
         }},
        {"ShowNotification 1 keeps notifications on", "", kMachineHead + "\"ShowNotification\"=dword:00000001\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_TRUE(s.ShowNotification); }},
        {"small window is raised",
         "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora\\window]\n"
         "\"SecureViewerWindowX\"=dword:0000012c\n\"SecureViewerWindowY\"=dword:000000c8\n",
         "",
         [](const SettingsStore& s, const std::string&) {
             // The stored size 0x12c by 0xc8 (300 by 200) is raised to 640 by 480; the next case's
             // 0x400 by 0x2bc (1024 by 700) is kept as it is.
             EXPECT_EQ(s.SecureViewerWindowX, 640);
             EXPECT_EQ(s.SecureViewerWindowY, 480);
         }},
        {"large window is kept",
         "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\Velmora\\window]\n"
         "\"SecureViewerWindowX\"=dword:00000400\n\"SecureViewerWindowY\"=dword:000002bc\n",
         "",
         [](const SettingsStore& s, const std::string&) {
             EXPECT_EQ(s.SecureViewerWindowX, 1024);
             EXPECT_EQ(s.SecureViewerWindowY, 700);
         }},
        {"two-character logging folder", kUserHead + "\"LoggingDir\"=\"C:\"\n", "",
         [](const SettingsStore& s, const std::string&) {
             // A LoggingDir of only two characters is not taken; the default logs folder stays.
             EXPECT_EQ(s.LoggingDir, Paths::getHandle()->GetLogsDir());
         }},
        {"machine logging folder and switch win",
         kUserHead + "\"LoggingDir\"=\"/home/u/logs\"\n\"Logging\"=dword:00000001\n",
         kMachineHead + "\"LoggingDir\"=\"/var/log/tessera\"\n\"Logging\"=dword:00000000\n",
         [](const SettingsStore& s, const std::string&) {
             // Both LoggingDir and Logging from the machine hive override the user's values.
             EXPECT_EQ(s.LoggingDir, "/var/log/tessera");
             EXPECT_FALSE(s.Logging);
         }},
        {"machine timeouts win, then are raised to 10 s",
         kUserHead + "\"ConnectTimeout\"=dword:00004e20\n\"SendTimeout\"=dword:00004e20\n"
                     "\"ReceiveTimeout\"=dword:00000005\n",
         kMachineHead + "\"ConnectTimeout\"=dword:00007530\n",
         [](const SettingsStore& s, const std::string&) {
             // User Connect and Send are 0x4e20 = 20000 ms and Receive is 5 ms, machine Connect is
             // 0x7530 = 30000 ms: Connect takes the machine value, Send keeps 20000 and Receive is
             // raised to 10000. The following cases work alike: machine pause 0x15f90 = 90000
             // beats the user's 0x1d4c0 = 120000, a pause of 0xbb8 = 3000 is raised to 10000, the
             // machine's 8 waiting requests beat the user's 2, and 0 is raised to 1.
             EXPECT_EQ(s.ConnectTimeout, 30000);
             EXPECT_EQ(s.SendTimeout, 20000);
             EXPECT_EQ(s.ReceiveTimeout, 10000);
         }},
        {"machine pause of the local servers wins",
         kUserHead + "\"LocalServerPauseTimeout\"=dword:0001d4c0\n",
         kMachineHead + "\"LocalServerPauseTimeout\"=dword:00015f90\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.LocalServerPauseTimeout, 90000); }},
        {"pause of the local servers raised to 10 s", kUserHead + "\"LocalServerPauseTimeout\"=dword:00000bb8\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.LocalServerPauseTimeout, 10000); }},
        {"machine share of waiting requests wins",
         kUserHead + "\"WaitingRequestsPerRequester\"=dword:00000002\n",
         kMachineHead + "\"WaitingRequestsPerRequester\"=dword:00000008\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.WaitingRequestsPerRequester, 8); }},
        {"share of waiting requests raised to 1", kUserHead + "\"WaitingRequestsPerRequester\"=dword:00000000\n", "",
         [](const SettingsStore& s, const std::string&) { EXPECT_EQ(s.WaitingRequestsPerRequester, 1); }},
        {"middleware without version", "", "REGEDIT4\n" + kMiddleware + "\"CRS\"=\"Yes\"\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_FALSE(s.ClientAtLeast1254); }},
        {"middleware 1.2.5.3", "", "REGEDIT4\n" + kMiddleware + "\"Version\"=\"1.2.5.3\"\n",
         [](const SettingsStore& s, const std::string&) {
             EXPECT_EQ(s.ClientVersionText, "1.2.5.3");
             EXPECT_FALSE(s.ClientAtLeast1254);
         }},
        {"middleware 1.2.5.4", "", "REGEDIT4\n" + kMiddleware + "\"Version\"=\"1.2.5.4\"\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_TRUE(s.ClientAtLeast1254); }},
        {"middleware 1.10.0.0", "", "REGEDIT4\n" + kMiddleware + "\"Version\"=\"1.10.0.0\"\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_TRUE(s.ClientAtLeast1254); }},
        {"terminal-server key without Version", "", "REGEDIT4\n" + kTs + "\"InstallDir\"=\"/opt/ts\"\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_FALSE(s.TerminalServerInstalled); }},
        {"terminal-server key complete", "",
         "REGEDIT4\n" + kTs + "\"InstallDir\"=\"/opt/ts\"\n\"Version\"=dword:00000001\n",
         [](const SettingsStore& s, const std::string&) { EXPECT_TRUE(s.TerminalServerInstalled); }},
        {"proxy: user yes and machine no, the machine address wins",
         "REGEDIT4\n" + kUserProxy + "\"version\"=dword:00000001\n\"UseHTTPProxy\"=\"yes\"\n"
                                     "\"http_addr\"=\"user.proxy\"\n\"http_port\"=dword:00001f90\n",
         "REGEDIT4\n" + kMachineProxy + "\"version\"=dword:00000001\n\"UseHTTPProxy\"=\"no\"\n"
                                        "\"http_addr\"=\"machine.proxy\"\n",
         [](const SettingsStore& s, const std::string&) {
             // The user's "yes" keeps UseHTTPProxy on though the machine says "no", while the
             // machine's address replaces the user's; the user port 0x1f90 = 8080 stays because
             // the machine sets none. Both keys have version 1, so HTTPS is not copied from HTTP.
             EXPECT_TRUE(s.UseHTTPProxy);
             EXPECT_EQ(s.http_addr, "machine.proxy");
             EXPECT_EQ(s.http_port, 8080);
             EXPECT_FALSE(s.HttpsUseHttp);
         }},
        {"proxy without version: HTTPS takes the HTTP values",
         "REGEDIT4\n" + kUserProxy + "\"UseHTTPProxy\"=\"Yes\"\n\"http_addr\"=\"proxy.example\"\n"
                                     "\"http_port\"=dword:00000c38\n\"http_user\"=\"proxyuser\"\n"
                                     "\"http_pwd\"=\"" + kPassword + "\"\n",
         "",
         [](const SettingsStore& s, const std::string& log) {
             // Without a version value the config counts as older than 1: HTTPS takes address,
             // port 0xc38 = 3128, user and password from HTTP, and the log reports only that a
             // password is available.
             EXPECT_TRUE(s.HttpsUseHttp);
             EXPECT_TRUE(s.UseHTTPSProxy);
             EXPECT_EQ(s.https_addr, "proxy.example");
             EXPECT_EQ(s.https_port, 3128);
             EXPECT_EQ(s.https_user, "proxyuser");
             EXPECT_EQ(s.https_pwd, kPassword);
             EXPECT_NE(log.find("Proxy Config Version < 1, use http config for https"), std::string::npos);
             EXPECT_NE(log.find("Copy HTTPS Settings from HTTP"), std::string::npos);
             EXPECT_NE(log.find("http(s) proxy pwd: available"), std::string::npos);
             EXPECT_NE(log.find("http(s) proxy user: proxyuser"), std::string::npos);
         }},
        {"proxy address of three characters and port 0 switch the proxies off",
         "REGEDIT4\n" + kUserProxy + "\"version\"=dword:00000001\n\"UseHTTPProxy\"=\"yes\"\n"
                                     "\"http_addr\"=\"abc\"\n\"UseHTTPSProxy\"=\"yes\"\n"
                                     "\"https_addr\"=\"proxy.example\"\n\"https_port\"=dword:00000000\n"
                                     "\"UseLdapProxy\"=\"yes\"\n\"ldap_addr\"=\"ldap.example\"\n",
         "",
         [](const SettingsStore& s, const std::string& log) {
             // An HTTP address of three characters and an HTTPS port of 0 each switch their proxy
             // off, while the LDAP proxy stays on and its missing password is logged as NOT
             // available.
             EXPECT_FALSE(s.UseHTTPProxy);
             EXPECT_FALSE(s.UseHTTPSProxy);
             EXPECT_TRUE(s.UseLdapProxy);
             EXPECT_NE(log.find("use http proxy: no"), std::string::npos);
             EXPECT_NE(log.find("ldap proxy pwd: NOT available"), std::string::npos);
         }},
        {"UseIEProxySettings No keeps the system proxy",
         "REGEDIT4\n" + kUserProxy + "\"version\"=dword:00000001\n\"UseIEProxySettings\"=\"No\"\n", "",
         [](const SettingsStore& s, const std::string& log) {
             // The value "No" does not switch UseIEProxySettings off; it and UseSystemProxy both
             // stay true.
             EXPECT_TRUE(s.UseIEProxySettings);
             EXPECT_TRUE(s.UseSystemProxy);
             EXPECT_NE(log.find("USE IE Proxy Settings: YES"), std::string::npos);
         }},
        {"proxy version 2: both stored forms decrypt; plain text does not",
         "REGEDIT4\n" + kUserProxy + "\"version\"=dword:00000002\n\"UseHttpProxy\"=\"Yes\"\n"
             "\"http_addr\"=\"proxy.example\"\n\"http_port\"=dword:00000c38\n"
             "\"http_user\"=\"" + kOldFormUser + "\"\n\"http_pwd\"=\"" + kOldFormPassword + "\"\n"
             "\"https_pwd\"=\"" + kNonceFormPassword + "\"\n"
             "\"ldap_user\"=\"plainuser\"\n\"ldap_pwd\"=\"" + kOldFormOneChar + "\"\n",
         "REGEDIT4\n" + kMachineProxy + "\"version\"=dword:00000002\n",
         [](const SettingsStore& s, const std::string&) {
             // With proxy version 2 user names and passwords are decrypted: the old form and the
             // nonce form both give the clear text, a plain user name that is no stored form reads
             // as empty, and the one-character form gives "x". The value name UseHttpProxy in this
             // spelling feeds UseHTTPProxy.
             EXPECT_TRUE(s.UseHTTPProxy);
             EXPECT_EQ(s.http_user, "proxyuser");
             EXPECT_EQ(s.http_pwd, kPassword);
             EXPECT_EQ(s.https_pwd, kPassword);
             EXPECT_EQ(s.ldap_user, "");
             EXPECT_EQ(s.ldap_pwd, "x");
         }},
        {"machine proxy pass does not decrypt the user's values again",
         "REGEDIT4\n" + kUserProxy + "\"version\"=dword:00000002\n\"http_pwd\"=\"" + kOldFormPassword + "\"\n",
         "REGEDIT4\n" + kMachineProxy + "\"version\"=dword:00000003\n\"http_addr\"=\"m.proxy\"\n",
         [](const SettingsStore& s, const std::string&) {
             // The machine key, at version 3, only adds an address; the password already decrypted
             // in the user pass must come out unchanged.
             EXPECT_EQ(s.http_pwd, kPassword);
             EXPECT_EQ(s.http_addr, "m.proxy");
         }},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh hives for each row, so values of earlier rows cannot carry over.
        UseHives(c.user, c.machine);
        // The log size before the row marks where the row's own output begins.
        const size_t logStart = ReadFileToString(logPath).size();
        SettingsStore store;
        LoadAndLog(store);
        c.check(store, ReadFileToString(logPath).substr(logStart));
    }
}

// File-backed hives let the test read the text Save really writes.
TEST_F(SettingsTest, SaveThenLoadRoundTripsThroughHiveFiles)
{
    const std::string dir = testsupport::MakeFolder("roundtrip");
    Registry::SetHives(RegistryHive::FromFile(dir + "/user.reg", false),
                       RegistryHive::FromFile(dir + "/machine.reg", true));
    // Load first so fields not set below hold loaded values when Save runs.
    SettingsStore saved;
    saved.Load();
    saved.Language = 1;
    saved.Logging = false;
    saved.LogLevel = 1;
    saved.autoUpdate = false;
    saved.ssl_domain_action = 0;
    saved.ssl_cant_verify_action = 1;
    saved.SendTimeout = 11000;
    saved.ReceiveTimeout = 12000;
    saved.ConnectTimeout = 13000;
    saved.LocalServerPauseTimeout = 75000;
    saved.WaitingRequestsPerRequester = 6;
    saved.SkippedVersion = "1.7.0";
    saved.UseSha1 = true;
    saved.UseHTTPProxy = true;
    saved.http_addr = "proxy.example";
    saved.http_port = 3128;
    // A backslash and quotes in the user name test escaping into the hive file and back.
    saved.http_user = "dom\\user \"q\"";
    saved.http_pwd = kPassword;
    saved.UseHTTPSProxy = true;
    saved.https_addr = "secure.example";
    saved.https_port = 8443;
    saved.https_user = "u2";
    saved.https_pwd = kPassword;
    saved.UseLdapProxy = true;
    saved.ldap_type = 4;
    saved.ldap_addr = "ldap.example";
    saved.ldap_port = 1389;
    saved.ldap_user = "";
    // UTF-8 bytes in the LDAP password check that non-ASCII text survives encryption and
    // decryption.
    saved.ldap_pwd = "\xC3\xBC-umlaut";
    saved.UseAutoConfigUrl = true;
    saved.autoconfig_addr = "http://wpad/wpad.dat";
    ASSERT_TRUE(saved.Save());

    const std::string hiveText = ReadFileToString(dir + "/user.reg");
    // The file must not hold the clear password, but must hold the flag as "Yes" under the name
    // UseHttpProxy, proxy version 2 and an empty LDAP user as an empty string.
    EXPECT_EQ(hiveText.find(kPassword), std::string::npos) << hiveText;
    EXPECT_NE(hiveText.find("\"UseHttpProxy\"=\"Yes\""), std::string::npos);
    EXPECT_NE(hiveText.find("\"version\"=dword:00000002"), std::string::npos);
    EXPECT_NE(hiveText.find("\"ldap_user\"=\"\""), std::string::npos);
    // The same password stored twice gives two different texts (own nonces).
    auto proxy = Registry::User();
    const std::string pwd1 = *proxy->ReadText("SOFTWARE\\Quillon GmbH\\Velmora\\proxy", "http_pwd");
    const std::string pwd2 = *proxy->ReadText("SOFTWARE\\Quillon GmbH\\Velmora\\proxy", "https_pwd");
    EXPECT_NE(pwd1, pwd2);

    SettingsStore loaded;
    loaded.Load();
    EXPECT_EQ(loaded.Language, 1);
    EXPECT_FALSE(loaded.Logging);
    EXPECT_EQ(loaded.LogLevel, 1);
    EXPECT_FALSE(loaded.autoUpdate);
    EXPECT_EQ(loaded.ssl_domain_action, 0);
    EXPECT_EQ(loaded.ssl_cant_verify_action, 1);
    EXPECT_EQ(loaded.SendTimeout, 11000);
    EXPECT_EQ(loaded.ReceiveTimeout, 12000);
    EXPECT_EQ(loaded.ConnectTimeout, 13000);
    EXPECT_EQ(loaded.LocalServerPauseTimeout, 75000);
    EXPECT_EQ(loaded.WaitingRequestsPerRequester, 6);
    EXPECT_EQ(loaded.SkippedVersion, "1.7.0");
    EXPECT_TRUE(loaded.UseSha1);
    EXPECT_TRUE(loaded.UseHTTPProxy);
    EXPECT_EQ(loaded.http_addr, "proxy.example");
    EXPECT_EQ(loaded.http_port, 3128);
    EXPECT_EQ(loaded.http_user, "dom\\user \"q\"");
    EXPECT_EQ(loaded.http_pwd, kPassword);
    EXPECT_TRUE(loaded.UseHTTPSProxy);
    // Version 2 was written, so HTTPS keeps its own values instead of copying HTTP.
    EXPECT_FALSE(loaded.HttpsUseHttp);
    EXPECT_EQ(loaded.https_addr, "secure.example");
    EXPECT_EQ(loaded.https_port, 8443);
    EXPECT_EQ(loaded.https_user, "u2");
    EXPECT_EQ(loaded.https_pwd, kPassword);
    EXPECT_TRUE(loaded.UseLdapProxy);
    EXPECT_EQ(loaded.ldap_type, 4);
    EXPECT_EQ(loaded.ldap_addr, "ldap.example");
    EXPECT_EQ(loaded.ldap_port, 1389);
    EXPECT_EQ(loaded.ldap_user, "");
    EXPECT_EQ(loaded.ldap_pwd, "\xC3\xBC-umlaut");
    EXPECT_TRUE(loaded.UseAutoConfigUrl);
    EXPECT_EQ(loaded.autoconfig_addr, "http://wpad/wpad.dat");
    // Logs settings that hold passwords; TearDown then checks that none of them reached the log.
    loaded.LogNetworkSettings(&loaded);
}

TEST_F(SettingsTest, SaveFailsWithoutAWritableUserHive)
{
    const std::string dir = testsupport::MakeFolder("blocked-user");
    // A regular file stands where the user hive's folder would be, so the hive file cannot be
    // created; Save must fail and leave that file unchanged.
    WriteFile(dir + "/afile", "x");
    Registry::SetHives(RegistryHive::FromFile(dir + "/afile/user.reg", false), machine);
    SettingsStore store;
    store.Load();
    store.http_pwd = kPassword;
    EXPECT_FALSE(store.Save());
    EXPECT_EQ(ReadFileToString(dir + "/afile"), "x");
}

TEST_F(SettingsTest, StoredCredentialForms)
{
    const SecureBytes key = CredentialKey();
    // The built-in key has 32 bytes.
    ASSERT_EQ(key.size(), 32u);
    struct Case { const char* name; std::string stored; std::string plain; };
    std::string tampered = kOldFormPassword;
    // Changes one Base64 character of each stored form (to B if it was A, else to A); the nonce
    // form's index 10 lies in the body after its 5-character prefix. Both must decrypt to empty
    // text.
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    std::string tamperedNonce = kNonceFormPassword;
    tamperedNonce[10] = tamperedNonce[10] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"old form", kOldFormPassword, kPassword},
        {"old form, one character", kOldFormOneChar, "x"},
        {"nonce form", kNonceFormPassword, kPassword},
        {"empty", "", ""},
        {"one changed character", tampered, ""},
        {"one changed character of the nonce", tamperedNonce, ""},
        {"exactly 16 bytes", "AAAAAAAAAAAAAAAAAAAAAA==", ""},
        {"not Base64", "not base64!", ""},
        {"plain text", kPassword, ""},
        {"nonce prefix only", "gcm1:", ""},
    };
    // Every failure here, from tampering, bad Base64, plain text, a bare prefix or a 16-byte body,
    // yields empty text rather than an error, the same result as an empty stored value.
    for (const Case& c : cases)
        EXPECT_EQ(SettingsStore::DecryptPassword(c.stored, key), c.plain) << c.name;

    bool ok = false;
    // Empty input encrypts to empty text and still reports success through ok.
    EXPECT_EQ(EncryptCredential("", key, ok), "");
    EXPECT_TRUE(ok);
    const std::string one = EncryptCredential("x", key, ok);
    ASSERT_TRUE(ok);
    // 33 bytes make 11 Base64 groups of 4 characters, 44 in all, plus the 5-character prefix: 49.
    EXPECT_EQ(one.size(), 5u + 44u);  // prefix + Base64 of 16 + 1 + 16 bytes
    EXPECT_EQ(SettingsStore::DecryptPassword(one, key), "x");
    SecureBytes other = key;
    // Flipping one bit of the key makes both forms fail, so the key and not only the format
    // decides the result.
    other[0] ^= 1;
    EXPECT_EQ(SettingsStore::DecryptPassword(one, other), "");
    EXPECT_EQ(SettingsStore::DecryptPassword(kOldFormPassword, other), "");
}

TEST_F(SettingsTest, CredentialKeyIsBuiltInWhateverTheRegistryHolds)
{
    const SecureBytes builtIn = CredentialKey();
    ASSERT_EQ(builtIn.size(), 32u);
    // A value of this name in either key changes nothing (32 bytes of 0x01
    // in Base64, a well-formed key).
    const std::string custom = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    machine->WriteText("SOFTWARE\\Quillon GmbH\\Velmora", "ProxyCredentialKey", custom);
    user->WriteText("SOFTWARE\\Quillon GmbH\\Velmora", "ProxyCredentialKey", custom);
    EXPECT_EQ(CredentialKey(), builtIn);

    // Stored forms written earlier under the built-in key still read, and a
    // new one is written under it, each value with its own nonce.
    SettingsStore store;
    store.Load();
    store.http_pwd = kPassword;
    store.https_pwd = kPassword;
    ASSERT_TRUE(store.Save());
    const std::string http = *user->ReadText("SOFTWARE\\Quillon GmbH\\Velmora\\proxy", "http_pwd");
    const std::string https = *user->ReadText("SOFTWARE\\Quillon GmbH\\Velmora\\proxy", "https_pwd");
    EXPECT_NE(http, https);
    EXPECT_EQ(SettingsStore::DecryptPassword(http, builtIn), kPassword);
    EXPECT_EQ(SettingsStore::DecryptPassword(https, builtIn), kPassword);
    // The old form still reads with the key fetched after the registry values were written.
    EXPECT_EQ(SettingsStore::DecryptPassword(kOldFormPassword, CredentialKey()), kPassword);
    SettingsStore loaded;
    loaded.Load();
    EXPECT_EQ(loaded.http_pwd, kPassword);
}

TEST_F(SettingsTest, CertificateStoreFlags)
{
    // The hives start empty, so the flag reads false.
    EXPECT_FALSE(GetCertstoreFirefox());
    SetCertstoreFirefox(true);
    SetCertstoreOpera(true);
    EXPECT_TRUE(GetCertstoreFirefox());
    EXPECT_TRUE(GetCertstoreOpera());
    // Setting true writes "yes" in the user key; setting false removes the value rather than
    // writing "no".
    EXPECT_EQ(*user->ReadText("SOFTWARE\\Quillon GmbH\\Velmora", "Certstore_Firefox"), "yes");
    SetCertstoreFirefox(false);
    EXPECT_FALSE(user->ValueExists("SOFTWARE\\Quillon GmbH\\Velmora", "Certstore_Firefox"));
    EXPECT_FALSE(GetCertstoreFirefox());

    // The machine key's "yes" counts even when the user key says otherwise.
    machine->WriteText("SOFTWARE\\Quillon GmbH\\Velmora", "Certstore_Microsoft", "YES");
    user->WriteText("SOFTWARE\\Quillon GmbH\\Velmora", "Certstore_Microsoft", "no");
    EXPECT_TRUE(GetCertstoreMicrosoft());
    // After (false, true) the machine's "YES" no longer counts; after (true, false) the flag reads
    // true while the machine key holds no such value.
    SetCertstoreMicrosoft(false, true);
    EXPECT_FALSE(GetCertstoreMicrosoft());
    SetCertstoreMicrosoft(true, false);
    EXPECT_TRUE(GetCertstoreMicrosoft());
    EXPECT_FALSE(machine->ValueExists("SOFTWARE\\Quillon GmbH\\Velmora", "Certstore_Microsoft"));
    // A key that does not exist reads as not "yes"; this call takes the hive name as part of the
    // path.
    EXPECT_FALSE(ReadRegistryYes("HKEY_CURRENT_USER\\SOFTWARE\\Nobody", "Certstore_Microsoft"));
}

// The update check and the update dialog in-process, against loopback
// servers (python's http.server with ssl) whose host name the HTTP client
// maps to the update host; the servers' CA sits in a temporary certificate
// store. update.ini contents and settings decide the result, the flags, the
// dialog and the rules download; server certificates decide trust.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <wx/html/htmlwin.h>
#include <wx/log.h>

#include "libs/workbudget/WorkBudget.h"
#include "libs/slcertificate/slCertificate.h"
#include "libs/slcertificatestore/slCertificateStore.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/UpdateCheck.h"
#include "securityLayer/certnet/UpdateDialog.h"
#include "tests/localca/LocalCaSupport.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/MemoryHives.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/support/SmallWorkBudget.h"

using namespace localca;
namespace fs = std::filesystem;

namespace {

// Registers its own test environment during static initialization, under a name apart from the
// local CA tests.
const auto* const g_environment = testsupport::RegisterPrivateEnvironment("tessera-update");

// Shared by all tests of the suite: the PKI folder, the folder the servers serve, each server's
// loopback port by name, and the server processes, which ChildProcess kills and reaps when the
// struct is deleted.
struct Servers {
    std::string pki;   // certificates and keys
    std::string site;  // served folder
    std::map<std::string, int> ports;
    std::vector<std::unique_ptr<ChildProcess>> processes;
};
// Made in SetUpTestSuite and deleted in TearDownTestSuite; the fixture's static helpers use it
// between the two.
Servers* g_servers = nullptr;

// Bash script run in the PKI folder: ca makes a self-signed CA file $1 with common name $2, and
// leaf makes key and request $1, writes its extension file (CA constraints when a fifth argument
// is given, else a server leaf with the names in $4) and signs it with CA $2. The store CA signs a
// correct leaf, a wildcard leaf and a leaf for another host; an outside root signs an intermediate
// that signs a leaf for the update and notes hosts, served with its chain; bundle.pem holds only
// that root.
const char* const kMakePki = R"(set -e
umask 077
ca() { openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout $1.key -out $1.pem -subj "/CN=$2" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
leaf() { # name issuer subject san [ca]
  openssl req -new -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj "/CN=$3"
  if [ -n "$5" ]; then printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > $1.ext
  else printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$4" > $1.ext; fi
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -sha256 -days 30 -set_serial $RANDOM$RANDOM -extfile $1.ext -out $1.pem
}
ca store "Update Store CA"
leaf good store update.quillon.example DNS:update.quillon.example
leaf wildcard store '*.quillon.example' 'DNS:*.quillon.example'
leaf other store other.example DNS:other.example
ca oroot "Outside Root"
leaf ointer oroot "Outside Intermediate" "" ca
leaf outside ointer update.quillon.example DNS:update.quillon.example,DNS:notes.quillon.example
cat outside.pem ointer.pem > outside-chain.pem
cp oroot.pem bundle.pem
ca dist1 "Distributed One"
ca dist3 "Distributed Three"
)";

// A key and a certificate request whose only name is a common name with a
// zero byte in it, which the openssl command line cannot write: the name a
// plain C string comparison would cut at the zero. Written as name.key and
// name.csr; the store CA signs it like the other leaves (kSignZeroByteLeaf).
bool MakeZeroByteRequest(const std::string& pki, const std::string& name, const std::string& commonName)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
    if (!key || !request)
        return false;
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    // The length is passed explicitly, so the common name keeps the zero byte and everything after
    // it; a length of -1 would make openssl measure the string with strlen and stop at the zero.
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.data()),
                               static_cast<int>(commonName.size()), -1, 0);
    X509_REQ_set_pubkey(request.get(), key.get());
    // A certificate request is signed with its own key; the store CA's signature is added later by
    // kSignZeroByteLeaf.
    if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
        return false;
    FILE* csr = std::fopen((pki + "/" + name + ".csr").c_str(), "w");
    FILE* keyFile = std::fopen((pki + "/" + name + ".key").c_str(), "w");
    // Both files must open and both PEM writes must succeed; each file that did open is closed
    // whatever the outcome.
    const bool ok = csr != nullptr && keyFile != nullptr && PEM_write_X509_REQ(csr, request.get()) == 1 &&
                    PEM_write_PrivateKey(keyFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (csr != nullptr)
        std::fclose(csr);
    if (keyFile != nullptr)
        std::fclose(keyFile);
    return ok;
}

// Signs the zero-byte request with the store CA; the leaf has no subject alternative name, so only
// its common name can name a host.
const char* const kSignZeroByteLeaf = R"(set -e
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > zerobyte.ext
openssl x509 -req -in zerobyte.csr -CA store.pem -CAkey store.key -sha256 -days 30 -set_serial $RANDOM$RANDOM \
  -extfile zerobyte.ext -out zerobyte.pem
)";

// A failed load is recorded as a non-fatal test failure, and the function still returns ToBase64's
// result.
std::string Base64Of(const std::string& pemPath)
{
    Quillon::slCertificate certificate;
    EXPECT_TRUE(certificate.LoadPEMFile(pemPath)) << pemPath;
    return certificate.ToBase64();
}

class UpdateTest : public testsupport::MemoryHivesTest {
protected:
    // Proxy variables and SSL_CERT_FILE are unset so no proxy stands between the client and the
    // loopback servers and no extra bundle adds trust.
    static void SetUpTestSuite()
    {
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("http_proxy");
        ::unsetenv("SSL_CERT_FILE");
        g_servers = new Servers;
        g_servers->pki = testsupport::MakeFolder("pki");
        g_servers->site = testsupport::MakeFolder("site");
        fs::create_directories(g_servers->site + "/downloads/securitylayer");
        // The PKI is made once for the whole suite; Quote turns the script into a single argument
        // for bash -c.
        ASSERT_EQ(Shell("cd " + Quote(g_servers->pki) + " && bash -c " + Quote(kMakePki)), 0);
        // The common name is the update host, a zero byte, then ".evil"; std::string(1, '\0') is
        // needed because a string literal would end at the zero.
        ASSERT_TRUE(MakeZeroByteRequest(g_servers->pki, "zerobyte", std::string(UpdateHost) + std::string(1, '\0') + ".evil"));
        ASSERT_EQ(Shell("cd " + Quote(g_servers->pki) + " && bash -c " + Quote(kSignZeroByteLeaf)), 0);
        const std::string script = std::string(TESSERA_SOURCE_DIR) + "/tests/localca/update_server.py";
        // All six servers run the same python script with the site folder and a free port; each
        // TLS server also gets its certificate (the outside one with its intermediate) and key,
        // while "http" gets neither and serves plain HTTP.
        for (const std::string name : {"good", "wildcard", "other", "outside", "zerobyte", "http"}) {
            const int port = FreeLoopbackPort();
            std::vector<std::string> argv{"python3", script, g_servers->site, std::to_string(port)};
            if (name != "http") {
                const std::string chain = name == "outside" ? "outside-chain.pem" : name + ".pem";
                argv.push_back(g_servers->pki + "/" + chain);
                argv.push_back(g_servers->pki + "/" + name + ".key");
            }
            auto process = std::make_unique<ChildProcess>();
            // Start returns true only once the server accepts connections, so the tests can
            // connect right away.
            ASSERT_TRUE(process->Start(argv, port)) << name;
            g_servers->ports[name] = port;
            g_servers->processes.push_back(std::move(process));
        }
        // Only the store CA goes into the certificate store, so the good leaf chains to a trusted
        // root while the outside chain does not.
        Quillon::slCertificate ca;
        ASSERT_TRUE(ca.LoadPEMFile(g_servers->pki + "/store.pem"));
        ASSERT_TRUE(Quillon::slCertificateStore::getHandle()->AddCertificate(ca));
    }

    static void TearDownTestSuite()
    {
        // The host mapping is cleared before the servers are deleted, and with them their
        // processes.
        SetHTTPClientConnectTo({});
        delete g_servers;
        g_servers = nullptr;
    }

    // Each test, and each table row that calls SetUp again, starts from version 1.6.0, nothing
    // skipped, updates allowed and automatic, no proxies, rules version 3 without certificates,
    // the good server, no opened URLs, no rules file, an empty user CA folder and both files
    // answering 404.
    void SetUp() override
    {
        MemoryHivesTest::SetUp();
        Quillon::VerifiedStore::getHandle()->Clear();
        SettingsStore* settings = SettingsStore::getHandle();
        settings->Version = "1.6.0";
        settings->SkippedVersion = "";
        settings->allowUpdate = true;
        settings->autoUpdate = true;
        settings->UseSystemProxy = false;
        settings->UseHTTPProxy = false;
        settings->UseHTTPSProxy = false;
        BkuConfig::getHandle()->Version = 3;
        BkuConfig::getHandle()->certificates.clear();
        UseServer("good");
        opened.clear();
        // The opener records each URL instead of opening it and reports success; the comma
        // expression appends and then yields true.
        SetUpdateUrlOpener([this](const std::string& url) { return opened.push_back(url), true; });
        std::error_code ignored;
        fs::remove(Paths::getHandle()->GetBkuConfigFile(), ignored);
        fs::remove_all(Paths::getHandle()->GetUserCertStoreDir(), ignored);
        fs::create_directories(Paths::getHandle()->GetUserCertStoreDir());
        fs::create_directories(fs::path(Paths::getHandle()->GetBkuConfigFile()).parent_path());
        Serve("update.ini", "");
        Serve("BkuConfig.xml", "");
        ::unsetenv("SSL_CERT_FILE");
    }

    void TearDown() override
    {
        // The opener captures this fixture, so it is cleared before the fixture goes away.
        SetUpdateUrlOpener({});
        ::unsetenv("SSL_CERT_FILE");
        MemoryHivesTest::TearDown();
    }

    // The update host (and the notes host) go to this server.
    static void UseServer(const std::string& name)
    {
        // ports[name] inserts 0 for a name that was never started. Each entry maps host:port to
        // address:port: the update host goes to the named server, and the notes host always goes
        // to the outside server, whose certificate names it.
        const std::string port = std::to_string(g_servers->ports[name]);
        SetHTTPClientConnectTo({std::string(UpdateHost) + ":443:127.0.0.1:" + port,
                                "notes.quillon.example:443:127.0.0.1:" + std::to_string(g_servers->ports["outside"])});
    }

    // Serves text under downloads/securitylayer/name; empty text: 404.
    static void Serve(const std::string& name, const std::string& text, const std::string& folder = "downloads/securitylayer")
    {
        // The old file is removed first, so empty text leaves no file and the server answers 404;
        // an empty folder puts the file at the site root.
        const std::string path = g_servers->site + "/" + folder + "/" + name;
        std::error_code ignored;
        fs::remove(path, ignored);
        if (!text.empty())
            WriteFile(path, text);
    }

    // Prefixes a group header with a CRLF line end; the body brings its own line ends, so
    // Ini("a=1\r\n") gives "[win32]\r\na=1\r\n".
    static std::string Ini(const std::string& body, const std::string& group = "win32")
    {
        return "[" + group + "]\r\n" + body;
    }

    // Rules version 4 with three cerstore entries, the middle one not base64, so two CA files are
    // expected in the user store after a download.
    static std::string RulesWithCertificates()
    {
        return "<ServerRules Version=\"4\"><Etsi132Blacklist><url>https://x.example/</url></Etsi132Blacklist>"
               "<cerstore><cert>" + Base64Of(g_servers->pki + "/dist1.pem") + "</cert><cert>!!not base64</cert>"
               "<cert>" + Base64Of(g_servers->pki + "/dist3.pem") + "</cert></cerstore></ServerRules>";
    }

    // Counts only regular files in the user CA folder, so subfolders do not count.
    static size_t StoredCaFiles()
    {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(Paths::getHandle()->GetUserCertStoreDir()))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    }

    // The URLs the update opener was asked to open, in order.
    std::vector<std::string> opened;
};

TEST_F(UpdateTest, UpdateIniAndSettingsDecide)
{
    struct Case {
        const char* name;
        std::string ini;  // empty: 404
        bool allowUpdate, autoUpdate;
        std::string skipped;
        bool result, newProgram, newConfiguration;
    };
    // Each row gives the update.ini text, the two settings and the skipped version, then the
    // expected return value and both flags; the flags start true, so a row expecting false shows
    // the check cleared them.
    const Case cases[] = {
        {"newer", Ini("prog_vers=1.7.0\r\nbku_config_version=3\r\nprog_dwnlsite=https://d.example/\r\n"), true, true, "", true, true, false},
        {"same, newer rules", Ini("prog_vers=1.6.0\r\nbku_config_version=4\r\n"), true, true, "", true, false, true},
        {"older", Ini("prog_vers=1.5.9\r\nbku_config_version=2\r\n"), true, true, "", true, false, false},
        {"equal to SkippedVersion", Ini("prog_vers=1.7.0\r\nprog_dwnlsite=https://d.example/\r\n"), true, true, "1.7.0", true, false, false},
        {"newer than SkippedVersion", Ini("prog_vers=1.7.1\r\nprog_dwnlsite=https://d.example/\r\n"), true, true, "1.7.0", true, true, false},
        {"no prog_vers", Ini("bku_config_version=9\r\n"), true, true, "", false, false, false},
        {"bku_config_version not a number", Ini("prog_vers=1.6.0\r\nbku_config_version=4a\r\n"), true, true, "", true, false, false},
        {"bku_config_version missing", Ini("prog_vers=1.6.0\r\n"), true, true, "", true, false, false},
        {"no win32 group", Ini("prog_vers=1.7.0\r\nbku_config_version=4\r\n", "linux"), true, true, "", false, false, false},
        {"LF line ends", "[win32]\nprog_vers=1.6.0\nbku_config_version=4\n", true, true, "", true, false, true},
        // The toolkit's file rules: names without case, quotes taken off.
        {"names in any case", Ini("PROG_VERS=1.7.0\r\nBku_Config_Version=4\r\nProg_DwnlSite=https://d.example/\r\n", "WIN32"), true, true, "", true, true, true},
        {"quoted values", Ini("prog_vers=\"1.6.0\"\r\nbku_config_version=\"4\"\r\n"), true, true, "", true, false, true},
        {"group given twice", Ini("prog_vers=1.7.0\r\nprog_dwnlsite=https://d.example/\r\n[Win32]\r\nbku_config_version=4\r\n"), true, true, "", true, true, true},
        {"404", "", true, true, "", false, false, false},
        {"allowUpdate off", Ini("prog_vers=1.7.0\r\nbku_config_version=4\r\nprog_dwnlsite=https://d.example/\r\n"), false, true, "", true, true, true},
        {"autoUpdate off", Ini("prog_vers=1.7.0\r\nbku_config_version=4\r\nprog_dwnlsite=https://d.example/\r\n"), true, false, "", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs before and after each row, resetting settings, served files and the rules
        // version left by the previous row.
        SetUp();
        Serve("update.ini", c.ini);
        Serve("BkuConfig.xml", RulesWithCertificates());
        SettingsStore* settings = SettingsStore::getHandle();
        settings->allowUpdate = c.allowUpdate;
        settings->autoUpdate = c.autoUpdate;
        settings->SkippedVersion = c.skipped;

        bool newProgram = true, newConfiguration = true;
        EXPECT_EQ(CheckForUpdates(newProgram, newConfiguration), c.result);
        EXPECT_EQ(newProgram, c.newProgram);
        EXPECT_EQ(newConfiguration, c.newConfiguration);

        // The whole timer step: the dialog only when offered and allowed.
        const bool dialog = c.result && c.newProgram && c.allowUpdate && c.autoUpdate;
        int shown = 0;
        std::vector<testsupport::DialogStep> steps;
        if (dialog)
            steps.push_back(testsupport::Work<UpdateInfoDialog>([&shown](UpdateInfoDialog* d) {
                ++shown;
                testsupport::Click(d->FindWindow(UpdateInfoDialog::ID_REMIND_LATER));
                return wxID_NONE;
            }));
        {
            // The script drives any dialog shown while it lives and ends before the counts are
            // checked.
            testsupport::DialogScript script(std::move(steps));
            RunUpdateCheck();
        }
        EXPECT_EQ(shown, dialog ? 1 : 0);
        // The rules file is fetched only when the check succeeded and reported newer rules.
        const bool fetched = c.result && c.newConfiguration;
        EXPECT_EQ(fs::exists(Paths::getHandle()->GetBkuConfigFile()), fetched);
        if (fetched) {
            EXPECT_EQ(BkuConfig::getHandle()->Version, 4);
            EXPECT_EQ(StoredCaFiles(), 2u) << "the first and third certificate";
            EXPECT_TRUE(BkuConfig::getHandle()->certificates.empty());
        }
        EXPECT_TRUE(opened.empty());
        SetUp();  // the rules version back for the next row
    }
}

TEST_F(UpdateTest, ServerCertificatesDecideTrust)
{
    Serve("update.ini", Ini("prog_vers=1.7.0\r\nbku_config_version=4\r\n"));
    Serve("BkuConfig.xml", RulesWithCertificates());
    struct Case {
        const char* server;
        bool bundle;  // SSL_CERT_FILE names a bundle with the outside root
        bool check, config;
    };
    // Only the good server is trusted for the update host: the wildcard leaf, the leaf for another
    // host and the zero-byte name are refused. The outside chain is refused without the bundle;
    // with SSL_CERT_FILE naming its root the rules download accepts it, but the update check still
    // does not.
    const Case cases[] = {
        {"good", false, true, true},
        {"wildcard", false, false, false},
        {"other", false, false, false},
        {"zerobyte", false, false, false},  // common name: the update host, a zero byte, ".evil"
        {"outside", false, false, false},
        {"outside", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + (c.bundle ? " with bundle" : ""));
        UseServer(c.server);
        Quillon::VerifiedStore::getHandle()->Clear();
        if (c.bundle)
            ::setenv("SSL_CERT_FILE", (g_servers->pki + "/bundle.pem").c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        bool newProgram = false, newConfiguration = false;
        EXPECT_EQ(CheckForUpdates(newProgram, newConfiguration), c.check);
        std::error_code ignored;
        // The rules file is removed and the version set back to 3, so UpdateBkuConfig must
        // download version 4 again and the file shows whether it did.
        fs::remove(Paths::getHandle()->GetBkuConfigFile(), ignored);
        BkuConfig::getHandle()->Version = 3;
        EXPECT_EQ(UpdateBkuConfig(), c.config);
        EXPECT_EQ(fs::exists(Paths::getHandle()->GetBkuConfigFile()), c.config);
    }
}

TEST_F(UpdateTest, SystemVerificationMapsTheResults)
{
    // load ignores LoadPEMFile's result; der gives the DER bytes that stand for the chain a
    // handshake presented.
    auto load = [](const std::string& name) {
        Quillon::slCertificate c;
        c.LoadPEMFile(g_servers->pki + "/" + name + ".pem");
        return c;
    };
    auto der = [&](const std::string& name) { return load(name).ToDER(); };
    ::setenv("SSL_CERT_FILE", (g_servers->pki + "/bundle.pem").c_str(), 1);
    // With the bundle's root trusted, the outside leaf verifies only when its intermediate is
    // among the presented certificates; the store-signed leaf has no root in the bundle, and an
    // empty certificate cannot be judged.
    EXPECT_EQ(VerifyCertificateMicrosoft(load("outside"), {der("outside"), der("ointer")}), Quillon::CERT_VALID);
    EXPECT_EQ(VerifyCertificateMicrosoft(load("outside"), {der("outside")}), Quillon::CERT_NO_CHAIN)
        << "without the intermediate of the handshake";
    EXPECT_EQ(VerifyCertificateMicrosoft(load("good"), {der("good")}), Quillon::CERT_NO_CHAIN);
    EXPECT_EQ(VerifyCertificateMicrosoft(Quillon::slCertificate(), {}), Quillon::CERT_UNDETERMINED);
    // An expired leaf under the bundle's root.
    ASSERT_EQ(Shell("cd " + Quote(g_servers->pki) +
                  " && openssl req -new -newkey rsa:2048 -nodes -keyout old.key -out old.csr -subj /CN=old"
                  " && openssl x509 -req -in old.csr -CA oroot.pem -CAkey oroot.key -days -1 -set_serial 99 -out old.pem"),
              0);
    EXPECT_EQ(VerifyCertificateMicrosoft(load("old"), {der("old")}), Quillon::CERT_EXPIRED);
}

TEST_F(UpdateTest, RulesDownloadKeepsTheFileOnFailures)
{
    // Four downloads that must fail, a 404, rules cut off mid-element, an HTML page and binary
    // noise, each leave the old file and version 3 untouched.
    Serve("update.ini", Ini("prog_vers=1.6.0\r\nbku_config_version=4\r\n"));
    const std::string path = Paths::getHandle()->GetBkuConfigFile();
    const std::string old = "<ServerRules Version=\"3\"></ServerRules>";
    for (const std::string& served :
         {std::string(), std::string("<ServerRules Version='9'><Etsi132Blacklist>"), std::string("<html>error</html>"),
          std::string("\x01\x02\xff garbage")}) {
        WriteFile(path, old);
        Serve("BkuConfig.xml", served);
        EXPECT_FALSE(UpdateBkuConfig());
        EXPECT_EQ(ReadFile(path), old);
        EXPECT_EQ(BkuConfig::getHandle()->Version, 3);
    }
}

// The timer step is the program's own work: handled while a request waits
// for the user, with the request's time for transfers and its work budget
// spent, it still reaches the update server and stores the newer rules, and
// the request's spent clocks are as they were after it.
TEST_F(UpdateTest, TimerStepRunsOutsideTheRequestsSpentClocks)
{
    Serve("update.ini", Ini("prog_vers=1.6.0\r\nbku_config_version=4\r\n"));
    Serve("BkuConfig.xml", RulesWithCertificates());
    // SpentRequest gives a request whose work budget is used up, and StartRequestTransfers(0)
    // leaves transfers no time, as the assertion inside the scope confirms.
    const std::unique_ptr<WorkBudget::Request> spent = testsupport::SpentRequest();
    StartRequestTransfers(0);
    {
        WorkBudget::Request::Enter working(*spent);
        ASSERT_EQ(RequestTransferTimeLeftMs(), 0);
        RunUpdateCheck();
        // After RunUpdateCheck the spent request must still be current and its transfer time still
        // 0.
        EXPECT_EQ(WorkBudget::CurrentRequest(), spent.get());
        EXPECT_EQ(RequestTransferTimeLeftMs(), 0);
    }
    // Transfers end before the file checks; the stored rules show that the check's downloads ran
    // despite the spent clocks.
    EndRequestTransfers();
    EXPECT_TRUE(fs::exists(Paths::getHandle()->GetBkuConfigFile())) << "the rules were fetched";
    EXPECT_EQ(BkuConfig::getHandle()->Version, 4);
}

TEST_F(UpdateTest, BadUpdateIniIsAFailureNotACrash)
{
    // The fixed seed 7 makes the noise identical on every run.
    std::mt19937 random(7);
    std::string noise(65536, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    std::string utf8Noise;
    for (int i = 0; i < 20000; ++i)
        utf8Noise += "[=]\r\n\n=="[random() % 9];
    // A valid group and version followed by 30 MiB of 'x'; with the bare prog_vers key that
    // follows, each of these texts must be a failure with both flags cleared.
    const std::string huge = Ini("prog_vers=9.9\r\n") + std::string(30 * 1024 * 1024, 'x');
    for (const std::string& ini : {noise, utf8Noise, huge, std::string("[win32]\r\nprog_vers")}) {
        Serve("update.ini", ini);
        // Both flags start true so each case shows the failed check cleared them.
        bool newProgram = true, newConfiguration = true;
        EXPECT_FALSE(CheckForUpdates(newProgram, newConfiguration));
        EXPECT_FALSE(newProgram);
        EXPECT_FALSE(newConfiguration);
    }
}

// The dialog, made on the heap as the timer step makes it.
class UpdateDialogTest : public UpdateTest {
protected:
    // Serves an update.ini offering 1.7.0 with a download site plus extra lines, makes a
    // parentless dialog on the heap and runs CheckNow; the caller must Destroy it.
    UpdateInfoDialog* Checked(const std::string& extra, bool expect = true)
    {
        Serve("update.ini", Ini("prog_vers=1.7.0\r\nprog_dwnlsite=https://download.quillon.example/get\r\n" + extra));
        auto* dialog = new UpdateInfoDialog(nullptr);
        EXPECT_EQ(dialog->CheckNow(), expect);
        return dialog;
    }
    std::string NotesUrl(const std::string& file) const
    {
        // Notes from the plain HTTP server; ports.at throws if that server was never started.
        return "http://127.0.0.1:" + std::to_string(g_servers->ports.at("http")) + "/" + file;
    }
};

TEST_F(UpdateDialogTest, ButtonsAndWhatTheyStore)
{
    struct Case {
        const char* name;
        int button;  // 0: the close box
        int result;
        std::string skipped;
        bool opens;
    };
    // Download returns 0 and opens the download site; Remind later and the close box return -1;
    // Skip also returns -1 and stores 1.7.0 in the settings and in the user registry.
    const Case cases[] = {
        {"download", UpdateInfoDialog::ID_DOWNLOAD, 0, "", true},
        {"remind later", UpdateInfoDialog::ID_REMIND_LATER, -1, "", false},
        {"skip", UpdateInfoDialog::ID_SKIP_VERSION, -1, "1.7.0", false},
        {"close box", 0, -1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        UpdateInfoDialog* dialog = Checked("");
        dialog->SetState(UpdateInfoDialog::STATE_RESULT);
        int result = 1234;
        // DRIVE_DIALOGS runs ShowModal while the step clicks the row's button, or closes the
        // window for the close box; result starts at 1234 so an unset result would show.
        DRIVE_DIALOGS(result = dialog->ShowModal(), testsupport::Work<UpdateInfoDialog>([&c](UpdateInfoDialog* d) {
                          if (c.button != 0)
                              testsupport::Click(d->FindWindow(c.button));
                          else
                              d->Close();
                          return wxID_NONE;
                      }));
        EXPECT_EQ(result, c.result);
        // Closed is true only when the close box ended the dialog.
        EXPECT_EQ(dialog->Closed(), c.button == 0);
        dialog->Destroy();
        EXPECT_EQ(SettingsStore::getHandle()->SkippedVersion, c.skipped);
        EXPECT_EQ(platform::Registry::User()
                      ->ReadText("SOFTWARE\\Quillon GmbH\\Velmora", "SkippedVersion")
                      .value_or(""),
                  c.skipped);
        EXPECT_EQ(opened, c.opens ? std::vector<std::string>{"https://download.quillon.example/get"}
                                  : std::vector<std::string>{});
    }
}

TEST_F(UpdateDialogTest, ReleaseNotes)
{
    // Both pages sit at the site root, one in UTF-8 and one in Windows-1252; each must come out as
    // the wide text its row expects.
    Serve("utf8.html", "<p>Neue Gr\xc3\xbc\xc3\x9f" "e</p>", "");
    Serve("cp1252.html", "<p>Gr\xfc\xdf" "e \x80 \x93x\x94</p>", "");
    struct Case {
        const char* name;
        std::string ini;
        std::wstring notes;
    };
    const std::wstring fallback = wxString(kDefaultUpdateNotes).ToStdWstring();
    // Missing notes, an unreachable port and a notes host whose chain is not trusted all fall back
    // to kDefaultUpdateNotes; a 404 answer still brings a page, which is shown instead.
    const Case cases[] = {
        {"UTF-8", "prog_notes=" + NotesUrl("utf8.html") + "\r\n", L"<p>Neue Gr\u00fc\u00dfe</p>"},
        {"Windows-1252", "prog_notes=" + NotesUrl("cp1252.html") + "\r\n", L"<p>Gr\u00fc\u00dfe \u20ac \u201cx\u201d</p>"},
        {"no prog_notes", "", fallback},
        {"unreachable", "prog_notes=https://127.0.0.1:1/notes.html\r\n", fallback},
        {"404", "prog_notes=" + NotesUrl("missing.html") + "\r\n", fallback},
        {"bad certificate", "prog_notes=https://notes.quillon.example/utf8.html\r\n", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateInfoDialog* dialog = Checked(c.ini);
        if (std::string(c.name) == "404")
            EXPECT_NE(dialog->Notes().ToStdWstring(), fallback) << "a 404 page is a page";
        else
            EXPECT_EQ(dialog->Notes().ToStdWstring(), c.notes);
        dialog->Destroy();
    }
}

TEST_F(UpdateDialogTest, UpdateIniValuesAsTheFileConfigurationReadsThem)
{
    struct Case {
        const char* name;
        std::string lines;  // after prog_vers
        std::wstring site;
    };
    const Case cases[] = {
        {"plain", "prog_dwnlsite=https://d.example/get\r\n", L"https://d.example/get"},
        {"quoted, blanks around", "prog_dwnlsite =  \"https://d.example/a b\"\r\n", L"https://d.example/a b"},
        {"escapes", "prog_dwnlsite=\"https://d.example/\\\"q\\\"\\\\\"\r\n", L"https://d.example/\"q\"\\"},
        {"key in capitals", "PROG_DWNLSITE=https://d.example/up\r\n", L"https://d.example/up"},
        {"the later of two", "prog_dwnlsite=https://d.example/1\r\nprog_dwnlsite=https://d.example/2\r\n",
         L"https://d.example/2"},
        {"environment left as written", "prog_dwnlsite=https://d.example/$HOME/${USER}\r\n",
         L"https://d.example/$HOME/${USER}"},
        {"UTF-8", "prog_dwnlsite=https://d.example/gr\xc3\xbc\xc3\x9f" "e\r\n", L"https://d.example/gr\u00fc\u00dfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve("update.ini", Ini("prog_vers=\"1.7.0\"\r\n" + c.lines));
        auto* dialog = new UpdateInfoDialog(nullptr);
        // prog_vers is quoted in every row and must still read as 1.7.0.
        EXPECT_TRUE(dialog->CheckNow());
        EXPECT_EQ(dialog->CurrentVersion().ToStdWstring(), L"1.7.0");
        EXPECT_EQ(dialog->DownloadSite().ToStdWstring(), c.site);
        dialog->Destroy();
    }
}

TEST_F(UpdateDialogTest, CheckNowRefusals)
{
    struct Case {
        const char* name;
        std::string ini;
        bool allow;
    };
    // Each row makes CheckNow refuse: updates not allowed, no download site or one only in a
    // comment line, or a version not newer than 1.6.0.
    const Case cases[] = {
        {"allowUpdate off", "", false},
        {"no prog_dwnlsite", "[win32]\r\nprog_vers=1.7.0\r\n", true},
        {"prog_dwnlsite only in a comment", "[win32]\r\nprog_vers=1.7.0\r\n; prog_dwnlsite=x\r\n", true},
        {"not newer", "[win32]\r\nprog_vers=1.6.0\r\nprog_dwnlsite=x\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsStore::getHandle()->allowUpdate = c.allow;
        Serve("update.ini", c.ini);
        auto* dialog = new UpdateInfoDialog(nullptr);
        EXPECT_FALSE(dialog->CheckNow());
        dialog->Destroy();
    }
}

TEST_F(UpdateDialogTest, LinksInTheNotes)
{
    struct Case {
        const char* href;
        bool browser;
    };
    const Case cases[] = {
        {"http://a.example/", true},
        {"https://b.example/x?y", true},
        {"HTTP://C.EXAMPLE/", false},
        {"mailto:someone@example.com", false},
        {"#top", false},
    };
    auto* dialog = new UpdateInfoDialog(nullptr);
    wxHtmlWindowClickable* view = nullptr;
    // Searches the dialog's direct children for the notes view; if several match, the last one is
    // used.
    for (wxWindow* child : dialog->GetChildren())
        if (auto* v = dynamic_cast<wxHtmlWindowClickable*>(child))
            view = v;
    ASSERT_NE(view, nullptr);
    view->SetPage("<p>notes</p>");
    // wxLogNull silences wx log messages while the refused links are handled.
    wxLogNull quiet;
    for (const Case& c : cases) {
        opened.clear();
        view->OnLinkClicked(wxHtmlLinkInfo(c.href));
        EXPECT_EQ(opened.size(), c.browser ? 1u : 0u) << c.href;
        if (c.browser && !opened.empty()) {
            EXPECT_EQ(opened[0], c.href);
        }
    }
    dialog->Destroy();
}

}  // namespace

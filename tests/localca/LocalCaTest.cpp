// The local CA: the certificates it makes (checked with openssl's command
// line), the keep rule on certificate sets made with openssl, and the
// records it clears when it makes a new CA.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/Registry.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/LocalCa.h"
#include "tests/localca/LocalCaSupport.h"
#include "tests/support/Deadline.h"
#include "tests/support/MemoryHives.h"
#include "tests/support/PrivateEnvironment.h"

using namespace localca;
namespace fs = std::filesystem;

namespace {

// Registers the test environment under this name during static initialization, so it exists before
// the tests run.
const auto* const g_environment = testsupport::RegisterPrivateEnvironment("tessera-localca");

std::string CertsDir() { return Paths::getHandle()->GetCertsDir(); }
std::string CertFile(const std::string& name) { return Paths::getHandle()->GetCertFile(name); }

// Sets each of the certificate-store installation records to done; tests set them all first, so a
// cleared record shows that a new CA was made.
void SetAllRecords(bool done)
{
    SetCertstoreMicrosoft(done, true);
    SetCertstoreMicrosoft(done, false);
    SetCertstoreOpera(done);
    SetCertstoreFirefox(done);
}

// True while any record is still set; making a new CA must clear every one.
bool AnyRecordSet() { return GetCertstoreMicrosoft() || GetCertstoreOpera() || GetCertstoreFirefox(); }

// Full openssl text dump of a certificate in the certs folder, with one-line names such as "C =
// AT, CN = ..." that the table's regexes expect; openssl's errors end up in the same text.
std::string Text(const std::string& file)
{
    std::string out;
    Shell("openssl x509 -noout -text -nameopt oneline -in " + Quote(CertFile(file)), &out);
    return out;
}

class LocalCaTest : public testsupport::MemoryHivesTest {
protected:
    void SetUp() override
    {
        MemoryHivesTest::SetUp();
        std::error_code ignored;
        // Each test starts from an empty certs folder with mode 0700; remove_all with an error
        // code does not fail when the folder is missing.
        fs::remove_all(CertsDir(), ignored);
        fs::create_directories(CertsDir());
        fs::permissions(CertsDir(), fs::perms::owner_all);
    }
};

TEST_F(LocalCaTest, GeneratedCertificatesHaveTheFieldsOfTheTables)
{
    SetAllRecords(true);
    // All records start set, so the next expectation shows that making a new CA clears them.
    ASSERT_TRUE(EnsureLocalCertificates());
    EXPECT_FALSE(AnyRecordSet()) << "a new CA clears the installation records";

    // openssl: the chain verifies, and both DER files hold the PEM certificates.
    std::string out;
    EXPECT_EQ(Shell("openssl verify -CAfile " + Quote(CertFile("cacert.pem")) + " " + Quote(CertFile("public.pem")), &out),
              0)
        << out;
    // Converting each DER file back to PEM must reproduce the PEM file byte for byte.
    for (const auto& [der, pem] : {std::pair{"cacert.crt", "cacert.pem"}, std::pair{"public.crt", "public.pem"}}) {
        std::string fromDer;
        Shell("openssl x509 -inform DER -in " + Quote(CertFile(der)), &fromDer);
        EXPECT_EQ(fromDer, ReadFile(CertFile(pem))) << der;
    }
    EXPECT_EQ(ReadFile(CertFile("keyandcert.pem")), ReadFile(CertFile("public.pem")) + ReadFile(CertFile("private.pem")));
    // The key is a consistent 4096-bit RSA key and belongs to the server certificate.
    std::string keyCheck;
    EXPECT_EQ(Shell("openssl rsa -check -noout -in " + Quote(CertFile("private.pem")), &keyCheck), 0) << keyCheck;
    std::string keyText;
    Shell("openssl pkey -noout -text -in " + Quote(CertFile("private.pem")), &keyText);
    // Comparing the public key derived from private.pem with the one in the certificate proves the
    // two belong together; the empty check keeps two failed commands from comparing equal.
    EXPECT_NE(keyText.find("Private-Key: (4096 bit, 2 primes)"), std::string::npos) << keyText;
    std::string keyPublic, certPublic;
    Shell("openssl pkey -pubout -in " + Quote(CertFile("private.pem")), &keyPublic);
    Shell("openssl x509 -noout -pubkey -in " + Quote(CertFile("public.pem")), &certPublic);
    EXPECT_FALSE(keyPublic.empty());
    EXPECT_EQ(keyPublic, certPublic);

    // File modes.
    EXPECT_EQ(FileMode(CertsDir()), 0700u);
    // Each file of the local CA set is readable and writable by its owner only.
    for (const char* name : kLocalCaFileNames)
        EXPECT_EQ(FileMode(CertFile(name)), 0600u) << name;

    // For one certificate: regexes that must each match somewhere in its text dump, and words that
    // must not appear at all.
    struct Expect {
        const char* file;
        std::vector<std::string> lines;  // regexes, each must match somewhere
        std::vector<std::string> absent;
    };
    const Expect table[] = {
        {"cacert.pem",
         {R"(Version: 3 \(0x2\))", R"(Signature Algorithm: sha256WithRSAEncryption)",
          R"(Issuer: C = AT, CN = Quillon BKU \(sha256\), serialNumber = [A-Za-z1-9]{32}\n)",
          R"(Subject: C = AT, CN = Quillon BKU \(sha256\), serialNumber = [A-Za-z1-9]{32}\n)",
          R"(Public Key Algorithm: rsaEncryption)", R"(Public-Key: \(4096 bit\))", R"(Exponent: 65537 \(0x10001\))",
          R"(X509v3 Basic Constraints: critical\n\s+CA:TRUE\n)",
          R"(X509v3 Key Usage: critical\n\s+Digital Signature, Key Encipherment, Certificate Sign, CRL Sign\n)"},
         {"Key Identifier", "Extended Key Usage", "Alternative Name"}},
        {"public.pem",
         {R"(Version: 3 \(0x2\))", R"(Signature Algorithm: sha256WithRSAEncryption)",
          R"(Issuer: C = AT, CN = Quillon BKU \(sha256\), serialNumber = [A-Za-z1-9]{32}\n)",
          R"(Subject: C = AT, CN = 127.0.0.1, OU = BKU Zertifikat V7, serialNumber = [A-Za-z1-9]{32}\n)",
          R"(Public Key Algorithm: rsaEncryption)", R"(Public-Key: \(4096 bit\))", R"(Exponent: 65537 \(0x10001\))",
          R"(X509v3 Basic Constraints: \n\s+CA:FALSE\n)",
          R"(X509v3 Key Usage: critical\n\s+Digital Signature, Key Encipherment\n)",
          R"(X509v3 Extended Key Usage: \n\s+TLS Web Server Authentication, TLS Web Client Authentication\n)",
          R"(X509v3 Subject Alternative Name: \n\s+IP Address:127.0.0.1, DNS:localhost, DNS:127.0.0.1\n)"},
         {"Key Identifier"}},
    };
    for (const Expect& e : table) {
        const std::string text = Text(e.file);
        for (const std::string& line : e.lines)
            EXPECT_TRUE(std::regex_search(text, std::regex(line))) << e.file << " lacks " << line << "\n" << text;
        for (const std::string& word : e.absent)
            EXPECT_EQ(text.find(word), std::string::npos) << e.file << " has " << word;
    }
    // The issuer of the server is the CA's subject, the extension order is the table's.
    const std::string server = Text("public.pem");
    // The find positions check the order of the extensions in the dump; a missing earlier
    // extension gives npos, which is larger than any position and fails the check.
    EXPECT_LT(server.find("Basic Constraints"), server.find("X509v3 Key Usage"));
    EXPECT_LT(server.find("X509v3 Key Usage"), server.find("Extended Key Usage"));
    EXPECT_LT(server.find("Extended Key Usage"), server.find("Alternative Name"));

    // String types: ASCII for the CA and the serial numbers, UTF-8 for the server's three.
    std::string types;
    // show_type prints the ASN.1 string type of each subject field: UTF8String for the server's
    // country and unit, PrintableString for its serial number and for the CA's common name.
    Shell("openssl x509 -noout -subject -nameopt multiline,show_type -in " + Quote(CertFile("public.pem")), &types);
    EXPECT_NE(types.find("countryName               = UTF8STRING:AT"), std::string::npos) << types;
    EXPECT_NE(types.find("organizationalUnitName    = UTF8STRING:BKU Zertifikat V7"), std::string::npos) << types;
    EXPECT_NE(types.find("serialNumber              = PRINTABLESTRING:"), std::string::npos) << types;
    types.clear();
    Shell("openssl x509 -noout -subject -nameopt multiline,show_type -in " + Quote(CertFile("cacert.pem")), &types);
    EXPECT_NE(types.find("commonName                = PRINTABLESTRING:Quillon BKU (sha256)"), std::string::npos)
        << types;

    // Validity: exactly 7320 days from now; serials positive 64-bit and distinct.
    std::set<std::string> serials;
    for (const char* name : {"cacert.pem", "public.pem"}) {
        std::string dates;
        Shell("openssl x509 -noout -startdate -enddate -serial -in " + Quote(CertFile(name)), &dates);
        std::smatch m;
        // openssl prints the serial in hex; at most 16 digits fits 64 bits, and a 16-digit value
        // whose first digit is 8 or more has the top bit set, which the test rejects as negative.
        ASSERT_TRUE(std::regex_search(dates, m, std::regex("serial=([0-9A-F]+)"))) << dates;
        EXPECT_LE(m[1].str().size(), 16u);
        EXPECT_FALSE(m[1].str().size() == 16 && m[1].str()[0] >= '8') << "negative serial " << m[1];
        serials.insert(m[1].str());
        FILE* f = std::fopen(CertFile(name).c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(x, nullptr);
        int days = 0, seconds = 0;
        // ASN1_TIME_diff splits the span into whole days and leftover seconds, so 7320 days with 0
        // seconds means exactly that span with no remainder.
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        EXPECT_EQ(days, 7320);
        EXPECT_EQ(seconds, 0);
        X509_free(x);
    }
    // The CA and the server certificate must not share a serial.
    EXPECT_EQ(serials.size(), 2u);
}

TEST_F(LocalCaTest, KeepRuleOnOpensslSets)
{
    // QuickKeys keeps the cases that make a new CA fast; the program's own RSA keys would take
    // seconds for each of them.
    const QuickKeys quick;  // nine new sets
    // How the copied set is damaged before EnsureLocalCertificates runs.
    enum Change { None, RemovePrivate, OtherKey, RemoveCaPem, RemoveCaCrt, RemoveKeyAndCert, TruncatePublic, OtherCa };
    struct Case {
        const char* name;
        SetOptions options;
        Change change;
        bool newCa;  // a new CA (and cleared records) instead of the kept set
    };
    // 11 days left keeps the set and 10 days replaces it, so the limit lies between them; a unit
    // that only begins with the expected text is kept, and a missing keyandcert.pem is rebuilt
    // from the kept pair rather than leading to a new CA.
    const Case cases[] = {
        {"11 days left", {11, "sha256", "BKU Zertifikat V7"}, None, false},
        {"unit with more after the prefix", {7320, "sha256", "BKU Zertifikat V7 und mehr"}, None, false},
        {"10 days left", {10, "sha256", "BKU Zertifikat V7"}, None, true},
        {"SHA-1", {7320, "sha1", "BKU Zertifikat V7"}, None, true},
        {"wrong unit", {7320, "sha256", "BKU Zertifikat V6"}, None, true},
        {"no private.pem", {}, RemovePrivate, true},
        {"mismatched key", {}, OtherKey, true},
        {"no cacert.pem", {}, RemoveCaPem, true},
        {"no cacert.crt", {}, RemoveCaCrt, true},
        {"another CA's cacert.pem", {}, OtherCa, true},
        {"truncated public.pem", {}, TruncatePublic, true},
        {"deleted keyandcert.pem", {}, RemoveKeyAndCert, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case starts from an empty certs folder so nothing from the previous case is kept.
        fs::remove_all(CertsDir(), ignored);
        fs::create_directories(CertsDir());
        // The fixture folder keeps the untouched cacert.pem that caBefore reads, so removing or
        // replacing the copied CA files cannot change the value it is compared with.
        const std::string fixture = testsupport::MakeFolder("fixture");
        ASSERT_TRUE(MakeCertificateSet(fixture, c.options));
        for (const char* name : kLocalCaFileNames)
            fs::copy_file(fixture + "/" + name, CertFile(name), fs::copy_options::overwrite_existing);
        switch (c.change) {
        case None: break;
        case RemovePrivate: fs::remove(CertFile("private.pem")); break;
        case OtherKey:
            // A new RSA key overwrites private.pem, so the key no longer matches the server
            // certificate.
            ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                          Quote(CertFile("private.pem"))), 0);
            break;
        case RemoveCaPem: fs::remove(CertFile("cacert.pem")); break;
        case RemoveCaCrt: fs::remove(CertFile("cacert.crt")); break;
        case RemoveKeyAndCert: fs::remove(CertFile("keyandcert.pem")); break;
        case TruncatePublic: {
            const std::string text = ReadFile(CertFile("public.pem"));
            // Keeping only the first half of public.pem leaves a PEM block without its end.
            WriteFile(CertFile("public.pem"), text.substr(0, text.size() / 2));
            break;
        }
        case OtherCa: {
            const std::string other = testsupport::MakeFolder("other");
            ASSERT_TRUE(MakeCertificateSet(other));
            // Both CA files come from another CA, so the server certificate no longer chains to
            // them.
            fs::copy_file(other + "/cacert.pem", CertFile("cacert.pem"), fs::copy_options::overwrite_existing);
            fs::copy_file(other + "/cacert.crt", CertFile("cacert.crt"), fs::copy_options::overwrite_existing);
            break;
        }
        }
        const std::string caBefore = ReadFile(fixture + "/cacert.pem");
        const std::string publicBefore = ReadFile(CertFile("public.pem"));
        // Records are set after the damage, so they end cleared when a new CA is made and stay set
        // when the set is kept.
        SetAllRecords(true);

        ASSERT_TRUE(EnsureLocalCertificates());

        const std::string caAfter = ReadFile(CertFile("cacert.pem"));
        if (c.newCa) {
            EXPECT_NE(caAfter, caBefore);
            EXPECT_FALSE(AnyRecordSet());
            std::string out;
            // A new CA must also come with a server certificate that verifies against it.
            EXPECT_EQ(Shell("openssl verify -CAfile " + Quote(CertFile("cacert.pem")) + " " +
                          Quote(CertFile("public.pem")), &out), 0) << out;
        } else {
            EXPECT_EQ(caAfter, caBefore) << "the set was kept";
            EXPECT_EQ(ReadFile(CertFile("public.pem")), publicBefore);
            // A kept set leaves all records as they were, and the rebuilt keyandcert.pem is the
            // pair joined with mode 0600.
            EXPECT_TRUE(GetCertstoreMicrosoft() && GetCertstoreOpera() && GetCertstoreFirefox());
            EXPECT_EQ(ReadFile(CertFile("keyandcert.pem")),
                      ReadFile(CertFile("public.pem")) + ReadFile(CertFile("private.pem")));
            EXPECT_EQ(FileMode(CertFile("keyandcert.pem")), 0600u);
        }
    }
}

TEST_F(LocalCaTest, CertsPathThatIsAFileFailsCleanly)
{
    std::error_code ignored;
    fs::remove_all(CertsDir(), ignored);
    // A regular file sits where the certs folder should be; EnsureLocalCertificates must fail and
    // leave its content untouched, and the file is removed afterwards so later tests can create
    // the folder.
    WriteFile(CertsDir(), "not a folder");
    EXPECT_FALSE(EnsureLocalCertificates());
    EXPECT_EQ(ReadFile(CertsDir()), "not a folder");
    fs::remove(CertsDir());
}

TEST_F(LocalCaTest, KeyAndCertificateFileIsCheckedBeforeItCounts)
{
    const std::string fixture = testsupport::MakeFolder("pair");
    ASSERT_TRUE(MakeCertificateSet(fixture));
    const std::string out = CertsDir() + "/joined.pem";
    // A certificate with its own key passes; with another key the file is refused and removed.
    EXPECT_TRUE(WriteKeyAndCertificate(fixture + "/public.pem", fixture + "/private.pem", out));
    EXPECT_EQ(ReadFile(out), ReadFile(fixture + "/public.pem") + ReadFile(fixture + "/private.pem"));
    EXPECT_EQ(FileMode(out), 0600u);
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Quote(fixture + "/other.pem")),
              0);
    EXPECT_FALSE(WriteKeyAndCertificate(fixture + "/public.pem", fixture + "/other.pem", out));
    EXPECT_FALSE(fs::exists(out));
    // out is already gone after the mismatch, so the folder must be empty for the loop below to
    // pass.
    EXPECT_FALSE(WriteKeyAndCertificate(fixture + "/missing.pem", fixture + "/private.pem", out));
    // No temporary files are left beside it.
    for (const auto& entry : fs::directory_iterator(CertsDir()))
        ADD_FAILURE() << "left behind: " << entry.path();
}

// Two key makings that each wait until the other has begun: they meet only
// when the two keys are made at the same time, on two threads.
std::atomic<int> g_begun{0};
// g_threads collects the id of each thread that asked for a key, guarded by the lock; g_met counts
// makers that saw the other one begin within the wait.
std::mutex g_threadsLock;
std::set<std::thread::id> g_threads;
std::atomic<int> g_met{0};

// Each call records its thread, counts itself as begun, then waits up to 20 seconds for a second
// call. Made one after the other, the first call waits out the full time without meeting and only
// the second meets, so g_met ends at 1 instead of 2.
EVP_PKEY* MeetingKey()
{
    {
        const std::lock_guard<std::mutex> hold(g_threadsLock);
        g_threads.insert(std::this_thread::get_id());
    }
    ++g_begun;
    if (testsupport::WaitUntil([] { return g_begun.load() >= 2; }, std::chrono::seconds(20)))
        ++g_met;
    return QuickKey();
}

TEST_F(LocalCaTest, BothKeysAreMadeAtTheSameTimeOnTwoThreads)
{
    // The key maker is reset to null right after the call, so later tests get the program's own
    // maker back.
    SetLocalCaKeyMaker(MeetingKey);
    ASSERT_TRUE(EnsureLocalCertificates());
    SetLocalCaKeyMaker(nullptr);
    EXPECT_EQ(g_begun.load(), 2);
    EXPECT_EQ(g_met.load(), 2) << "one key was made after the other";
    // Two distinct thread ids show the keys were made on two threads, not twice on one.
    EXPECT_EQ(g_threads.size(), 2u);
    std::string out;
    EXPECT_EQ(Shell("openssl verify -CAfile " + Quote(CertFile("cacert.pem")) + " " + Quote(CertFile("public.pem")), &out),
              0)
        << out;
}

// A key maker that fails on its first, its second or every call: whichever
// key is missing, nothing is written and start-up is told.
std::atomic<int> g_calls{0};
int g_failOn = 0;  // 0: every call

// Counts the call, then returns null on the chosen call, or on every call when g_failOn is 0, and
// a quick key otherwise; with g_failOn 2, for example, the first call gets a key and the second
// gets null.
EVP_PKEY* FailingKey()
{
    const int call = ++g_calls;
    return g_failOn == 0 || call == g_failOn ? nullptr : QuickKey();
}

// A key thread starter that always throws resource_unavailable_try_again, the error std::thread
// reports when no thread can be made; the rows that install it expect the two keys to be made one
// after the other.
std::future<EVP_PKEY*> NoThread(LocalCaKeyMaker)
{
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST_F(LocalCaTest, AKeyThatCannotBeMadeWritesNothing)
{
    struct Case {
        int failOn;
        bool secondThread;
        int calls;  // keys asked for
    };
    // On two threads both keys are asked for even when one fails; one after the other, a failing
    // first call stops before the server's key, so only failOn 2 reaches a second call.
    const Case cases[] = {
        {0, true, 2}, {1, true, 2}, {2, true, 2},
        // One after the other, the CA's key first: once it fails, the
        // server's key is not made.
        {0, false, 1}, {1, false, 1}, {2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failOn) + (c.secondThread ? " on two threads" : " one after the other"));
        g_calls = 0;
        g_failOn = c.failOn;
        SetAllRecords(true);
        SetLocalCaKeyMaker(FailingKey);
        // Null gives the default thread starter back; NoThread forces the path with one thread.
        SetLocalCaKeyThread(c.secondThread ? nullptr : NoThread);
        const bool made = EnsureLocalCertificates();
        SetLocalCaKeyMaker(nullptr);
        SetLocalCaKeyThread(nullptr);
        EXPECT_FALSE(made);
        EXPECT_EQ(g_calls.load(), c.calls);
        // Whichever key failed, no file of the set may exist, and the records end cleared although
        // nothing was written.
        for (const char* name : kLocalCaFileNames)
            EXPECT_FALSE(fs::exists(CertFile(name))) << name;
        EXPECT_FALSE(AnyRecordSet());
    }
}

// RandomSerial must stay between 1 and 2^63-1, the positive range of a signed 64-bit serial, and a
// thousand draws must all differ.
TEST(LocalCaSerials, PositiveAndDistinct)
{
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t serial = RandomSerial();
        EXPECT_GT(serial, 0u);
        EXPECT_LT(serial, 0x8000000000000000ULL);
        seen.insert(serial);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace

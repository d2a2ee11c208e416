// The certificate store: chain building under the chain model on a PKI with
// chosen dates, lookups, SaveCaCertificate names and duplicate removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libs/slcertificatestore/slCertificateStore.h"
#include "tests/certnet/CertTestSupport.h"

using namespace Quillon;
using certtest::LoadCert;
using certtest::TestPki;
namespace fs = std::filesystem;

namespace {

// Creates a new, uniquely named folder under /tmp with mkdtemp, which replaces the six X
// characters in the writable template. Each call gives a separate folder, so a test that needs two
// folders calls it twice.
std::string TempDir()
{
    char tmpl[] = "/tmp/certtest-dirXXXXXX";
    return mkdtemp(tmpl);
}

// Collects subject entry 13 of every certificate, in chain order. The result can then be compared
// with the expected name lists in the tables below.
std::vector<std::string> Names(const slCertificateChain& chain)
{
    std::vector<std::string> names;
    for (const slCertificate* c : chain)
        names.push_back(c->GetSubjectEntry(13));
    return names;
}

}  // namespace

// Each row names a leaf of the test PKI, whether BuildChain must succeed, and the names it must
// leave in the chain. A false result can still leave entries behind: the cycle row expects Cycle X
// and Cycle Y after a failed build.
TEST(CertificateStore, ChainModelTable)
{
    // Called first so that the test PKI exists before any certificate is loaded; its return value
    // is not needed here.
    TestPki();
    struct Case {
        const char* leaf;
        bool built;
        std::vector<std::string> chain;
    } cases[] = {
        {"good", true, {"Test Intermediate", "Test Root"}},
        {"at_end", true, {"Dated CA"}},        // issued exactly at the issuer's notAfter
        {"after_end", false, {}},              // one second later
        {"oldleaf", true, {"Old Intermediate", "Test Root"}},  // the intermediate expired since
        {"cyc_leaf", false, {"Cycle X", "Cycle Y"}},  // two CAs issuing each other
        {"orphan", false, {}},                 // issuer not in the store
        {"forged", false, {}},                 // issuer name known, signature from another key
        {"root", true, {"Test Root"}},         // a self-signed root finds itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        // A new chain object for each row keeps entries left by one row from showing up in the
        // next.
        slCertificateChain chain;
        EXPECT_EQ(c.built, slCertificateStore::getHandle()->BuildChain(LoadCert(c.leaf), chain));
        EXPECT_EQ(c.chain, Names(chain));
    }
    // The log is cleared before each single build, so Logged can only match a line written by that
    // build. The orphan build must log the hash of the issuer it looked for. The after_end build
    // must log the chain-model time failure.
    certtest::LogLines().clear();
    slCertificateChain chain;
    slCertificateStore::getHandle()->BuildChain(LoadCert("orphan"), chain);
    EXPECT_TRUE(certtest::Logged("E: Cert nicht gefunden ski=" + LoadCert("orphan").GetIssuerHash()));
    certtest::LogLines().clear();
    slCertificateStore::getHandle()->BuildChain(LoadCert("after_end"), chain);
    EXPECT_TRUE(certtest::Logged("E: VerifyCert: validfrom time-check failed (chain-model)"));
}

// From the table above, good builds while forged and orphan do not. So the openssl command must
// exit with 0 only for good, or the two disagree.
TEST(CertificateStore, OracleAgreesWhereModelsAgree)
{
    TestPki();
    // openssl's shell model and the chain model agree on these.
    const std::string bundle = certtest::PkiPath("bundle.pem");
    // The CA file given to openssl holds the root followed by the intermediate, the same two CAs
    // that the good leaf chains through.
    certtest::WriteFile(bundle, certtest::ReadFile(certtest::PkiPath("root")) +
                                    certtest::ReadFile(certtest::PkiPath("inter")));
    for (const char* leaf : {"good", "forged", "orphan"}) {
        SCOPED_TRACE(leaf);
        const int rc = certtest::RunCommand({"openssl", "verify", "-CAfile", bundle, certtest::PkiPath(leaf)});
        slCertificateChain chain;
        // Any nonzero exit code from openssl verify counts as a rejection.
        EXPECT_EQ(rc == 0, slCertificateStore::getHandle()->BuildChain(LoadCert(leaf), chain));
    }
}

// An empty slCertificate must be refused by AddCertificate. The intermediate must then be found
// both by its subject hash and by a digest of its public key.
TEST(CertificateStore, LookupsAndAdd)
{
    TestPki();
    slCertificateStore* store = slCertificateStore::getHandle();
    EXPECT_FALSE(store->AddCertificate(slCertificate()));
    const slCertificate inter = LoadCert("inter");
    // The lookup returns a pointer that is null on a miss. It is asserted non-null before front()
    // is used, and the first entry must be the intermediate, compared by DER bytes.
    const slCertificateList* found = store->FindCertBySKI(inter.GetSubjectHash());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(inter.ToDER(), found->front().ToDER());

    // The key hash is the 20-byte SHA-1 digest that X509_pubkey_digest computes over the
    // intermediate's public key.
    unsigned char digest[20];
    unsigned int length = 0;
    ASSERT_EQ(1, X509_pubkey_digest(inter.GetX509(), EVP_sha1(), digest, &length));
    const slCertificateList byKey = store->FindCertByKeyHash(std::vector<unsigned char>(digest, digest + 20));
    ASSERT_EQ(1u, byKey.size());
    EXPECT_EQ(inter.ToDER(), byKey.front().ToDER());
    // Lengths of 19 and 21 bytes must both give an empty result and log the size error. So only
    // exactly 20 bytes is accepted; a hash is neither cut down nor padded.
    for (size_t size : {19u, 21u}) {
        certtest::LogLines().clear();
        EXPECT_TRUE(store->FindCertByKeyHash(std::vector<unsigned char>(size, 1)).empty());
        EXPECT_TRUE(certtest::Logged("E: FindCertByKeyHash: invalid key hash size"));
    }
}

namespace {

// A CA certificate with the given subject entries and serial, signed by a
// fresh key (SaveCaCertificate reads only names and serial).
slCertificate MakeNamed(long serial, const std::vector<std::pair<int, std::string>>& entries)
{
    // The certificate is self-issued: the issuer is set to the same name object. It is valid from
    // now for 86400 seconds and signed by its own fresh P-256 key. Each entry is appended at the
    // end of the name, in the order given (-1).
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& e : entries)
        X509_NAME_add_entry_by_NID(name, e.first, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.second.data()),
                                   static_cast<int>(e.second.size()), -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    slCertificate c(x);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

}  // namespace

// Each row gives the file name SaveCaCertificate must write first: the serial in uppercase hex, an
// underscore, then a name part. Serial 10 gives 0A and serial 16 gives 10. "A.B:C" becomes A_B_C.
// The 30-digit CN is cut to 20 characters. Without a CN the OU is used, and with both a surname
// and an OU the surname is used. Each of the six characters of "../../", the slash, the backslash,
// NUL and 0x01 becomes an underscore. The rows for serials 16 and 17 cover multibyte UTF-8 names.
TEST(CertificateStore, SaveCaCertificateNames)
{
    const std::string dir = TempDir();
    struct Case {
        long serial;
        std::vector<std::pair<int, std::string>> entries;
        std::string first;  // file name written first
    } cases[] = {
        {10, {{NID_commonName, "A.B:C"}}, "0A_A_B_C"},
        {11, {{NID_commonName, "123456789012345678901234567890"}}, "0B_12345678901234567890"},
        {12, {{NID_organizationalUnitName, "Unit"}}, "0C_Unit"},
        {13, {{NID_surname, "Sur"}, {NID_organizationalUnitName, "Unit"}}, "0D_Sur"},
        {14, {{NID_commonName, "../../etc/x\\y"}}, "0E_______etc_x_y"},
        {15, {{NID_commonName, std::string("a\0b\x01" "c", 5)}}, "0F_a_b_c"},
        {16, {{NID_commonName, "Gr\xC3\xBC\xC3\x9F \xC2\xA7\xC2\xB4"}}, "10_Gr\xC3\xBC\xC3\x9F __"},
        {17, {{NID_commonName, "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
                               "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4xyz"}},
         "11_\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
    };
    // Each row saves the same certificate twice. The first save takes the plain name and reads
    // back to identical DER. The second save must pick the _1 suffix instead of overwriting the
    // first file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const slCertificate cert = MakeNamed(c.serial, c.entries);
        std::string path;
        // path is an output parameter and receives the full path of the file that was written.
        ASSERT_TRUE(SaveCaCertificate(path, cert, dir));
        EXPECT_EQ(dir + "/" + c.first + ".cer", path);
        slCertificate back;
        ASSERT_TRUE(back.LoadPEMFile(path));
        EXPECT_EQ(cert.ToDER(), back.ToDER());
        ASSERT_TRUE(SaveCaCertificate(path, cert, dir));
        EXPECT_EQ(dir + "/" + c.first + "_1.cer", path);
    }
    // every file stays inside the folder
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    // 21 names taken: false, nothing overwritten
    const slCertificate cert = MakeNamed(20, {{NID_commonName, "Full"}});
    std::string path;
    for (int n = 0; n <= 20; ++n)
        ASSERT_TRUE(SaveCaCertificate(path, cert, dir));
    EXPECT_EQ(dir + "/14_Full_20.cer", path);
    EXPECT_FALSE(SaveCaCertificate(path, cert, dir));
    fs::remove_all(dir);
}

// The same certificates go into an installation folder and a user folder. A user file that repeats
// an installation certificate is deleted. Of two user files holding one certificate, the file
// earlier in the listing (B_inter.der) stays. An unreadable file and a subfolder are left alone.
TEST(CertificateStore, RemoveDuplicatesAcrossAndWithinFolders)
{
    TestPki();
    const std::string install = TempDir();
    const std::string user = TempDir();
    const std::string root = certtest::ReadFile(certtest::PkiPath("root"));
    const std::string inter = certtest::ReadFile(certtest::PkiPath("inter"));
    // The intermediate's DER bytes are copied into a string so that WriteFile can write them
    // unchanged as a .der file beside the PEM of the same certificate.
    std::string interDer;
    {
        const std::vector<unsigned char> der = LoadCert("inter").ToDER();
        interDer.assign(der.begin(), der.end());
    }
    certtest::WriteFile(install + "/root.pem", root);
    certtest::WriteFile(user + "/a_root.pem", root);     // same certificate as the installation's
    certtest::WriteFile(user + "/B_inter.der", interDer);  // DER and PEM of one certificate
    certtest::WriteFile(user + "/c_inter.pem", inter);
    certtest::WriteFile(user + "/d_garbage.pem", "not a certificate");
    // forged: same serial and issuer name as good, another certificate; the
    // pair names one certificate, so the later file goes
    certtest::WriteFile(user + "/e_good.pem", certtest::ReadFile(certtest::PkiPath("good")));
    certtest::WriteFile(user + "/f_forged.pem", certtest::ReadFile(certtest::PkiPath("forged")));
    // An empty subfolder in the user folder must neither make the run fail nor be removed.
    mkdir((user + "/sub").c_str(), 0755);

    EXPECT_TRUE(RemoveDuplicateCertificates(install, user));
    EXPECT_TRUE(fs::exists(install + "/root.pem"));
    EXPECT_FALSE(fs::exists(user + "/a_root.pem"));
    EXPECT_TRUE(fs::exists(user + "/B_inter.der"));
    EXPECT_FALSE(fs::exists(user + "/c_inter.pem"));
    EXPECT_TRUE(fs::exists(user + "/d_garbage.pem"));
    EXPECT_TRUE(fs::exists(user + "/e_good.pem"));
    EXPECT_FALSE(fs::exists(user + "/f_forged.pem"));
    // A user folder that does not exist makes the function return false.
    EXPECT_FALSE(RemoveDuplicateCertificates(install, user + "/missing"));

    std::vector<std::string> files;
    // ListDirectoryFiles lists only regular files, with full paths: the subfolder does not appear
    // among the three survivors.
    ASSERT_TRUE(ListDirectoryFiles(user, files));
    EXPECT_EQ((std::vector<std::string>{user + "/B_inter.der", user + "/d_garbage.pem", user + "/e_good.pem"}),
              files);
    fs::remove_all(install);
    fs::remove_all(user);
}

// The folder holds one valid certificate and four unusable files. LoadFromDirectory returns false
// because of the bad files, yet still adds the valid certificate, so Count is 1. CombinePath joins
// with exactly one separator, dropping the doubled one at the seam in either direction and for
// either slash style.
TEST(CertificateStore, LoadFromDirectoryWithBadFiles)
{
    TestPki();
    const std::string dir = TempDir();
    certtest::WriteFile(dir + "/ok.pem", certtest::ReadFile(certtest::PkiPath("other")));
    // 4096 repeated bytes that form no certificate.
    certtest::WriteFile(dir + "/garbage", std::string(4096, '\x30'));
    const std::string pem = certtest::ReadFile(certtest::PkiPath("root"));
    certtest::WriteFile(dir + "/truncated.pem", pem.substr(0, pem.size() / 2));
    // DER header announcing a huge length
    certtest::WriteFile(dir + "/huge.der", std::string("\x30\x84\x7f\xff\xff\xff\x30\x82", 8));
    certtest::WriteFile(dir + "/empty", "");
    // A local store is used instead of the shared handle, so these loads leave the store of the
    // other tests unchanged and Count reflects this object alone.
    slCertificateStore local;
    EXPECT_FALSE(local.LoadFromDirectory(dir));
    EXPECT_EQ(1u, local.Count());
    EXPECT_FALSE(local.LoadFromDirectory(dir + "/missing"));
    EXPECT_EQ("a/b", CombinePath("a", "/b"));
    EXPECT_EQ("a/b", CombinePath("a/", "b"));
    EXPECT_EQ("a\\b", CombinePath("a\\", "\\b"));
    fs::remove_all(dir);
}

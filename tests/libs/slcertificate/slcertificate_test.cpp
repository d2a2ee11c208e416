// The certificate value class, the digest mapping, ASN.1 times and hashData,
// checked against the openssl command line and OpenSSL's own decoders.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libs/base64/Base64.h"
#include "libs/slcertificate/HashData.h"
#include "libs/slcertificate/slCertificate.h"
#include "tests/support/CardTestSupport.h"

using namespace Quillon;
using namespace cardtest;

namespace {

std::string Trim(std::string s)
{
    // Strips trailing newlines, carriage returns and spaces, so command output can be compared
    // with the strings the class returns.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Output of `openssl x509 -inform DER -in file <args...> -noout`.
std::string OpensslX509(const std::string& derFile, std::vector<std::string> args)
{
    // -noout keeps the certificate itself out of the output, leaving only the fields requested in
    // args. A non-zero exit is recorded as a test failure, but the output is returned anyway.
    std::vector<std::string> argv = {"openssl", "x509", "-inform", "DER", "-in", derFile, "-noout"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 0);
    return Trim(out);
}

std::string Hex(const std::vector<unsigned char>& bytes)
{
    // Lowercase, two digits per byte, to match openssl dgst -r and the lowered fingerprint below.
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

class SlCertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        PrivateRoot();
        // The keys are made once for the whole suite. caKey signs every test certificate, and key
        // is the subject key; release hands their ownership to these raw pointers until
        // TearDownTestSuite frees them.
        caKey = MakeRsaKey(2048).release();
        key = MakeEcKey("P-256").release();
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(key);
    }
    std::string Path(const std::string& name) const
    {
        // The case name is prefixed so that cases sharing the private root never overwrite each
        // other's files.
        return PrivateRoot() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
    }

    static EVP_PKEY* caKey;
    static EVP_PKEY* key;
};
EVP_PKEY* SlCertificateTest::caKey = nullptr;
EVP_PKEY* SlCertificateTest::key = nullptr;

TEST_F(SlCertificateTest, LoadsFromEveryFormAndRoundTrips)
{
    CertSpec certSpec;
    certSpec.serial = 77;
    CertPtr cert = MakeCert(key, certSpec, caKey);
    const std::vector<unsigned char> der = CertDer(cert.get());

    slCertificate fromDer;
    ASSERT_TRUE(fromDer.LoadDER(der));
    EXPECT_EQ(fromDer.ToDER(), der);

    // Base64 text: compared with the openssl encoder (single line).
    WriteFile(Path("c.der"), der);
    std::string b64;
    // -A makes openssl emit the Base64 on a single line, the form ToBase64 is compared with.
    ASSERT_EQ(RunCommand({"openssl", "base64", "-A", "-in", Path("c.der")}, &b64), 0);
    EXPECT_EQ(fromDer.ToBase64(), Trim(b64));
    slCertificate fromB64;
    ASSERT_TRUE(fromB64.LoadBase64(Trim(b64)));
    EXPECT_EQ(fromB64.ToDER(), der);

    // PEM file written by the class, read by openssl and by the class.
    ASSERT_TRUE(fromDer.SavePEMFile(Path("c.pem")));
    // openssl converts the class's PEM back to DER, and the result must equal the original bytes
    // exactly.
    ASSERT_EQ(RunCommand({"openssl", "x509", "-in", Path("c.pem"), "-outform", "DER", "-out", Path("back.der")}), 0);
    EXPECT_EQ(ReadFile(Path("back.der")), std::string(der.begin(), der.end()));
    slCertificate fromPem;
    EXPECT_TRUE(fromPem.LoadPEMFile(Path("c.pem")));
    EXPECT_EQ(fromPem.ToDER(), der);

    // A DER file is read through the second attempt.
    slCertificate fromDerFile;
    // The file holds DER, not PEM, yet LoadPEMFile still succeeds, which shows that it falls back
    // to reading DER.
    EXPECT_TRUE(fromDerFile.LoadPEMFile(Path("c.der")));
    EXPECT_EQ(fromDerFile.ToDER(), der);
}

TEST_F(SlCertificateTest, FailedLoadsKeepOrClearAsDocumented)
{
    CertPtr cert = MakeCert(key, CertSpec(), caKey);
    const std::vector<unsigned char> der = CertDer(cert.get());

    struct Case {
        const char* name;
        std::function<bool(slCertificate&)> load;
        bool keepsHeld;  // false: the object is empty afterwards
    };
    // Half of the DER bytes: the outer header is still there, but the body is cut off.
    const std::vector<unsigned char> truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    const Case cases[] = {
        {"empty Base64", [](slCertificate& c) { return c.LoadBase64(""); }, true},
        {"Base64 that decodes to nothing", [](slCertificate& c) { return c.LoadBase64("!!!!"); }, true},
        {"Base64 of no certificate", [](slCertificate& c) { return c.LoadBase64("aGVsbG8gd29ybGQ="); }, false},
        {"null DER", [](slCertificate& c) { return c.LoadDER(nullptr, 10); }, true},
        {"zero-length DER", [&](slCertificate& c) { return c.LoadDER(der.data(), 0); }, true},
        {"truncated DER", [&](slCertificate& c) { return c.LoadDER(truncated); }, false},
        {"missing file", [this](slCertificate& c) { return c.LoadPEMFile(Path("nope.pem")); }, true},
        {"file of garbage", [this](slCertificate& c) {
             WriteFile(Path("garbage"), std::string(300, 'x'));
             return c.LoadPEMFile(Path("garbage"));
         }, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        slCertificate held;
        ASSERT_TRUE(held.LoadDER(der));
        const bool result = tc.load(held);
        if (tc.keepsHeld) {
            // A missing file reports whether a certificate is still held.
            EXPECT_EQ(result, std::string(tc.name) == "missing file");
            EXPECT_EQ(held.ToDER(), der);
        } else {
            EXPECT_FALSE(result);
            EXPECT_TRUE(held.IsEmpty());
            EXPECT_TRUE(held.ToDER().empty());
            EXPECT_EQ(held.ToBase64(), "");
        }
        // Starting from an empty object, every case fails and the object stays empty.
        slCertificate fresh;
        EXPECT_FALSE(tc.load(fresh));
        EXPECT_TRUE(fresh.IsEmpty());
    }
}

// Malformed certificate bytes (as a card or a peer may hand them over) give a
// clean failure and an empty object.
TEST_F(SlCertificateTest, MalformedCertificatesFailCleanly)
{
    CertPtr cert = MakeCert(key, CertSpec(), caKey);
    const std::vector<unsigned char> der = CertDer(cert.get());
    // 0x30 is the DER SEQUENCE tag, and 0x82 means the length sits in bytes 2 and 3. The inner tag
    // is therefore at byte 4, with its own two length bytes at 6 and 7, and the mutations below
    // rely on these positions.
    ASSERT_EQ(der[0], 0x30);
    ASSERT_EQ(der[1], 0x82);  // two length octets follow
    struct Case { std::string name; std::vector<unsigned char> bytes; };
    std::vector<Case> cases;
    for (size_t n : {size_t{1}, size_t{2}, size_t{4}, size_t{10}, der.size() / 3, der.size() - 1})
        cases.push_back({"truncated to " + std::to_string(n), std::vector<unsigned char>(der.begin(), der.begin() + static_cast<long>(n))});
    auto mutate = [&](const std::string& name, std::function<void(std::vector<unsigned char>&)> change) {
        std::vector<unsigned char> bytes = der;
        change(bytes);
        cases.push_back({name, bytes});
    };
    // 0x31 is the SET tag, 0x04 OCTET STRING, and 0x7FFF is a length far past the end of the
    // buffer.
    mutate("wrong outer tag", [](auto& b) { b[0] = 0x31; });
    mutate("wrong inner tag", [](auto& b) { b[4] = 0x04; });
    mutate("outer length past the end", [](auto& b) { b[2] = 0x7F; b[3] = 0xFF; });
    mutate("inner length past the end", [](auto& b) { b[6] = 0x7F; b[7] = 0xFF; });
    // 0x84 announces four length bytes. After two zeros are inserted they read 06 40 00 00, which
    // is 104857600 bytes, far more than the buffer holds.
    mutate("100 MB length field", [](auto& b) {
        b[1] = 0x84;
        b[2] = 0x06;
        b[3] = 0x40;
        b.insert(b.begin() + 4, {0x00, 0x00});
    });
    // 0x80 is the indefinite-length form, which DER does not allow.
    mutate("indefinite length", [](auto& b) { b[1] = 0x80; });
    cases.push_back({"only a tag", {0x30}});
    cases.push_back({"empty sequence", {0x30, 0x00}});
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        slCertificate c;
        EXPECT_FALSE(c.LoadDER(tc.bytes));
        EXPECT_TRUE(c.IsEmpty());
        std::string b64;
        // The same bytes are also fed through Base64, so both loaders must refuse them, and the
        // getters on the empty object must return empty values.
        Base64Encode(tc.bytes, b64);
        EXPECT_FALSE(c.LoadBase64(b64));
        EXPECT_TRUE(c.IsEmpty());
        EXPECT_EQ(c.GetSubjectOneline(), "");
        EXPECT_TRUE(c.GetAuthorityInfoAccess().empty());
    }
}

TEST_F(SlCertificateTest, CopiesAreIndependent)
{
    CertPtr cert = MakeCert(key, CertSpec(), caKey);
    slCertificate empty;
    slCertificate emptyCopy(empty);
    EXPECT_TRUE(emptyCopy.IsEmpty());
    // The pointer is cast so the X509 constructor is chosen, and null gives an empty object.
    slCertificate nullSource(static_cast<const X509*>(nullptr));
    EXPECT_TRUE(nullSource.IsEmpty());

    auto* source = new slCertificate(cert.get());
    // The constructor keeps its own copy rather than the caller's X509. Copy construction and
    // assignment also copy deeply, so both survive the delete of source below.
    EXPECT_NE(source->GetX509(), cert.get());
    slCertificate copy(*source);
    slCertificate assigned;
    assigned = *source;
    EXPECT_NE(copy.GetX509(), source->GetX509());
    const std::vector<unsigned char> der = source->ToDER();
    delete source;
    EXPECT_EQ(copy.ToDER(), der);
    EXPECT_EQ(assigned.ToDER(), der);

    slCertificateList list;
    list.push_back(copy);
    list.push_back(copy);
    // push_back copies as well, so the two list entries hold distinct X509 objects.
    EXPECT_NE(list[0].GetX509(), list[1].GetX509());
    EXPECT_EQ(list[1].ToDER(), der);
}

TEST_F(SlCertificateTest, NamesSerialHashesAndDigestMatchOpenssl)
{
    struct Case { long serial; const char* expected; };
    // The serial is printed as "0x" plus uppercase hex in whole bytes: 5 becomes 0x05, 258 becomes
    // 0x0102.
    const Case serials[] = {{5, "0x05"}, {258, "0x0102"}, {0x7A1B2C3DL, "0x7A1B2C3D"}};
    for (const Case& tc : serials) {
        CertSpec certSpec;
        certSpec.serial = tc.serial;
        certSpec.subjectCN = "J\xC3\xB6rg Test";
        // The issuer CN contains '+', ',' and quotes, which RFC2253 output must escape. The
        // subject holds UTF-8 text, which must come back byte for byte.
        certSpec.issuerCN = "Root + CA, \"Quoted\"";
        certSpec.extraSubject = {{"GN", "J\xC3\xB6rg"}, {"SN", "Test"}, {"OU", "Unit 7"}};
        CertPtr cert = MakeCert(key, certSpec, caKey);
        slCertificate c(cert.get());
        const std::string file = Path("n.der");
        WriteFile(file, c.ToDER());
        SCOPED_TRACE(tc.expected);

        EXPECT_EQ(c.GetSerialNumber(), tc.expected);
        // openssl prints "serial=" followed by the hex without the "0x" prefix.
        EXPECT_EQ("serial=" + c.GetSerialNumber().substr(2), OpensslX509(file, {"-serial"}));
        EXPECT_EQ(c.GetSubjectHash(), OpensslX509(file, {"-subject_hash"}));
        EXPECT_EQ(c.GetIssuerHash(), OpensslX509(file, {"-issuer_hash"}));
        EXPECT_EQ("issuer=" + c.GetIssuerRFC2253(), OpensslX509(file, {"-issuer", "-nameopt", "RFC2253"}));
        EXPECT_EQ("subject=" + c.GetSubjectOneline(), OpensslX509(file, {"-subject", "-nameopt", "compat"}));
        EXPECT_EQ("issuer=" + c.GetIssuerOneline(), OpensslX509(file, {"-issuer", "-nameopt", "compat"}));

        std::vector<unsigned char> fp;
        ASSERT_TRUE(c.GetDigest(fp, HASH_SHA1));
        // openssl prints the fingerprint as uppercase hex pairs separated by colons after '='.
        // Dropping the colons and lowering the case gives the form that Hex produces.
        std::string expectedFp = OpensslX509(file, {"-fingerprint", "-sha1"});
        std::string hex;
        for (char ch : expectedFp.substr(expectedFp.find('=') + 1))
            if (ch != ':')
                hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        EXPECT_EQ(Hex(fp), hex);

        EXPECT_EQ(c.GetSubjectEntry(NID_commonName), "J\xC3\xB6rg Test");
        EXPECT_EQ(c.GetSubjectEntry(NID_givenName), "J\xC3\xB6rg");
        EXPECT_EQ(c.GetSubjectEntry(NID_surname), "Test");
        EXPECT_EQ(c.GetSubjectEntry(NID_organizationalUnitName), "Unit 7");
        // A name entry the subject lacks returns an empty string.
        EXPECT_EQ(c.GetSubjectEntry(NID_pseudonym), "");
    }
    slCertificate empty;
    // The empty object refuses the digest, and its string getters return "".
    std::vector<unsigned char> out{1, 2};
    EXPECT_FALSE(empty.GetDigest(out, HASH_SHA1));
    EXPECT_EQ(empty.GetSerialNumber(), "");
    EXPECT_EQ(empty.GetIssuerRFC2253(), "");
    EXPECT_EQ(empty.GetSubjectHash(), "");
}

TEST_F(SlCertificateTest, DigestIdsOfTheCertificate)
{
    CertPtr cert = MakeCert(key, CertSpec(), caKey);
    slCertificate c(cert.get());
    WriteFile(Path("d.der"), c.ToDER());
    struct Case { int id; const char* opensslName; };
    const Case cases[] = {{HASH_SHA1, "sha1"}, {HASH_RIPEMD160, "ripemd160"}, {HASH_SHA224, "sha224"},
                          {HASH_SHA256, "sha256"}, {HASH_SHA512, "sha512"}, {HASH_MD5, "md5"},
                          {HASH_SHA384, "sha384"}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.opensslName);
        // The digest covers the DER encoding, which is why openssl hashes the DER file. The vector
        // must end up as the digest alone, with the 9s gone.
        std::vector<unsigned char> digest{9, 9, 9};  // replaced, not appended to
        ASSERT_TRUE(c.GetDigest(digest, tc.id));
        std::string out;
        ASSERT_EQ(RunCommand({"openssl", "dgst", std::string("-") + tc.opensslName, "-r", Path("d.der")}, &out), 0);
        EXPECT_EQ(Hex(digest), out.substr(0, out.find(' ')));
    }
    std::vector<unsigned char> digest;
    // HASH_NONE, the unmapped id 9 and -1 are all refused.
    EXPECT_FALSE(c.GetDigest(digest, HASH_NONE));
    EXPECT_FALSE(c.GetDigest(digest, 9));
    EXPECT_FALSE(c.GetDigest(digest, -1));
}

TEST_F(SlCertificateTest, ExtensionEntries)
{
    CertSpec certSpec;
    certSpec.extensions = {
        {"authorityInfoAccess",
         "OCSP;URI:http://ocsp.example/a,caIssuers;URI:http://ca.example/ca.crt,OCSP;URI:http://ocsp2.example/"},
        {"crlDistributionPoints", "URI:http://crl.example/1.crl,URI:ldap://ldap.example/cn=x?crl"},
        {"subjectAltName", "DNS:one.example,IP:127.0.0.1,email:a@b.example,DNS:two.example"},
        {"basicConstraints", "critical,CA:FALSE"},
    };
    CertPtr cert = MakeCert(key, certSpec, caKey);
    slCertificate c(cert.get());
    // AIA entries keep their certificate order and are prefixed "ocsp:" or "ca:". GetOcspUrls
    // keeps only the OCSP URIs. The SAN getter returns only DNS names, skipping the IP and email
    // entries.
    EXPECT_EQ(c.GetAuthorityInfoAccess(),
              (std::vector<std::string>{"ocsp:http://ocsp.example/a", "ca:http://ca.example/ca.crt",
                                        "ocsp:http://ocsp2.example/"}));
    EXPECT_EQ(c.GetOcspUrls(), (std::vector<std::string>{"http://ocsp.example/a", "http://ocsp2.example/"}));
    EXPECT_EQ(c.GetCrlDistributionPoints(),
              (std::vector<std::string>{"http://crl.example/1.crl", "ldap://ldap.example/cn=x?crl"}));
    EXPECT_EQ(c.GetSubjectAltNameDNS(), (std::vector<std::string>{"one.example", "two.example"}));
    // HasExtension accepts a dotted OID or an OpenSSL short name, and a name OpenSSL does not know
    // gives false.
    EXPECT_TRUE(c.HasExtension("2.5.29.19"));
    EXPECT_TRUE(c.HasExtension("basicConstraints"));
    EXPECT_TRUE(c.HasExtension("1.3.6.1.5.5.7.1.1"));
    EXPECT_FALSE(c.HasExtension("2.5.29.37"));
    EXPECT_FALSE(c.HasExtension("no such name"));

    // caIssuers only; a CRL point given by a directory name only.
    CertSpec caOnly;
    caOnly.extensions = {{"authorityInfoAccess", "caIssuers;URI:http://ca.example/only.crt"}};
    slCertificate c2(MakeCert(key, caOnly, caKey).get());
    EXPECT_EQ(c2.GetAuthorityInfoAccess(), std::vector<std::string>{"ca:http://ca.example/only.crt"});
    EXPECT_TRUE(c2.GetOcspUrls().empty());

    // A certificate without these extensions gives empty lists from every getter.
    slCertificate bare(MakeCert(key, CertSpec(), caKey).get());
    EXPECT_TRUE(bare.GetAuthorityInfoAccess().empty());
    EXPECT_TRUE(bare.GetOcspUrls().empty());
    EXPECT_TRUE(bare.GetCrlDistributionPoints().empty());
    EXPECT_TRUE(bare.GetSubjectAltNameDNS().empty());
}

TEST_F(SlCertificateTest, NamesWithEmbeddedZeroNeverReadAsShorterNames)
{
    CertPtr cert = MakeCert(key, CertSpec(), caKey);
    // subjectAltName with "good.example\0.evil.example" and a clean name.
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    // The array holds 26 bytes before its terminator: 12 characters, the NUL, then 13 more.
    const char evil[] = "good.example\0.evil.example";
    for (auto [data, len] : {std::pair<const char*, int>{evil, static_cast<int>(sizeof evil - 1)},
                             std::pair<const char*, int>{"clean.example", 13}}) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, data, len);
        GENERAL_NAME_set0_value(gn, GEN_DNS, s);
        sk_GENERAL_NAME_push(names, gn);
    }
    // The extension and the new CN are added after signing, so X509_sign below signs the changed
    // certificate again.
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // X509_NAME_delete_entry hands the removed entry to the caller, which frees it here.
    X509_NAME_ENTRY_free(X509_NAME_delete_entry(subject, 0));
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(evil), sizeof evil - 1, -1, 0);
    X509_sign(cert.get(), caKey, EVP_sha256());

    slCertificate c(cert.get());
    // The SAN name containing a NUL is dropped entirely instead of being cut at the NUL. The CN is
    // returned at its full 26 bytes, so it never reads as the shorter name.
    EXPECT_EQ(c.GetSubjectAltNameDNS(), std::vector<std::string>{"clean.example"});
    EXPECT_NE(c.GetSubjectEntry(NID_commonName), "good.example");
    EXPECT_EQ(c.GetSubjectEntry(NID_commonName).size(), sizeof evil - 1);
}

TEST(DigestType, TableOfIds)
{
    struct Case { int id; int nid; unsigned length; };
    // Ids 0 to 6 and 8 map to digests, and the reported length equals EVP_MD_get_size.
    const Case cases[] = {{0, NID_sha1, 20}, {1, NID_ripemd160, 20}, {2, NID_sha224, 28}, {3, NID_sha256, 32},
                          {4, NID_sha512, 64}, {5, NID_md5, 16}, {6, NID_md4, 16}, {8, NID_sha384, 48}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.id);
        unsigned length = 999;
        const EVP_MD* md = GetDigestType(tc.id, &length);
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(EVP_MD_get_type(md), tc.nid);
        EXPECT_EQ(length, tc.length);
        EXPECT_EQ(static_cast<unsigned>(EVP_MD_get_size(md)), tc.length);
    }
    // Id 7 and ids out of range return null and leave the length output at the caller's 999.
    for (int id : {7, 9, -1, 100}) {
        unsigned length = 999;
        EXPECT_EQ(GetDigestType(id, &length), nullptr) << id;
        EXPECT_EQ(length, 999u) << id;
    }
}

TEST(Asn1Time, ConvertsUtcAndGeneralizedTime)
{
    struct Case { int type; const char* text; int64_t expected; };
    // Expected values are seconds since the Unix epoch in UTC. UTCTime without seconds still
    // converts, and GeneralizedTime drops fractional seconds. Text of 12 characters under the
    // GeneralizedTime type is read with a two-digit year. Text that is too short or too long, a
    // string of a non-time type, and null all give 0.
    const Case cases[] = {
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999LL},   // 2049-12-31 23:59:59
        {V_ASN1_UTCTIME, "500101000000Z", 2524608000LL},   // 2050, the century rule of the text
        {V_ASN1_UTCTIME, "991231235959Z", 946684799LL},
        {V_ASN1_UTCTIME, "0001010000Z", 946684800LL},      // no seconds: 2000-01-01
        {V_ASN1_UTCTIME, "000101000", 0},                   // 9 characters
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000LL},
        {V_ASN1_GENERALIZEDTIME, "20240229123456.789Z", 1709210096LL},
        {V_ASN1_GENERALIZEDTIME, "240229123456", 1709210096LL},  // 12 characters: two-digit year
        {V_ASN1_GENERALIZEDTIME, "2024", 0},
        {V_ASN1_OCTET_STRING, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "70010100000000000000000000000000000000Z", 0},  // too long for a time
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        ASN1_STRING* s = ASN1_STRING_type_new(tc.type);
        ASN1_STRING_set(s, tc.text, -1);
        EXPECT_EQ(Asn1TimeToTime(s), tc.expected);
        ASN1_STRING_free(s);
    }
    EXPECT_EQ(Asn1TimeToTime(nullptr), 0);
}

TEST(HashData, DigestsMatchOpensslAndDigestInfoDecodes)
{
    PrivateRoot();
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const std::string file = PrivateRoot() + "/hash-input";
    WriteFile(file, text);
    const std::vector<unsigned char> data(text.begin(), text.end());
    struct Case { int id; const char* name; int nid; bool hasPrefix; };
    // hasPrefix marks the ids for which the DigestInfo form is expected to add an encoded prefix.
    // For the other ids, that form must equal the bare digest.
    const Case cases[] = {{0, "sha1", NID_sha1, true},         {1, "ripemd160", NID_ripemd160, true},
                          {2, "sha224", NID_sha224, false},    {3, "sha256", NID_sha256, true},
                          {4, "sha512", NID_sha512, true},     {5, "md5", NID_md5, false},
                          {6, "md4", NID_md4, false},          {8, "sha384", NID_sha384, true}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<unsigned char> bare;
        ASSERT_TRUE(hashData(data, bare, tc.id, false));
        std::string out;
        // Both providers are loaded so that the command can compute MD4 and RIPEMD-160 as well.
        ASSERT_EQ(RunCommand({"openssl", "dgst", std::string("-") + tc.name, "-provider", "default", "-provider",
                       "legacy", "-r", file}, &out), 0);
        EXPECT_EQ(Hex(bare), out.substr(0, out.find(' ')));

        std::vector<unsigned char> withInfo;
        ASSERT_TRUE(hashData(data, withInfo, tc.id, true));
        if (!tc.hasPrefix) {
            EXPECT_EQ(withInfo, bare);
            continue;
        }
        // OpenSSL's own decoder reads the DigestInfo: algorithm and digest.
        const unsigned char* p = withInfo.data();
        X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(withInfo.size()));
        ASSERT_NE(sig, nullptr);
        // p must have moved past the last byte, which proves the DigestInfo has no trailing data.
        EXPECT_EQ(p, withInfo.data() + withInfo.size());
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* digest = nullptr;
        X509_SIG_get0(sig, &alg, &digest);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
        EXPECT_EQ(OBJ_obj2nid(oid), tc.nid);
        EXPECT_EQ(std::vector<unsigned char>(digest->data, digest->data + digest->length), bare);
        X509_SIG_free(sig);
    }

    // The output is appended to (the prefix goes in front), ids without a
    // digest and a vector that never held storage are refused.
    std::vector<unsigned char> out{0xEE};
    ASSERT_TRUE(hashData(data, out, HASH_SHA1, false));
    // The byte 0xEE already in the vector plus 20 SHA-1 bytes gives 21, so the output is appended
    // after existing content.
    EXPECT_EQ(out.size(), 21u);
    EXPECT_EQ(out[0], 0xEE);
    std::vector<unsigned char> none;
    EXPECT_FALSE(hashData(data, none, HASH_NONE, false));
    EXPECT_FALSE(hashData(data, none, 42, true));
    // Empty input is refused, and the output vector stays empty after all three refusals.
    EXPECT_FALSE(hashData(std::vector<unsigned char>(), none, HASH_SHA256, false));
    EXPECT_TRUE(none.empty());
}

}  // namespace

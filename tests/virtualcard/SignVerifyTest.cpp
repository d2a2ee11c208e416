// Signatures made by the virtual card, checked by the openssl command line
// against the certificate read from the same card.
#include "tests/virtualcard/VirtualCardFixture.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>

namespace vctest {
namespace {

// Fills a 32-byte buffer with the SHA-256 of data; the length written back is not used, since
// SHA-256 output is always 32 bytes.
Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// r || s -> DER ECDSA-Sig-Value, the form openssl verifies.
Bytes RawToDer(const Bytes& raw) {
  // Splits the raw signature into two equal halves, r then s: a 64-byte P-256 signature gives two
  // 32-byte integers, and a 96-byte P-384 one gives two of 48.
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so the single ECDSA_SIG_free below releases
  // them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the output buffer itself, which is why it is released
  // with OPENSSL_free after copying.
  int len = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// signatureLength is the exact size C_Sign must return: the RSA modulus in bytes, or twice the
// curve's field size for raw EC r||s.
struct KeyCase {
  const char* profile;
  bool ec;
  size_t signatureLength;
};

class SignVerifyTest : public VirtualCardTest {};

TEST_F(SignVerifyTest, EveryKeyAndMechanismVerifiesAgainstItsCertificate) {
  const KeyCase cases[] = {
      {"starcos-3.4", false, 256},      // RSA 2048
      {"atos-5.3", false, 512},         // RSA 4096
      {"cardos-5.3", true, 64},         // P-256
      {"starcos-3.4plus", true, 96},    // P-384
  };
  // The same data, digest and DigestInfo files serve every profile and role, so they are written
  // once before the loop.
  const Bytes data = ToBytes("Signed by the virtual card: \xC3\xA4\xC3\xB6\xC3\xBC");
  const Bytes digest = Sha256(data);
  // Prefix that is prepended to the SHA-256 digest so CKM_RSA_PKCS, which only pads, signs a
  // complete encoded input: 19 prefix bytes plus 32 digest bytes give 51.
  Bytes digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  WriteFile(m_dir + "/data.bin", std::string(data.begin(), data.end()));
  WriteFile(m_dir + "/digest.bin", std::string(digest.begin(), digest.end()));
  WriteFile(m_dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));

  for (const KeyCase& c : cases) {
    UseProfile(c.profile);
    ASSERT_EQ(Start(), CKR_OK) << c.profile;
    CK_SESSION_HANDLE s = OpenFirstSession();
    for (const char* role : {"SIG", "EKEY"}) {
      SCOPED_TRACE(std::string(c.profile) + " " + role);
      // The certificate is found through the role: the key SK.CH.SIG pairs with C.CH.SIG, and
      // SK.CH.EKEY with C.CH.EKEY.
      Bytes cert = Value(s, Find(s, CKO_CERTIFICATE, std::string("C.CH.") + role), CKA_VALUE);
      ASSERT_FALSE(cert.empty());
      const std::string certDer = m_dir + "/cert.der", certPem = m_dir + "/cert.pem", pub = m_dir + "/pub.pem";
      WriteFile(certDer, std::string(cert.begin(), cert.end()));
      ASSERT_EQ(RunCommand("openssl x509 -inform DER -in " + certDer + " -out " + certPem), 0);
      ASSERT_EQ(RunCommand("openssl x509 -in " + certPem + " -pubkey -noout -out " + pub), 0);
      // The certificate must chain to the generated CA before any signature check on it means
      // anything.
      ASSERT_EQ(RunCommand("openssl verify -CAfile " + GeneratedDir() + "/certs/ca.pem " + certPem), 0);

      const std::string key = std::string("SK.CH.") + role, sig = m_dir + "/sig.bin";
      Bytes signature;
      if (!c.ec) {
        // Raw PKCS#1 over the prepared DigestInfo; pkeyutl then checks the padding and compares it
        // with digestinfo.bin.
        ASSERT_EQ(Sign(s, key, CKM_RSA_PKCS, digestInfo, signature), CKR_OK);
        EXPECT_EQ(signature.size(), c.signatureLength);
        WriteFile(sig, std::string(signature.begin(), signature.end()));
        EXPECT_EQ(RunCommand("openssl pkeyutl -verify -certin -inkey " + certPem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                      m_dir + "/digestinfo.bin -sigfile " + sig),
                  0);
        // These mechanisms hash inside the module, so the whole data is signed and openssl dgst
        // must hash it with the same algorithm to verify.
        for (auto [mech, md] : {std::pair{CKM_SHA1_RSA_PKCS, "-sha1"}, std::pair{CKM_RIPEMD160_RSA_PKCS, "-ripemd160"}}) {
          ASSERT_EQ(Sign(s, key, mech, data, signature), CKR_OK) << md;
          WriteFile(sig, std::string(signature.begin(), signature.end()));
          EXPECT_EQ(RunCommand(std::string("openssl dgst ") + md + " -verify " + pub + " -signature " + sig + " " + m_dir +
                        "/data.bin"),
                    0)
              << md;
        }
      } else {
        // CKM_ECDSA signs a digest that has already been computed, so the SHA-256 digest is
        // passed, not the data.
        ASSERT_EQ(Sign(s, key, CKM_ECDSA, digest, signature), CKR_OK);
        EXPECT_EQ(signature.size(), c.signatureLength);
        // The module returns raw r||s, but openssl expects DER, so every EC signature is converted
        // first.
        Bytes der = RawToDer(signature);
        WriteFile(sig, std::string(der.begin(), der.end()));
        EXPECT_EQ(RunCommand("openssl pkeyutl -verify -certin -inkey " + certPem + " -in " + m_dir + "/digest.bin -sigfile " +
                      sig),
                  0);
        ASSERT_EQ(Sign(s, key, CKM_ECDSA_SHA1, data, signature), CKR_OK);
        EXPECT_EQ(signature.size(), c.signatureLength);
        der = RawToDer(signature);
        WriteFile(sig, std::string(der.begin(), der.end()));
        EXPECT_EQ(RunCommand("openssl dgst -sha1 -verify " + pub + " -signature " + sig + " " + m_dir + "/data.bin"), 0);
      }
      // A signature from the other key of the card must not verify: the
      // certificate really belongs to this key.
      const std::string other = std::string("SK.CH.") + (std::string(role) == "SIG" ? "EKEY" : "SIG");
      // Both mechanisms chosen here hash with SHA-1, matching the -sha1 check below.
      ASSERT_EQ(Sign(s, other, c.ec ? CKM_ECDSA_SHA1 : CKM_SHA1_RSA_PKCS, data, signature), CKR_OK);
      // Only EC signatures need DER conversion; an RSA signature is already in the form openssl
      // reads.
      Bytes wrong = c.ec ? RawToDer(signature) : signature;
      WriteFile(sig, std::string(wrong.begin(), wrong.end()));
      EXPECT_NE(RunCommand("openssl dgst -sha1 -verify " + pub + " -signature " + sig + " " + m_dir + "/data.bin"), 0);
    }
    Stop();
  }
}

TEST_F(SignVerifyTest, SignOperationRulesAndTrace) {
  UseProfile("starcos-3.4");
  ASSERT_EQ(Start(), CKR_OK);
  CK_SESSION_HANDLE s = OpenFirstSession();
  CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, "SK.CH.SIG");
  CK_OBJECT_HANDLE cert = Find(s, CKO_CERTIFICATE, "C.CH.SIG");
  ASSERT_NE(key, 0u);
  Bytes data = ToBytes("abc");

  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  // An ECDSA mechanism on the RSA key of starcos-3.4 is rejected when the operation starts, not
  // when signing.
  EXPECT_EQ(f->C_SignInit(s, &ecdsa, key), CKR_KEY_TYPE_INCONSISTENT);
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // SHA-256 with RSA is not among the mechanisms this card signs with, unlike the SHA-1 and
  // RIPEMD-160 ones used elsewhere.
  EXPECT_EQ(f->C_SignInit(s, &sha256, key), CKR_MECHANISM_INVALID);
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  // A certificate handle is not a key, so it cannot start a signature.
  EXPECT_EQ(f->C_SignInit(s, &rsa, cert), CKR_KEY_HANDLE_INVALID);
  CK_ULONG len = 0;
  EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);

  // A length query and a short buffer keep the operation; the real call ends it.
  ASSERT_EQ(f->C_SignInit(s, &rsa, key), CKR_OK);
  EXPECT_EQ(f->C_SignInit(s, &rsa, key), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(f->C_Sign(s, data.data(), data.size(), nullptr, &len), CKR_OK);
  // The starcos-3.4 key is RSA 2048, so a signature is 256 bytes.
  EXPECT_EQ(len, 256u);
  Bytes sig(len);
  CK_ULONG shortLen = 10;
  // A buffer that is too small reports the length needed in shortLen and leaves the operation
  // active for a retry.
  EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLen, 256u);
  EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &len), CKR_OK);
  // The successful call ended the operation, so signing again needs a new C_SignInit.
  EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

  // Raw PKCS#1 input longer than the modulus allows.
  Bytes tooLong(246, 0x11);
  // PKCS#1 v1.5 padding needs at least 11 bytes, so a 256-byte modulus accepts at most 245 bytes
  // of input; 246 is one too many.
  EXPECT_EQ(Sign(s, "SK.CH.SIG", CKM_RSA_PKCS, tooLong, sig), CKR_DATA_LEN_RANGE);

  // The private key's value is never revealed.
  CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, key, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
  // PKCS#11 marks a sensitive attribute by setting its length to CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // The trace names the mechanism and the exact bytes given to C_Sign, and
  // exactly one PIN prompt was answered (none for the length query).
  int prompts = 0;
  bool sawData = false;
  for (const auto& line : TraceLines()) {
    // Every C_Sign in this test runs on the same key, yet only one of them may reach a PIN prompt:
    // length queries, the too-small buffer and the over-long input must not prompt.
    if (line.find("\"fn\":\"prompt\"") != std::string::npos) ++prompts;
    // Matches only a successful real C_Sign whose mechanism value is that of CKM_RSA_PKCS and
    // whose data field holds the bytes of "abc" as hex; lines marked as length queries are
    // skipped.
    if (line.find("\"fn\":\"C_Sign\",\"rv\":0") != std::string::npos &&
        line.find("\"mechanism\":1,") != std::string::npos && line.find("\"data\":\"616263\"") != std::string::npos &&
        line.find("lengthQuery") == std::string::npos)
      sawData = true;
  }
  EXPECT_EQ(prompts, 1);
  EXPECT_TRUE(sawData);
}

}  // namespace
}  // namespace vctest

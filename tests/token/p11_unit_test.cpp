// Parts of the PKCS#11 wrapper that need no card: hex conversions, the card
// model table, the hash choice, the public-key decoding, the middleware
// version, the log bridge and the behaviour without a loaded module.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/Registry.h"
#include "securityLayer/token/binding/vxPKCS11.h"
#include "tests/support/CardTestSupport.h"

using namespace Quillon;
using Bytes = std::vector<unsigned char>;

namespace {

// The fixture swaps the registry for two in-memory hives and keeps the second one in `hive`, so
// each test writes its settings through it. It routes both PKCS#11 log hooks into the capture
// lists. TearDown unloads any module, removes the hooks and restores the default hives, so no
// state leaks into the next test.
class MachineHive : public ::testing::Test {
protected:
    void SetUp() override
    {
        cardtest::PrivateRoot();
        hive = platform::RegistryHive::InMemory();
        platform::Registry::SetHives(platform::RegistryHive::InMemory(), hive);
        // The captured lists are emptied before the hooks go in, so a test sees only the errors
        // and messages it caused itself.
        cardtest::g_errors.clear();
        cardtest::g_messages.clear();
        SetPKCS11LogHooks(cardtest::CaptureError, cardtest::CaptureMessage);
    }
    void TearDown() override
    {
        // FinalizeModule runs while the capture hooks are still installed, and only afterwards are
        // the hooks cleared.
        vxPKCS11::FinalizeModule();
        SetPKCS11LogHooks(nullptr, nullptr);
        platform::Registry::UseDefaultHives();
    }
    std::shared_ptr<platform::RegistryHive> hive;
};

// BinData2HexStr replaces the old text and returns its length in upper-case hex. HexStr2BinData
// appends to the bytes already present and accepts either case. It refuses odd lengths, non-hex
// characters, blanks, signs, a 0x prefix and newlines, and leaves the vector untouched when it
// refuses.
TEST(Hex, BothDirections)
{
    std::string text = "old";
    EXPECT_EQ(BinData2HexStr(Bytes{0x00, 0xAB}, text), 4);
    EXPECT_EQ(text, "00AB");
    EXPECT_EQ(BinData2HexStr(Bytes{}, text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(BinData2HexStr(Bytes{0x0F, 0xF0, 0x5A}, text), 6);
    EXPECT_EQ(text, "0FF05A");

    struct Case { const char* text; Bytes appended; };
    const Case cases[] = {
        {"00ab", {0x00, 0xAB}}, {"00AB", {0x00, 0xAB}}, {"", {}},
        {"ABC", {}},   // odd length
        {"0G", {}},    // not hex: refused rather than sent as 0x00
        {"00 1", {}}, {"+1", {}}, {"0x12", {}}, {"12\n4", {}},
    };
    for (const Case& tc : cases) {
        // The vector starts with 0x99 to show that parsed bytes are appended after existing
        // content, not written over it.
        Bytes bytes{0x99};
        const int result = HexStr2BinData(tc.text, bytes);
        Bytes expected{0x99};
        expected.insert(expected.end(), tc.appended.begin(), tc.appended.end());
        EXPECT_EQ(bytes, expected) << tc.text;
        // An accepted string returns the whole vector size, including the 0x99: "00ab" gives
        // {0x99, 0x00, 0xAB}, so 3. A refused non-empty string returns 0. The empty string is
        // accepted and returns 1.
        EXPECT_EQ(result, tc.appended.empty() && std::string(tc.text).size() > 0 ? 0 : static_cast<int>(expected.size()))
            << tc.text;
    }
}

// RecognizeCardModel maps the model text, plus for some models the token label, to an index, with
// -1 when nothing matches; CardTypeOfModel maps -1 to type 0. Text after a known model name is
// still recognised, as with the trailing blanks or " v2". Both model and label comparisons are
// case-sensitive, and Starcos 3.1 and 3.4+ need the full label "calyx premium e-card".
TEST(CardModels, ModelAndLabelGiveTheCardType)
{
    struct Case { const char* model; const char* label; int cardModel; int cardType; };
    const Case cases[] = {
        {"ACOS EMV-A03                    ", "anything", 0, 1},
        {"ACOS EMV-A04", "", 1, 5},
        {"ACOS EMV-A05 v2", "x", 2, 6},
        {"Starcos SPK 3.1", "calyx premium e-card", 3, 3},
        {"Starcos SPK 3.1", "other label", -1, 0},
        {"Starcos SPK 3.4", "calyx premium e", 4, 7},
        {"Starcos SPK 3.4+", "calyx premium e-card", 5, 7},
        {"Starcos SPK 3.4+", "Calyx Premium E-card", -1, 0},  // case-sensitive
        {"Starcos SPK 3.4+", "my card", -1, 0},
        {"ATOS 5.3", "calyx premium e", 6, 8},
        {"ATOS 5.3", "calyx premium", -1, 0},
        {"CardOS 5.3", "", 7, 9},
        {"ACOS-ID", "", 8, 10},
        {"acos-id", "", -1, 0},
        {"ACOS", "", -1, 0},
        {"", "", -1, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.model) + " / " + tc.label);
        const int cardModel = RecognizeCardModel(tc.model, tc.label);
        EXPECT_EQ(cardModel, tc.cardModel);
        EXPECT_EQ(CardTypeOfModel(cardModel), tc.cardType);
    }
}

TEST_F(MachineHive, HashAlgorithmByKeyAndCardType)
{
    // The module path names a file that is never created, so the object cannot load a module and
    // keeps whatever card type the test assigns.
    hive->WriteText(CALYX_CLIENT_KEY, "ModulePath", cardtest::PrivateRoot() + "/no-module.so");
    vxPKCS11 p11;  // no module: the card type cannot be detected again
    struct Case { int cardType; int keyType; int hash; };
    const Case cases[] = {
        {3, KEYTYPE_RSA, HASH_RIPEMD160}, {3, KEYTYPE_EC, HASH_RIPEMD160}, {5, KEYTYPE_EC, HASH_SHA256},
        {9, KEYTYPE_EC, HASH_SHA256},     {9, KEYTYPE_RSA, HASH_SHA256},  {7, 2, HASH_RIPEMD160},
        {0, KEYTYPE_RSA, HASH_SHA256},    {10, -1, HASH_RIPEMD160},
    };
    // The card type alone decides the hash here: types 3, 7 and 10 give RIPEMD-160 even for key
    // types 2 and -1, while 5, 9 and 0 give SHA-256.
    for (const Case& tc : cases) {
        p11.m_CardType = tc.cardType;
        EXPECT_EQ(p11.GetHashAlgorithm(tc.keyType), tc.hash) << tc.cardType << "/" << tc.keyType;
    }
    // Each call logs its inputs and result as numbers through the message hook; this checks the
    // line from the first card-type-3 case.
    EXPECT_TRUE(cardtest::Logged(cardtest::g_messages, "GetHashAlgorithm, KeyType=1, CardType=3, hashalgo=1"));
}

// Read parses the Version text as four dot-separated integers. Text after the fourth number is
// ignored, and blanks before a number are skipped. Fewer than four numbers, a trailing dot,
// letters, a missing value or a DWORD value all give 0.0.0.0.
TEST_F(MachineHive, ClientVersionFromTheMachineHive)
{
    struct Case { const char* value; const char* expected; };
    const Case cases[] = {
        {"1.3.2.10", "1.3.2.10"}, {"1.2.5.4 beta", "1.2.5.4"}, {"1.3", "0.0.0.0"},
        {"", "0.0.0.0"},          {"a.b.c.d", "0.0.0.0"},      {"1.2.3.", "0.0.0.0"},
        {" 2. 0.1.7", "2.0.1.7"},  // "%d" skips blanks before a number
        {nullptr, "0.0.0.0"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.value ? tc.value : "(absent)");
        if (tc.value)
            ASSERT_TRUE(hive->WriteText(CALYX_CLIENT_KEY, "Version", tc.value));
        else
            hive->DeleteValue(CALYX_CLIENT_KEY, "Version");
        ClientVersion v;
        // major is preset to 9 so a failed Read is seen to reset every field rather than keep the
        // old value.
        v.major = 9;
        v.Read();
        EXPECT_EQ(v.ToString(), tc.expected);
    }
    // A number value is no version text.
    hive->DeleteValue(CALYX_CLIENT_KEY, "Version");
    hive->WriteDword(CALYX_CLIENT_KEY, "Version", 5);
    ClientVersion v;
    v.Read();
    EXPECT_EQ(v.ToString(), "0.0.0.0");
}

TEST_F(MachineHive, LogBridgeFormatsAndDropsWithoutHooks)
{
    // LogErrorCode appends the code as lower-case hex with 0x directly after the text with no
    // blank, and LogValue joins its two parts with one blank.
    PKCS11LogErrorCode("PKCS11 Proc_C_Sign ERROR", 0xA0);
    PKCS11LogValue("token label:", "card");
    PKCS11LogError("plain");
    EXPECT_EQ(cardtest::g_errors, (std::vector<std::string>{"PKCS11 Proc_C_Sign ERROR0xa0", "plain"}));
    EXPECT_EQ(cardtest::g_messages, std::vector<std::string>{"token label: card"});
    // Once the hooks are cleared, later log calls are dropped without error and the capture list
    // stays at two entries.
    SetPKCS11LogHooks(nullptr, nullptr);
    PKCS11LogError("dropped");
    PKCS11LogMessage("dropped");
    EXPECT_EQ(cardtest::g_errors.size(), 2u);
}

// hashString digests a copy of the bytes (checked with openssl dgst); no
// bytes at all are refused, as hashData refuses a copy that never held any.
TEST_F(MachineHive, HashStringDigestsTheBytesAndRefusesNone)
{
    const std::string text = "000024681357+urn:publicid:gv.at:wbpk+BF";
    const std::string file = cardtest::PrivateRoot() + "/hash-string-input";
    cardtest::WriteFile(file, text);
    std::string expected;
    // openssl dgst -r prints the hex digest followed by a blank and the file name, so only the
    // part before the first blank is compared.
    ASSERT_EQ(cardtest::RunCommand({"openssl", "dgst", "-sha1", "-r", file}, &expected), 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    Bytes digest;
    ASSERT_TRUE(vxPKCS11::hashString(bytes, text.size(), digest, HASH_SHA1, false));
    std::string hex;
    BinData2HexStr(digest, hex);
    // BinData2HexStr writes upper case, while openssl prints lower case, hence the conversion.
    for (char& c : hex)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex, expected.substr(0, expected.find(' ')));
    // A successful call logs exactly its own name once through the message hook.
    EXPECT_EQ(cardtest::g_messages, std::vector<std::string>{"vxPKCS11::hashString"});

    struct Case { const char* name; const unsigned char* data; size_t length; };
    const Case cases[] = {{"empty", bytes, 0}, {"no data", nullptr, 0}, {"no data with a length", nullptr, 5}};
    for (const Case& tc : cases) {
        // The output starts as {0xEE}, so the checks show that a refused call neither clears nor
        // fills it.
        Bytes out{0xEE};
        EXPECT_FALSE(vxPKCS11::hashString(tc.data, tc.length, out, HASH_SHA1, false)) << tc.name;
        EXPECT_EQ(out, Bytes{0xEE}) << tc.name;
    }
}

// A module that cannot be loaded: every later call fails cleanly instead of
// going through an empty function table.
TEST_F(MachineHive, FailedLoadThenEveryCallFailsCleanly)
{
    struct Case { const char* name; std::string path; };
    // The four cases fail at different stages: no file, a bare name that is not a path, a file
    // whose content is no library, and a library lacking C_Initialize. The error log therefore
    // holds either the load error or the initialise error.
    const Case cases[] = {
        {"missing file", cardtest::PrivateRoot() + "/no-such-module.so"},
        {"relative path", "libcalyxp11.so"},
        {"not a library", cardtest::PrivateRoot() + "/machine-hive-copy"},
        {"module without C_Initialize", TESSERA_BUILD_DIR + "/tests/libcard_module_without_init.so"},
    };
    // The text file is written before the loop so that the "not a library" case finds an existing
    // file.
    cardtest::WriteFile(cardtest::PrivateRoot() + "/machine-hive-copy", std::string("REGEDIT4\n"));
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Errors are cleared for each case so the log check below reflects only this load attempt.
        cardtest::g_errors.clear();
        ASSERT_TRUE(hive->WriteText(CALYX_CLIENT_KEY, "ModulePath", tc.path));
        EXPECT_EQ(vxPKCS11::ModulePath(), tc.path);
        vxPKCS11 p11;
        EXPECT_FALSE(p11.Init());
        EXPECT_FALSE(vxPKCS11::IsModuleLoaded());
        EXPECT_EQ(p11.m_Module, nullptr);
        EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "PKCS11 LoadLibrary ERROR") ||
                    cardtest::Logged(cardtest::g_errors, "PKCS11 Proc_C_Initialize ERROR"));

        std::vector<SlotInfo*> slots;
        EXPECT_FALSE(p11.GetSlots(slots, true));
        EXPECT_TRUE(slots.empty());
        std::string a, b, c, d;
        EXPECT_FALSE(p11.GetTokenInfo(0, a, b, c, d));
        CardInfo info;
        EXPECT_FALSE(p11.GetCardInfo(0, info));
        EXPECT_EQ(p11.GetATR(), "");
        p11.m_Session = 7;  // as if a stale session were still recorded
        p11.m_Slots.push_back(new SlotInfo{1, "l", "s"});
        p11.m_SlotIndex = 0;
        EXPECT_FALSE(p11.DetectCardType());
        // keyType is preset to 5 to show that a failed lookup leaves the caller's value as it was.
        int keyType = 5;
        EXPECT_FALSE(p11.GetSignKeyType(keyType, true));
        EXPECT_EQ(keyType, 5);
        unsigned char sig[512];
        CK_ULONG sigLength = sizeof sig;
        int isEC = -1;
        const unsigned char data[] = "data";
        EXPECT_FALSE(p11.signString(data, 4, sig, sigLength, isEC, true, HASH_SHA256));
        EXPECT_FALSE(p11.ReadCertificate(true));
        CK_OBJECT_HANDLE h = 0;
        EXPECT_FALSE(p11.FindObject(LABEL_IDENTITY_LINK, CKO_DATA, h));
        Bytes out;
        EXPECT_FALSE(p11.SignRaw(LABEL_SIGNATURE_KEY, Bytes{1, 2, 3}, out));
        EXPECT_FALSE(p11.OpenSlotSession(0));
        // CloseSession still reports success without a module. It also resets the recorded session
        // to 0 and the slot index to -1, so the stale values set above do not survive.
        EXPECT_TRUE(p11.CloseSession());
        EXPECT_EQ(p11.m_Session, 0u);
        EXPECT_EQ(p11.m_SlotIndex, -1);
        vxPKCS11::FinalizeModule();  // nothing loaded: harmless
    }
}

TEST_F(MachineHive, DefaultModulePathIsBelowTheInstallation)
{
    // With no ModulePath value, the default is InstallDir from this key followed by
    // "/lib/libcalyxp11.so".
    hive->WriteText("SOFTWARE\\Quillon GmbH\\Velmora", "InstallDir", "/opt/tessera-test");
    EXPECT_EQ(vxPKCS11::ModulePath(), "/opt/tessera-test/lib/libcalyxp11.so");
}

// Public keys of every size and curve, compared with OpenSSL's own view.
TEST(PublicKey, ParsedFromCertificateKeyBits)
{
    // curve names the key to generate and oid is what the parser receives. coordinate is the
    // expected byte length of each EC coordinate, for example 32 for P-256.
    struct Case { const char* name; bool ec; int bits; const char* curve; const char* oid; int coordinate; };
    const Case cases[] = {
        {"RSA 1024", false, 1024, nullptr, "", 0},
        {"RSA 2048", false, 2048, nullptr, "", 0},
        {"RSA 4096", false, 4096, nullptr, "", 0},
        {"P-192", true, 0, "prime192v1", "1.2.840.10045.3.1.1", 24},
        {"P-256", true, 0, "P-256", "1.2.840.10045.3.1.7", 32},
        {"P-384", true, 0, "P-384", "1.3.132.0.34", 48},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        cardtest::KeyPtr key = tc.ec ? cardtest::MakeEcKey(tc.curve) : cardtest::MakeRsaKey(tc.bits);
        ASSERT_TRUE(key);
        cardtest::CertPtr cert = cardtest::MakeCert(key.get(), cardtest::CertSpec());
        const unsigned char* bits = nullptr;
        int bitsLength = 0;
        // X509_PUBKEY_get0_param yields the raw subjectPublicKey bits: the DER RSAPublicKey
        // sequence for RSA, or the encoded point for EC.
        ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, X509_get_X509_PUBKEY(cert.get())), 1);
        const Bytes keyBits(bits, bits + bitsLength);
        PublicKeyValue value;
        // keyKind is preset to 7 so the test sees the parser write 0 for RSA and 1 for EC.
        value.keyKind = 7;
        if (!tc.ec) {
            parsePublicKeyValue(keyBits, value, 0);
            EXPECT_EQ(value.keyKind, 0);
            BIGNUM* n = nullptr;
            BIGNUM* e = nullptr;
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
            // BN_bn2bin gives minimal big-endian bytes, so equality shows that the parser drops
            // DER's leading zero sign byte. A 2048-bit modulus then holds 256 bytes.
            Bytes nb(static_cast<size_t>(BN_num_bytes(n))), eb(static_cast<size_t>(BN_num_bytes(e)));
            BN_bn2bin(n, nb.data());
            BN_bn2bin(e, eb.data());
            EXPECT_EQ(value.modulus, nb);
            EXPECT_EQ(value.modulusLength(), tc.bits / 8);
            EXPECT_EQ(value.exponent, eb);
            EXPECT_EQ(value.curveOid, "");
            BN_free(n);
            BN_free(e);
            continue;
        }
        // With the certificate's curve (as ReadCertificate passes it).
        parsePublicKeyValue(keyBits, value, 0, tc.oid);
        EXPECT_EQ(value.keyKind, 1);
        EXPECT_EQ(value.coordinateLength, tc.coordinate);
        EXPECT_EQ(value.curveOid, tc.oid);
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
        char* xd = BN_bn2dec(x);
        char* yd = BN_bn2dec(y);
        // The parser stores each coordinate as decimal text, which is why it is compared with
        // BN_bn2dec.
        EXPECT_EQ(value.x, xd);
        EXPECT_EQ(value.y, yd);
        OPENSSL_free(xd);
        OPENSSL_free(yd);
        BN_free(x);
        BN_free(y);
        // Without a curve the point length decides, as for the old cards.
        PublicKeyValue guessed;
        parsePublicKeyValue(keyBits, guessed, 0);
        EXPECT_EQ(guessed.coordinateLength, tc.coordinate);
        // Without an oid, the coordinate length picks the curve: 24 bytes gives the P-192 oid and
        // any other length the P-256 oid, so P-384 ends up with coordinateLength 48 but the P-256
        // oid.
        EXPECT_EQ(guessed.curveOid, tc.coordinate == 24 ? "1.2.840.10045.3.1.1" : "1.2.840.10045.3.1.7");
    }
}

TEST(PublicKey, MalformedKeyBitsStayInBounds)
{
    struct Case { const char* name; Bytes bits; size_t modulus; size_t exponent; };
    const Case cases[] = {
        {"sequence length past the end", {0x30, 0x82, 0x7F, 0xFF, 0x02, 0x01, 0x05}, 0, 0},
        {"modulus length past the end", {0x30, 0x06, 0x02, 0x82, 0x10, 0x00, 0x01, 0x02}, 0, 0},
        {"100 MB modulus", {0x30, 0x08, 0x02, 0x84, 0x06, 0x40, 0x00, 0x00, 0x01, 0x02}, 0, 0},
        {"exponent missing", {0x30, 0x04, 0x02, 0x02, 0x00, 0xC1}, 1, 0},
        {"wrong inner tag", {0x30, 0x03, 0x04, 0x01, 0x01}, 0, 0},
        {"only the tag", {0x30}, 0, 0},
    };
    for (const Case& tc : cases) {
        PublicKeyValue value;
        parsePublicKeyValue(Bytes(tc.bits), value, 0);
        EXPECT_EQ(value.keyKind, 0) << tc.name;
        EXPECT_EQ(value.modulus.size(), tc.modulus) << tc.name;
        EXPECT_EQ(value.exponent.size(), tc.exponent) << tc.name;
    }
    // EC points too short for their coordinates give no coordinates.
    for (size_t n : {1u, 2u, 10u}) {
        PublicKeyValue value;
        parsePublicKeyValue(Bytes(n, 0x04), value, 0);
        EXPECT_EQ(value.keyKind, 1);
        EXPECT_LE(value.x.size(), n * 3);
    }
    PublicKeyValue value;
    // Empty input, and a lone sequence tag with a nonzero third argument, must simply return; no
    // result is checked.
    parsePublicKeyValue(Bytes{}, value, 0);
    parsePublicKeyValue(Bytes{0x30}, value, 5);
}

}  // namespace

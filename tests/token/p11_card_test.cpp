// The PKCS#11 wrapper against the virtual card module: slots and card
// types, certificates and public keys, every signing mechanism verified with
// the openssl command line, and the odd profiles (blank card, non-removable
// slot, failing token info, 129 tokens, failing initialisation).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libs/slcertificate/HashData.h"
#include "platform/Registry.h"
#include "securityLayer/infobox/IdentityLink.h"
#include "securityLayer/token/binding/vxPKCS11.h"
#include "tests/support/CardTestSupport.h"

using namespace Quillon;
using Bytes = std::vector<unsigned char>;

namespace {

// Root of the virtual card data: default.json, profiles/, certs/ and objects/ are all read from
// under it.
const std::string kCardData = TESSERA_BUILD_DIR + "/data/virtualcard";
const std::string kModule = TESSERA_BUILD_DIR + "/lib/libcalyxp11.so";

// Hex text of the bytes, used to find the signed input inside a trace line and to match openssl's
// -modulus output.
std::string Hex(const Bytes& b)
{
    std::string s;
    BinData2HexStr(b, s);
    return s;
}

Bytes FileBytes(const std::string& path)
{
    const std::string s = cardtest::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// Card profiles are copied before use: the module writes its state back.
class CardTest : public ::testing::Test {
protected:
    // Runs in a fixed order. The module and data check fails the test before anything is
    // installed. The hive carrying ModulePath and Version goes in as the second hive. Both capture
    // lists are emptied before the log hooks point at them, so each test sees only its own lines.
    void SetUp() override
    {
        cardtest::PrivateRoot();
        if (access(kModule.c_str(), R_OK) != 0 || access((kCardData + "/default.json").c_str(), R_OK) != 0)
            GTEST_FAIL() << "virtual card module or data missing in " << TESSERA_BUILD_DIR;
        hive = platform::RegistryHive::InMemory();
        hive->WriteText(CALYX_CLIENT_KEY, "ModulePath", kModule);
        hive->WriteText(CALYX_CLIENT_KEY, "Version", "1.3.2.10");
        platform::Registry::SetHives(platform::RegistryHive::InMemory(), hive);
        cardtest::g_errors.clear();
        cardtest::g_messages.clear();
        SetPKCS11LogHooks(cardtest::CaptureError, cardtest::CaptureMessage);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Each test gets a directory named after it, so profile copies, openssl files and trace
        // files never mix between tests.
        workDir = cardtest::PrivateRoot() + "/" + name;
        cardtest::RunCommand({"mkdir", "-p", workDir});
        tracePath = workDir + "/trace.jsonl";
        // Exported before any vxPKCS11 is built, so the module's calls are traced to this file;
        // Trace reads it back line by line.
        setenv("TESSERA_CARD_TRACE", tracePath.c_str(), 1);
    }
    // The wrapper is closed and deleted only if a test left one in p11. FinalizeModule always
    // runs, so the next test loads the module again and reads its own profile.
    void TearDown() override
    {
        if (p11) {
            p11->CloseSession();
            delete p11;
            p11 = nullptr;
        }
        vxPKCS11::FinalizeModule();
        SetPKCS11LogHooks(nullptr, nullptr);
        platform::Registry::UseDefaultHives();
        unsetenv("TESSERA_CARD_PROFILE");
        unsetenv("TESSERA_CARD_TRACE");
    }

    // Copies a generated profile (or the given JSON) and points the module at it.
    void UseProfile(const std::string& name, const std::string& json = std::string())
    {
        // The copy lives in the work directory because the module writes its state back into the
        // profile. An empty json takes the stock profile of the same name.
        const std::string path = workDir + "/" + name + ".json";
        cardtest::WriteFile(path, json.empty() ? cardtest::ReadFile(kCardData + "/profiles/" + name + ".json") : json);
        setenv("TESSERA_CARD_PROFILE", path.c_str(), 1);
    }

    // Loads the module, lists the cards and opens a session on the first.
    void OpenCard(const std::string& profile, const std::string& json = std::string())
    {
        // The profile must be chosen before the constructor runs, because constructing vxPKCS11
        // loads the module, as the IsModuleLoaded assertion right after shows.
        UseProfile(profile, json);
        p11 = new vxPKCS11;
        ASSERT_TRUE(vxPKCS11::IsModuleLoaded());
        std::vector<SlotInfo*> slots;
        // With false, slots without a usable card are left out; SlotListsOfTheOddProfiles checks
        // both choices.
        ASSERT_TRUE(p11->GetSlots(slots, false));
        ASSERT_FALSE(slots.empty());
        // The argument is an index into the listed slots, not a slot id: in
        // CardTypeOfTheChosenSlotBehindABlankCard, index 0 holds slot id 2.
        ASSERT_TRUE(p11->OpenSlotSession(0));
        // The result is ignored here; tests check m_CardType themselves.
        p11->DetectCardType();
    }

    // Returns every trace line containing the function name in quotes. The quotes keep "C_Sign"
    // from also matching C_SignInit lines. A removed or missing trace file gives an empty list,
    // which is how tests show that a call never reached the module.
    std::vector<std::string> Trace(const std::string& function)
    {
        std::vector<std::string> lines;
        std::ifstream in(tracePath);
        std::string line;
        while (std::getline(in, line))
            if (line.find("\"" + function + "\"") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // openssl verifies `signature` over `data` with the public key of the
    // certificate the wrapper read last.
    bool OpensslVerifies(const Bytes& data, Bytes signature, const char* digest, bool ec)
    {
        if (ec) {
            // PKCS#11 gives r||s; openssl wants the DER ECDSA-Sig-Value.
            const size_t half = signature.size() / 2;
            ECDSA_SIG* sig = ECDSA_SIG_new();
            ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                           BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
            unsigned char* der = nullptr;
            // With der set to null, i2d_ECDSA_SIG allocates the buffer itself, so it must be
            // released with OPENSSL_free once it has been copied into signature.
            const int n = i2d_ECDSA_SIG(sig, &der);
            signature.assign(der, der + n);
            OPENSSL_free(der);
            ECDSA_SIG_free(sig);
        }
        // Relies on m_Certificate, so ReadCertificate must have run beforehand for the same key
        // that signed.
        cardtest::WriteFile(workDir + "/cert.der", p11->m_Certificate);
        cardtest::WriteFile(workDir + "/data", data);
        cardtest::WriteFile(workDir + "/sig", signature);
        // A failure to extract the public key as PEM returns false before any verification is
        // tried.
        if (cardtest::RunCommand({"openssl", "x509", "-inform", "DER", "-in", workDir + "/cert.der", "-pubkey",
                                  "-noout", "-out", workDir + "/pub.pem"}) != 0)
            return false;
        std::string out;
        // Only openssl's exit status counts; zero means the signature verified over the data with
        // that digest.
        return cardtest::RunCommand({"openssl", "dgst", std::string("-") + digest, "-verify", workDir + "/pub.pem",
                                     "-signature", workDir + "/sig", workDir + "/data"},
                                    &out) == 0;
    }

    std::shared_ptr<platform::RegistryHive> hive;
    std::string workDir;
    std::string tracePath;
    // Owned by the fixture: TearDown deletes what is left. Loops that open several cards delete it
    // and set it back to null themselves before the next OpenCard.
    vxPKCS11* p11 = nullptr;
};

TEST_F(CardTest, EveryCardModelGivesItsCardTypeAndHash)
{
    struct Case { const char* profile; const char* model; int cardType; int keyType; int hash; };
    const Case cases[] = {
        {"acos-emv-a03", "ACOS EMV-A03", 1, KEYTYPE_RSA, HASH_RIPEMD160},
        {"acos-emv-a04", "ACOS EMV-A04", 5, KEYTYPE_RSA, HASH_SHA256},
        {"acos-emv-a05", "ACOS EMV-A05", 6, KEYTYPE_EC, HASH_SHA256},
        {"starcos-3.1", "Starcos SPK 3.1", 3, KEYTYPE_RSA, HASH_RIPEMD160},
        {"starcos-3.4", "Starcos SPK 3.4", 7, KEYTYPE_RSA, HASH_SHA256},
        {"starcos-3.4plus", "Starcos SPK 3.4+", 7, KEYTYPE_EC, HASH_SHA256},
        {"atos-5.3", "ATOS 5.3", 8, KEYTYPE_RSA, HASH_SHA256},
        {"cardos-5.3", "CardOS 5.3", 9, KEYTYPE_EC, HASH_SHA256},
        {"acos-id", "ACOS-ID", 10, KEYTYPE_RSA, HASH_SHA256},
    };
    // Each case finalizes the module at the end of its iteration, so the next profile is read on a
    // fresh load.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.profile);
        OpenCard(tc.profile);
        EXPECT_EQ(p11->m_CardType, tc.cardType);
        int keyType = -1;
        // true selects the signature key rather than the second key.
        EXPECT_TRUE(p11->GetSignKeyType(keyType, true));
        EXPECT_EQ(keyType, tc.keyType);
        EXPECT_EQ(p11->GetHashAlgorithm(keyType), tc.hash);

        CardInfo info;
        ASSERT_TRUE(p11->GetCardInfo(0, info));
        // The fields keep their blank padding at 16, 32, 32 and 16 bytes, so the model is compared
        // by prefix only.
        EXPECT_EQ(info.model.size(), 16u);  // the full field, blank padding kept
        EXPECT_EQ(info.label.size(), 32u);
        EXPECT_EQ(info.manufacturerId.size(), 32u);
        EXPECT_EQ(info.serialNumber.size(), 16u);
        EXPECT_EQ(info.model.compare(0, std::strlen(tc.model), tc.model), 0);
        EXPECT_EQ(p11->m_ClientVersion.ToString(), "1.3.2.10");
        // Only the first 12 characters are compared, because the rest of the 32-byte field is
        // padding.
        EXPECT_EQ(p11->m_Manufacturer.compare(0, 12, "Quillon GmbH"), 0);
        EXPECT_EQ(p11->m_Manufacturer.size(), 32u);
        EXPECT_EQ(p11->m_Version, "1.3");

        p11->CloseSession();
        delete p11;
        p11 = nullptr;
        vxPKCS11::FinalizeModule();
    }
}

TEST_F(CardTest, UnrecognisedModelsLeaveTheTypeUndetermined)
{
    // Both profiles end with card type 0, the ATR logged as unknown, and SHA-256 as the fallback
    // hash.
    for (const char* profile : {"unknown-model", "starcos-other-label"}) {
        SCOPED_TRACE(profile);
        cardtest::g_errors.clear();
        OpenCard(profile);
        EXPECT_EQ(p11->m_CardType, 0);
        const std::string atr = p11->GetATR();
        EXPECT_FALSE(atr.empty());
        EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "Unknown atr=" + atr));
        int keyType = 0;
        // The result is ignored, and keyType starts at 0 so the hash fallback is checked even if
        // nothing is written.
        p11->GetSignKeyType(keyType, true);
        EXPECT_EQ(p11->GetHashAlgorithm(keyType), HASH_SHA256);
        delete p11;
        p11 = nullptr;
        vxPKCS11::FinalizeModule();
    }
}

// One signing case. signatureKey chooses between the signature key (SIG) and the second key
// (EKEY). input says what the card must receive: the message itself, its hash inside a DigestInfo,
// or the bare hash. digestName is the openssl digest option.
struct SignRow {
    const char* profile;
    bool signatureKey;
    int hash;
    CK_MECHANISM_TYPE mechanism;
    enum Input { DATA, DIGEST_INFO, DIGEST } input;
    const char* digestName;
};

TEST_F(CardTest, EveryMechanismSignsAndOpensslVerifies)
{
    // Mechanisms that hash on the card get the data itself, CKM_RSA_PKCS gets a DigestInfo, and
    // CKM_ECDSA gets the bare digest.
    const SignRow rows[] = {
        {"starcos-3.4", true, HASH_SHA1, CKM_SHA1_RSA_PKCS, SignRow::DATA, "sha1"},
        {"starcos-3.4", false, HASH_SHA1, CKM_SHA1_RSA_PKCS, SignRow::DATA, "sha1"},
        {"starcos-3.1", true, HASH_RIPEMD160, CKM_RIPEMD160_RSA_PKCS, SignRow::DATA, "ripemd160"},
        {"starcos-3.1", false, HASH_RIPEMD160, CKM_RSA_PKCS, SignRow::DIGEST_INFO, "ripemd160"},
        {"starcos-3.4", true, HASH_SHA256, CKM_RSA_PKCS, SignRow::DIGEST_INFO, "sha256"},
        {"starcos-3.4", false, HASH_SHA256, CKM_RSA_PKCS, SignRow::DIGEST_INFO, "sha256"},
        {"atos-5.3", true, HASH_SHA256, CKM_RSA_PKCS, SignRow::DIGEST_INFO, "sha256"},
        {"atos-5.3", true, HASH_SHA512, CKM_RSA_PKCS, SignRow::DIGEST_INFO, "sha512"},
        {"acos-emv-a05", true, HASH_SHA1, CKM_ECDSA_SHA1, SignRow::DATA, "sha1"},
        {"acos-emv-a05", true, HASH_RIPEMD160, CKM_ECDSA, SignRow::DIGEST, "ripemd160"},
        {"acos-emv-a05", true, HASH_SHA256, CKM_ECDSA, SignRow::DIGEST, "sha256"},
        {"acos-emv-a05", false, HASH_SHA256, CKM_ECDSA, SignRow::DIGEST, "sha256"},
        {"starcos-3.4plus", true, HASH_SHA256, CKM_ECDSA, SignRow::DIGEST, "sha256"},
        {"starcos-3.4plus", true, HASH_SHA384, CKM_ECDSA, SignRow::DIGEST, "sha384"},
    };
    // The middle holds a three-byte UTF-8 sequence, so the signed bytes are not plain ASCII.
    const std::string text = "<dsig:SignedInfo>signed \xE2\x82\xAC data</dsig:SignedInfo>";
    const Bytes data(text.begin(), text.end());
    for (const SignRow& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + (row.signatureKey ? " SIG " : " EKEY ") + row.digestName);
        // Removing the trace first means exactly one C_Sign line belongs to this row.
        std::remove(tracePath.c_str());
        OpenCard(row.profile);
        ASSERT_TRUE(p11->ReadCertificate(row.signatureKey));
        unsigned char signature[1024];
        CK_ULONG length = sizeof signature;
        int isEC = -1;
        ASSERT_TRUE(p11->signString(data.data(), data.size(), signature, length, isEC, row.signatureKey, row.hash));
        // Whether the signature is EC follows from the mechanism alone, and signString must report
        // the same through isEC.
        const bool ec = row.mechanism == CKM_ECDSA || row.mechanism == CKM_ECDSA_SHA1;
        EXPECT_EQ(isEC, ec ? 1 : 0);
        EXPECT_TRUE(OpensslVerifies(data, Bytes(signature, signature + length), row.digestName, ec));

        // What reached the card: the mechanism and the bytes.
        Bytes expected;
        if (row.input == SignRow::DATA)
            expected = data;
        else
            ASSERT_TRUE(hashData(data, expected, row.hash, row.input == SignRow::DIGEST_INFO));
        const std::vector<std::string> signs = Trace("C_Sign");
        ASSERT_EQ(signs.size(), 1u);
        // The trace writes the mechanism as a decimal number after "mechanism":.
        EXPECT_NE(signs[0].find("\"mechanism\":" + std::to_string(row.mechanism)), std::string::npos) << signs[0];
        EXPECT_NE(signs[0].find(Hex(expected)), std::string::npos) << signs[0];

        delete p11;
        p11 = nullptr;
        vxPKCS11::FinalizeModule();
    }
}

TEST_F(CardTest, SigningRefusals)
{
    OpenCard("starcos-3.4");
    unsigned char signature[1024];
    int isEC = -1;
    // 2048 bytes is the largest input accepted when the card hashes with SHA-1; 2049 is refused
    // with its size in the message. SHA-256 is hashed before sending, so 2049 bytes pass there.
    const Bytes big(2049, 'x');
    const Bytes limit(2048, 'x');
    struct Case {
        const char* name;
        const Bytes* data;
        bool signatureKey;
        int hash;
        bool ok;
        const char* error;
    };
    // Each refusal must be logged and must leave no C_Sign in the trace; only the two sizes and
    // the SHA-256 case succeed.
    const Case cases[] = {
        {"SHA-1 data over 2048 bytes", &big, true, HASH_SHA1, false, "Data size too long: 2049 bytes"},
        {"SHA-1 data of 2048 bytes", &limit, true, HASH_SHA1, true, nullptr},
        {"SHA-256 hashes long data", &big, true, HASH_SHA256, true, nullptr},
        {"SHA-224 has no DigestInfo", &limit, true, HASH_SHA224, false, "Unbekannter Signaturalgorihtmus"},
        {"MD5 has no DigestInfo", &limit, false, HASH_MD5, false, "Unbekannter Signaturalgorihtmus"},
        {"MD4 has no DigestInfo", &limit, false, HASH_MD4, false, "Unbekannter Signaturalgorihtmus"},
        {"no digest for id 7", &limit, false, HASH_NONE, false, "PKCS11 ERROR hashing data"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        cardtest::g_errors.clear();
        std::remove(tracePath.c_str());
        CK_ULONG length = sizeof signature;
        EXPECT_EQ(p11->signString(tc.data->data(), tc.data->size(), signature, length, isEC, tc.signatureKey, tc.hash),
                  tc.ok);
        if (!tc.ok) {
            EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, tc.error));
            EXPECT_TRUE(Trace("C_Sign").empty());  // nothing reached the card
        }
    }
    // The argument checks each log their own line: zero size, null input and null output are
    // refused in turn.
    CK_ULONG length = sizeof signature;
    EXPECT_FALSE(p11->signString(limit.data(), 0, signature, length, isEC, true, HASH_SHA256));
    EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "PKCS11 insize == 0"));
    EXPECT_FALSE(p11->signString(nullptr, 5, signature, length, isEC, true, HASH_SHA256));
    EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "PKCS11 input == NULL"));
    EXPECT_FALSE(p11->signString(limit.data(), 5, nullptr, length, isEC, true, HASH_SHA256));
    EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "PKCS11 output == NULL"));

    // The card refuses: a failure, never a success.
    delete p11;
    p11 = nullptr;
    vxPKCS11::FinalizeModule();
    cardtest::g_errors.clear();
    // This profile's card answers the signing call with an error, which signString must report as
    // false with the code in its log line.
    OpenCard("sign-error");
    length = sizeof signature;
    EXPECT_FALSE(p11->signString(limit.data(), 10, signature, length, isEC, true, HASH_SHA256));
    EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "PKCS11 Proc_C_Sign ERROR0x30"));

    // A closed session is gone: nothing is sent with the old handle.
    p11->CloseSession();
    EXPECT_EQ(p11->m_Session, 0u);
    cardtest::g_errors.clear();
    std::remove(tracePath.c_str());
    length = sizeof signature;
    EXPECT_FALSE(p11->signString(limit.data(), 10, signature, length, isEC, true, HASH_SHA256));
    EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "PKCS11 Session nicht offen"));
    EXPECT_FALSE(p11->ReadCertificate(true));
    EXPECT_TRUE(Trace("C_FindObjectsInit").empty());
}

TEST_F(CardTest, CertificatesAndPublicKeys)
{
    // kind 0 is RSA with a modulus length in bytes, and 1 is EC with a curve OID and coordinate
    // length. For example, a 2048-bit key gives 2048/8 = 256 modulus bytes, and the 384-bit curve
    // gives 48-byte coordinates.
    struct Case { const char* profile; const char* keySet; int kind; size_t modulus; const char* curve; int coordinate; };
    const Case cases[] = {
        {"starcos-3.4", "rsa2048", 0, 256, "", 0},
        {"atos-5.3", "rsa4096", 0, 512, "", 0},
        {"acos-emv-a05", "p256", 1, 0, "1.2.840.10045.3.1.7", 32},
        {"starcos-3.4plus", "p384", 1, 0, "1.3.132.0.34", 48},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.profile);
        OpenCard(tc.profile);
        // Both keys are read in one session, one after the other.
        for (bool signatureKey : {true, false}) {
            ASSERT_TRUE(p11->ReadCertificate(signatureKey));
            const std::string file =
                kCardData + "/certs/" + tc.keySet + (signatureKey ? "-sig.der" : "-ekey.der");
            EXPECT_EQ(p11->m_Certificate, FileBytes(file));
            EXPECT_EQ(p11->m_PublicKey.keyKind, tc.kind);
            EXPECT_EQ(p11->m_PublicKey.modulus.size(), tc.modulus);
            EXPECT_EQ(p11->m_PublicKey.curveOid, tc.curve);
            EXPECT_EQ(p11->m_PublicKey.coordinateLength, tc.coordinate);

            // openssl's view of the same key.
            std::string text;
            if (tc.kind == 0) {
                // openssl prints "Modulus=" followed by hex digits and a newline, which the line
                // below rebuilds from the wrapper's modulus.
                cardtest::RunCommand({"openssl", "x509", "-inform", "DER", "-in", file, "-noout", "-modulus"}, &text);
                EXPECT_EQ("Modulus=" + Hex(p11->m_PublicKey.modulus) + "\n", text);
                // Every RSA certificate here carries the exponent 65537, stored as three
                // big-endian bytes.
                EXPECT_EQ(p11->m_PublicKey.exponent, (Bytes{0x01, 0x00, 0x01}));
            } else {
                EXPECT_FALSE(p11->m_PublicKey.x.empty());
                EXPECT_FALSE(p11->m_PublicKey.y.empty());
            }
            int length = 0;
            // Two-call pattern: a null buffer only reports the length, and the second call copies
            // that many bytes.
            EXPECT_TRUE(p11->GetCertificate(nullptr, length));
            EXPECT_EQ(static_cast<size_t>(length), p11->m_Certificate.size());
            Bytes copy(static_cast<size_t>(length));
            EXPECT_TRUE(p11->GetCertificate(copy.data(), length));
            EXPECT_EQ(copy, p11->m_Certificate);
            X509* x = nullptr;
            ASSERT_TRUE(p11->ReadX509Certificate(signatureKey, &x));
            slCertificate wrapped(x);
            // Wrapping the parsed X509 and encoding it again must give back the exact bytes read
            // from the card.
            EXPECT_EQ(wrapped.ToDER(), p11->m_Certificate);
            X509_free(x);
        }
        delete p11;
        p11 = nullptr;
        vxPKCS11::FinalizeModule();
    }
}

TEST_F(CardTest, CertificateObjectsThatAreMissingOrBroken)
{
    OpenCard("no-ekey-certificate");
    EXPECT_TRUE(p11->ReadCertificate(true));
    // Saved to show that a failed ReadCertificate leaves the previous public key in place.
    const PublicKeyValue before = p11->m_PublicKey;
    EXPECT_FALSE(p11->ReadCertificate(false));
    EXPECT_TRUE(cardtest::Logged(cardtest::g_messages, "Key not found !!!"));
    EXPECT_EQ(p11->m_PublicKey.modulus, before.modulus);
    // Preset to a non-null value, so the check below shows that a failed read writes null.
    X509* x = reinterpret_cast<X509*>(1);
    EXPECT_FALSE(p11->ReadX509Certificate(false, &x));
    EXPECT_EQ(x, nullptr);
    delete p11;
    p11 = nullptr;
    vxPKCS11::FinalizeModule();

    OpenCard("bad-certificate");
    EXPECT_FALSE(p11->ReadCertificate(true));
    // The raw bytes stay in m_Certificate even though parsing them fails and ReadCertificate
    // returns false.
    EXPECT_EQ(p11->m_Certificate, (Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
    delete p11;
    p11 = nullptr;
    vxPKCS11::FinalizeModule();

    // Labels with characters in front: certificates are found by a label
    // that contains the wanted one, keys only by a label that begins with it.
    OpenCard("prefixed-labels");
    EXPECT_TRUE(p11->ReadCertificate(true));
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    int isEC = -1;
    // The certificate was found, but signing fails because the key's label only contains the
    // wanted one.
    EXPECT_FALSE(p11->signString(reinterpret_cast<const unsigned char*>("abc"), 3, signature, length, isEC, true,
                                 HASH_SHA256));
    EXPECT_TRUE(cardtest::Logged(cardtest::g_messages, "PKCS11 Key NOT Found"));
    // 9 is just a marker value: the call succeeds but leaves keyType unchanged, because no key
    // matches the label.
    int keyType = 9;
    EXPECT_TRUE(p11->GetSignKeyType(keyType, true));
    EXPECT_EQ(keyType, 9);
}

TEST_F(CardTest, SignRawWithTheCallersDigestInfo)
{
    for (const char* profile : {"starcos-3.4", "acos-emv-a05"}) {
        SCOPED_TRACE(profile);
        OpenCard(profile);
        ASSERT_TRUE(p11->ReadCertificate(true));
        // The EC key signs a bare digest and the RSA key a DigestInfo, which is why hashData's
        // fourth argument is !ec.
        const bool ec = std::string(profile) == "acos-emv-a05";
        const Bytes data{'r', 'a', 'w'};
        Bytes input;
        ASSERT_TRUE(hashData(data, input, HASH_SHA256, !ec));
        // Prefilled with one byte to show that SignRaw appends to the vector rather than replacing
        // it.
        Bytes signature{0xAA};
        ASSERT_TRUE(p11->SignRaw(LABEL_SIGNATURE_KEY, input, signature));
        EXPECT_EQ(signature[0], 0xAA);  // appended
        EXPECT_TRUE(OpensslVerifies(data, Bytes(signature.begin() + 1, signature.end()), "sha256", ec));
        Bytes none;
        // An unknown label fails and leaves the output vector untouched.
        EXPECT_FALSE(p11->SignRaw("NO.SUCH.KEY", input, none));
        EXPECT_TRUE(none.empty());
        delete p11;
        p11 = nullptr;
        vxPKCS11::FinalizeModule();
    }
}

// The card's profile with one function of the module failing with CKR_DEVICE_ERROR.
std::string ProfileFailing(const std::string& profile, const char* function)
{
    // Parses the stock profile and swaps any existing "fail" member for one object naming the
    // function. RemoveMember comes first so the document never holds two "fail" keys. StringRef
    // does not copy, so function must stay alive until the document is written out below.
    rapidjson::Document d;
    d.Parse(cardtest::ReadFile(kCardData + "/profiles/" + profile + ".json").c_str());
    auto& a = d.GetAllocator();
    rapidjson::Value fail(rapidjson::kObjectType);
    fail.AddMember(rapidjson::StringRef(function), "CKR_DEVICE_ERROR", a);
    d.RemoveMember("fail");
    d.AddMember("fail", fail, a);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    return buffer.GetString();
}

// Raw signing's search for the key: a failed search ends with its own line
// after the call's; a key whose attributes cannot be read is passed over with
// the call's line; no key with the label gives false without a line.
TEST_F(CardTest, SignRawLogsWhyNoKeyWasTaken)
{
    const std::string read = "PKCS11 Proc_C_GetAttributeValue0x30";
    // A failed search logs the call's line and then "PKCS11 FindObjects". A failed attribute read
    // logs once for each of the two private keys. A missing label logs nothing.
    const struct {
        const char* failing;  // null: none
        const char* label;
        std::vector<std::string> errors;
    } cases[] = {
        {"C_FindObjectsInit", LABEL_SIGNATURE_KEY, {"PKCS11 Proc_C_FindObjectsInit0x30", "PKCS11 FindObjects"}},
        {"C_FindObjects", LABEL_SIGNATURE_KEY, {"PKCS11 Proc_C_FindObjects0x30", "PKCS11 FindObjects"}},
        {"C_FindObjectsFinal", LABEL_SIGNATURE_KEY, {"PKCS11 Proc_C_FindObjectsFinal0x30", "PKCS11 FindObjects"}},
        {"C_GetAttributeValue", LABEL_SIGNATURE_KEY, {read, read}},  // each of the card's two private keys
        {nullptr, "NO.SUCH.KEY", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing != nullptr ? c.failing : c.label);
        // A null failing entry uses the stock profile unchanged.
        OpenCard("starcos-3.4", c.failing != nullptr ? ProfileFailing("starcos-3.4", c.failing) : std::string());
        // Cleared after OpenCard, so the exact comparison below covers only SignRaw's own lines.
        cardtest::g_errors.clear();
        std::remove(tracePath.c_str());
        Bytes signature;
        EXPECT_FALSE(p11->SignRaw(c.label, Bytes(51, 0x11), signature));
        EXPECT_TRUE(signature.empty());
        EXPECT_EQ(cardtest::g_errors, c.errors);
        // No case may start a signing operation on the card.
        EXPECT_TRUE(Trace("C_SignInit").empty());
        delete p11;
        p11 = nullptr;
        vxPKCS11::FinalizeModule();
    }
}

TEST_F(CardTest, SlotListsOfTheOddProfiles)
{
    struct Case {
        const char* profile;
        bool result;
        size_t withoutEmpty;
        size_t withEmpty;
        const char* error;
    };
    // The blank card shows only when empty slots are asked for, and 129 tokens makes the slot
    // listing fail in both calls.
    const Case cases[] = {
        {"starcos-3.4", true, 1, 1, nullptr},
        {"blank", true, 0, 1, nullptr},
        {"non-removable", true, 0, 0, nullptr},
        {"one-card-two-slots", true, 2, 2, nullptr},
        {"two-cards", true, 2, 2, nullptr},
        {"token-info-fails", true, 1, 1, "PKCS11 Proc_C_GetTokenInfo ERROR (continue)0x30"},
        {"no-card", true, 0, 0, nullptr},
        {"removed-card", true, 0, 0, nullptr},
        {"tokens-129", false, 0, 0, "PKCS11 Proc_C_GetSlotList(2) ERROR0x150"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.profile);
        cardtest::g_errors.clear();
        UseProfile(tc.profile);
        // A local object, not p11, so TearDown does not delete it; it is destroyed at the end of
        // each iteration, after FinalizeModule.
        vxPKCS11 p11obj;
        ASSERT_TRUE(vxPKCS11::IsModuleLoaded());
        // Starts with a null entry to show that GetSlots replaces the vector's contents instead of
        // appending to them.
        std::vector<SlotInfo*> slots{nullptr};
        EXPECT_EQ(p11obj.GetSlots(slots, false), tc.result);
        EXPECT_EQ(slots.size(), tc.withoutEmpty);
        EXPECT_EQ(p11obj.GetSlots(slots, true), tc.result);
        EXPECT_EQ(slots.size(), tc.withEmpty);
        // The wrapper keeps the same pointers it handed out.
        EXPECT_EQ(p11obj.m_Slots, slots);
        for (SlotInfo* s : slots) {
            // Labels may be at most 32 bytes, but serial numbers are always the full 16.
            EXPECT_LE(s->label.size(), 32u);
            EXPECT_EQ(s->serialNumber.size(), 16u);
        }
        if (tc.error) {
            EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, tc.error));
        }
        vxPKCS11::FinalizeModule();
    }
}

// The card type comes from the token of the chosen slot, also when a blank
// card the selection left out sits in front of it in the module's list.
TEST_F(CardTest, CardTypeOfTheChosenSlotBehindABlankCard)
{
    // Builds a profile with the blank card first and the other card added as "second" in slot id
    // 2.
    rapidjson::Document blank, cardos;
    blank.Parse(cardtest::ReadFile(kCardData + "/profiles/blank.json").c_str());
    cardos.Parse(cardtest::ReadFile(kCardData + "/profiles/cardos-5.3.json").c_str());
    ASSERT_TRUE(blank.IsObject() && cardos.IsObject());
    auto& a = blank.GetAllocator();
    // The copy constructor with blank's allocator deep-copies the card, because values from the
    // other document cannot be moved across allocators.
    rapidjson::Value second(cardos["cards"]["card"], a);
    blank["cards"].AddMember("second", second, a);
    rapidjson::Value slot(rapidjson::kObjectType);
    slot.AddMember("id", 2, a);
    slot.AddMember("card", "second", a);
    blank["slots"].PushBack(slot, a);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    blank.Accept(writer);
    UseProfile("blank-then-cardos", buffer.GetString());

    p11 = new vxPKCS11;
    std::vector<SlotInfo*> slots;
    ASSERT_TRUE(p11->GetSlots(slots, false));
    ASSERT_EQ(slots.size(), 1u);
    // The blank card was left out of the selection, so index 0 is slot id 2.
    EXPECT_EQ(slots[0]->slotId, 2u);
    ASSERT_TRUE(p11->OpenSlotSession(0));
    EXPECT_TRUE(p11->DetectCardType());
    EXPECT_EQ(p11->m_CardType, CARDTYPE_CARDOS_53);
    CardInfo info;
    ASSERT_TRUE(p11->GetCardInfo(0, info));
    EXPECT_EQ(info.cardModel, 7);
}

TEST_F(CardTest, ModuleIsLoadedOnceAndReloadedAfterFinalize)
{
    UseProfile("starcos-3.4");
    // The first object loads the module and holds its handle. A second object reuses the
    // process-wide module, so C_Initialize is traced only once.
    auto* first = new vxPKCS11;
    EXPECT_TRUE(vxPKCS11::IsModuleLoaded());
    EXPECT_NE(first->m_Module, nullptr);
    vxPKCS11 second;
    EXPECT_TRUE(second.Init());
    EXPECT_EQ(second.m_Module, nullptr);  // the process-wide module is reused
    EXPECT_EQ(Trace("C_Initialize").size(), 1u);
    // Deleting the object that loaded the module does not unload it.
    delete first;
    std::vector<SlotInfo*> slots;
    EXPECT_TRUE(second.GetSlots(slots, false));  // still loaded after the first object went

    vxPKCS11::FinalizeModule();
    EXPECT_FALSE(vxPKCS11::IsModuleLoaded());
    // After FinalizeModule, GetSlots fails. Init loads again, which a second C_Initialize line
    // shows.
    EXPECT_FALSE(second.GetSlots(slots, false));  // cleared table, clean failure
    EXPECT_TRUE(second.Init());
    EXPECT_EQ(Trace("C_Initialize").size(), 2u);
    EXPECT_EQ(Trace("C_Finalize").size(), 1u);
    EXPECT_TRUE(second.GetSlots(slots, false));
    EXPECT_EQ(slots.size(), 1u);
}

TEST_F(CardTest, FailedInitialisationThenSlotQuery)
{
    // Constructing with this profile logs the failed initialisation and leaves nothing loaded, so
    // slot queries and sessions fail until Init succeeds with a working profile.
    UseProfile("initialize-fails");
    vxPKCS11 p11obj;
    EXPECT_FALSE(vxPKCS11::IsModuleLoaded());
    EXPECT_TRUE(cardtest::Logged(cardtest::g_errors, "PKCS11 Aufruf Proc_C_Initialize() ERROR0x5"));
    std::vector<SlotInfo*> slots;
    EXPECT_FALSE(p11obj.GetSlots(slots, true));
    EXPECT_FALSE(p11obj.OpenSlotSession(0));
    // The next attempt loads again and succeeds with a working profile.
    UseProfile("starcos-3.4");
    EXPECT_TRUE(p11obj.Init());
    EXPECT_TRUE(p11obj.GetSlots(slots, false));
    EXPECT_EQ(slots.size(), 1u);
}

// Without TESSERA_CARD_PROFILE the middleware's "CardProfile" value names
// the profile the module is to use. The module reads it from the hive file
// itself; loading the module writes nothing to the environment (other
// threads read it meanwhile).
TEST_F(CardTest, CardProfileFromTheMiddlewareKey)
{
    UseProfile("cardos-5.3");
    const std::string path = getenv("TESSERA_CARD_PROFILE");
    unsetenv("TESSERA_CARD_PROFILE");
    // The module has its own copy of the registry code, which reads the hive
    // files, not this process's in-memory twins.
    const auto machineFile = platform::RegistryHive::DefaultMachine();
    ASSERT_TRUE(machineFile->WriteText(CALYX_CLIENT_KEY, "CardProfile", path));
    p11 = new vxPKCS11;
    // The value is needed only while the constructor loads the module, so it is deleted right
    // after.
    machineFile->DeleteValue(CALYX_CLIENT_KEY, "CardProfile");
    ASSERT_TRUE(vxPKCS11::IsModuleLoaded());
    EXPECT_EQ(getenv("TESSERA_CARD_PROFILE"), nullptr);
    std::vector<SlotInfo*> slots;
    ASSERT_TRUE(p11->GetSlots(slots, false));
    ASSERT_EQ(slots.size(), 1u);
    ASSERT_TRUE(p11->OpenSlotSession(0));
    EXPECT_TRUE(p11->DetectCardType());
    EXPECT_EQ(p11->m_CardType, CARDTYPE_CARDOS_53);
}

TEST_F(CardTest, AtrIsReadOnceAndCached)
{
    OpenCard("starcos-3.4");
    std::remove(tracePath.c_str());
    // Clearing the cache forces the next GetATR to ask the module.
    p11->m_ATR.clear();
    const std::string atr = p11->GetATR();
    ASSERT_FALSE(atr.empty());
    // The ATR comes back as uppercase hex digits only.
    EXPECT_EQ(atr.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(p11->GetATR(), atr);
    // Two GetATR calls but one C_CardAttribute: the second answer comes from the cache.
    EXPECT_EQ(Trace("C_CardAttribute").size(), 1u);
    const unsigned char other[] = {0x3B, 0x00};
    p11->SetATR(other, 2);
    EXPECT_EQ(p11->GetATR(), "3B00");
    // A length of zero clears the cached ATR.
    p11->SetATR(other, 0);
    EXPECT_EQ(p11->m_ATR, "");
}

TEST_F(CardTest, IdentityLinkOfTheGeneratedCard)
{
    OpenCard("starcos-3.4");
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_TRUE(p11->FindObject(LABEL_IDENTITY_LINK, CKO_DATA, handle));
    // CARD_OBJECT_BUFFER_SIZE is the room offered. On return ulValueLen gives the real size, and
    // the resize trims the buffer to it.
    Bytes value(CARD_OBJECT_BUFFER_SIZE);
    CK_ATTRIBUTE attribute = {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
    // Called straight through the module's function table, bypassing the wrapper's own reading.
    ASSERT_EQ(vxPKCS11::Functions().C_GetAttributeValue(p11->m_Session, handle, &attribute, 1), CKR_OK);
    value.resize(attribute.ulValueLen);
    EXPECT_EQ(value, FileBytes(kCardData + "/objects/personenbindung.der"));
    CK_OBJECT_HANDLE none = 0;
    EXPECT_FALSE(p11->FindObject("NO SUCH OBJECT", CKO_DATA, none));

    // The card's stored object must parse fully. The digests are 32 bytes each, and the signature
    // value is 64 bytes.
    Personenbindung pb;
    ASSERT_TRUE(pb.Parse(value));
    EXPECT_EQ(pb.version, 1);
    EXPECT_EQ(pb.issuerTemplate, "http://www.quillon.example/templates/identitylink/idl-test-1.xslt");
    EXPECT_EQ(pb.identificationValue, "VGVzdFN0YW1temFobDAwMQ==");
    EXPECT_EQ(pb.givenName, "J\xC3\xB6rg");
    EXPECT_EQ(pb.familyName, "Pr\xC3\xBC" "fmann");
    EXPECT_EQ(pb.dateOfBirth, "1970-04-01");
    EXPECT_EQ(pb.signatureValue.size(), 64u);
    EXPECT_EQ(pb.referenceDigest.size(), 32u);
    EXPECT_EQ(pb.referenceManifestDigest.size(), 32u);
    EXPECT_EQ(pb.manifestReferenceDigest.size(), 32u);
    EXPECT_FALSE(pb.citizenPublicKey.empty());
}

}  // namespace

// The remote card commands on the virtual card: certificates and identity
// link against pkcs11-tool and the generated objects, APDUs against the
// card's trace, reset, chip id, and Sign through the secure viewer with the
// signatures checked by openssl. The consent question is answered through
// the dialog driver.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/EngineHost.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/remote/QBIF.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/viewer/SecureViewer.h"
#include "securityLayer/token/viewer/SecureViewerQuillonInterface.h"
#include "tests/support/CardReqSupport.h"
#include "tests/support/CardTestSupport.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/DialogDriver.h"

using testsupport::Answer;
using testsupport::DialogStep;

namespace {

// Given to every QBIF session these tests create; it adds nothing to EngineHost.
struct Host : EngineHost {};

// The PKCS#11 module that pkcs11-tool loads to read the virtual card, and the folder of objects
// generated for that card, which the identity link test reads directly.
const std::string kModule = TESSERA_BUILD_DIR + "/lib/libcalyxp11.so";
const std::string kObjects = TESSERA_BUILD_DIR + "/data/virtualcard/objects";

// Base64 text to bytes, so a certificate or link from a command can be compared with DER from
// pkcs11-tool or a file.
std::vector<unsigned char> Decode(const std::string& base64)
{
    std::vector<unsigned char> out;
    Base64Decode(base64, out);
    return out;
}

// Base64 of the 32-byte SHA-256 digest of the text, the form toBeSignedB64 takes; 32 bytes always
// give 44 characters (ten full groups of three bytes plus two bytes padded with one '=').
std::string EncodeSha256(const std::string& text)
{
    std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
    std::string out;
    Base64Encode(hash, out);
    return out;
}

// The viewer worked as a user: Sign pressed (as often as given).
DialogStep PressSign(int times = 1)
{
    // The step is matched by the viewer's window class, and ID_SIGN is queued once per press, so
    // PressSign(2) answers two separate signing attempts.
    DialogStep step;
    step.cls = "SecureViewerQuillonInterface";
    step.press.assign(static_cast<size_t>(times), SecureViewer::ID_SIGN);
    step.note = "secure viewer";
    return step;
}

class RemoteCardTest : public cardreq::CardFixture {
protected:
    // Destroys the factory, which these tests also destroy before running pkcs11-tool or reading
    // the trace, and only then runs the fixture's own teardown.
    void TearDown() override
    {
        Quillon::PKCS11Factory::Destroy();
        cardreq::CardFixture::TearDown();
    }

    // pkcs11-tool's DER of the certificate object with this label.
    std::vector<unsigned char> ToolCertificate(const std::string& label)
    {
        // The output file is named after the label, so reading two labels in one test keeps both
        // files.
        const std::string out = workDir + "/tool-" + label + ".der";
        std::string ignored;
        // The tool must exit with 0; its console output is not used, only the DER file it writes.
        EXPECT_EQ(cardtest::RunCommand({"pkcs11-tool", "--module", kModule, "--read-object", "--type", "cert",
                                        "--label", label, "--output-file", out},
                                       &ignored),
                  0);
        const std::string data = cardtest::ReadFile(out);
        return std::vector<unsigned char>(data.begin(), data.end());
    }

    // openssl's verdict on a card signature over a SHA-256 hash.
    bool Verifies(const std::string& certificateBase64, const std::string& hashBase64,
                  const std::string& signatureBase64, bool ec)
    {
        // The server-side check starts from the Base64 certificate the command returned.
        const std::vector<unsigned char> cert = Decode(certificateBase64);
        const std::string certFile = workDir + "/signer.der";
        cardtest::WriteFile(certFile, std::string(cert.begin(), cert.end()));
        // pkeyutl below reads the certificate through -certin -inkey as PEM, so the DER is
        // converted first.
        std::string pem;
        cardtest::RunCommand({"openssl", "x509", "-inform", "DER", "-in", certFile, "-out", workDir + "/signer.pem"},
                             &pem);
        std::vector<unsigned char> signature = Decode(signatureBase64);
        // For EC, a 64-byte card signature splits into r = bytes 0 to 31 and s = bytes 32 to 63,
        // each read big-endian by BN_bin2bn.
        if (ec) {
            // The card gives r || s; openssl reads DER.
            const size_t half = signature.size() / 2;
            ECDSA_SIG* sig = ECDSA_SIG_new();
            // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so ECDSA_SIG_free releases them
            // together with the signature.
            ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                           BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
            unsigned char* der = nullptr;
            // With der null, i2d_ECDSA_SIG allocates the buffer itself; its length is used to copy
            // it before OPENSSL_free releases it.
            const int length = i2d_ECDSA_SIG(sig, &der);
            signature.assign(der, der + length);
            OPENSSL_free(der);
            ECDSA_SIG_free(sig);
        }
        // The hash is written as raw bytes and verified as given; nothing hashes it again.
        const std::vector<unsigned char> hash = Decode(hashBase64);
        cardtest::WriteFile(workDir + "/hash.bin", std::string(hash.begin(), hash.end()));
        cardtest::WriteFile(workDir + "/sig.bin", std::string(signature.begin(), signature.end()));
        std::vector<std::string> args = {"openssl", "pkeyutl", "-verify", "-certin", "-inkey", workDir + "/signer.pem",
                                         "-in", workDir + "/hash.bin", "-sigfile", workDir + "/sig.bin"};
        // For RSA, digest:sha256 makes pkeyutl expect a PKCS#1 DigestInfo for SHA-256 around the
        // 32 bytes; EC verifies the bytes bare.
        if (!ec) {
            args.push_back("-pkeyopt");
            args.push_back("digest:sha256");
        }
        std::string out;
        // The verdict is openssl's exit status alone: 0 means the signature verified.
        return cardtest::RunCommand(args, &out) == 0;
    }

    // Shared by all sessions of a test, and by every session of a looping test.
    Host host;
};

TEST_F(RemoteCardTest, CertificatesAndIdentityLinkEqualTheCardsObjects)
{
    UseProfile("starcos-3.4");
    QBIF session(&host);
    // keyId 0 should be the qualified signing certificate and keyId 1 the other one, as the checks
    // below against the two labels show.
    QBIF_Command_ReadCertificate qualified(1), other(2);
    qualified.keyId = 0;
    other.keyId = 1;
    QBIF_Command_ReadIdLink link(3);
    int rc1 = -1, rc2 = -1, rc3 = -1;
    // The comma expression runs the three commands in order while the driver answers the consent
    // question.
    DRIVE_DIALOGS((rc1 = session.WorkOnReadCertificate(qualified), rc2 = session.WorkOnReadCertificate(other),
                   rc3 = session.WorkOnReadIdLink(link)),
                  Answer("yes", "consent question"));
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(rc3, 0);
    // The module's session on the card is released before pkcs11-tool reads the same card through
    // the same module.
    Quillon::PKCS11Factory::Destroy();
    EXPECT_EQ(Decode(qualified.certificate), ToolCertificate("C.CH.SIG"));
    EXPECT_EQ(Decode(other.certificate), ToolCertificate("C.CH.EKEY"));
    const std::string stored = cardtest::ReadFile(kObjects + "/personenbindung.der");
    // The card's whole 5012-byte room: the stored link, then zero bytes.
    std::vector<unsigned char> room(stored.begin(), stored.end());
    // The link is read as a fixed 5012-byte area, so a 3000-byte stored file is compared with 2012
    // zero bytes added after it.
    room.resize(5012, 0);
    EXPECT_EQ(Decode(link.idLink), room);
    // The certificate is sent as Base64 on a single line, with no line breaks.
    EXPECT_EQ(qualified.certificate.find('\n'), std::string::npos);
}

TEST_F(RemoteCardTest, ApdusResetAndChipIdReachTheCard)
{
    UseProfile("starcos-3.4", [](rapidjson::Document& d) {
        // A fixed reset ATR set in the profile, so reset.atr can be checked against it exactly.
        cardreq::SetString(d, cardreq::Card(d), "resetAtr", "3B8C80013EF3AC47930A5CDFBE89DA99");
    });
    QBIF session(&host);
    QBIF_Command_APDUCommand apdus(1);
    struct Row {
        const char* cmd;
        const char* expectedSW;
        const char* result;
        const char* sw;
        int rc;
    };
    // Row 2 expects 6a82 while the card answers 9000, so that exchange gets rc -1 but still
    // reports result and status; an empty expectedSW is not checked.
    const Row rows[] = {
        {"00A4000C023F00", "9000", "", "9000", 0},
        {"00A4000C023F00", "6a82", "", "9000", -1},
        {"00A4000C023F00", "", "", "9000", 0},
        {"00B08200FA", "9000", "5A0A00005CAC02BA95526A7D0000", "9000", 0},
        {"00B08200FA", "900", "5A0A00005CAC02BA95526A7D0000", "9000", 0},  // not 4 characters: not compared
        {"zz", "", "", "", -1},                                              // refused before the card
    };
    // Each row becomes one exchange, in order; only cmd and expectedSW are filled in, and the
    // session fills in result, sw and rc.
    for (const Row& row : rows) {
        ApduExchange e;
        e.cmd = row.cmd;
        e.expectedSW = row.expectedSW;
        apdus.apdus.push_back(e);
    }
    QBIF_Command_ResetCard reset(2);
    QBIF_Command_ChipId chip(3);
    int rcApdu = -1, rcReset = -1, rcChip = -1;
    DRIVE_DIALOGS((rcApdu = session.WorkOnAPDUCommand(apdus), rcReset = session.WorkOnResetCard(reset),
                   rcChip = session.WorkOnChipId(chip)),
                  Answer("yes", "consent question"));
    EXPECT_EQ(rcApdu, 0);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(apdus.apdus[i].result, rows[i].result) << i;
        EXPECT_EQ(apdus.apdus[i].sw, rows[i].sw) << i;
        EXPECT_EQ(apdus.apdus[i].rc, rows[i].rc) << i;
    }
    EXPECT_EQ(rcReset, 0);
    EXPECT_EQ(reset.atr, "3B8C80013EF3AC47930A5CDFBE89DA99");
    EXPECT_EQ(rcChip, 0);
    // The chip id is the same eight bytes that appear, after 5A0A0000, in the read-binary reply of
    // row 4.
    EXPECT_EQ(chip.chipId, "5CAC02BA95526A7D");
    EXPECT_NE(chip.chipType, 0);
    Quillon::PKCS11Factory::Destroy();
    std::vector<std::string> sent;
    for (const auto& e : Trace("C_CardTransmit")) sent.push_back(e.command);
    // Five commands reached the card: the sixth, "zz", never did, and reset or chip id may send
    // more afterwards, hence only a lower bound and a check of the first five.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 5),
              (std::vector<std::string>{"00A4000C023F00", "00A4000C023F00", "00A4000C023F00", "00B08200FA",
                                        "00B08200FA"}));
    // After Destroy, the module's last traced call is C_Finalize.
    EXPECT_EQ(Trace().back().fn, "C_Finalize");
}

TEST_F(RemoteCardTest, AnUndetectedChipIdFailsWithCodeTwo)
{
    // A profile no chip type is known for: the chip id command fails with 2, and an "ok" message
    // box may or may not appear.
    UseProfile("unknown-model");
    QBIF session(&host);
    QBIF_Command_ChipId chip(3);
    int rc = -1;
    DRIVE_DIALOGS(rc = session.WorkOnChipId(chip), Answer("yes", "consent question"),
                  testsupport::Optional(Answer("ok")));
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(chip.chipId, "");
}

// The chip serial the card generator put on the card of a profile: the
// first bytes of SHA-256("chip/<profile>/0").
std::string GeneratedChipId(const std::string& profile, size_t bytes)
{
    // The label fixes the card generator's serial, so the expected id comes from the profile name
    // alone.
    const std::string label = "chip/" + profile + "/0";
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), hash);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Uppercase hex, high nibble first: a byte 0x5C becomes "5C"; 8 bytes give 16 characters and
    // 12 bytes give 24.
    for (size_t i = 0; i < bytes; ++i) {
        out += digits[hash[i] >> 4];
        out += digits[hash[i] & 15];
    }
    return out;
}

TEST_F(RemoteCardTest, ChipIdReadsEachCardTypeWithItsOwnApdus)
{
    const std::vector<std::string> emv = {"80F6000008"};
    const std::vector<std::string> ecard = {"00A4000C023F00", "00B08200FA"};
    const std::vector<std::string> dec = {"00A4000C023F00", "00A4000C022F02", "00B0000000"};
    struct Case {
        const char* profile;
        int rc;
        int chipType;
        size_t idBytes;  // 0: no chip id
        std::vector<std::string> apdus;
    };
    // Each row gives the chip type the command reports, how many serial bytes it returns, and
    // exactly the APDUs it sends; a type of 0 and an empty APDU list mean the card was not read at
    // all.
    const Case cases[] = {
        {"acos-emv-a03", 0, 1, 8, emv},
        {"acos-emv-a04", 0, 5, 8, emv},
        {"acos-emv-a05", 0, 6, 8, emv},
        {"starcos-3.4", 0, 7, 8, ecard},
        {"starcos-3.4plus", 0, 7, 8, ecard},
        {"atos-5.3", 0, 8, 8, ecard},
        {"cardos-5.3", 0, 9, 12, dec},
        {"acos-id", 0, 10, 12, dec},
        // A recognised card without a way to read its serial, and a
        // 3.4+ model whose label is not an e-card one (not recognised).
        {"starcos-3.1", 2, 0, 0, {}},
        {"starcos-other-label", 2, 0, 0, {}},
    };
    for (const Case& c : cases) {
        UseProfile(c.profile);
        // The trace is cleared per profile, so each comparison sees only that case's own commands.
        ClearTrace();
        QBIF session(&host);
        QBIF_Command_ChipId chip(3);
        int rc = -1;
        DRIVE_DIALOGS(rc = session.WorkOnChipId(chip), Answer("yes", "consent question"),
                      testsupport::Optional(Answer("ok", "unknown card")));
        EXPECT_EQ(rc, c.rc) << c.profile;
        EXPECT_EQ(chip.chipType, c.chipType) << c.profile;
        EXPECT_EQ(chip.chipId, c.idBytes ? GeneratedChipId(c.profile, c.idBytes) : "") << c.profile;
        Quillon::PKCS11Factory::Destroy();
        std::vector<std::string> sent;
        for (const auto& e : Trace("C_CardTransmit")) sent.push_back(e.command);
        EXPECT_EQ(sent, c.apdus) << c.profile;
    }
}

TEST_F(RemoteCardTest, ChipIdOnACardNotDetectedYetDetectsItFirst)
{
    UseProfile("cardos-5.3");
    // The factory is set up by hand up to an open session, and then m_CardType is zeroed so the
    // card looks undetected; the chip id command must detect it (type 9) before choosing the
    // APDUs.
    Quillon::PKCS11Factory* factory = Quillon::PKCS11Factory::getHandle(false);
    ASSERT_TRUE(factory->Init());
    ASSERT_TRUE(factory->SelectSlotWithoutUserInteraction(false));
    ASSERT_TRUE(factory->OpenSession());
    factory->p11->m_CardType = 0;
    QBIF session(&host);
    QBIF_Command_ChipId chip(3);
    int rc = -1;
    DRIVE_DIALOGS(rc = session.WorkOnChipId(chip), Answer("yes", "consent question"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(chip.chipType, 9);
    EXPECT_EQ(chip.chipId, GeneratedChipId("cardos-5.3", 12));
}

TEST_F(RemoteCardTest, SignWithRsaAndEcKeysVerifiesWithOpenssl)
{
    for (const char* profile : {"starcos-3.4", "acos-emv-a05"}) {
        UseProfile(profile);
        ClearTrace();
        QBIF session(&host);
        QBIF_Command_Sign sign(7);
        sign.keyId = 0;
        // Two hashes under one Sign press: one viewer session signs both, giving one signature per
        // hash, in order.
        sign.toBeSignedB64 = {EncodeSha256("first document"), EncodeSha256("second document")};
        sign.refUrls = {"https://www.quillon.example/doc1", "https://www.quillon.example/doc2"};
        sign.format = "raw";
        sign.hashAlg = "SHA256";
        int rc = -1;
        DRIVE_DIALOGS(rc = session.WorkOnSign(sign), Answer("yes", "consent question"), PressSign());
        ASSERT_EQ(rc, 0) << profile;
        ASSERT_EQ(sign.signatureB64.size(), 2u) << profile;
        // The EC profile returns r || s, so the ec flag picks the DER conversion and drops the RSA
        // digest option in Verifies.
        const bool ec = std::string(profile) == "acos-emv-a05";
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(Verifies(sign.signingCert, sign.toBeSignedB64[i], sign.signatureB64[i], ec))
                << profile << " " << i;
        // The second document's signature must fail for the first hash: each signature belongs to
        // its own hash.
        EXPECT_FALSE(Verifies(sign.signingCert, sign.toBeSignedB64[0], sign.signatureB64[1], ec)) << profile;
        Quillon::PKCS11Factory::Destroy();
    }
}

TEST_F(RemoteCardTest, SignRefusesBadRequestsBeforeTheViewerAndCancelGivesFour)
{
    UseProfile("starcos-3.4");
    struct Case {
        const char* note;
        std::vector<std::string> hashes;
        std::vector<std::string> refs;
        std::string hashAlg;
        bool malformed;
    };
    const std::string good = EncodeSha256("x");
    // Each case must be refused with 5 before any dialog or card access; the last one sets
    // malformed with otherwise well-formed fields.
    const Case cases[] = {
        {"ref too short", {good}, {"https://a.example/x"}, "sha256", false},
        {"prefix bypass", {good}, {"https://www.quillon.example.evil.net/"}, "sha256", false},
        {"second ref refused", {good}, {"https://www.quillon.example/", "https://evil.net/aaaaaaaaaaaaaaaa"}, "sha256", false},
        {"no ref", {good}, {}, "sha256", false},
        {"element not a string", {good}, {"https://www.quillon.example/"}, "sha256", true},
    };
    for (const Case& c : cases) {
        QBIF session(&host);
        QBIF_Command_Sign sign(7);
        sign.toBeSignedB64 = c.hashes;
        sign.refUrls = c.refs;
        sign.hashAlg = c.hashAlg;
        sign.malformed = c.malformed;
        int rc = -1;
        ClearTrace();
        // No dialog steps are given, so any question or viewer opening would go unanswered.
        DRIVE_DIALOGS(rc = session.WorkOnSign(sign));  // neither the question nor the viewer may open
        EXPECT_EQ(rc, 5) << c.note;
        EXPECT_TRUE(sign.signatureB64.empty()) << c.note;
        // Refused before the card was touched: no certificate for the server.
        EXPECT_EQ(sign.signingCert, "") << c.note;
        EXPECT_TRUE(Trace().empty()) << c.note;
    }
    QBIF session(&host);
    QBIF_Command_Sign sign(7);
    sign.toBeSignedB64 = {good};
    // A ref that passes these checks, so this time the viewer opens and is cancelled; lowercase
    // "sha256" is accepted like "SHA256".
    sign.refUrls = {"https://sign.quillon.example/page"};
    sign.hashAlg = "sha256";
    int rc = -1;
    DRIVE_DIALOGS(rc = session.WorkOnSign(sign), Answer("yes", "consent question"),
                  testsupport::Dismiss<SecureViewerQuillonInterface>("cancel"));
    EXPECT_EQ(rc, 4);
    EXPECT_TRUE(sign.signatureB64.empty());
    // The certificate was read before the user cancelled: it is reported.
    Quillon::PKCS11Factory::Destroy();
    EXPECT_EQ(Decode(sign.signingCert), ToolCertificate("C.CH.SIG"));
}

// Bytes of the given length, Base64.
std::string EncodeBytes(size_t length, unsigned char fill)
{
    std::string out;
    // For example, 48 bytes give 64 Base64 characters and 20 bytes give 28.
    Base64Encode(std::vector<unsigned char>(length, fill), out);
    return out;
}

TEST_F(RemoteCardTest, AHashOfAnotherLengthIsRefusedForRsaKeysAndSignedAsGivenWithEcKeys)
{
    struct Case {
        const char* profile;
        std::string hash;
        const char* hashAlg;
        bool signs;
    };
    // "sha384" with 48 bytes is refused while "sha384" with 32 bytes signs, so the RSA path treats
    // sha384 as an unknown name and expects 32 bytes; sha512 with 32 bytes is refused, so that
    // name is known.
    const Case cases[] = {
        // RSA: a DigestInfo for another length would be plainly wrong.
        {"starcos-3.4", EncodeSha256("doc"), "sha512", false},
        {"starcos-3.4", EncodeBytes(48, 0x38), "sha384", false},
        {"starcos-3.4", EncodeBytes(20, 0x14), "sha256", false},
        // An unknown name means SHA-256.
        {"starcos-3.4", EncodeSha256("doc"), "sha384", true},
        // EC: the card signs the bytes as they are.
        {"acos-emv-a05", EncodeBytes(48, 0x38), "sha384", true},
        {"acos-emv-a05", EncodeSha256("doc"), "sha1", true},
        {"acos-emv-a05", EncodeBytes(20, 0x14), "sha512", true},
    };
    for (const Case& c : cases) {
        const std::string note = std::string(c.profile) + " " + c.hashAlg + " " + c.hash;
        UseProfile(c.profile);
        QBIF session(&host);
        QBIF_Command_Sign sign(7);
        sign.keyId = 0;
        sign.toBeSignedB64 = {c.hash};
        sign.refUrls = {"https://www.quillon.example/doc"};
        sign.hashAlg = c.hashAlg;
        int rc = -1;
        // Signing cases go through consent and one Sign press; refused ones stop after consent
        // with 5.
        if (c.signs) {
            DRIVE_DIALOGS(rc = session.WorkOnSign(sign), Answer("yes", "consent question"), PressSign());
            ASSERT_EQ(rc, 0) << note;
            ASSERT_EQ(sign.signatureB64.size(), 1u) << note;
            EXPECT_TRUE(Verifies(sign.signingCert, c.hash, sign.signatureB64[0], std::string(c.profile) == "acos-emv-a05"))
                << note;
        } else {
            // The viewer never opens; the certificate, read first, is reported.
            DRIVE_DIALOGS(rc = session.WorkOnSign(sign), Answer("yes", "consent question"));
            EXPECT_EQ(rc, 5) << note;
            EXPECT_TRUE(sign.signatureB64.empty()) << note;
            // Destroyed before pkcs11-tool reads the card; the Destroy after the branch then runs
            // a second time for this case.
            Quillon::PKCS11Factory::Destroy();
            EXPECT_EQ(Decode(sign.signingCert), ToolCertificate("C.CH.SIG")) << note;
        }
        Quillon::PKCS11Factory::Destroy();
    }
}

TEST_F(RemoteCardTest, AfterANoTheSessionEndsBeforeTheCardIsTouched)
{
    UseProfile("starcos-3.4");
    const std::string pki = workDir + "/pki";
    cardtest::RunCommand({"mkdir", "-p", pki});
    const std::string good = EncodeSha256("x");
    // One server reply with a single Sign command of the given id and ref; the ref sits in a
    // one-element "refUrl" array.
    auto sign = [&](int id, const std::string& ref) {
        return "{\"json\": {\"statusCode\": 0, \"commands\": [{\"id\": " + std::to_string(id) +
               ", \"type\": 7, \"keyId\": 0, \"toBeSignedB64\": [\"" + good + "\"], \"refUrl\": [\"" + ref +
               "\"], \"format\": \"raw\", \"hashAlg\": \"sha256\"}]}}";
    };
    // The server replies in the order given: type 8, Sign 2 with a good ref, Sign 3 with a refused
    // ref, then type 3; its certificates go into the pki folder.
    remotetest::ScriptedServer server(
        "[{\"json\": {\"statusCode\": 0, \"commands\": [{\"id\": 1, \"type\": 8, \"keyId\": 0}]}}," +
            sign(2, "https://www.quillon.example/doc") + "," + sign(3, "https://evil.example/aaaaaaaaaaaaaaaa") +
            ", {\"json\": {\"statusCode\": 0, \"commands\": [{\"id\": 9, \"type\": 3}]}}]",
        pki);
    ASSERT_TRUE(server.Running());
    // The client trusts the scripted server's own CA for this test only; the empty name afterwards
    // resets it.
    SetHTTPClientCAFile(pki + "/ca.pem");
    const std::string url = server.Url("/cmd");
    // The request is queued and taken back at once, so Worker runs it in this thread; Abandon then
    // releases the queue entry.
    const int id = EventQueue::getHandle()->AddRequest("browser-1", std::string_view(url), true, false, QUEUED_QBIF);
    EventQueueRequest request;
    ASSERT_TRUE(EventQueue::getHandle()->TakeRequest(request));
    QBIF session(&host);
    ClearTrace();
    // The question comes before the first command and is answered No: the
    // session ends there; nothing reads the card or shows the viewer.
    DRIVE_DIALOGS(session.Worker(request), Answer("no", "consent question"));
    EventQueue::getHandle()->Abandon(id);
    SetHTTPClientCAFile("");
    // Exactly one post reached the server, so the session did not go on after the No.
    EXPECT_EQ(server.Posts().size(), 1u);
    EXPECT_TRUE(Trace().empty());
}

TEST_F(RemoteCardTest, AWrongPinThenTheRightOneSigns)
{
    // The card's answers are "wrong" and then "ok": the viewer is pressed twice, and the error box
    // after the failed attempt is acknowledged.
    UseProfile("starcos-3.4", [](rapidjson::Document& d) { cardreq::SetAnswers(d, {"wrong", "ok"}); });
    QBIF session(&host);
    QBIF_Command_Sign sign(7);
    sign.toBeSignedB64 = {EncodeSha256("doc")};
    sign.refUrls = {"https://www.quillon.example/doc"};
    sign.hashAlg = "sha256";
    int rc = -1;
    DRIVE_DIALOGS(rc = session.WorkOnSign(sign), Answer("yes", "consent question"), PressSign(2),
                  Answer("ok", "signature error box"));
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(sign.signatureB64.size(), 1u);
    // The one signature must still verify as RSA (ec false) over the given hash.
    EXPECT_TRUE(Verifies(sign.signingCert, sign.toBeSignedB64[0], sign.signatureB64[0], false));
}

}  // namespace

// The CMS signer on the virtual card, in-process and without the viewer: a
// row per key the card profiles offer, detached and enveloping signatures
// checked with `openssl cms -verify -cades`, the excluded byte range against
// an independent digest, and the failures that leave the response untouched.
#include <gtest/gtest.h>

#include <cctype>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "libs/slcertificate/slCertificate.h"
#include "securityLayer/token/cms/CmsRequest.h"
#include "securityLayer/token/cms/CmsSigner.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "tests/cms/CmsTestSupport.h"
#include "tests/support/CardReqSupport.h"

using namespace Quillon;
using namespace cmstest;

namespace {

// Card data in the build tree; the CA certificate under it is the trust anchor handed to openssl
// for every verification in this file.
const std::string kCardData = std::string(TESSERA_BUILD_DIR) + "/data/virtualcard";
const std::string kCa = kCardData + "/certs/ca.pem";

std::string B64(const Bytes& bytes)
{
    std::string out;
    Base64Encode(bytes, out);
    return out;
}

// Builds a CreateCMSSignatureRequest with inline Base64 content. structure goes unchanged into the
// Structure attribute, so the rows' "detached" and "enveloping" reach the parser as written.
// range, when given, is raw XML placed after sl:Content inside sl:DataObject.
std::string RequestXml(const std::string& keybox, const std::string& structure, const Bytes& content,
                       const std::string& range = "", const std::string& mime = "text/plain")
{
    return "<?xml version='1.0' encoding='UTF-8'?>"
           "<sl:CreateCMSSignatureRequest xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#' "
           "Structure='" + structure + "'><sl:KeyboxIdentifier>" + keybox +
           "</sl:KeyboxIdentifier><sl:DataObject><sl:MetaInfo><sl:MimeType>" + mime +
           "</sl:MimeType></sl:MetaInfo><sl:Content><sl:Base64Content>" + B64(content) +
           "</sl:Base64Content></sl:Content>" + range + "</sl:DataObject></sl:CreateCMSSignatureRequest>";
}

// The Base64 text of the sl:CMSSignature element, "" without one.
std::string SignatureOf(const std::string& response)
{
    const size_t start = response.find("<sl:CMSSignature>");
    const size_t end = response.find("</sl:CMSSignature>");
    if (start == std::string::npos || end == std::string::npos)
        return std::string();
    // 17 is the length of "<sl:CMSSignature>", so the substring starts right after the opening tag
    // and ends before the closing one.
    std::string text = response.substr(start + 17, end - start - 17);
    std::string clean;
    // Drops the "&#xD;" character reference and raw CR and LF, leaving one unbroken Base64 line.
    // The reference is five characters: i += 4 plus the loop's ++i skips all of it.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 5, "&#xD;") == 0) {
            i += 4;
            continue;
        }
        if (text[i] != '\r' && text[i] != '\n')
            clean += text[i];
    }
    return clean;
}

// UseProfile, inherited from the card fixture, picks the virtual card profile the module presents
// for the next Sign.
class CmsCard : public cardreq::CardFixture {
protected:
    // Opens the request's card session as the command does, then signs.
    bool Sign(const std::string& xml, CreateCmsSignatureResponse& response, std::string& errorText,
              bool includeIssuerSerial = true)
    {
        CreateCmsSignatureRequest request;
        // A parse error is only recorded as an expectation failure; signing still runs, so the
        // same fault also shows in Entry's result.
        request.parse(xml);
        EXPECT_FALSE(request.errorFlag);
        EXPECT_TRUE(LoadCardModuleForRequest());
        // false goes in the place where the command passes its AllowEmptyCards() answer. The
        // return value is not checked here.
        TryInitP11SelectSlotOpenSessionWithoutUserInteraction(false);
        CmsSigner signer(&request, &response);
        const bool ok = signer.Entry(includeIssuerSerial);
        errorText = signer.errorText;
        // Released before returning, so the next row, possibly on another profile, starts with no
        // module loaded and no session open.
        ReleaseCardResources();
        return ok;
    }

    // Signs and returns the CMS DER; fails the test when signing fails.
    std::string SignOk(const std::string& xml, bool includeIssuerSerial = true)
    {
        CreateCmsSignatureResponse response(SL_VERSION_12);
        std::string error;
        EXPECT_TRUE(Sign(xml, response, error, includeIssuerSerial)) << error;
        // An empty string on a failed Sign, which the callers' ASSERT_FALSE(cms.empty()) then
        // catches.
        return SignatureOf(response.getResponse());
    }
};

// The SignerInfo's digest and signature algorithm OIDs and the signing-certificate attribute type.
struct SignerAlgorithms {
    // Dotted OID texts; all stay empty when the outer TLV cannot be read.
    std::string digest, signature, signingCertificate;
    Bytes messageDigest;
    Bytes serial;  // IssuerSerial's INTEGER content
};

// Walks the ContentInfo. Child 1 is the explicit wrapper holding SignedData. The last SignedData
// field is the signerInfos SET, whose first element is the SignerInfo. In that SignerInfo, index 2
// is the digest algorithm, 3 the signed attributes and 4 the signature algorithm. .at() throws
// std::out_of_range on a shorter structure, and gtest reports that as a test failure.
SignerAlgorithms ReadSigner(const std::string& cms)
{
    SignerAlgorithms out;
    Bytes der;
    Base64Decode(cms, der);
    Tlv outer, signedData;
    if (!ReadTlv(der, 0, outer))
        return out;
    ReadTlv(Children(outer.content).at(1).content, 0, signedData);
    const auto fields = Children(signedData.content);
    const auto signerInfo = Children(Children(fields.back().content).at(0).content);
    out.digest = OidText(Children(signerInfo.at(2).content).at(0).content);
    out.signature = OidText(Children(signerInfo.at(4).content).at(0).content);
    for (const Tlv& attribute : Children(signerInfo.at(3).content)) {
        const auto parts = Children(attribute.content);
        const std::string type = OidText(parts.at(0).content);
        const auto values = Children(parts.at(1).content);
        if (type == "1.2.840.113549.1.9.4")
            out.messageDigest = values.at(0).content;
        if (type == "1.2.840.113549.1.9.16.2.12" || type == "1.2.840.113549.1.9.16.2.47") {
            out.signingCertificate = type;
            // Descends three levels: the attribute value, its first SEQUENCE of certificate
            // identifiers, then the first identifier. The IssuerSerial is optional and last, so it
            // is recognised by the SEQUENCE tag 0x30. Without it the last element is the hash and
            // serial stays empty. Inside IssuerSerial, child 0 is the issuer and child 1 the
            // serial INTEGER.
            const auto ess = Children(Children(Children(values.at(0).content).at(0).content).at(0).content);
            const Tlv& last = ess.back();
            if (last.tag == 0x30)
                out.serial = Children(last.content).at(1).content;
        }
    }
    return out;
}

TEST_F(CmsCard, EveryKeySignsAndVerifies)
{
    // One row per profile and keybox, with the digest, signature algorithm and signing-certificate
    // attribute OIDs the SignerInfo must carry. The atos row spells the keybox in lower case, so
    // the keybox match ignores case.
    const struct {
        const char* profile;
        const char* keybox;
        const char* digest;
        const char* signature;
        const char* signingCertificate;
    } rows[] = {
        {"starcos-3.4", "SecureSignatureKeypair", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.1", "1.2.840.113549.1.9.16.2.47"},
        {"starcos-3.4", "CertifiedKeypair", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.1", "1.2.840.113549.1.9.16.2.47"},
        {"atos-5.3", "securesignaturekeypair", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.1", "1.2.840.113549.1.9.16.2.47"},
        {"cardos-5.3", "SecureSignatureKeypair", "2.16.840.1.101.3.4.2.1", "1.2.840.10045.4.3.2", "1.2.840.113549.1.9.16.2.47"},
        {"starcos-3.4plus", "SecureSignatureKeypair", "2.16.840.1.101.3.4.2.1", "1.2.840.10045.4.3.2", "1.2.840.113549.1.9.16.2.47"},
        {"starcos-3.1", "SecureSignatureKeypair", "1.3.14.3.2.26", "1.2.840.113549.1.1.1", "1.2.840.113549.1.9.16.2.12"},
        {"acos-emv-a03", "CertifiedKeypair", "1.3.14.3.2.26", "1.2.840.113549.1.1.1", "1.2.840.113549.1.9.16.2.12"},
        {"starcos-3.1-ec", "SecureSignatureKeypair", "1.3.14.3.2.26", "1.2.840.10045.4.1", "1.2.840.113549.1.9.16.2.12"},
    };
    // Holds a newline, a NUL byte and a two-byte UTF-8 sequence, so any change to binary content,
    // such as line-ending conversion or cutting at NUL, breaks the comparison.
    const Bytes content = {'S', 'i', 'g', 'n', ' ', 'm', 'e', '\n', 0x00, 0xC3, 0xA4};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + " " + row.keybox);
        UseProfile(row.profile);
        for (const char* structure : {"detached", "enveloping"}) {
            SCOPED_TRACE(structure);
            const std::string cms = SignOk(RequestXml(row.keybox, structure, content));
            ASSERT_FALSE(cms.empty());
            const bool detached = std::string(structure) == "detached";
            Bytes out;
            std::string log;
            // Detached signatures get the content passed in. Enveloping ones carry it, and openssl
            // writes it to out, which must equal the input byte for byte.
            EXPECT_TRUE(OpensslVerify(cms, kCa, detached ? &content : nullptr, &out, &log)) << log;
            if (!detached) {
                EXPECT_EQ(out, content);
            }
            Bytes flipped = content;
            // Flips bit 0x20 of byte 3, turning 'n' (0x6E) into 'N' (0x4E). Only the detached form
            // is rechecked, since there the content comes from outside the CMS.
            flipped[3] ^= 0x20;
            if (detached) {
                EXPECT_FALSE(OpensslVerify(cms, kCa, &flipped));
            }
            const SignerAlgorithms algorithms = ReadSigner(cms);
            EXPECT_EQ(algorithms.digest, row.digest);
            EXPECT_EQ(algorithms.signature, row.signature);
            EXPECT_EQ(algorithms.signingCertificate, row.signingCertificate);
        }
    }
}

TEST_F(CmsCard, LongSerialAndPaddedCertificateValue)
{
    UseProfile("long-serial");
    const Bytes content = {'x'};
    std::string cms = SignOk(RequestXml("SecureSignatureKeypair", "enveloping", content));
    std::string log;
    EXPECT_TRUE(OpensslVerify(cms, kCa, nullptr, nullptr, &log)) << log;
    // The serial starts with 0x81, whose top bit is set. DER therefore prepends 0x00 to keep the
    // INTEGER positive: nine serial bytes become ten content bytes.
    EXPECT_EQ(Hex(ReadSigner(cms).serial), "008123456789ABCDEF01");

    UseProfile("padded-certificate");
    cms = SignOk(RequestXml("SecureSignatureKeypair", "enveloping", content));
    EXPECT_TRUE(OpensslVerify(cms, kCa, nullptr, nullptr, &log)) << log;
}

TEST_F(CmsCard, ExcludedByteRangeCutsTheSignedContent)
{
    UseProfile("starcos-3.4");
    Bytes content;
    for (int i = 0; i < 200; ++i)
        content.push_back(static_cast<unsigned char>('A' + i % 26));
    // From and To are both inclusive. 10..49 removes 40 bytes, leaving indices 0–9 and 50–199, 160
    // bytes in all, which is exactly what the loop below keeps.
    const std::string range = "<sl:ExcludedByteRange><sl:From>10</sl:From><sl:To>49</sl:To></sl:ExcludedByteRange>";
    const std::string cms = SignOk(RequestXml("SecureSignatureKeypair", "detached", content, range));
    Bytes cut;
    for (size_t i = 0; i < content.size(); ++i)
        if (i < 10 || i > 49)
            cut.push_back(content[i]);

    // The digest computed by openssl over the cut content is the messageDigest.
    const std::string path = workDir + "/cut.bin";
    cardtest::WriteFile(path, cut);
    std::string dgst;
    // "dgst -r" prints the hex digest first, then the file name, so its first 64 characters are
    // the 32-byte SHA-256 value.
    ASSERT_EQ(cardtest::RunCommand({"openssl", "dgst", "-sha256", "-r", path}, &dgst), 0);
    EXPECT_EQ(dgst.substr(0, 64), [&] {
        // Lower-cased, because openssl prints lower-case hex while Hex gives upper case, as the
        // serial check above expects.
        std::string hex = Hex(ReadSigner(cms).messageDigest);
        for (char& c : hex)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return hex;
    }());
    std::string log;
    EXPECT_TRUE(OpensslVerify(cms, kCa, &cut, nullptr, &log)) << log;
    // The full 200 bytes no longer match the digest taken over the cut content.
    EXPECT_FALSE(OpensslVerify(cms, kCa, &content));
}

TEST_F(CmsCard, FailuresGiveTheirMessageAndLeaveTheResponseUntouched)
{
    // Each row pairs a profile or scripted PIN answer with the errorText CmsSigner must report.
    // Each one also requires that nothing is written into the response.
    const struct {
        const char* name;
        const char* profile;
        const char* answer;  // scripted PIN answer, "" for the default
        const char* keybox;
        bool withContent;
        const char* message;
    } rows[] = {
        {"PIN cancelled", "starcos-3.4", "cancel", "SecureSignatureKeypair", true, "Fehler beim Signieren!"},
        {"PIN wrong", "starcos-3.4", "wrong", "SecureSignatureKeypair", true, "Fehler beim Signieren!"},
        {"PIN blocked", "blocked-pin", "", "SecureSignatureKeypair", true, "Fehler beim Signieren!"},
        {"sign error", "sign-error", "", "SecureSignatureKeypair", true, "Fehler beim Signieren!"},
        {"no certificate", "no-ekey-certificate", "", "CertifiedKeypair", true, "Fehler beim Laden des Zertifikates!"},
        {"unknown keybox", "starcos-3.4", "", "SecureSignatureKeypairX", true, "Unbekannter KeyboxIdentifier!"},
        {"prefix keybox", "starcos-3.4", "", "SecureSignature", true, "Unbekannter KeyboxIdentifier!"},
        {"no content", "starcos-3.4", "", "SecureSignatureKeypair", false, "Content war nicht Base64 encodiert"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The callback edits the profile's JSON before it is used. Scripted answers are set only
        // for rows with a non-empty answer.
        UseProfile(row.profile, [&](rapidjson::Document& d) {
            if (*row.answer)
                cardreq::SetAnswers(d, {row.answer});
        });
        std::string xml = RequestXml(row.keybox, "enveloping", {'a', 'b'});
        if (!row.withContent) {
            const size_t start = xml.find("<sl:Content>");
            // 13 is the length of "</sl:Content>". The inline content is swapped for an ftp
            // Reference, which must fail with the Base64 message.
            const size_t end = xml.find("</sl:Content>") + 13;
            xml = xml.substr(0, start) + "<sl:Content Reference='ftp://example.invalid/x'/>" + xml.substr(end);
        }
        CreateCmsSignatureResponse response(SL_VERSION_12);
        std::string error;
        EXPECT_FALSE(Sign(xml, response, error));
        EXPECT_EQ(error, row.message);
        EXPECT_EQ(response.getResponse(), "");
    }
}

}  // namespace
